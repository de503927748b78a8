// The walk of a text column's entries and the building of a text twin's result.
//
// An exact Series of object dtype, or of the "string" dtype kept in Python
// objects, is read in place through the PyObject* slots of its array
// (TextSlots, text_slots); `walk` applies a kernel to each text and builds the
// result as the str accessor builds it (object in: texts, bool or int64 without
// missing entries, else object or float64 with NaN; "string" in: "string",
// "boolean" or "Int64" with missing entries masked), on the input's index and
// name. A "str" column kept in Python objects (missing NaN) is walked as an
// object column, its texts given back as "str". Arrow-backed texts go to
// `walk_arrow` (arrow_text.hpp); any other column to the accessor
// (`through_accessor`), Arrow texts handed to it as Python objects. A category
// column of texts is walked as its texts. Missing entries stay missing on every
// column type. `text_twin` puts the three together for a formula.
//
// Speed: the walk remembers the results of the last 4096 text objects it met
// and shares a result when the same object comes again (pandas' parsers make a
// column's equal texts one object); the sharing is paced (SharePace) and
// switched off for a while when it seldom hits, since on distinct objects each
// kept result costs two cache misses. Results are written straight into the
// result arrays; the passes prefetch a few texts ahead.
#pragma once

#include "preparation/wrangle2/arrow_text.hpp"
#include "preparation/wrangle2/unicode_text.hpp"
#include "preparation/wrangle2/wrangle2.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace nvx::wrangle2 {

// The text form of a value: a str as it is, anything else by str().
nb::object text_form(PyObject* v);

// A text's UTF-8 form, or nothing for one that has none (a lone surrogate).
std::optional<std::string_view> utf8_form(PyObject* s);

// A str method as its C function takes it, looked up once per call.
struct StrMethod {
    nb::object fn;
    explicit StrMethod(const char* name) : fn(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(name)) {}
    PyObject* operator()(PyObject* s) const { return PyObject_Vectorcall(fn.ptr(), &s, 1, nullptr); }
};

// An attribute counts as present when reading it succeeds: a read that raises
// anything counts as absent (not hasattr's AttributeError only); interrupts and
// exit requests pass.
bool attr_readable(nb::handle v, const char* name);

// A single value rather than a column: no dtype, or a NumPy scalar or 0-d array.
bool single_value(nb::handle v);

// An exact pandas Series.
bool is_series(nb::handle v);

// A missing marker (None, NaN, pd.NA, NaT ...) that is not a text.
bool is_missing(PyObject* v);

// A column whose values are read in place: an exact pandas Series of object
// dtype, or of the "string" dtype kept in Python objects (its backing array).
struct TextSlots {
    nb::object series;
    nb::object values;  // keeps the object array alive
    const std::byte* data = nullptr;
    Py_ssize_t length = 0, stride = 0;
    bool string_dtype = false;  // "string" whose missing marker is pd.NA
    bool nan_string = false;    // pandas 3's "str" kept in Python objects: missing is NaN
    nb::object pin;             // the slots stay where `data` points while Python code runs between reads
    PyObject* at(Py_ssize_t i) const { return *reinterpret_cast<PyObject* const*>(data + i * stride); }
};

// The address and stride of `values`' slots, from its array interface.
void point_at_slots(TextSlots& t);

// The slots of an exact Series of object dtype or of Python-stored "string" / "str"; nothing for any other value.
std::optional<TextSlots> text_slots(nb::handle col);

// The slots of a one-dimensional object ndarray (not a Series: nothing to build a result on).
TextSlots object_slots(nb::object array);

// An object array of length n, its slots (None) to be replaced.
struct ObjectArray {
    nb::object array;
    PyObject** slots;
    explicit ObjectArray(Py_ssize_t n) {
        NewArray out = new_array("|O", n);
        array = std::move(out.array);
        slots = reinterpret_cast<PyObject**>(out.data);
    }
    [[gnu::always_inline]] void set(Py_ssize_t i, PyObject* value) {  // steals value
        if (!value) [[unlikely]]
            failed();
        Py_XSETREF(slots[i], value);
    }
    [[noreturn, gnu::noinline]] static void failed() { throw nb::python_error(); }
};
// Whether a table of results met before is worth looking up. On a column of
// distinct objects keeping a result costs two cache misses (letting go of the
// old key and result of its entry) and nothing comes again: after a window of
// look-ups of which fewer than one in eight found something, the next stretch
// is not looked up. Each window that finds as little again doubles the stretch:
// the windows' own misses cost as much as the pauses save.
class SharePace {
public:
    bool sharing() {
        if (pause_ == 0) return true;
        --pause_;
        return false;
    }
    void count(bool found) {
        found_ += found;
        if (++seen_ < kWindow) return;
        if (found_ * 8 < kWindow) {
            pause_ = stretch_;
            stretch_ = std::min(stretch_ * 2, kLongestPause);
        } else {
            stretch_ = kPause;
        }
        seen_ = found_ = 0;
    }

private:
    static constexpr int kWindow = 1024, kPause = 1 << 16, kLongestPause = 1 << 20;
    int seen_ = 0, found_ = 0, pause_ = 0, stretch_ = kPause;
};

inline int table_bits(Py_ssize_t length) {
    int bits = 1;
    while (bits < 12 && (Py_ssize_t(1) << bits) < length) ++bits;
    return bits;
}

// The results of the texts last seen, by object. A column often holds one text
// object many times (pandas' parsers make equal texts of a column one object),
// and a text's result is the same each time: it is made once and shared.
class Recent {
public:
    explicit Recent(Py_ssize_t length) : bits_(table_bits(length)) { slots_.resize(size_t(1) << bits_); }
    ~Recent() {
        for (Entry& e : slots_) {
            Py_XDECREF(e.key);
            Py_XDECREF(e.result.text);
        }
    }
    bool sharing() { return pace_.sharing(); }
    const Cell* find(PyObject* key) {
        const Entry& e = slots_[at(key)];
        if (e.key != key) return nullptr;
        pace_.count(true);
        return &e.result;
    }
    void keep(PyObject* key, const Cell& c) {
        Entry& e = slots_[at(key)];
        Py_XSETREF(e.key, Py_NewRef(key));  // held, so its address is not reused meanwhile
        Py_XSETREF(e.result.text, Py_XNewRef(c.text));
        e.result.number = c.number;
        pace_.count(false);
    }

private:
    SharePace pace_;
    struct Entry {
        PyObject* key = nullptr;
        Cell result;
    };
    size_t at(PyObject* key) const {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - bits_));
    }
    int bits_;
    std::vector<Entry> slots_;
};

// The joined texts of the rows last met, by the objects joined (held while
// remembered): a row of the same texts as an earlier one shares its result.
class RecentJoins {
public:
    RecentJoins(size_t count, Py_ssize_t length) : count_(count), bits_(table_bits(length)) {
        keys_.assign((size_t(1) << bits_) * count, nullptr);
        results_.assign(size_t(1) << bits_, nullptr);
    }
    ~RecentJoins() {
        for (PyObject* k : keys_) Py_XDECREF(k);
        for (PyObject* r : results_) Py_XDECREF(r);
    }
    bool sharing() { return pace_.sharing(); }
    PyObject* find(PyObject* const* pieces) {  // borrowed; nullptr when not met
        size_t at = slot(pieces);
        if (!results_[at] || !std::equal(pieces, pieces + count_, keys_.begin() + at * count_)) return nullptr;
        pace_.count(true);
        return results_[at];
    }
    void keep(PyObject* const* pieces, PyObject* result) {
        size_t at = slot(pieces);
        for (size_t k = 0; k < count_; ++k) Py_XSETREF(keys_[at * count_ + k], Py_NewRef(pieces[k]));
        Py_XSETREF(results_[at], Py_NewRef(result));
        pace_.count(false);
    }

private:
    size_t slot(PyObject* const* pieces) const {
        uint64_t h = 0;
        for (size_t k = 0; k < count_; ++k)
            h = (h ^ (uint64_t(reinterpret_cast<uintptr_t>(pieces[k])) >> 4)) * 0x9E3779B97F4A7C15ull;
        return size_t(h >> (64 - bits_));
    }
    size_t count_;
    int bits_;
    SharePace pace_;
    std::vector<PyObject*> keys_, results_;
};

// Applies `f` (str -> Cell, nullptr text with an error set on failure) to every
// text of the column and builds what the accessor builds: object in, texts /
// bool or int64 without missing entries / object or float64 with NaN; "string"
// in, "string" / "boolean" / "Int64". Missing entries keep their marker
// (object) or become pd.NA ("string"). Nothing for a column holding other
// non-texts: the accessor applies some operations to them (bytes, lists), so
// such columns go to it whole. An object column holding no text at all (only
// missing markers) gives its markers back as an object column, whatever the
// result type, as the row form gives each marker back.
template <typename F>
std::optional<nb::object> walk(const TextSlots& in, Out out, F&& f) {
    nb::object pd = import_module("pandas");
    nb::object numpy = import_module("numpy");
    Missing missing;
    Py_ssize_t n = in.length;
    std::optional<ObjectArray> texts;   // text results go straight into the result's object array
    std::optional<NewArray> numbers;    // bool and int64 results go straight into a NumPy array
    std::vector<uint8_t> absent(n, 0);  // 1 None or a float NaN, 2 other missing markers
    auto* floating = reinterpret_cast<PyTypeObject*>(numpy.attr("floating").ptr());
    PyObject* na = pd.attr("NA").ptr();
    if (out == Out::text) texts.emplace(n);
    else numbers = new_array(out == Out::boolean ? "|b1" : "<i8", n);
    auto put = [&](Py_ssize_t i, long long x) {
        if (out == Out::boolean) reinterpret_cast<bool*>(numbers->data)[i] = x != 0;
        else reinterpret_cast<long long*>(numbers->data)[i] = x;
    };
    auto number = [&](Py_ssize_t i) -> long long {
        if (out == Out::boolean) return reinterpret_cast<const bool*>(numbers->data)[i];
        return reinterpret_cast<const long long*>(numbers->data)[i];
    };
    bool any_absent = false;
    bool exact_texts = true;  // every text result an exact str (a subclass's own method may give anything)
    Recent recent(n);
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.tick();
        if (i + 8 < n) __builtin_prefetch(in.at(i + 8));  // texts lie apart in memory: hide the wait for them
        PyObject* v = in.at(i);
        if (!PyUnicode_Check(v)) {
            if (!missing(v)) return std::nullopt;
            absent[i] = v == Py_None || PyFloat_Check(v) || PyObject_TypeCheck(v, floating) ? 1 : 2;
            any_absent = true;
            // missing entries keep their marker (object) or become pd.NA ("string")
            if (texts) texts->set(i, Py_NewRef(in.string_dtype ? na : v));
            else put(i, 0);
            continue;
        }
        // only an exact str's result depends on the text alone: a subclass's own
        // method is called for each of its entries, as the accessor calls it
        bool sharing = PyUnicode_CheckExact(v) && recent.sharing();
        if (sharing)
            if (const Cell* seen = recent.find(v)) {
                if (texts) texts->set(i, Py_NewRef(seen->text));
                else put(i, seen->number);
                continue;
            }
        // a str subclass's own method may run Python code that changes the column: held meanwhile
        nb::object held = PyUnicode_CheckExact(v) ? nb::object() : nb::borrow(v);
        Cell c = f(v);
        if (texts) {
            if (!c.text) throw nb::python_error();
            exact_texts = exact_texts && PyUnicode_CheckExact(c.text);
            texts->set(i, c.text);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            put(i, c.number);
        }
        if (sharing) recent.keep(v, c);
    }
    bool only_missing = !in.string_dtype && !in.nan_string && n > 0 &&
                        std::all_of(absent.begin(), absent.end(), [](uint8_t k) { return k != 0; });
    nb::object result;
    auto object_array = [&]() { return numpy.attr("empty")(n, "dtype"_a = "O"); };
    // results written straight into new NumPy arrays
    auto bools = [&](auto&& value_of) {
        NewArray b = new_array("|b1", n);
        auto* values = reinterpret_cast<bool*>(b.data);
        for (Py_ssize_t i = 0; i < n; ++i) values[i] = value_of(i);
        return b.array;
    };
    auto fill = [&](nb::handle array, auto&& value_of) {
        nb::dict ai = nb::cast<nb::dict>(array.attr("__array_interface__"));
        auto [address, read_only] = unpack<2>(ai["data"]);
        PyObject** slots = reinterpret_cast<PyObject**>(nb::cast<uintptr_t>(address));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* o = value_of(i);
            if (!o) throw nb::python_error();  // the slot keeps its None
            Py_XSETREF(slots[i], o);
        }
    };
    if (in.nan_string && out == Out::text) {
        // missing entries kept their NaN; the texts in the column's own dtype
        result = pd.attr("array")(texts->array, "dtype"_a = in.series.attr("dtype"));
    } else if (in.string_dtype) {
        if (out == Out::text) {
            // every entry an exact str or pd.NA: pandas' own StringArray takes the
            // array as it is, without checking every element again
            nb::object strings = in.series.attr("array");
            if (exact_texts &&
                Py_TYPE(strings.ptr()) ==
                    reinterpret_cast<PyTypeObject*>(pd.attr("arrays").attr("StringArray").ptr()) &&
                attr_readable(strings, "_from_backing_data"))
                result = strings.attr("_from_backing_data")(texts->array);
            else result = pd.attr("array")(texts->array, "dtype"_a = in.series.attr("dtype"));
        } else {
            nb::object mask = bools([&](Py_ssize_t i) { return absent[i] != 0; });
            if (out == Out::boolean) result = pd.attr("arrays").attr("BooleanArray")(numbers->array, mask);
            else result = pd.attr("arrays").attr("IntegerArray")(numbers->array, mask);
        }
    } else if (out == Out::text) {
        result = texts->array;
    } else if (out == Out::boolean && any_absent) {
        result = object_array();
        fill(result, [&](Py_ssize_t i) -> PyObject* {
            return Py_NewRef(absent[i] ? in.at(i) : number(i) ? Py_True : Py_False);
        });
    } else if (out == Out::boolean) {
        result = numbers->array;
    } else if (only_missing || std::any_of(absent.begin(), absent.end(), [](uint8_t k) { return k == 2; })) {
        // markers other than None and float NaN keep the accessor's result an object array
        result = object_array();
        fill(result, [&](Py_ssize_t i) -> PyObject* {
            if (absent[i]) return Py_NewRef(in.at(i));
            return PyLong_FromLongLong(number(i));
        });
    } else if (!any_absent) {
        result = numbers->array;
    } else {
        NewArray d = new_array("<f8", n);
        auto* values = reinterpret_cast<double*>(d.data);
        for (Py_ssize_t i = 0; i < n; ++i) values[i] = absent[i] ? NAN : double(number(i));
        result = d.array;
    }
    // the result's own dtype: pandas would infer its "str" dtype from texts in an object array
    nb::object series =
        pd.attr("Series")(result, "index"_a = in.series.attr("index"), "name"_a = in.series.attr("name"),
                          "dtype"_a = result.attr("dtype"), "copy"_a = false);
    return series.attr("__finalize__")(in.series, "method"_a = "str");
}

// The text column of a twin's argument, through the class's own helpers.
nb::object text_column(nb::handle engine, nb::handle row_count, nb::handle value);

// A category column of texts as its texts, each entry its category's text (a
// missing entry NaN); any other value as it is.
nb::object categories_as_texts(nb::object col);

// The accessor's answer for what the walks leave to it (other arguments, other
// columns). Arrow-backed texts go to it kept as Python objects, where it
// follows str's own rules (Arrow's differ: case mappings, classes, errors), its
// texts given back in the column's own type.
template <typename G>
nb::object through_accessor(nb::object col, G&& accessor) {
    nb::object pd = import_module("pandas");
    nb::object dtype = getattr_or(col, "dtype", nb::none());
    if (is_series(col) && dtype.is(import_attr("numpy", "dtype")("O")) && nb::len(col) > 0 &&
        truthy(col.attr("isna")().attr("all")())) {
        // no text at all: every entry a missing marker, given back as the row form gives each
        nb::object r = pd.attr("Series")(col.attr("to_numpy")("dtype"_a = dtype, "copy"_a = true),
                                         "index"_a = col.attr("index"), "name"_a = col.attr("name"), "dtype"_a = dtype);
        return r.attr("__finalize__")(col, "method"_a = "str");
    }
    if (!is_series(col) || !nb::isinstance(dtype, pd.attr("StringDtype")) ||
        dtype.attr("storage").equal(nb::str("python")))
        return accessor(col.attr("str"));
    // NaN-marked texts as an object column, whose missing entries stay missing in every result
    bool na_marked = dtype.attr("na_value").is(pd.attr("NA"));
    nb::object python_dtype = na_marked ? pd.attr("StringDtype")("python") : import_attr("numpy", "dtype")("O");
    nb::object r = accessor(col.attr("astype")(python_dtype).attr("str"));
    if (is_series(r) && r.attr("dtype").equal(python_dtype) &&
        (na_marked || import_attr("pandas.api.types", "infer_dtype")(r, "skipna"_a = true).equal(nb::str("string"))))
        r = r.attr("astype")(dtype);
    return r;
}

// A text twin: an object or Python "string" column walked in place, an Arrow
// column read by its buffers (`ascii` takes the ASCII entries in C++ where it
// can), anything else through the accessor (`fallback`).
template <typename F, typename G, typename A, typename B = NoBulk>
nb::object text_twin(nb::handle engine, nb::handle row_count, nb::handle value, Out out, F&& f, G&& fallback, A&& ascii,
                     B&& bulk = {}) {
    nb::object col = categories_as_texts(text_column(engine, row_count, value));
    if (auto slots = text_slots(col))
        if (auto r = walk(*slots, out, f)) return *r;
    if (auto arrow = arrow_text(col)) return walk_arrow(*arrow, out, f, ascii, bulk);
    return through_accessor(col, fallback);
}
template <typename F, typename G>
nb::object text_twin(nb::handle engine, nb::handle row_count, nb::handle value, Out out, F&& f, G&& fallback) {
    return text_twin(engine, row_count, value, out, f, fallback, no_ascii_path);
}

}  // namespace nvx::wrangle2
