// The "TEXT" rows of the catalogue, each followed by its functions.
//
// A text twin walks its column without a Python-level call per element
// (text_twin, text_walk.hpp; Arrow-backed texts read from their buffers,
// arrow_text.hpp). Each text goes through C++ (slices by code point, lengths,
// PyUnicode_Find for literal searches) or through str's own C method called
// directly (upper, title, the isXxx tests), so the results follow the
// interpreter's Unicode rules exactly. On Arrow texts: ASCII case mappings,
// lengths, cuts, padding, literal searches and replacements on the UTF-8 bytes
// (unicode_text.hpp); the other case mappings and the class tests through
// tables kept for the process, learnt from str's own methods and the
// interpreter's own code-point tests (text_case.hpp), TRIM's whitespace by the
// latter, so the answers are Python's, not Arrow's. Other arguments are checked once per call as the accessor takes
// them; one it would apply element by element goes to the accessor. Missing
// entries stay missing on every column type, as the row forms give each marker
// back.
//
// Twins that write values as texts (TEXTJOIN2, TEXTCONCAT, CONCATENATE, TEXT,
// STR) give each element the text the row path's str() gives it (text_join.hpp:
// RowValues, ColumnTexts; Arrow text columns and single texts in one pass over
// their bytes, arrow_join). CONCAT keeps its own rule (astype(str), a missing
// entry written as its str(), and the array module's add) and runs it in one C++
// pass (concat_texts, arrow_join) only where that rule's result is known without
// running Python code; otherwise the chain runs.
// CONTAINS and COUNTT search a pattern without re's metacharacters literally;
// any other pattern is compiled once per call. Figures: bench/README.md.
#include "preparation/wrangle2/text_case.hpp"
#include "preparation/wrangle2/text_join.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nvx::wrangle2 {

namespace {

const Entry text_entry{"!Text", W::text, "The text."};
const Entry value_entry{"!Value", W::any, "The value to test."};

const char* const kPlaceholderText = "The texts to join.";

// --- shared pieces of the text formulas ----------------------------------------------

// A slice bound as an index (integers, bools, __index__); None stays "no bound".
Py_ssize_t bound(nb::handle v, Py_ssize_t none_value) {
    if (v.is_none()) return none_value;
    Py_ssize_t i = PyNumber_AsSsize_t(v.ptr(), nullptr);  // clamps huge values, as slicing does
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return i;
}

// text[start:stop] by the slice rule, in code points.
PyObject* cut(PyObject* s, Py_ssize_t start, Py_ssize_t stop) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    PySlice_AdjustIndices(n, &start, &stop, 1);
    if (stop <= start) return PyUnicode_New(0, 0);
    return PyUnicode_Substring(s, start, stop);
}

// " ".join(s.split())
PyObject* squeeze(PyObject* s) {
    PyObject* parts = PyUnicode_Split(s, nullptr, -1);
    if (!parts) return nullptr;
    static PyObject* space = PyUnicode_InternFromString(" ");
    PyObject* r = PyUnicode_Join(space, parts);
    Py_DECREF(parts);
    return r;
}

// REPT's count: the number of appends its loop makes (a fraction rounds up),
// with int()'s errors for NaN and infinity; non-numbers fail as the comparison with 0 does.
Py_ssize_t repeat_count(nb::handle n) {
    PyObject* v = n.ptr();
    if (PyFloat_Check(v) || (!PyLong_Check(v) && PyNumber_Check(v) && !PyIndex_Check(v))) {
        double d = float_value(n);
        nb::object whole = checked(PyLong_FromDouble(std::ceil(d)));  // ValueError / OverflowError as int()
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow < 0 || (!overflow && c <= 0)) return 0;
        if (overflow || c > PY_SSIZE_T_MAX) {
            PyErr_NoMemory();
            throw nb::python_error();
        }
        return static_cast<Py_ssize_t>(c);
    }
    nb::object zero = checked(PyLong_FromLong(0));
    int positive = PyObject_RichCompareBool(zero.ptr(), v, Py_LT);  // TypeError for texts, None
    if (positive < 0) throw nb::python_error();
    if (!positive) return 0;
    Py_ssize_t c = PyNumber_AsSsize_t(v, PyExc_MemoryError);
    if (c == -1 && PyErr_Occurred()) throw nb::python_error();
    return c;
}

// s * count in one allocation, as str's repetition makes it, but filled in
// blocks with the signal check between them: a huge count stays interruptible.
PyObject* repeat(PyObject* s, Py_ssize_t count) {
    if (count <= 0) return PyUnicode_New(0, 0);
    if (!PyUnicode_Check(s)) return PySequence_Repeat(s, count);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    if (length == 0) return PyUnicode_New(0, 0);
    if (count == 1 && PyUnicode_CheckExact(s)) return Py_NewRef(s);
    if (length > PY_SSIZE_T_MAX / count) {
        PyErr_SetString(PyExc_OverflowError, "repeated string is too long");
        return nullptr;
    }
    PyObject* out = PyUnicode_New(length * count, PyUnicode_MAX_CHAR_VALUE(s));
    if (!out) return nullptr;
    nb::object made = nb::steal(out);  // an interrupt between blocks leaves as a thrown error
    SignalCheck signals(1);            // once per block
    const size_t unit = static_cast<size_t>(PyUnicode_KIND(s));
    const size_t period = static_cast<size_t>(length) * unit, total = period * static_cast<size_t>(count);
    char* to = static_cast<char*>(PyUnicode_DATA(out));
    std::memcpy(to, PyUnicode_DATA(s), period);
    // Doubling up to a block of whole copies, then block after block; every
    // copy starts at a multiple of the period, so the text stays periodic.
    constexpr size_t kBlock = size_t(1) << 16;
    size_t done = period, block = period;
    while (done < total) {
        const size_t n = std::min(block, total - done);
        std::memcpy(to + done, to, n);
        done += n;
        if (block < kBlock) {
            block = done;
        } else {
            signals.tick();
        }
    }
    return made.release().ptr();
}

// --- extraction, length and cleaning -----------------------------------------------------

NVX_DEF(left_row, T::text, (t, T::text), (chars, T::integer, 1)) {
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    nb::object s = checked(PySlice_New(nullptr, chars.ptr(), nullptr));
    return checked(PyObject_GetItem(t.ptr(), s.ptr()));
}
// An Arrow entry's text[start:stop] cut from its UTF-8 bytes.
auto cut_direct(Py_ssize_t start, Py_ssize_t stop) {
    return [start, stop](const char* p, Py_ssize_t size, ArrowTextBuilder* out) {
        auto [from, to] = unicode::cut_bytes(p, size_t(size), out->ascii || all_ascii(p, size), start, stop);
        out->add(p + from, to - from);
        return AsciiResult{true};
    };
}

NVX_DEF(left_twin, "", (engine), (row_count), (col), (chars, T::integer, 1)) {
    Py_ssize_t stop = bound(chars, PY_SSIZE_T_MAX);
    return text_twin(
        engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{cut(s, 0, stop)}; },
        [&](nb::handle str) { return str.attr("slice")(nb::none(), chars); }, cut_direct(0, stop));
}

// RIGHT cuts the text form; a count of 0 gives the empty text.
NVX_DEF(right_row, T::text, (t, T::text), (chars, T::integer, 1)) {
    // A text and an int: the slice t[-chars:] cut directly (the same object
    // for the whole text, the same shared empty and one-character texts).
    if (PyUnicode_CheckExact(t.ptr()) && PyLong_CheckExact(chars.ptr())) {
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(chars.ptr(), &overflow);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        if (!overflow && c > -PY_SSIZE_T_MAX && c < PY_SSIZE_T_MAX) {
            if (c == 0) return checked(PyUnicode_New(0, 0));
            Py_ssize_t start = static_cast<Py_ssize_t>(-c);
            if (start < 0) start = start + n < 0 ? 0 : start + n;
            else if (start > n) start = n;
            return checked(PyUnicode_Substring(t.ptr(), start, n));
        }
    }
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    nb::object s = text_form(t.ptr());
    nb::object zero = checked(PyLong_FromLong(0));
    int is_zero = PyObject_RichCompareBool(chars.ptr(), zero.ptr(), Py_EQ);
    if (is_zero < 0) throw nb::python_error();
    if (is_zero) return checked(PyUnicode_New(0, 0));
    nb::object start = checked(PyNumber_Negative(chars.ptr()));
    nb::object sl = checked(PySlice_New(start.ptr(), nullptr, nullptr));
    return checked(PyObject_GetItem(s.ptr(), sl.ptr()));
}

std::pair<nb::object, nb::object> mid_bounds(nb::handle start, nb::handle how_many) {
    nb::object one = checked(PyLong_FromLong(1));
    nb::object lo = checked(PyNumber_Subtract(start.ptr(), one.ptr()));
    nb::object sum = checked(PyNumber_Add(start.ptr(), how_many.ptr()));
    nb::object hi = checked(PyNumber_Subtract(sum.ptr(), one.ptr()));
    return {lo, hi};
}
NVX_DEF(mid_row, T::text, (s, T::text), (start, T::integer), (how_many, T::integer)) {
    PyObject* t = s.ptr();
    if (is_missing(t)) return nb::borrow(t);
    auto [lo, hi] = mid_bounds(start, how_many);
    nb::object sl = checked(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return checked(PyObject_GetItem(t, sl.ptr()));
}
NVX_DEF(mid_twin, T::text, (engine), (row_count), (s), (start, T::integer), (how_many, T::integer)) {
    auto [lo, hi] = mid_bounds(start, how_many);
    Py_ssize_t first = bound(lo, 0), stop = bound(hi, PY_SSIZE_T_MAX);
    return text_twin(
        engine, row_count, s, Out::text, [&](PyObject* text) { return Cell{cut(text, first, stop)}; },
        [&](nb::handle str) { return str.attr("slice")(lo, hi); }, cut_direct(first, stop));
}

NVX_DEF(len_row, T::integer, (t, T::text)) {
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    Py_ssize_t n = PyObject_Length(t.ptr());
    if (n < 0) throw nb::python_error();
    return checked(PyLong_FromSsize_t(n));
}
NVX_DEF(len_twin, "", (engine), (row_count), (col)) {
    return text_twin(
        engine, row_count, col, Out::integer, [](PyObject* s) { return Cell{nullptr, PyUnicode_GET_LENGTH(s)}; },
        [](nb::handle str) { return str.attr("len")(); },
        [](const char* p, Py_ssize_t size, ArrowTextBuilder*) {
            return AsciiResult{true, unicode::code_points(p, size_t(size))};
        },
        // an ASCII chunk's lengths are its offsets' steps; any other's its entries' code points
        [](const ArrowText::Chunk& c, long long* out) {
            const bool ascii = chunk_ascii(c);
            ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                if (ascii)
                    for (int64_t k = 0; k < c.length; ++k) out[k] = off[k + 1] - off[k];
                else unicode::lengths_in(bytes, off, c.length, out);
            });
            return true;
        });
}

// TRIM leaves single spaces between words: " ".join(t.split()).
NVX_DEF(trim_row, T::text, (t, T::text)) {
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    if (PyUnicode_Check(t.ptr())) return checked(squeeze(t.ptr()));
    nb::object parts = nb::borrow(t.ptr()).attr("split")();
    return nb::str(" ").attr("join")(parts);
}
NVX_DEF(trim_twin, "", (engine), (row_count), (col)) {
    if (PyUnicode_Check(col.ptr())) return checked(squeeze(col.ptr()));
    nb::object texts = categories_as_texts(nb::borrow(col));
    auto kernel = [](PyObject* s) { return Cell{squeeze(s)}; };
    if (auto slots = text_slots(texts))
        if (auto r = walk(*slots, Out::text, kernel)) return *r;
    // an entry's words split at whitespace as str.split finds it, a chunk at once
    auto chunk = [](const ArrowText::Chunk& c, ArrowTextBuilder& out) { add_squeezed(c, out); };
    if (auto arrow = arrow_text(texts)) return walk_arrow(*arrow, Out::text, kernel, no_ascii_path, chunk);
    if (!has_attr(col.ptr(), "str")) {
        return trim_row_body(col);
    }
    return col.attr("str").attr("split")().attr("str").attr("join")(" ");
}

// CLEAN removes the characters that are not printable.
NVX_DEF(clean_row, T::text, (t, T::text)) {
    if (!PyUnicode_Check(t.ptr())) {
        nb::object kept = nb::list();
        for (nb::handle item : t) {
            if (!truthy(item.attr("isprintable")())) continue;
            nb::cast<nb::list>(kept).append(item);
        }
        return nb::str("").attr("join")(kept);
    }
    PyObject* s = t.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> kept;
    kept.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISPRINTABLE(c)) kept.push_back(c);
    }
    if (Py_ssize_t(kept.size()) == n) return t;
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), kept.size()));
}

// EXACT: missing values are never equal.
NVX_DEF(exact_row, T::boolean, (t1, T::text), (t2, T::text)) {
    if (is_missing(t1.ptr()) || is_missing(t2.ptr())) return nb::bool_(false);
    return checked(PyObject_RichCompare(t1.ptr(), t2.ptr(), Py_EQ));
}
NVX_DEF(exact_twin, "", (engine), (row_count), (t1), (t2)) {
    bool columns = has_attr(t1, "dtype") || has_attr(t2, "dtype");
    if (!columns) {
        return exact_row_body(t1, t2);
    }
    return checked(PyObject_RichCompare(t1.ptr(), t2.ptr(), Py_EQ));
}

// T: a text as it is; a value float() accepts (numbers, bools) the empty text; anything else as it is.
NVX_DEF(t_row, T::text, (t, T::text)) {
    if (PyUnicode_Check(t.ptr())) return nb::borrow(t.ptr());
    PyObject* f = PyNumber_Float(t.ptr());
    if (f) {
        Py_DECREF(f);
        return checked(PyUnicode_New(0, 0));
    }
    nb::python_error e;
    rethrow_unless_ordinary(e);
    return nb::borrow(t.ptr());
}

NVX_DEF(rept_row, T::text, (t, T::text), (n, T::integer)) {
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    Py_ssize_t count = repeat_count(n);
    nb::object empty = checked(PyUnicode_New(0, 0));
    if (count == 0) return empty;
    if (!PyUnicode_Check(t.ptr())) return checked(PyNumber_Add(empty.ptr(), t.ptr()));  // the append's TypeError
    return checked(repeat(t.ptr(), count));
}
NVX_DEF(rept_twin, T::text, (engine), (row_count), (t), (n, T::integer)) {
    Py_ssize_t count = repeat_count(n);
    return text_twin(
        engine, row_count, t, Out::text, [&](PyObject* s) { return Cell{repeat(s, count)}; },
        [&](nb::handle str) { return str.attr("repeat")(count); });
}

// TEXTJOIN: a second value that is not a bool is the first text; every value
// joins by its text form (missing as ""), empty texts skipped when asked.
NVX_DEF(textjoin_row, T::text, (delimiter, T::text), (ignore_empty, T::boolean), (args, T::text, nvx::star)) {
    nb::object separator = text_form(delimiter.ptr());
    PyObject* flag = ignore_empty.ptr();
    bool flag_given =
        PyBool_Check(flag) || Py_TYPE(flag) == reinterpret_cast<PyTypeObject*>(import_attr("numpy", "bool_").ptr());
    bool skip_empty = flag_given && PyObject_IsTrue(flag) == 1;
    Missing missing;
    nb::list parts;
    auto add = [&](PyObject* v) {
        nb::object s = missing(v) && !PyUnicode_Check(v) ? nb::object(nb::str("")) : text_form(v);
        if (skip_empty && PyUnicode_GET_LENGTH(s.ptr()) == 0) return;
        parts.append(s);
    };
    if (!flag_given) add(flag);
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) add(values[i].ptr());
    return separator.attr("join")(parts);
}

// --- joining, replacement, conversion and codes -----------------------------------------

[[noreturn]] void no_first_value() { raise(PyExc_IndexError, "tuple index out of range"); }

// TEXTJOIN2, TEXTCONCAT, CONCAT, CONCATENATE row-wise: every value's text form, appended.
nb::object join_texts(Rest values) {
    if (values.size() == 0) no_first_value();
    std::vector<nb::object> pieces;
    for (size_t i = 0; i < values.size(); ++i) pieces.push_back(text_form(values[i].ptr()));
    return checked(concat(pieces));
}
NVX_DEF(join_row, T::text, (args, "", nvx::star)) { return join_texts(Rest(args)); }
// CONCAT's row form alone declares its values texts.
NVX_DEF(concat_row, T::text, (args, T::text, nvx::star)) { return join_texts(Rest(args)); }

// TEXTJOIN2, TEXTCONCAT and CONCATENATE twins: each row joins every value by the
// text form the row path gives it (columns of numbers are joined as texts, not
// added). Columns on one index (or of one length) are joined in one pass; other
// columns are made texts and added as the library adds them, aligned by index.
NVX_DEF(join_twin, "", (engine), (row_count), (args, "", nvx::star)) {
    Rest given(args);
    // the first column among the values gives its text type (an array keeps object)
    nb::handle source;
    for (size_t k = 0; k < given.size() && !source; ++k)
        if (!single_value(given[k])) source = given[k];
    return keep_text_dtype(source, [&]() -> nb::object {
        size_t count = given.size();
        if (count == 0) no_first_value();
        if (std::optional<nb::object> r = arrow_join(given, false)) return *r;
        struct Part {
            nb::object value, text;
            std::optional<ColumnTexts> rows;
        };
        std::vector<Part> parts(count);
        nb::object first_column, first_series, index;
        Py_ssize_t length = -1;
        bool one_pass = true;
        // Series pair by position, on the first one's index, rather than by label.
        nb::handle anchor;
        for (size_t k = 0; k < count && !anchor; ++k)
            if (is_series(given[k])) anchor = given[k];
        for (size_t k = 0; k < count; ++k) {
            Part& p = parts[k];
            p.value = anchor ? by_position(anchor, given[k]) : nb::borrow(given[k]);
            if (single_value(p.value)) {
                p.text = text_form(p.value.ptr());
                continue;
            }
            p.rows = column_texts(p.value);
            if (!p.rows) {
                one_pass = false;
                continue;
            }
            if (!first_column) first_column = p.value;
            if (length >= 0 && p.rows->length != length) one_pass = false;
            length = p.rows->length;
            if (is_series(p.value)) {
                nb::object own_index = p.value.attr("index");
                if (!index) {
                    index = own_index;
                    first_series = p.value;  // an array added to a Series gives a Series
                } else if (!own_index.is(index)) one_pass = false;
            }
        }
        if (!first_column && one_pass) {
            std::vector<nb::object> pieces;
            for (Part& p : parts) pieces.push_back(p.text);
            return checked(concat(pieces));
        }
        if (!one_pass) {
            nb::object running;
            for (Part& p : parts) {
                nb::object v;
                if (p.text) v = p.text;
                else if (!p.rows) v = p.value.attr("astype")(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
                else if (is_series(p.value)) v = on_series(p.value, texts_of(*p.rows), nullptr);
                else v = texts_of(*p.rows);
                running = running ? checked(PyNumber_InPlaceAdd(running.ptr(), v.ptr())) : v;
            }
            return running;
        }
        ObjectArray out(length);
        struct Pieces {
            std::vector<PyObject*> v, made;  // the row's pieces; those made for it (new references)
            void clear() {
                for (PyObject*& o : made) Py_CLEAR(o);
            }
            ~Pieces() { clear(); }
        } pieces{std::vector<PyObject*>(count, nullptr), std::vector<PyObject*>(count, nullptr)};
        RecentJoins recent(count, length);
        for (Py_ssize_t i = 0; i < length; ++i) {
            if ((i & 0xFFFF) == 0xFFFF) check_signals();
            for (const Part& p : parts)
                if (p.rows) p.rows->prefetch(i + 8);
            // The texts the columns hold are borrowed; a value's str() may run Python
            // code that changes a column, so the pieces before it are held first.
            bool made = false;
            for (size_t k = 0; k < count; ++k) {
                PyObject* t = parts[k].rows ? parts[k].rows->exact_text(i) : parts[k].text.ptr();
                if (!t) {
                    for (size_t j = 0; j < k; ++j)
                        if (!pieces.made[j]) pieces.made[j] = Py_NewRef(pieces.v[j]);
                    if (!(pieces.made[k] = parts[k].rows->text(i))) throw nb::python_error();
                    t = pieces.made[k];
                    made = true;
                }
                pieces.v[k] = t;
            }
            // rows of texts the columns hold share the result of the same objects met before
            bool sharing = !made && recent.sharing();
            if (PyObject* seen = sharing ? recent.find(pieces.v.data()) : nullptr) {
                out.set(i, Py_NewRef(seen));
                continue;
            }
            out.set(i, concat(pieces.v.data(), count));
            if (sharing) recent.keep(pieces.v.data(), out.slots[i]);
            pieces.clear();
        }
        if (!first_series) return out.array;
        return on_series(first_series, out.array, nullptr);
    }());
}

// CONCAT on text columns in one pass, giving what astype(str) and the chained
// add give: columns of object or Python "string" dtype on one index object,
// whose entries are exact texts or the markers None, a float NaN and pd.NA
// (astype(str) makes them "None", "nan" and "<NA>"), and single exact texts.
// Each row's text is made once, with no intermediate sums. Nothing for any other
// value or entry (a str subclass adds by its own rule, other values' texts may
// run Python code): the chain runs as written.
std::optional<nb::object> concat_texts(Rest given) {
    size_t count = given.size();
    struct Piece {
        std::optional<TextSlots> column;
        PyObject* text = nullptr;  // a single text, borrowed from the arguments
    };
    std::vector<Piece> parts(count);
    nb::object first, index, name;
    for (size_t k = 0; k < count; ++k) {
        nb::handle v = given[k];
        if (PyUnicode_CheckExact(v.ptr())) {
            parts[k].text = v.ptr();
            continue;
        }
        if (!(parts[k].column = text_slots(v))) return std::nullopt;
        nb::object own_name = v.attr("name");
        if (!plain_name(own_name)) return std::nullopt;
        if (!first) {
            first = nb::borrow(v);
            index = v.attr("index");
            name = own_name;
            continue;
        }
        if (!v.attr("index").is(index)) return std::nullopt;
        // each add keeps the name both sides share, else None
        int same = PyObject_RichCompareBool(name.ptr(), own_name.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) name = nb::none();
    }
    if (!first) return std::nullopt;
    // under pandas' inferred strings astype(str) makes a "str" column that keeps missing entries missing
    if (infers_strings()) return std::nullopt;
    Py_ssize_t length = nb::len(index);  // every column's length: they share the index
    for (const Piece& p : parts)
        if (p.column && p.column->length != length) return std::nullopt;
    nb::object none_text = nb::str("None"), nan_text = nb::str("nan"), na_text = nb::str("<NA>");
    PyObject* na = import_attr("pandas", "NA").ptr();
    ObjectArray out(length);
    std::vector<PyObject*> pieces(count);  // borrowed: no Python code runs in the loop
    RecentJoins recent(count, length);
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < length; ++i) {
        signals.tick();
        for (size_t k = 0; k < count; ++k) {
            if (!parts[k].column) {
                pieces[k] = parts[k].text;
                continue;
            }
            if (i + 8 < length) __builtin_prefetch(parts[k].column->at(i + 8));  // texts lie apart in memory
            PyObject* v = parts[k].column->at(i);
            if (PyUnicode_CheckExact(v)) pieces[k] = v;
            else if (v == Py_None) pieces[k] = none_text.ptr();
            else if (v == na) pieces[k] = na_text.ptr();
            else if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) pieces[k] = nan_text.ptr();
            else return std::nullopt;
        }
        bool sharing = recent.sharing();
        if (PyObject* seen = sharing ? recent.find(pieces.data()) : nullptr) {
            out.set(i, Py_NewRef(seen));
            continue;
        }
        out.set(i, concat(pieces.data(), count));
        if (sharing) recent.keep(pieces.data(), out.slots[i]);
    }
    // as the add builds its result: on the left side's index (a first column's
    // copy() holds a view of its index), its attrs and flags, then the name
    if (!parts[0].text) index = index.attr("view")();
    nb::object result = import_attr("pandas", "Series")(out.array, "index"_a = index,
                                                        "dtype"_a = out.array.attr("dtype"), "copy"_a = false);
    result = result.attr("__finalize__")(first);
    nb::setattr(result, "name", name);
    return result;
}

// A column's values as texts: astype(str), but a missing entry written as its
// str() (None, nan, <NA>), as the row form writes it, where astype keeps it
// missing (pandas' inferred strings).
nb::object as_texts(nb::handle v) {
    nb::object texts = v.attr("astype")(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    if (!is_series(texts)) return texts;
    nb::object missing = texts.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
    if (!truthy(missing.attr("any")())) return texts;
    nb::object values = nb::borrow(v).attr("to_numpy")("dtype"_a = "O");
    nb::object markers = values[missing];
    nb::list written;
    for (nb::handle value : markers) written.append(text_form(value.ptr()));
    texts = texts.attr("copy")();
    texts[missing] = written;
    return texts;
}

// CONCAT twin: columns made texts (as_texts), added with the array module's add.
NVX_DEF(concat_twin, "", (engine), (row_count), (args, "", nvx::star)) {
    Rest given(args);
    if (given.size() == 0) no_first_value();
    nb::object module = array_module(given[0]);
    if (module.is(import_module("numpy"))) {
        if (std::optional<nb::object> r = concat_texts(given)) return *r;
        if (std::optional<nb::object> r = arrow_join(given, true)) return *r;
    }
    nb::object first = nb::borrow(given[0]);
    nb::object running = or_else<nb::object>(first, [&] { return first.attr("copy")(); });
    if (attr_readable(running, "astype")) running = as_texts(running);
    nb::object add = module.attr("add");
    // Series pair by position, on the first one's index, rather than by label.
    nb::handle anchor;
    for (size_t k = 0; k < given.size() && !anchor; ++k)
        if (is_series(given[k])) anchor = given[k];
    for (size_t k = 1; k < given.size(); ++k) {
        nb::object paired = anchor ? by_position(anchor, given[k]) : nb::borrow(given[k]);
        nb::handle v = paired;
        running = attr_readable(v, "astype") ? add(running, as_texts(v)) : add(running, v);
    }
    return running;
}

// REPLACE: the stretch from start_num (from 1) of num_chars characters; a start
// before the text or a negative count is refused rather than misplacing text.
NVX_DEF(replace_row, T::text, (t, T::text), (start_num, T::integer), (num_chars, T::integer), (new_text, T::text)) {
    t = text_form(t.ptr());
    nb::object start = checked(PyNumber_Long(start_num.ptr()));
    new_text = text_form(new_text.ptr());
    nb::object chars = checked(PyNumber_Long(num_chars.ptr()));
    auto below = [](nb::handle v, long limit) {
        nb::object l = checked(PyLong_FromLong(limit));
        int r = PyObject_RichCompareBool(v.ptr(), l.ptr(), Py_LT);
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (below(start, 1)) raise(PyExc_ValueError, "start_num must be 1 or more");
    if (below(chars, 0)) raise(PyExc_ValueError, "num_chars must not be negative");
    Py_ssize_t s = PyNumber_AsSsize_t(start.ptr(), nullptr) - 1;  // huge values clamp
    Py_ssize_t c = PyNumber_AsSsize_t(chars.ptr(), nullptr);
    Py_ssize_t rest = c > PY_SSIZE_T_MAX - s ? PY_SSIZE_T_MAX : s + c;
    std::vector<nb::object> pieces{checked(cut(t.ptr(), 0, s)), new_text, checked(cut(t.ptr(), rest, PY_SSIZE_T_MAX))};
    return checked(concat(pieces));
}

// The text's own replace; a missing marker comes back as it is.
nb::object own_replace(PyObject* t, nb::handle old, nb::handle new_text, nb::handle max_count) {
    if (is_missing(t)) return nb::borrow(t);
    static PyObject* name = PyUnicode_InternFromString("replace");
    PyObject* args[4] = {t, old.ptr(), new_text.ptr(), max_count.ptr()};
    size_t n = max_count.is_none() ? 3 : 4;
    return checked(PyObject_VectorcallMethod(name, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
NVX_DEF(replace2_row, T::text, (t, T::text), (old, T::text), (new_, T::text), (max_count, "", nvx::none_value)) {
    return own_replace(t.ptr(), old, new_, max_count);
}
NVX_DEF(substitute2_row, T::text, (t, T::text), (old, T::text), (new_, T::text)) {
    return own_replace(t.ptr(), old, new_, nb::none());
}

// REPLACE2 twin: literal, the first max_count occurrences, as the row form.
NVX_DEF(replace2_twin, "", (engine), (row_count), (col), (old, T::text), (new_, T::text),
        (max_count, "", nvx::none_value)) {
    for (auto [v, place] : {std::pair{nb::handle(old), 1}, std::pair{nb::handle(new_), 2}})
        if (!PyUnicode_Check(v.ptr())) {
            PyErr_Format(PyExc_TypeError, "replace() argument %d must be str, not %.200s", place,
                         Py_TYPE(v.ptr())->tp_name);
            throw nb::python_error();
        }
    Py_ssize_t count = -1;
    if (!max_count.is_none()) {
        nb::object i = checked(PyNumber_Index(max_count.ptr()));
        count = PyLong_AsSsize_t(i.ptr());
        if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return text_twin(
        engine, row_count, col, Out::text,
        [&](PyObject* s) {
            if (PyUnicode_CheckExact(s)) return Cell{PyUnicode_Replace(s, old.ptr(), new_.ptr(), count)};
            // a str subclass keeps its own replace, as the row form and the accessor call it
            return Cell{own_replace(s, old, new_, max_count).release().ptr()};
        },
        [&](nb::handle str) { return str.attr("replace")(old, new_, "n"_a = count, "regex"_a = false); },
        [&, from = utf8_form(old.ptr()), to = utf8_form(new_.ptr())](const char* p, Py_ssize_t size,
                                                                     ArrowTextBuilder* out) {
            // a non-empty text's matches in valid UTF-8 are its bytes' matches
            if (!from || !to || from->empty()) return AsciiResult{};
            std::string_view hay(p, size_t(size));
            size_t found = 0;
            for (size_t at = hay.find(*from); at != std::string_view::npos && (count < 0 || Py_ssize_t(found) < count);
                 at = hay.find(*from, at + from->size()))
                ++found;
            unsigned char* w = out->next(hay.size() + found * to->size() - found * from->size());
            size_t done = 0;
            for (size_t k = 0; k < found; ++k) {
                size_t at = hay.find(*from, done);
                std::memcpy(w, hay.data() + done, at - done);
                w += at - done;
                if (!to->empty()) std::memcpy(w, to->data(), to->size());
                w += to->size();
                done = at + from->size();
            }
            if (done < hay.size()) std::memcpy(w, hay.data() + done, hay.size() - done);
            return AsciiResult{true};
        });
}

NVX_DEF(substitute2_twin, "", (engine), (row_count), (t), (old), (new_)) {
    return global("WrangleC2").attr("nvx_replace2_fast")(engine, row_count, t, old, new_);
}

// SUBSTITUTE: every occurrence (instance_num 0), else the numbered one, each
// search starting one character after the last find.
NVX_DEF(substitute_row, T::text, (text, T::text), (old_text, T::text), (new_text, T::text),
        (instance_num, T::integer, 0)) {
    nb::object t = text_form(text.ptr());
    nb::object zero = checked(PyLong_FromLong(0));
    int every = PyObject_RichCompareBool(instance_num.ptr(), zero.ptr(), Py_EQ);
    if (every < 0) throw nb::python_error();
    if (every) {
        nb::object old = text_form(old_text.ptr()), replacement = text_form(new_text.ptr());
        return checked(PyUnicode_Replace(t.ptr(), old.ptr(), replacement.ptr(), -1));
    }
    nb::object times = checked(PyNumber_Index(instance_num.ptr()));  // range()'s TypeError
    Py_ssize_t n = PyNumber_AsSsize_t(times.ptr(), nullptr);
    PyObject* old = old_text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(t.ptr()), at = -1;
    SignalCheck signals(4096);
    for (Py_ssize_t k = 0; k < n; ++k) {
        signals.tick();
        Py_ssize_t found = PyUnicode_Find(t.ptr(), old, at + 1, PY_SSIZE_T_MAX, 1);
        if (found == -2) throw nb::python_error();
        at = found;
        if (found == -1) break;
    }
    if (at < 0) return t;
    std::vector<nb::object> pieces{checked(cut(t.ptr(), 0, at)), text_form(new_text.ptr()),
                                   checked(cut(t.ptr(), at + PyUnicode_GET_LENGTH(old), length))};
    return checked(concat(pieces));
}

// TEXT and STR row-wise: the text form.
NVX_DEF(text_row, T::text, (x, T::text), (format_ignored, "", nvx::none_value)) { return text_form(x.ptr()); }
NVX_DEF(str_row, T::text, (t)) { return text_form(t.ptr()); }

// TEXT twin: a Series of each value's text form, as the row path gives it (a
// single value's text repeated row_count times).
NVX_DEF(text_fast, "", (engine), (row_count), (col), (format_ignored, "", nvx::none_value)) {
    nb::object source = nb::borrow(col);
    nb::object made = [&]() -> nb::object {
        nb::object cls = global("WrangleC2");
        nb::object pdx = cls.attr("get_pdx")(engine);
        nb::object value = nb::borrow(col);
        // a value the column helper repeats: its text (a list gives its entries, one a row)
        if (!attr_readable(value, "dtype") &&
            !nb::cast<bool>(pdx.attr("api").attr("types").attr("is_list_like")(value)))
            value = text_form(value.ptr());
        // the entries as they are (pandas 3's "str" would make a None NaN): each gets its own text form
        col = cls.attr("get_column")(pdx, row_count, "object", value);
        // Arrow texts are their own text forms, a missing entry its marker's text, in the column's dtype
        nb::object alone = nb::make_tuple(col);
        if (std::optional<nb::object> r = arrow_join(Rest(alone), false)) return *r;
        if (std::optional<ColumnTexts> rows = column_texts(col)) {
            nb::object texts = texts_of(*rows);
            return is_series(col) ? on_series(col, texts, "astype") : texts;
        }
        return col.attr("astype")(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    }();
    return keep_text_dtype(source, made);
}

// STR twin: an array of each element's text form (an object array; a single
// value gives a 0-d array), for a GPU column too.
NVX_DEF(str_fast, "", (engine), (row_count), (col)) {
    nb::object source = nb::borrow(col);
    nb::object made = [&]() -> nb::object {
        nb::object host = on_host(col);
        col = nb::borrow(host);
        nb::object module = import_module("numpy");
        nb::object array = entries(col);
        if (!array) return module.attr("array")(text_form(col.ptr()), "dtype"_a = "O");
        // Arrow texts keep their own type: the array of the joined column
        nb::object alone = nb::make_tuple(array);
        if (std::optional<nb::object> r = arrow_join(Rest(alone), false)) return r->attr("array");
        if (std::optional<ColumnTexts> texts = column_texts(array)) return texts_of(*texts);
        Elements e = elements(array);
        Py_ssize_t n = PyList_GET_SIZE(e.list.ptr());
        ObjectArray out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((i & 0xFFFF) == 0xFFFF) check_signals();
            out.set(i, text_form(PyList_GET_ITEM(e.list.ptr(), i)).release().ptr());
        }
        return shaped(out, e);
    }();
    return keep_text_dtype(source, made);
}

// CHAR and UNICHAR row-wise: chr().
NVX_DEF(char_row, T::text, (n, T::integer)) { return import_attr("builtins", "chr")(n); }

// CHAR and UNICHAR twins: chr of each code, with chr's errors, as an object array
// of texts, for a GPU column too.
NVX_DEF(char_fast, "", (engine), (row_count), (col)) {
    nb::object host = on_host(col);
    col = nb::borrow(host);
    nb::object chr = import_attr("builtins", "chr");
    nb::object array = entries(col);
    if (!array) return chr(col);
    if (std::optional<NumericColumn> codes = numeric_column(array); codes && codes->kind == Kind::i64) {
        // codes below 256 give the interpreter's own one-character texts (chr
        // makes none there): looked up in a table of the 256
        ObjectArray table(256);
        for (int c = 0; c < 256; ++c) table.set(c, PyUnicode_FromOrdinal(c));
        ObjectArray out(codes->length);
        SignalCheck signals;
        for (Py_ssize_t i = 0; i < codes->length; ++i) {
            signals.tick();
            int64_t v;
            std::memcpy(&v, codes->data + i * codes->stride, sizeof v);
            if (uint64_t(v) < 256) out.set(i, Py_NewRef(table.slots[v]));
            else if (v >= 0 && v <= 0x10FFFF) out.set(i, PyUnicode_FromOrdinal(static_cast<int>(v)));
            else out.set(i, chr(nb::int_(v)).release().ptr());  // chr's own error
        }
        return out.array;
    }
    Elements e = elements(array);
    Py_ssize_t n = PyList_GET_SIZE(e.list.ptr());
    ObjectArray out(n);
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.tick();
        PyObject* code = PyList_GET_ITEM(e.list.ptr(), i);
        out.set(i, PyObject_Vectorcall(chr.ptr(), &code, 1, nullptr));
    }
    return shaped(out, e);
}

// CODE and UNICODE: the code point of the text form's first character.
NVX_DEF(code_row, T::integer, (t, T::text)) {
    nb::object s = text_form(t.ptr());
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0)
        raise(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0");
    return checked(PyLong_FromUnsignedLong(PyUnicode_READ_CHAR(s.ptr(), 0)));
}

// --- case conversion and character classes ----------------------------------------------

// The row-wise form: the method on the text form; a missing marker comes back.
template <Lit Name>
nb::object str_method_row(nb::handle t) {
    if (is_missing(t.ptr())) return nb::borrow(t);
    nb::object s = text_form(t.ptr());
    return checked(StrMethod(Name.s)(s.ptr()));
}
NVX_DEF_TEMPLATE((Lit Name), (Name), case_row, T::text, (t, T::text)) { return str_method_row<Name>(t); }
NVX_DEF_TEMPLATE((Lit Name), (Name), test_row, T::boolean, (t, T::text)) { return str_method_row<Name>(t); }
// LOWER names its parameter n.
NVX_DEF(lower_row, T::text, (n, T::text)) { return str_method_row<"lower">(n); }
// UPPER calls the argument's own upper (byte strings keep theirs).
NVX_DEF(upper_row, T::text, (t, T::text)) {
    if (is_missing(t.ptr())) return nb::borrow(t.ptr());
    return nb::borrow(t.ptr()).attr("upper")();
}

// The str methods on a compact ASCII text, byte by byte: the interpreter's
// rules, which within ASCII involve only the letters, digits and whitespace.
template <Lit Name>
constexpr bool named(const char* s) {
    for (size_t i = 0;; ++i) {
        if (Name.s[i] != s[i]) return false;
        if (!s[i]) return true;
    }
}
template <Lit Name>
constexpr bool ascii_case_known() {
    return named<Name>("upper") || named<Name>("lower") || named<Name>("casefold") || named<Name>("swapcase") ||
           named<Name>("title");
}

// Nothing for a test this path does not know.
template <Lit Name>
constexpr bool ascii_test_known() {
    return named<Name>("isalnum") || named<Name>("isalpha") || named<Name>("isdigit") || named<Name>("isnumeric") ||
           named<Name>("isdecimal") || named<Name>("isspace") || named<Name>("islower") || named<Name>("isupper") ||
           named<Name>("istitle");
}

template <Lit Name>
constexpr unicode::Case case_of() {
    if constexpr (named<Name>("upper")) return unicode::Case::upper;
    else if constexpr (named<Name>("swapcase")) return unicode::Case::swapcase;
    else if constexpr (named<Name>("title")) return unicode::Case::title;
    else return unicode::Case::lower;  // lower, casefold
}

template <Lit Name>
constexpr unicode::Test test_of() {
    using unicode::Test;
    if constexpr (named<Name>("isalnum")) return Test::isalnum;
    else if constexpr (named<Name>("isalpha")) return Test::isalpha;
    else if constexpr (named<Name>("isdigit")) return Test::isdigit;
    else if constexpr (named<Name>("isspace")) return Test::isspace;
    else if constexpr (named<Name>("islower")) return Test::islower;
    else if constexpr (named<Name>("isupper")) return Test::isupper;
    else if constexpr (named<Name>("istitle")) return Test::istitle;
    else if constexpr (named<Name>("isnumeric")) return Test::isnumeric;
    else return Test::isdecimal;
}

// The mapping of a compact ASCII text, a new text.
template <Lit Name>
PyObject* ascii_case(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    PyObject* r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    unicode::ascii_case(case_of<Name>(), PyUnicode_1BYTE_DATA(s), size_t(n), PyUnicode_1BYTE_DATA(r));
    return r;
}

// The test of a compact ASCII text.
template <Lit Name>
bool ascii_test(PyObject* s) {
    return unicode::ascii_test(test_of<Name>(), PyUnicode_1BYTE_DATA(s), size_t(PyUnicode_GET_LENGTH(s)));
}

template <Lit Name>
constexpr Mapping mapping_of() {
    if constexpr (named<Name>("upper")) return Mapping::upper;
    else if constexpr (named<Name>("lower")) return Mapping::lower;
    else if constexpr (named<Name>("title")) return Mapping::title;
    else if constexpr (named<Name>("swapcase")) return Mapping::swapcase;
    else return Mapping::casefold;
}

// A chunk's case mapping with the GIL released: an ASCII chunk's bytes at once (title case with
// each entry's first letter mended after, as it starts a word), any other entry by entry through
// the kept tables (text_case.hpp).
template <Lit Name>
bool map_chunk(const ArrowText::Chunk& c, ArrowTextBuilder& out) {
    constexpr Mapping M = mapping_of<Name>();
    if (out.ascii) {
        if constexpr (M == Mapping::title) {
            out.add_mapped(c, [&](const unsigned char* in, size_t n, unsigned char* to) {
                if (n == 0) return;
                to[0] = in[0];
                for (size_t i = 1; i < n; ++i) {
                    const unsigned char b = in[i];
                    const bool previous = unicode::letter(in[i - 1]);
                    to[i] = static_cast<unsigned char>(
                        b ^ (((previous & unicode::upper(b)) | (!previous & unicode::lower(b))) << 5));
                }
                ArrowText::with_offsets(c, [&](const char*, const auto* off) {
                    for (int64_t k = 0; k < c.length; ++k) {
                        const size_t at = size_t(off[k] - off[0]);
                        if (at < n) to[at] = static_cast<unsigned char>(in[at] ^ (unicode::lower(in[at]) << 5));
                    }
                });
            });
        } else {
            out.add_mapped(c, [](const unsigned char* in, size_t n, unsigned char* to) {
                unicode::ascii_case(case_of<Name>(), in, n, to);
            });
        }
        return true;
    }
    auto [from, to] = ArrowText::span(c);
    out.reserve(mapped_room(size_t(to - from)));  // no entry needs more: nothing grows without the GIL
    const char* const end = c.data + to;
    const MappingLows lows = mapping_lows<M>();
    nb::gil_scoped_release unlocked;
    ArrowText::each_of(c, 0, [&](Py_ssize_t, const char* p, Py_ssize_t size) {
        if (!p) return out.add_missing();
        const size_t room = mapped_room(size_t(size));
        unsigned char* at = out.next(room);
        const auto* in = reinterpret_cast<const unsigned char*>(p);
        out.take_back(room - map_text<M>(in, size_t(size), size_t(end - p), at, lows));
    });
    return true;
}

NVX_DEF_TEMPLATE((Lit Name), (Name), case_twin, "", (engine), (row_count), (col)) {
    static_assert(ascii_case_known<Name>());
    StrMethod m(Name.s);
    return text_twin(
        engine, row_count, col, Out::text,
        [&](PyObject* s) {
            if (PyUnicode_IS_COMPACT_ASCII(s)) return Cell{ascii_case<Name>(s)};
            return Cell{m(s)};
        },
        [](nb::handle str) { return str.attr(Name.s)(); }, no_ascii_path, map_chunk<Name>);
}
NVX_DEF_TEMPLATE((Lit Name), (Name), test_twin, "", (engine), (row_count), (col)) {
    static_assert(ascii_test_known<Name>());
    StrMethod m(Name.s);
    return text_twin(
        engine, row_count, col, Out::boolean,
        [&](PyObject* s) {
            if (PyUnicode_IS_COMPACT_ASCII(s)) return Cell{nullptr, ascii_test<Name>(s)};
            PyObject* r = m(s);
            if (!r) return Cell{};
            Cell c{nullptr, r == Py_True};
            Py_DECREF(r);
            return c;
        },
        [](nb::handle str) { return str.attr(Name.s)(); }, no_ascii_path,
        // a chunk's entries at once, the GIL released (learning a block of the table takes it)
        [low = classes_low()](const ArrowText::Chunk& c, bool* out) {
            constexpr unicode::Test what = test_of<Name>();
            if constexpr (unicode::every_character_test<what>())
                if (chunk_ascii(c)) {
                    ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                        unicode::ascii_tests_in<what>(bytes, off, c.length, out);
                    });
                    return true;
                }
            ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                const auto* base = reinterpret_cast<const unsigned char*>(bytes);
                const size_t end = size_t(off[c.length] - off[0]);
                for (int64_t k = 0; k < c.length; ++k) {
                    const size_t at = size_t(off[k] - off[0]);
                    out[k] = test_text<test_of<Name>()>(base + at, size_t(off[k + 1] - off[k]), end - at, low);
                }
            });
            return true;
        });
}

// --- search -----------------------------------------------------------------------------

// A needle without upper-casing it; positions and the search in C++.
Py_ssize_t find_in(PyObject* s, PyObject* needle, Py_ssize_t start, Py_ssize_t end) {
    return PyUnicode_Find(s, needle, start, end, 1);  // the slice rule of str.find
}

nb::object one() { return checked(PyLong_FromLong(1)); }

// The text searched and the needle, both upper-cased for SEARCH.
template <bool Upper>
std::pair<nb::object, nb::object> search_pair(nb::handle within, nb::handle needle) {
    if (!Upper) return {nb::borrow(within), nb::borrow(needle)};
    return {within.attr("upper")(), needle.attr("upper")()};
}

NVX_DEF_TEMPLATE((bool Upper), (Upper), find_row, T::integer, (to_find, T::text), (within, T::text),
                 (start_num, T::integer, 1)) {
    if (is_missing(within.ptr())) return nb::borrow(within.ptr());
    auto [w, needle] = search_pair<Upper>(within.ptr(), to_find);
    nb::object start = checked(PyNumber_Subtract(start_num.ptr(), one().ptr()));
    nb::object r = w.attr("find")(needle, start);
    return checked(PyNumber_Add(r.ptr(), one().ptr()));
}
NVX_DEF_TEMPLATE((bool Upper), (Upper), find2_row, T::integer, (find, T::text), (within, T::text),
                 (start_pos, T::integer, 0), (end_pos, "", nvx::none_value)) {
    if (is_missing(within.ptr())) return nb::borrow(within.ptr());
    auto [w, needle] = search_pair<Upper>(within.ptr(), find);
    return w.attr("find")(needle, start_pos, end_pos);
}

// The twins: the needle (upper-cased for SEARCH) must be a text, as the accessor demands.
template <bool Upper, bool FromOne>
nb::object find_twin(nb::handle engine, nb::handle row_count, nb::handle to_find, nb::handle within,
                     nb::handle start_given, nb::handle end_given) {
    nb::object needle = nb::borrow(to_find);
    nb::object start_obj, end_obj = nb::borrow(end_given);
    if (FromOne) start_obj = checked(PyNumber_Subtract(start_given.ptr(), one().ptr()));
    else start_obj = nb::borrow(start_given);
    nb::object col = categories_as_texts(text_column(engine, row_count, within));
    std::optional<TextSlots> slots = text_slots(col);
    std::optional<ArrowText> arrow;
    if (!slots) arrow = arrow_text(col);
    auto accessor = [&]() {
        nb::object str = col.attr("str");
        if (Upper) str = str.attr("upper")().attr("str");
        nb::object n = Upper ? needle.attr("upper")() : needle;
        nb::object r = str.attr("find")(n, start_obj, end_obj);
        return FromOne ? r + one() : r;
    };
    // positions as str.find takes them (its TypeError), on every column: the
    // Arrow-backed accessor would refuse them with its own error type
    Py_ssize_t start = bound(start_obj, 0), end = bound(end_obj, PY_SSIZE_T_MAX);
    if (!slots && !arrow) return accessor();
    if (Upper) needle = needle.attr("upper")();
    if (!PyUnicode_Check(needle.ptr())) {
        // the accessor's own refusal
        PyErr_Format(PyExc_TypeError, "expected a string object, not %.200s", Py_TYPE(needle.ptr())->tp_name);
        throw nb::python_error();
    }
    StrMethod upper("upper");
    Py_ssize_t shift = FromOne ? 1 : 0;
    auto kernel = [&](PyObject* s) {
        if (!Upper) return Cell{nullptr, find_in(s, needle.ptr(), start, end) + shift};
        PyObject* u = upper(s);
        if (!u) return Cell{};
        Py_ssize_t at = find_in(u, needle.ptr(), start, end);
        Py_DECREF(u);
        return Cell{nullptr, at + shift};
    };
    if (arrow) {
        // an ASCII text's positions are its bytes' (upper-cased, it stays ASCII); any other's counted on its UTF-8
        std::optional<std::string_view> wanted = utf8_form(needle.ptr());
        std::string upper_text;
        // a chunk at once where the bounds are the whole texts: one search over its bytes (SEARCH: its
        // upper-cased copy, where it is ASCII)
        auto bulk = [&](const ArrowText::Chunk& c, long long* out) {
            if (!wanted || start != 0 || end != PY_SSIZE_T_MAX) return false;
            // FIND counts code points as it goes; SEARCH upper-cases ASCII chunks only, whose positions are bytes
            if (Upper && !chunk_ascii(c)) return false;
            ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                if (Upper) {
                    const size_t size = size_t(off[c.length] - off[0]);
                    upper_text.resize(size);
                    unicode::ascii_case(unicode::Case::upper, reinterpret_cast<const unsigned char*>(bytes), size,
                                        reinterpret_cast<unsigned char*>(upper_text.data()));
                    bytes = upper_text.data();
                }
                unicode::find_in(bytes, off, c.length, *wanted, Upper, shift, out);
            });
            return true;
        };
        return walk_arrow(
            *arrow, Out::integer, kernel,
            [&](const char* p, Py_ssize_t size, ArrowTextBuilder*) {
                if (!wanted) return AsciiResult{};
                std::string_view hay(p, size_t(size));
                if (!all_ascii(p, size)) {
                    // upper-casing a longer character needs str's tables
                    if (Upper) return AsciiResult{};
                    return AsciiResult{true, unicode::text_find(hay, *wanted, start, end) + shift};
                }
                if (Upper) {
                    upper_text.resize(size_t(size));
                    unicode::ascii_case(unicode::Case::upper, reinterpret_cast<const unsigned char*>(p), size_t(size),
                                        reinterpret_cast<unsigned char*>(upper_text.data()));
                    hay = upper_text;
                }
                return AsciiResult{true, unicode::ascii_find(hay, *wanted, start, end) + shift};
            },
            bulk);
    }
    std::optional<nb::object> r = walk(*slots, Out::integer, kernel);
    return r ? *r : accessor();
}
// FIND and SEARCH count from 1; FIND2 and SEARCH2 from 0, up to an end.
NVX_DEF_TEMPLATE((bool Upper), (Upper), find_from_one_twin, "", (engine), (row_count), (to_find), (within),
                 (start_num, "", 1)) {
    return find_twin<Upper, true>(engine, row_count, to_find, within, start_num, nb::none());
}
NVX_DEF_TEMPLATE((bool Upper), (Upper), find2_twin, "", (engine), (row_count), (find), (within), (start_pos, "", 0),
                 (end_pos, "", nvx::none_value)) {
    return find_twin<Upper, false>(engine, row_count, find, within, start_pos, end_pos);
}

// --- padding and trimming ----------------------------------------------------------------

// RJUST to ENDSWITH row-wise: a missing marker comes back as it is and any other
// float gives NaN, as the twins give them.
std::optional<nb::object> missing_or_float(PyObject* t) {
    if (is_missing(t)) return nb::borrow(t);
    if (PyFloat_CheckExact(t)) return nb::float_(NAN);
    return std::nullopt;
}

// The value's own method, called with the remaining arguments by position.
template <Lit Name, typename... More>
nb::object method_row(nb::handle t, More... more) {
    if (auto r = missing_or_float(t.ptr())) return *r;
    static PyObject* name = PyUnicode_InternFromString(Name.s);
    PyObject* argv[] = {t.ptr(), more.ptr()...};
    return checked(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(More), nullptr));
}
NVX_DEF(rjust_row, T::text, (args, T::text), (width), (fillchar)) { return method_row<"rjust">(args, width, fillchar); }
NVX_DEF(ljust_row, T::text, (args, T::text), (width), (fillchar)) { return method_row<"ljust">(args, width, fillchar); }
NVX_DEF(zfill_row, T::text, (args, T::text), (width, T::integer)) { return method_row<"zfill">(args, width); }
NVX_DEF(startswith_row, T::boolean, (args, T::text), (startswith)) {
    return method_row<"startswith">(args, startswith);
}
NVX_DEF(endswith_row, T::boolean, (args, T::text), (endswith)) { return method_row<"endswith">(args, endswith); }
NVX_DEF(lstrip_row, T::text, (args, T::text), (to_strip)) { return method_row<"lstrip">(args, to_strip); }
NVX_DEF(rstrip_row, T::text, (args, T::text), (to_strip)) { return method_row<"rstrip">(args, to_strip); }

// PAD: the side names where the fill goes; any other side is refused as the accessor refuses it.
NVX_DEF(pad_row, T::text, (args, T::text), (width), (side), (fillchar)) {
    PyObject* t = args.ptr();
    if (auto r = missing_or_float(t)) return *r;
    static const char* const sides[][2] = {{"right", "ljust"}, {"left", "rjust"}, {"both", "center"}};
    for (const auto& entry : sides) {
        int equal = PyObject_RichCompareBool(side.ptr(), nb::str(entry[0]).ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return nb::borrow(t).attr(entry[1])(width, fillchar);
    }
    raise(PyExc_ValueError, "Invalid side");
}

enum class Side { left, right, both };  // where the fill goes

// The accessor's width: an exact int that fits (others go to the accessor, which refuses or decides).
std::optional<Py_ssize_t> exact_width(nb::handle width) {
    if (!PyLong_CheckExact(width.ptr())) return std::nullopt;
    int overflow = 0;
    long long w = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    if (w == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || w > PY_SSIZE_T_MAX) return std::nullopt;
    return static_cast<Py_ssize_t>(w);
}

std::optional<Py_UCS4> one_character(nb::handle fillchar) {
    if (!PyUnicode_Check(fillchar.ptr()) || PyUnicode_GET_LENGTH(fillchar.ptr()) != 1) return std::nullopt;
    return PyUnicode_READ_CHAR(fillchar.ptr(), 0);
}

// s padded with `fill` to `width` as str.rjust / ljust / center pad it.
PyObject* pad(PyObject* s, Py_ssize_t width, Py_UCS4 fill, Side side) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n >= width) return PyUnicode_Substring(s, 0, n);  // an exact str, as the method gives
    Py_ssize_t margin = width - n;
    Py_ssize_t left = side == Side::left ? margin : side == Side::right ? 0 : margin / 2 + (margin & width & 1);
    Py_UCS4 maxchar = std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(s), fill);
    PyObject* r = PyUnicode_New(width, maxchar);
    if (!r) return nullptr;
    if (PyUnicode_IS_COMPACT_ASCII(r)) {
        auto* out = static_cast<char*>(PyUnicode_DATA(r));
        std::memset(out, static_cast<int>(fill), left);
        std::memcpy(out + left, PyUnicode_DATA(s), n);
        std::memset(out + left + n, static_cast<int>(fill), margin - left);
        return r;
    }
    if ((left && PyUnicode_Fill(r, 0, left, fill) < 0) || PyUnicode_CopyCharacters(r, left, s, 0, n) < 0 ||
        (margin > left && PyUnicode_Fill(r, left + n, margin - left, fill) < 0)) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// str.zfill: zeros on the left, a leading sign moved in front of them.
PyObject* zfill(PyObject* s, Py_ssize_t width) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    PyObject* r = pad(s, width, '0', Side::left);
    if (!r || n >= width || n == 0) return r;
    Py_ssize_t fill = width - n;
    Py_UCS4 first = PyUnicode_READ_CHAR(r, fill);
    if (first == '+' || first == '-') {
        PyUnicode_WRITE(PyUnicode_KIND(r), PyUnicode_DATA(r), 0, first);
        PyUnicode_WRITE(PyUnicode_KIND(r), PyUnicode_DATA(r), fill, '0');
    }
    return r;
}

// An Arrow entry padded on its UTF-8 bytes as pad() pads a text (zfill: the
// fill '0' and a leading sign moved in front); nothing for a fill character
// UTF-8 cannot hold (a lone surrogate).
struct PadDirect {
    Py_ssize_t width;
    Side side;
    bool zfill = false;
    char fill[4];
    size_t fill_size = 0;
    PadDirect(Py_ssize_t w, Py_UCS4 c, Side where, bool zeros = false) : width(w), side(where), zfill(zeros) {
        unsigned char* f = reinterpret_cast<unsigned char*>(fill);
        if (c < 0x80) f[fill_size++] = static_cast<unsigned char>(c);
        else if (c < 0x800) {
            f[fill_size++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            f[fill_size++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            fill_size = 0;
        } else if (c < 0x10000) {
            f[fill_size++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            f[fill_size++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            f[fill_size++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            f[fill_size++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            f[fill_size++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            f[fill_size++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            f[fill_size++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    AsciiResult operator()(const char* p, Py_ssize_t size, ArrowTextBuilder* out) const {
        if (!fill_size) return {};
        Py_ssize_t n = out->ascii || all_ascii(p, size) ? size : Py_ssize_t(unicode::code_points(p, size_t(size)));
        if (n >= width) {
            out->add(p, size_t(size));
            return {true};
        }
        Py_ssize_t margin = width - n;
        Py_ssize_t left = side == Side::left ? margin : side == Side::right ? 0 : margin / 2 + (margin & width & 1);
        unsigned char* to = out->next(size_t(size) + size_t(margin) * fill_size);
        auto put_fill = [&](Py_ssize_t count) {
            for (Py_ssize_t k = 0; k < count; ++k, to += fill_size) std::memcpy(to, fill, fill_size);
        };
        unsigned char* start = to;
        put_fill(left);
        if (size) std::memcpy(to, p, size_t(size));
        to += size;
        put_fill(margin - left);
        if (zfill && size && (p[0] == '+' || p[0] == '-')) {
            start[0] = static_cast<unsigned char>(p[0]);
            start[margin] = '0';
        }
        return {true};
    }
};

NVX_DEF_TEMPLATE((Side Where), (Where), just_twin, "", (engine), (row_count), (col), (width), (fillchar)) {
    std::optional<Py_ssize_t> columns = exact_width(width);
    std::optional<Py_UCS4> fill = one_character(fillchar);
    const char* method = Where == Side::left ? "rjust" : "ljust";
    auto accessor = [&](nb::handle str) { return str.attr(method)(width, fillchar); };
    if (!columns || !fill) return through_accessor(text_column(engine, row_count, col), accessor);
    return text_twin(
        engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{pad(s, *columns, *fill, Where)}; }, accessor,
        PadDirect(*columns, *fill, Where));
}

NVX_DEF(pad_twin, "", (engine), (row_count), (col), (width), (side), (fillchar)) {
    std::optional<Py_ssize_t> columns = exact_width(width);
    std::optional<Py_UCS4> fill = one_character(fillchar);
    std::optional<Side> placed;
    static const std::pair<const char*, Side> sides[] = {
        {"left", Side::left}, {"right", Side::right}, {"both", Side::both}};
    for (const auto& [word, where] : sides)
        if (PyUnicode_CheckExact(side.ptr()) && PyUnicode_CompareWithASCIIString(side.ptr(), word) == 0) placed = where;
    auto accessor = [&](nb::handle str) { return str.attr("pad")(width, side, fillchar); };
    if (!columns || !fill || !placed) return through_accessor(text_column(engine, row_count, col), accessor);
    return text_twin(
        engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{pad(s, *columns, *fill, *placed)}; },
        accessor, PadDirect(*columns, *fill, *placed));
}

NVX_DEF(zfill_twin, "", (engine), (row_count), (col), (width)) {
    std::optional<Py_ssize_t> columns = exact_width(width);
    auto accessor = [&](nb::handle str) { return str.attr("zfill")(width); };
    if (!columns) return through_accessor(text_column(engine, row_count, col), accessor);
    return text_twin(
        engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{zfill(s, *columns)}; }, accessor,
        PadDirect(*columns, '0', Side::left, true));
}

// The characters str.lstrip / rstrip remove: whitespace (no set given) or those of the set.
struct StripSet {
    PyObject* chars = nullptr;  // null: whitespace
    uint64_t ascii[2] = {0, 0};
    explicit StripSet(PyObject* set) : chars(set == Py_None ? nullptr : set) {
        if (!chars) return;
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(chars); i < n; ++i)
            if (Py_UCS4 c = PyUnicode_READ_CHAR(chars, i); c < 128) ascii[c >> 6] |= uint64_t(1) << (c & 63);
    }
    bool operator()(Py_UCS4 c) const {
        if (!chars) return Py_UNICODE_ISSPACE(c);
        if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
        return PyUnicode_FindChar(chars, c, 0, PyUnicode_GET_LENGTH(chars), 1) >= 0;
    }
};

template <bool Left>
PyObject* strip(PyObject* s, const StripSet& set) {
    Py_ssize_t i = 0, j = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (Left)
        while (i < j && set(PyUnicode_READ(kind, data, i))) ++i;
    else
        while (j > i && set(PyUnicode_READ(kind, data, j - 1))) --j;
    return PyUnicode_Substring(s, i, j);
}

NVX_DEF_TEMPLATE((bool Left), (Left), strip_twin, "", (engine), (row_count), (col), (to_strip)) {
    PyObject* chars = to_strip.ptr();
    auto accessor = [&](nb::handle str) { return str.attr(Left ? "lstrip" : "rstrip")(to_strip); };
    if (chars != Py_None && !PyUnicode_Check(chars))
        return through_accessor(text_column(engine, row_count, col), accessor);
    StripSet set(chars);
    return text_twin(
        engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{strip<Left>(s, set)}; }, accessor);
}

// --- slicing, search and counting ---------------------------------------------------------

NVX_DEF(slice_row, T::text, (args, T::text), (start), (stop), (step)) {
    PyObject* t = args.ptr();
    if (auto r = missing_or_float(t)) return *r;
    nb::object sl = checked(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    return checked(PyObject_GetItem(t, sl.ptr()));
}

// s[start:stop:step] with the bounds already unpacked.
PyObject* cut_step(PyObject* s, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step) {
    Py_ssize_t count = PySlice_AdjustIndices(PyUnicode_GET_LENGTH(s), &start, &stop, step);
    if (step == 1) return PyUnicode_Substring(s, start, start + count);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        PyObject* r = PyUnicode_New(count, 127);
        if (!r) return nullptr;
        auto* out = static_cast<char*>(PyUnicode_DATA(r));
        const auto* in = static_cast<const char*>(data);
        for (Py_ssize_t i = 0, p = start; i < count; ++i, p += step) out[i] = in[p];
        return r;
    }
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0, p = start; i < count; ++i, p += step)
        maxchar = std::max(maxchar, PyUnicode_READ(kind, data, p));
    PyObject* r = PyUnicode_New(count, maxchar);
    if (!r) return nullptr;
    int rkind = PyUnicode_KIND(r);
    void* out = PyUnicode_DATA(r);
    for (Py_ssize_t i = 0, p = start; i < count; ++i, p += step)
        PyUnicode_WRITE(rkind, out, i, PyUnicode_READ(kind, data, p));
    return r;
}

NVX_DEF(slice_twin, "", (engine), (row_count), (col), (start), (stop), (step)) {
    auto accessor = [&](nb::handle str) { return str.attr("slice")(start, stop, step); };
    // bounds that are not indices, and a zero step, are the accessor's to refuse or decide
    nb::object sl = checked(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    Py_ssize_t first, last, by;
    if (PySlice_Unpack(sl.ptr(), &first, &last, &by) < 0) {
        nb::python_error e;
        rethrow_unless_ordinary(e);
        return through_accessor(text_column(engine, row_count, col), accessor);
    }
    auto kernel = [&](PyObject* s) { return Cell{cut_step(s, first, last, by)}; };
    if (by == 1) return text_twin(engine, row_count, col, Out::text, kernel, accessor, cut_direct(first, last));
    return text_twin(engine, row_count, col, Out::text, kernel, accessor);
}

// A slice bound given as None or an index; nothing for other values.
std::optional<std::optional<Py_ssize_t>> index_or_none(nb::handle v) {
    if (v.is_none()) return std::optional<Py_ssize_t>();
    if (!PyIndex_Check(v.ptr())) return std::nullopt;
    return std::optional<Py_ssize_t>(bound(v, 0));
}

// pandas' slice_replace rule: s[:start] + repl + s[stop:], where an empty
// s[start:stop] puts the tail from `start`; a None bound leaves that side out.
struct SliceRepl {
    std::optional<Py_ssize_t> start, stop;
    PyObject* repl;
    PyObject* operator()(PyObject* s) const {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        Py_ssize_t a = start.value_or(0), b = stop.value_or(PY_SSIZE_T_MAX);
        bool empty = PySlice_AdjustIndices(n, &a, &b, 1) == 0;
        std::optional<Py_ssize_t> tail_from = empty ? start : stop;
        Py_ssize_t head_end = 0, tail_begin = n;
        if (start) {
            Py_ssize_t z = 0, e = *start;
            PySlice_AdjustIndices(n, &z, &e, 1);
            head_end = std::max(e, z);
        }
        if (stop) {
            Py_ssize_t c = tail_from.value_or(0), e = PY_SSIZE_T_MAX;
            PySlice_AdjustIndices(n, &c, &e, 1);
            tail_begin = c;
        }
        Py_ssize_t tail = n - tail_begin, middle = PyUnicode_GET_LENGTH(repl);
        if (PyUnicode_IS_COMPACT_ASCII(s) && PyUnicode_IS_COMPACT_ASCII(repl)) {
            PyObject* r = PyUnicode_New(head_end + middle + tail, 127);
            if (!r) return nullptr;
            auto* out = static_cast<char*>(PyUnicode_DATA(r));
            const auto* in = static_cast<const char*>(PyUnicode_DATA(s));
            std::memcpy(out, in, head_end);
            std::memcpy(out + head_end, PyUnicode_DATA(repl), middle);
            std::memcpy(out + head_end + middle, in + tail_begin, tail);
            return r;
        }
        nb::object head = checked(PyUnicode_Substring(s, 0, head_end));
        nb::object rest = checked(PyUnicode_Substring(s, tail_begin, n));
        nb::object front = checked(PyUnicode_Concat(head.ptr(), repl));
        return PyUnicode_Concat(front.ptr(), rest.ptr());
    }
};

NVX_DEF(slice_repl_row, T::text, (args, T::text), (start), (stop), (repl)) {
    PyObject* x = args.ptr();
    if (auto r = missing_or_float(x)) return *r;
    repl = repl.is_none() ? nb::object(nb::str("")) : nb::borrow(repl);
    nb::object middle = checked(PyObject_GetItem(x, checked(PySlice_New(start.ptr(), stop.ptr(), nullptr)).ptr()));
    int empty = PyObject_RichCompareBool(middle.ptr(), nb::str("").ptr(), Py_EQ);
    if (empty < 0) throw nb::python_error();
    nb::object tail_from = empty ? start : stop;
    nb::object y = nb::str("");
    if (!start.is_none())
        y = checked(PyNumber_Add(
            y.ptr(), checked(PyObject_GetItem(x, checked(PySlice_New(nullptr, start.ptr(), nullptr)).ptr())).ptr()));
    y = checked(PyNumber_Add(y.ptr(), repl.ptr()));
    if (!stop.is_none())
        y = checked(PyNumber_Add(
            y.ptr(),
            checked(PyObject_GetItem(x, checked(PySlice_New(tail_from.ptr(), nullptr, nullptr)).ptr())).ptr()));
    return y;
}

NVX_DEF(slice_repl_twin, "", (engine), (row_count), (col), (start), (stop), (repl)) {
    auto accessor = [&](nb::handle str) { return str.attr("slice_replace")(start, stop, repl); };
    auto first = index_or_none(start), last = index_or_none(stop);
    nb::object replacement = repl.is_none() ? nb::object(nb::str("")) : nb::borrow(repl);
    if (!first || !last || !PyUnicode_Check(replacement.ptr()))
        return through_accessor(text_column(engine, row_count, col), accessor);
    SliceRepl f{*first, *last, replacement.ptr()};
    return text_twin(engine, row_count, col, Out::text, [&](PyObject* s) { return Cell{f(s)}; }, accessor);
}

// A pattern that re reads as its own characters: none of re's metacharacters.
bool literal_pattern(PyObject* pat) {
    if (!PyUnicode_Check(pat)) return false;
    int kind = PyUnicode_KIND(pat);
    const void* data = PyUnicode_DATA(pat);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(pat); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128 && std::strchr(".^$*+?{}[]\\|()", static_cast<int>(c)) && c != 0) return false;
    }
    return true;
}

nb::object compiled(nb::handle pat) { return import_attr("re", "compile")(pat); }

// CONTAINS and COUNTT read the pattern as a regular expression in both forms:
// re.search(pat, t) is not None, len(re.findall(pat, t)).
template <bool Count>
nb::object pattern_row(nb::handle text, nb::handle pattern) {
    PyObject* t = text.ptr();
    if (auto r = missing_or_float(t)) return *r;
    PyObject* pat = pattern.ptr();
    if (PyUnicode_Check(t) && literal_pattern(pat)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(t);
        Py_ssize_t r = Count ? PyUnicode_Count(t, pat, 0, n) : PyUnicode_Find(t, pat, 0, n, 1);
        if (r < (Count ? 0 : -1)) throw nb::python_error();
        if (Count) return checked(PyLong_FromSsize_t(r));
        return nb::bool_(r >= 0);
    }
    nb::object rx = compiled(pattern);
    if (Count) return checked(PyLong_FromSsize_t(nb::len(rx.attr("findall")(text))));
    return nb::bool_(!rx.attr("search")(text).is_none());
}
NVX_DEF(contains_row, T::boolean, (args, T::text), (pat)) { return pattern_row<false>(args, pat); }
NVX_DEF(countt_row, T::integer, (args, T::text), (counts)) { return pattern_row<true>(args, counts); }

template <bool Count>
nb::object pattern_twin(nb::handle engine, nb::handle row_count, nb::handle value, nb::handle pat) {
    auto accessor = [&](nb::handle str) { return Count ? str.attr("count")(pat) : str.attr("contains")(pat); };
    nb::object col = categories_as_texts(text_column(engine, row_count, value));
    std::optional<TextSlots> slots;
    std::optional<ArrowText> arrow;
    if (PyUnicode_Check(pat.ptr())) slots = text_slots(col);
    // an Arrow column takes the row form's rule for any pattern: re's own reading and errors
    if (!slots) arrow = arrow_text(col);
    if (!slots && !arrow) return through_accessor(col, accessor);
    Out out = Count ? Out::integer : Out::boolean;
    std::optional<nb::object> r;
    auto run = [&](auto&& kernel, auto&& direct, auto&&... bulk) -> std::optional<nb::object> {
        if (arrow) return walk_arrow(*arrow, out, kernel, direct, bulk...);
        return walk(*slots, out, kernel);
    };
    if (literal_pattern(pat.ptr())) {
        // a literal's matches in valid UTF-8 are its bytes' matches
        std::optional<std::string_view> wanted = utf8_form(pat.ptr());
        auto direct = [&](const char* p, Py_ssize_t size, ArrowTextBuilder*) {
            if (!wanted) return AsciiResult{};
            std::string_view hay(p, size_t(size));
            if (!Count) return AsciiResult{true, unicode::find_short(hay, *wanted) != std::string_view::npos};
            if (wanted->empty()) return AsciiResult{true, unicode::code_points(p, size_t(size)) + 1};
            return AsciiResult{true, unicode::count_bytes(hay, *wanted)};
        };
        // a chunk at once: one search over its bytes
        struct Bulk {
            const std::optional<std::string_view>& wanted;
            bool operator()(const ArrowText::Chunk& c, long long* counts) const {
                if (!wanted) return false;
                ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                    unicode::count_in(bytes, off, c.length, *wanted, counts);
                });
                return true;
            }
            bool operator()(const ArrowText::Chunk& c, bool* found) const {
                if (!wanted) return false;
                ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                    unicode::contains_in(bytes, off, c.length, *wanted, found);
                });
                return true;
            }
        };
        r = run(
            [&](PyObject* s) {
                Py_ssize_t n = PyUnicode_GET_LENGTH(s);
                Py_ssize_t k = Count ? PyUnicode_Count(s, pat.ptr(), 0, n) : PyUnicode_Find(s, pat.ptr(), 0, n, 1);
                if (k < (Count ? 0 : -1)) return Cell{};
                return Cell{nullptr, Count ? k : k >= 0};
            },
            direct, Bulk{wanted});
    } else {
        nb::object rx = compiled(pat);  // once per call; re's own errors for a bad pattern
        nb::object method = rx.attr(Count ? "findall" : "search");
        r = run(
            [&](PyObject* s) {
                PyObject* m = PyObject_Vectorcall(method.ptr(), &s, 1, nullptr);
                if (!m) return Cell{};
                Cell c{nullptr, Count ? PyList_GET_SIZE(m) : m != Py_None};
                Py_DECREF(m);
                return c;
            },
            no_ascii_path);
        if (r && !Count && nb::cast<Py_ssize_t>(rx.attr("groups")) > 0 &&
            PyErr_WarnEx(PyExc_UserWarning,
                         "This pattern is interpreted as a regular expression, and has match groups. To actually "
                         "get the groups, use str.extract.",
                         1) < 0)
            throw nb::python_error();
    }
    return r ? *r : through_accessor(col, accessor);
}
NVX_DEF(contains_twin, "", (engine), (row_count), (col), (pat)) {
    return pattern_twin<false>(engine, row_count, col, pat);
}
NVX_DEF(countt_twin, "", (engine), (row_count), (col), (counts)) {
    return pattern_twin<true>(engine, row_count, col, counts);
}

// STARTSWITH / ENDSWITH: a text, or a tuple of texts any one of which may match.
template <int Direction>
nb::object tailmatch_twin(nb::handle engine, nb::handle row_count, nb::handle col, nb::handle tail) {
    PyObject* pat = tail.ptr();
    auto accessor = [&](nb::handle str) { return str.attr(Direction < 0 ? "startswith" : "endswith")(tail); };
    bool texts = PyUnicode_Check(pat);
    if (PyTuple_Check(pat)) {
        texts = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pat); ++i)
            texts = texts && PyUnicode_Check(PyTuple_GET_ITEM(pat, i));
    }
    if (!texts) return through_accessor(text_column(engine, row_count, col), accessor);
    auto match = [&](PyObject* s, PyObject* p) { return PyUnicode_Tailmatch(s, p, 0, PY_SSIZE_T_MAX, Direction); };
    // a tail of valid UTF-8 texts matches as its bytes do
    std::vector<std::string_view> tails;
    bool bytes_ok = true;
    for (Py_ssize_t i = 0, n = PyTuple_Check(pat) ? PyTuple_GET_SIZE(pat) : 1; i < n && bytes_ok; ++i) {
        std::optional<std::string_view> t = utf8_form(PyTuple_Check(pat) ? PyTuple_GET_ITEM(pat, i) : pat);
        if (t) tails.push_back(*t);
        else bytes_ok = false;
    }
    auto direct = [&](const char* p, Py_ssize_t size, ArrowTextBuilder*) {
        if (!bytes_ok) return AsciiResult{};
        for (std::string_view t : tails) {
            if (t.size() > size_t(size)) continue;
            const char* at = Direction < 0 ? p : p + (size_t(size) - t.size());
            size_t k = 0;  // short tails: a loop beats a call to memcmp
            while (k < t.size() && at[k] == t[k]) ++k;
            if (k == t.size()) return AsciiResult{true, 1};
        }
        return AsciiResult{true, 0};
    };
    auto bulk = [&](const ArrowText::Chunk& c, bool* found) {
        if (!bytes_ok) return false;
        ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
            unicode::tailmatch_in<Direction>(bytes, off, c.length, tails.data(), tails.size(), found);
        });
        return true;
    };
    return text_twin(
        engine, row_count, col, Out::boolean,
        [&](PyObject* s) {
            if (!PyTuple_Check(pat)) {
                Py_ssize_t m = match(s, pat);
                return m < 0 ? Cell{} : Cell{nullptr, m};
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pat); ++i) {
                Py_ssize_t m = match(s, PyTuple_GET_ITEM(pat, i));
                if (m < 0) return Cell{};
                if (m) return Cell{nullptr, 1};
            }
            return Cell{nullptr, 0};
        },
        accessor, direct, bulk);
}
NVX_DEF(startswith_twin, "", (engine), (row_count), (col), (startswith)) {
    return tailmatch_twin<-1>(engine, row_count, col, startswith);
}
NVX_DEF(endswith_twin, "", (engine), (row_count), (col), (endswith)) {
    return tailmatch_twin<1>(engine, row_count, col, endswith);
}

// --- value type tests ----------------------------------------------------------------------

NVX_DEF(istext_row, T::boolean, (t, T::any)) { return nb::bool_(PyUnicode_Check(t.ptr())); }
NVX_DEF(isnontext_row, T::boolean, (t, T::any)) { return nb::bool_(!PyUnicode_Check(t.ptr())); }
NVX_DEF(type_row, T::text, (t, T::any)) {
    return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(t.ptr()))).attr("__name__");
}

// ISBLANK: the empty text, None, and what pd.isna calls missing.
NVX_DEF(isblank_row, "", (t)) {
    if (PyUnicode_Check(t.ptr())) return nb::bool_(PyUnicode_GET_LENGTH(t.ptr()) == 0);
    if (t.ptr() == Py_None) return nb::bool_(true);
    return global("pd").attr("isna")(t);
}

// ISBLANK of another engine's column (Dask, cuDF, the pandas API on Spark): its
// own operations, so the result is a column of that engine (pd.isna would pull
// the values into a NumPy array the frame cannot take).
nb::object own_isblank(nb::handle col) {
    nb::object missing = col.attr("isna")();
    nb::object dtype = col.attr("dtype");
    std::string kind = has_attr(dtype, "kind") ? utf8(dtype.attr("kind")) : std::string();
    if (kind.size() == 1 && std::strchr("biufcmM", kind[0])) return missing;  // holds no texts
    nb::object empty = checked(PyObject_RichCompare(col.ptr(), nb::str("").ptr(), Py_EQ));
    empty = empty.attr("fillna")(false).attr("astype")("bool");
    return checked(PyNumber_Or(missing.ptr(), empty.ptr()));
}

// ISBLANK of a plain object column (a Series or a 1-D ndarray) in one pass that
// writes the bool array itself; an invalid object for anything else (a float64
// column is one pass already: pd.isna's own NaN test, which it returns as it is).
// Elements count as pd.isna counts them: the common types are decided here, the
// rest (NumPy NaT, Decimal NaN, float subclasses...) by pandas' own element test.
nb::object isblank_one_pass(nb::handle col) {
    nb::object pd = loaded_module("pandas");
    nb::object numpy = import_module("numpy");
    PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr());
    bool series = pd && Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr());
    if (!series && Py_TYPE(col.ptr()) != ndarray) return {};
    nb::object values = series ? col.attr("_values") : nb::borrow(col);
    if (Py_TYPE(values.ptr()) != ndarray || nb::cast<int>(values.attr("ndim")) != 1) return {};
    if (!values.attr("dtype").is(numpy.attr("dtype")("O"))) return {};
    TextSlots in;
    in.values = values;
    point_at_slots(in);
    Py_ssize_t n = in.length;
    NewArray out = new_array("|b1", n);
    auto* blank = reinterpret_cast<bool*>(out.data);
    if (!pd) pd = import_module("pandas");
    PyObject* na = pd.attr("NA").ptr();
    PyObject* nat = pd.attr("NaT").ptr();
    nb::object checknull;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i + 8 < n) __builtin_prefetch(in.at(i + 8));  // the elements lie apart in memory
        PyObject* v = in.at(i);
        if (PyUnicode_Check(v)) {
            blank[i] = PyUnicode_GET_LENGTH(v) == 0;
        } else if (v == Py_None || v == na || v == nat) {
            blank[i] = true;
        } else if (PyFloat_CheckExact(v)) {
            blank[i] = std::isnan(PyFloat_AS_DOUBLE(v));
        } else if (PyLong_CheckExact(v) || PyBool_Check(v)) {
            blank[i] = false;
        } else {
            if (!checknull.is_valid()) checknull = import_attr("pandas._libs.missing", "checknull");
            blank[i] = nb::cast<bool>(checknull(nb::handle(v)));
        }
    }
    if (!series) return out.array;
    return pd.attr("Series")(out.array, "index"_a = col.attr("index"), "name"_a = col.attr("name"), "copy"_a = false);
}

// The twin counts the empty text blank too: pd.isna(col), and true where an element is "".
NVX_DEF(isblank_twin, "", (engine), (row_count), (col)) {
    if (PyUnicode_Check(col.ptr()) || !has_attr(col, "dtype")) {
        return isblank_row_body(col);
    }
    nb::object numpy = import_module("numpy");
    if (has_attr(col, "isna") && !nb::isinstance(col, import_attr("pandas", "Series")) &&
        !nb::isinstance(col, import_attr("pandas", "Index")) &&
        !nb::isinstance(col, import_attr("pandas.api.extensions", "ExtensionArray")) &&
        !nb::isinstance(col, numpy.attr("ndarray")) && !nb::isinstance(col, numpy.attr("generic")))
        return own_isblank(col);
    if (nb::object fast = isblank_one_pass(col); fast.is_valid()) return fast;
    nb::object missing = global("pd").attr("isna")(col);
    std::optional<TextSlots> slots = text_slots(col);
    if (!slots && Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()) &&
        col.attr("dtype").is(numpy.attr("dtype")("O")) && nb::cast<int>(col.attr("ndim")) == 1)
        slots = object_slots(nb::borrow(col));
    if (slots) {
        std::vector<uint8_t> empty(slots->length, 0);
        bool any = false;
        for (Py_ssize_t i = 0; i < slots->length; ++i) {
            if (i + 8 < slots->length) __builtin_prefetch(slots->at(i + 8));  // texts lie apart in memory
            PyObject* v = slots->at(i);
            if (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0) empty[i] = any = true;
        }
        if (!any) return missing;
        nb::object mask =
            numpy.attr("frombuffer")(nb::bytes(reinterpret_cast<const char*>(empty.data()), empty.size()), "u1")
                .attr("astype")("bool");
        return checked(PyNumber_Or(missing.ptr(), mask.ptr()));
    }
    // other pandas columns (pyarrow texts, categories): their own comparison, missing entries not blank twice
    nb::object dtype = col.attr("dtype");
    std::string kind = has_attr(dtype, "kind") ? utf8(dtype.attr("kind")) : std::string();
    if (kind.size() == 1 && std::strchr("biufcmM", kind[0])) return missing;  // holds no texts
    if (!nb::isinstance(col, import_attr("pandas", "Series"))) return missing;
    nb::object empty = checked(PyObject_RichCompare(col.ptr(), nb::str("").ptr(), Py_EQ));
    empty = empty.attr("fillna")(false).attr("astype")("bool");
    return checked(PyNumber_Or(missing.ptr(), empty.ptr()));
}

}  // namespace

void add_text(Catalogue& c) {
    c.category("TEXT");

    c.row("LEFT", "Returns the first character or characters of a text, as many as you specify.", sheet("LEFT"),
          {{"!Text", W::text, "The text that contains the characters you want to extract."},
           {"Num Chars", W::integer, "The number of characters you want LEFT to extract. Default is 1"}},
          W::text)
        .rowwise(left_row)
        .twin(left_twin);
    c.row("RIGHT", "Returns the last character or characters of a text, as many as you specify.", sheet("RIGHT"),
          {{"!Text", W::text, "The text that contains the characters you want to extract."},
           {"Num_chars", W::integer, "The number of characters you want RIGHT to extract. Default is 1"}},
          W::text)
        .rowwise(right_row);
    c.row("MID", "Returns a specific number of characters from a text, starting at the position you specify.",
          sheet("MID"),
          {{"!Text", W::text, "The text containing the characters you want to extract."},
           {"!Start", W::integer, "The position of the first character you want to extract."},
           {"!How Many", W::integer, "The number of characters you want to extract."}},
          W::text)
        .rowwise(mid_row)
        .twin(mid_twin);
    c.row("LEN", "Returns the number of characters in a text.", sheet("LEN"),
          {{"!Text", W::text, "The text whose length you want to find."}}, W::integer)
        .rowwise(len_row)
        .twin(len_twin);
    c.row("TRIM", "Removes all spaces from a text except for single spaces between words.", sheet("TRIM"),
          {{"!Text", W::text, "The text from which you want spaces removed."}}, W::text)
        .rowwise(trim_row)
        .twin(trim_twin);
    c.row("CLEAN", "Removes all nonprintable characters from a text.", sheet("CLEAN"),
          {{"!Text", W::text, "The text from which you want to remove nonprintable characters."}}, W::text)
        .rowwise(clean_row);
    c.row("PROPER",
          "Capitalizes the first letter of a text and any other letters that follow a character other than a letter; "
          "all other letters become lower case.",
          sheet("PROPER"), {{"!Text", W::text, "The text you want partially capitalized."}}, W::text)
        .rowwise(case_row<"title">)
        .twin(case_twin<"title">);
    c.row("TITLE",
          "Converts the first character of each word to upper case and the remaining characters to lower case.",
          frame("Series.str.title"), {text_entry}, W::text)
        .rowwise(case_row<"title">)
        .twin(case_twin<"title">);
    c.row("CASEFOLD", "Returns a casefolded copy of the text, for caseless matching.", frame("Series.str.casefold"),
          {text_entry}, W::text)
        .rowwise(case_row<"casefold">)
        .twin(case_twin<"casefold">);
    c.row("SWAPCASE", "Converts upper case characters to lower case and lower case characters to upper case.",
          frame("Series.str.swapcase"), {text_entry}, W::text)
        .rowwise(case_row<"swapcase">)
        .twin(case_twin<"swapcase">);
    c.row("ISALNUM", "Checks whether all characters of the text are alphanumeric.", frame("Series.str.isalnum"),
          {text_entry}, W::boolean)
        .rowwise(test_row<"isalnum">)
        .twin(test_twin<"isalnum">);
    c.row("ISALPHA", "Checks whether all characters of the text are alphabetic.", frame("Series.str.isalpha"),
          {text_entry}, W::boolean, "This function is used to check if the argument includes only alphabet characters")
        .rowwise(test_row<"isalpha">)
        .twin(test_twin<"isalpha">);
    c.row("ISDIGIT", "Checks whether all characters of the text are digits.", frame("Series.str.isdigit"), {text_entry},
          W::boolean)
        .rowwise(test_row<"isdigit">)
        .twin(test_twin<"isdigit">);
    c.row("ISSPACE", "Checks whether all characters of the text are whitespace.", frame("Series.str.isspace"),
          {text_entry}, W::boolean)
        .rowwise(test_row<"isspace">)
        .twin(test_twin<"isspace">);
    c.row("ISLOWER", "Checks whether all cased characters of the text are lower case; false if any is upper case.",
          frame("Series.str.islower"), {text_entry}, W::boolean)
        .rowwise(test_row<"islower">)
        .twin(test_twin<"islower">);
    c.row("ISUPPER", "Checks whether all characters of the text are upper case.", frame("Series.str.isupper"),
          {text_entry}, W::boolean)
        .rowwise(test_row<"isupper">)
        .twin(test_twin<"isupper">);
    c.row("ISTITLE", "Checks whether every word of the text starts upper case and goes on lower case.",
          frame("Series.str.istitle"), {text_entry}, W::boolean)
        .rowwise(test_row<"istitle">)
        .twin(test_twin<"istitle">);
    c.row("ISNUMERIC", "Checks whether all characters of the text are numeric.", frame("Series.str.isnumeric"),
          {text_entry}, W::boolean)
        .rowwise(test_row<"isnumeric">)
        .twin(test_twin<"isnumeric">);
    c.row("ISDECIMAL", "Checks whether all characters of the text are decimal.", frame("Series.str.isdecimal"),
          {text_entry}, W::boolean)
        .rowwise(test_row<"isdecimal">)
        .twin(test_twin<"isdecimal">);
    c.row("FIND",
          "Spreadsheet rule: returns the position at which one text starts inside another, counted from 1; "
          "case-sensitive.",
          sheet("FIND"),
          {{"!To Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text containing the text you want to find."},
           {"Start Num", W::integer,
            "The character at which to start the search. The first character in within is character number 1, "
            "and not 0. Default is 1"}},
          W::integer)
        .rowwise(find_row<false>)
        .twin(find_from_one_twin<false>);
    c.row("FIND2",
          "Host-language rule: returns the index at which one text starts inside another, counted from 0; "
          "case-sensitive.",
          no_link,
          {{"!Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text containing the text you want to find."},
           {"Start Pos", W::integer,
            "The index at which to start the search. The first character in within is character 0. Default is 0"},
           {"End Pos", W::integer, "The index at which to end the search. Default is None"}},
          W::integer)
        .rowwise(find2_row<false>)
        .twin(find2_twin<false>);
    c.row("SEARCH",
          "Spreadsheet rule: returns the position at which one text starts inside another, counted from 1; "
          "case-insensitive.",
          sheet("SEARCH"),
          {{"!To Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text in which you want to search."},
           {"Start Num", W::integer, "The character at which to start the search. Starts at 1 and not 0"}},
          W::integer)
        .rowwise(find_row<true>)
        .twin(find_from_one_twin<true>);
    c.row("SEARCH2",
          "Host-language rule: returns the index at which one text starts inside another, counted from 0; "
          "case-insensitive.",
          no_link,
          {{"!Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text in which you want to search."},
           {"Start Pos", W::integer, "The index at which to start the search. Starts at 0"},
           {"End Pos", W::integer, "The index at which to end the search. Default is None"}},
          W::integer)
        .rowwise(find2_row<true>)
        .twin(find2_twin<true>);
    c.row("EXACT", "Compares two texts and returns TRUE if they are exactly the same, letter case included.",
          sheet("EXACT"), {{"!Text 1", W::text, "The first text."}, {"!Text 2", W::text, "The second text."}},
          W::boolean)
        .rowwise(exact_row)
        .twin(exact_twin);
    c.row("T", "Returns the value if it is a text, otherwise an empty text.", sheet("T"),
          {{"!Text", W::text, "The value you want to test."}}, W::text)
        .rowwise(t_row);
    c.row("UPPER", "Converts a text to upper case.", sheet("UPPER"),
          {{"!Text", W::text, "The text you want converted to upper case."}}, W::text)
        .rowwise(upper_row)
        .twin(case_twin<"upper">);
    c.row("LOWER", "Converts all upper-case letters in a text to lower case.", sheet("LOWER"),
          {{"!Text", W::text, "The text you want to convert to lower case."}}, W::text)
        .rowwise(lower_row)
        .twin(case_twin<"lower">);
    c.row("REPT", "Repeats a text a given number of times.", sheet("REPT"),
          {{"!Text", W::text, "The text you want to repeat."},
           {"!Number", W::integer, "The number of times to repeat the text. A positive number"}},
          W::text)
        .rowwise(rept_row)
        .twin(rept_twin);
    c.row("TEXTJOIN",
          "Spreadsheet rule: combines the texts with the delimiter between each of them. An empty delimiter "
          "simply concatenates the texts.",
          sheet("TEXTJOIN"),
          {{"!Delimiter", W::text, "The text placed between the texts."}, {"*Text", W::text, kPlaceholderText}},
          W::text)
        .rowwise(textjoin_row);
    c.row("TEXTJOIN2", "Host-language rule: concatenates all values; any delimiters are given among the values.",
          no_link, {{"*Text", W::text, "The values to concatenate."}}, W::text)
        .rowwise(join_row)
        .twin(join_twin);

    c.row("TEXTCONCAT", "Joins texts, column values or typed-in ones, delimiters included, into one text.", no_link,
          {{"*Text", W::text, "The values to join."}}, W::text)
        .rowwise(join_row)
        .twin(join_twin);
    c.row("REPLACE",
          "Spreadsheet rule: replaces part of a text, chosen by position and number of characters, with a new text. "
          "To replace one text by another, use REPLACE2.",
          sheet("REPLACE"),
          {{"!Text", W::text, "The text in which you want to replace some characters."},
           {"!Start Num", W::integer, "The position of the first character to replace."},
           {"!Num Chars", W::integer, "The number of characters to replace."},
           {"!New Text", W::text, "The text that replaces the characters."}},
          W::text)
        .rowwise(replace_row);
    c.row("REPLACE2", "Host-language rule: puts a new text in place of every occurrence of a given text.", no_link,
          {{"!Text", W::text, "The text in which to replace."},
           {"!Old Text", W::text, "The text to replace. Cannot be a column"},
           {"!New Text", W::text, "The replacement text. Cannot be a column"}},
          W::text)
        .rowwise(replace2_row)
        .twin(replace2_twin);
    c.row("TEXT", "Formats a value as text. The spreadsheet's optional format argument is ignored.", sheet("TEXT"),
          {{"!Value", W::any, "The value to convert to text."}}, W::text)
        .rowwise(text_row)
        .twin(text_fast);
    c.row("STR", "Host-language rule: converts the value to text.", no_link,
          {{"!Value", W::any, "The value to convert to text."}}, W::text)
        .rowwise(str_row)
        .twin(str_fast);
    c.row("SUBSTITUTE",
          "Spreadsheet rule: replaces old text by new text, every occurrence or only the occurrence chosen by "
          "instance number. Where no instance number is needed, use SUBSTITUTE2 for faster operation.",
          sheet("SUBSTITUTE"),
          {{"!Text", W::text, "The text in which you want to substitute."},
           {"!Old Text", W::text, "The text you want to replace."},
           {"!New Text", W::text, "The text you want to put in place of the old text."},
           {"Instance Num", W::integer, "Which occurrence of the old text to replace; every occurrence if omitted."}},
          W::text)
        .rowwise(substitute_row);
    c.row("SUBSTITUTE2", "Host-language rule: replaces old text by new text, much like REPLACE2.", no_link,
          {{"!Text", W::text, "The text in which you want to substitute."},
           {"!Old Text", W::text, "The text you want to replace. Cannot be a column"},
           {"!New Text", W::text, "The text you want to put in place of the old text. Cannot be a column"}},
          W::text)
        .rowwise(substitute2_row)
        .twin(substitute2_twin);
    c.row("CHAR", "Returns the character specified by a code number.", sheet("CHAR"),
          {{"!Number", W::integer, "A number between 1 and 255 specifying which character you want."}}, W::text)
        .rowwise(char_row)
        .twin(char_fast);
    c.row("CODE", "Returns a numeric code for the first character in a text.", sheet("CODE"),
          {{"Text", W::text, "The text for which you want the code of the first character."}}, W::integer)
        .rowwise(code_row);
    c.row("UNICHAR", "Returns the Unicode character that is referenced by the given numeric value.", sheet("UNICHAR"),
          {{"!Number", W::integer, "The Unicode number that represents the character."}}, W::text)
        .rowwise(char_row)
        .twin(char_fast);
    c.row("UNICODE", "Returns the number (code point) that corresponds to the first character of the text.",
          sheet("UNICODE"), {{"!Text", W::text, "The character for which you want the Unicode value."}}, W::integer)
        .rowwise(code_row);

    const Entry width{"!Width", W::integer, "The minimum width of the resulting text."};
    const Entry fillchar{"!Fillchar", W::text, "The character used for filling; default is whitespace"};
    c.row("RJUST", "Pads the text on the left up to a minimum width.", frame("Series.str.rjust"),
          {text_entry, width, fillchar}, W::text)
        .rowwise(rjust_row)
        .twin(just_twin<Side::left>);
    c.row("CONTAINS", "Tests whether a pattern or regular expression occurs in the text.", frame("Series.str.contains"),
          {text_entry, {"!Pat", W::text, "The character sequence or regular expression. Cannot be a column"}},
          W::boolean)
        .rowwise(contains_row)
        .twin(contains_twin);
    c.row("LJUST", "Pads the text on the right up to a minimum width.", frame("Series.str.ljust"),
          {text_entry, width, fillchar}, W::text)
        .rowwise(ljust_row)
        .twin(just_twin<Side::right>);
    c.row("ZFILL",
          "Pads the text by prepending \xE2\x80\x98"
          "0\xE2\x80\x99 characters up to the given width.",
          frame("Series.str.zfill"), {text_entry, width}, W::text,
          "Strings in the Text are padded with \xE2\x80\x98"
          "0\xE2\x80\x99 characters on the left of the string to "
          "reach a total string length width. Strings in the Text with length greater or equal to width are unchanged.")
        .rowwise(zfill_row)
        .twin(zfill_twin);
    c.row("SLICE", "Returns the part of the text from a start to a stop position, with a step.",
          frame("Series.str.slice"),
          {text_entry,
           {"!Start", W::integer, "The start position."},
           {"!Stop", W::integer, "The stop position."},
           {"!Step", W::integer, "The step size."}},
          W::text)
        .rowwise(slice_row)
        .twin(slice_twin);
    c.row("SLICE_REPL", "Replaces the characters between two positions of the text with another text.",
          frame("Series.str.slice_replace"),
          {text_entry,
           {"!Start", W::integer, "The start position."},
           {"!Stop", W::integer, "The stop position."},
           {"!Repl", W::text, "The replacement text. Cannot be a column"}},
          W::text)
        .rowwise(slice_repl_row)
        .twin(slice_repl_twin);
    c.row("PAD", "Pads the text up to a minimum width on the chosen side or sides.", frame("Series.str.pad"),
          {text_entry, width, {"!Side", W::text, "The side to pad on: one of left, right, both"}, fillchar}, W::text)
        .rowwise(pad_row)
        .twin(pad_twin);
    c.row("COUNTT", "Counts how many times a regular-expression pattern occurs in the text.", frame("Series.str.count"),
          {text_entry, {"!CountS", W::text, "The pattern to count. Cannot be a column"}}, W::integer)
        .rowwise(countt_row)
        .twin(countt_twin);
    c.row("STARTSWITH", "Tests whether the text begins with a pattern.", frame("Series.str.startswith"),
          {text_entry, {"!Startswith", W::text, "The beginning to test for. Cannot be a column"}}, W::boolean)
        .rowwise(startswith_row)
        .twin(startswith_twin);
    c.row("ENDSWITH", "Tests whether the text ends with a pattern.", frame("Series.str.endswith"),
          {text_entry, {"!Endswith", W::text, "The ending to test for. Cannot be a column"}}, W::boolean)
        .rowwise(endswith_row)
        .twin(endswith_twin);
    c.row("LTRIM", "Strips white space, line breaks included, or the given characters from the left of the text.",
          frame("Series.str.lstrip"),
          {text_entry, {"!To_strip", W::text, "The characters to remove. Cannot be a column"}}, W::text)
        .rowwise(lstrip_row)
        .twin(strip_twin<true>);
    c.row("RTRIM", "Strips white space, line breaks included, or the given characters from the right of the text.",
          frame("Series.str.rstrip"),
          {text_entry, {"!To_strip", W::text, "The characters to remove. Cannot be a column"}}, W::text)
        .rowwise(rstrip_row)
        .twin(strip_twin<false>);
    c.row("CONCAT", "Joins the texts, with neither a delimiter nor an option to skip empty texts.", sheet("CONCAT"),
          {{"*Text", W::text, "The texts to join."}}, W::text)
        .rowwise(concat_row)
        .twin(concat_twin);
    c.row("CONCATENATE", "Joins the texts; the same as CONCAT.", sheet("CONCATENATE"),
          {{"*Text", W::text, "The texts to join."}}, W::text)
        .rowwise(join_row)
        .twin(join_twin);
    c.row("ISTEXT", "Returns TRUE when the value is a text, otherwise FALSE.", kSheetIsFunctions, {value_entry},
          W::boolean)
        .rowwise(istext_row);
    c.row("ISNONTEXT", "Returns TRUE when the value is not a text, otherwise FALSE.", kSheetIsFunctions, {value_entry},
          W::boolean)
        .rowwise(isnontext_row);
    c.row("ISBLANK", "Returns TRUE when the value is blank, otherwise FALSE.", kSheetIsFunctions, {value_entry},
          W::boolean)
        .rowwise(isblank_row)
        .twin(isblank_twin);
    c.row("TYPE", "Returns the type of the value.", sheet("TYPE"), {{"!Value", W::any, "The value to inspect."}},
          W::text)
        .rowwise(type_row);
}

}  // namespace nvx::wrangle2
