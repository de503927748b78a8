// Formulas: one lexer for rewriting and validation, the compile gate, the
// formula step's column-wise and row-wise evaluation, the one-row preview and
// the Spark text preparation.
//
// The lexer (literals, col[...] references, upper-case call tokens at the start
// of a name) writes column names as escaped literals and rewrites call tokens
// only outside literals and names. _get_lambda_compiled parses the text and
// refuses attributes other than WrangleC2.nvx_<name>, := and bare
// WrangleC2/df/_nvx_row before compiling; what it compiled is kept by the text
// and the caller's compiler flags (a bounded store; the rewriting and its
// checks still run at every step, so a changed catalogue, engine, row count or
// flag makes another text). Row-wise formulas on pandas run the
// compiled code per row in C++ with a light row object (_FormulaRow: a hidden
// C-level type, the per-row hot path, not reachable from Python); Dask runs the
// same loop per partition through _FormulaRows, the picklable row function (its
// expression text, compiled again by the receiving process), which cuDF and
// Spark get for apply. Column-wise formulas on pandas and cuDF see a shallow copy
// with a RangeIndex (the twins widen constants on 0..n-1) and the result gets the
// frame's index back; on Dask, in-memory results are laid on the frame's
// partitions by position (dask_rows::by_partitions).
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace nvx::wrangle {
namespace {

using U32 = std::u32string;

nb::str require_text(nb::handle o) {
    if (!PyUnicode_Check(o.ptr()))
        raise_text(PyExc_TypeError, (Text() << "formula must be str, not " << nb::str(nb::type_name(o.type()))).done());
    return nb::borrow<nb::str>(o);
}

U32 code_points(nb::handle text) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    U32 out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
    return out;
}

nb::str from_code_points(const U32& s) {
    return nb::borrow<nb::str>(
        checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()))));
}

void append(U32& out, nb::handle py_text) { out += code_points(nvx::str(py_text)); }
void append(U32& out, std::string_view ascii) {
    for (char c : ascii) out.push_back(static_cast<char32_t>(c));
}

bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_word(char32_t c) { return is_upper(c) || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_'; }

// What the lexer tells apart. Everything that is no token passes through.
enum class Kind { plain, literal, column, call };
struct Token {
    Kind kind;
    size_t begin, end;            // the whole token in the text
    size_t name_begin, name_end;  // column: the name; call: the function name
};

struct Lexed {
    std::vector<Token> tokens;
    bool unclosed_column = false;
};

// One pass, left to right: a quote opens a literal (to its closing quote, a
// backslash escaping the next character; three quotes close with three);
// "col[" opens a column reference that the first "]" closes; an upper-case
// letter that starts a name opens a call token when the name ends in "(".
Lexed lex(const U32& s) {
    Lexed out;
    size_t n = s.size(), i = 0, plain_from = 0;
    auto flush = [&](size_t upto) {
        if (upto > plain_from) out.tokens.push_back({Kind::plain, plain_from, upto, 0, 0});
    };
    while (i < n) {
        char32_t c = s[i];
        if (c == U'\'' || c == U'"') {
            flush(i);
            size_t j;
            if (i + 2 < n && s[i + 1] == c && s[i + 2] == c) {
                j = i + 3;
                while (j < n && !(j + 2 < n && s[j] == c && s[j + 1] == c && s[j + 2] == c))
                    j += (s[j] == U'\\') ? 2 : 1;
                j = std::min(n, j + 3);
            } else {
                j = i + 1;
                while (j < n && s[j] != c) j += (s[j] == U'\\') ? 2 : 1;
                j = std::min(n, j + 1);
            }
            out.tokens.push_back({Kind::literal, i, j, 0, 0});
            i = plain_from = j;
            continue;
        }
        if (c == U'c' && s.compare(i, 4, U"col[") == 0) {
            size_t close = s.find(U']', i + 4);
            if (close == U32::npos) {
                out.unclosed_column = true;
                break;
            }
            flush(i);
            out.tokens.push_back({Kind::column, i, close + 1, i + 4, close});
            i = plain_from = close + 1;
            continue;
        }
        if (is_upper(c) && (i == 0 || !is_word(s[i - 1]))) {
            size_t j = i + 1;
            while (j < n && (is_upper(s[j]) || (s[j] >= U'0' && s[j] <= U'9') || s[j] == U'.' || s[j] == U'_')) ++j;
            if (j < n && s[j] == U'(') {
                flush(i);
                out.tokens.push_back({Kind::call, i, j + 1, i, j});
                i = plain_from = j + 1;
                continue;
            }
        }
        ++i;
    }
    flush(n);
    return out;
}

[[noreturn]] void unclosed_column() { raise(PyExc_AttributeError, "Formula does not have closing ] for col["); }

// A column name as a Python literal in single quotes: plain names read as
// written; quotes, backslashes, control characters and lone surrogates are
// escaped, so a name can neither end the literal nor carry code.
void append_name_literal(U32& out, const U32& s, size_t b, size_t e) {
    static const char hex[] = "0123456789abcdef";
    out.push_back(U'\'');
    for (size_t i = b; i < e; ++i) {
        char32_t c = s[i];
        if (c == U'\\' || c == U'\'') {
            out.push_back(U'\\');
            out.push_back(c);
        } else if (c == U'\n') {
            append(out, "\\n");
        } else if (c == U'\r') {
            append(out, "\\r");
        } else if (c == U'\t') {
            append(out, "\\t");
        } else if (c < 0x20 || c == 0x7f) {
            append(out, "\\x");
            out.push_back(static_cast<char32_t>(hex[c >> 4]));
            out.push_back(static_cast<char32_t>(hex[c & 15]));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            append(out, "\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<char32_t>(hex[(c >> shift) & 15]));
        } else {
            out.push_back(c);
        }
    }
    out.push_back(U'\'');
}

// The member part of a catalogue name: "." becomes "_", lower case.
U32 member_part(const U32& s, size_t b, size_t e) {
    U32 m;
    for (size_t i = b; i < e; ++i) {
        char32_t c = s[i];
        m.push_back(c == U'.' ? U'_' : (is_upper(c) ? static_cast<char32_t>(c - U'A' + U'a') : c));
    }
    return m;
}

nb::str slice_text(const U32& s, size_t b, size_t e) { return from_code_points(s.substr(b, e - b)); }

// The names of a catalogue that is a list of lists whose second items are
// texts, read from the slots (what row[1] and str() give there, with no call
// that could run other code). Held here from the last full read: the names in
// row order (so none can be another object at the same address) and each
// name's first row.
struct CatalogueNames {
    PyObject* held = nullptr;       // a tuple
    PyObject* positions = nullptr;  // name -> row number
};
CatalogueNames& catalogue_names() {
    static CatalogueNames names;
    return names;
}

// Reads every row again; false for a catalogue of another form.
bool read_catalogue_names(PyObject* catalogue) {
    CatalogueNames& known = catalogue_names();
    const Py_ssize_t n = PyList_GET_SIZE(catalogue);
    bool same = known.held && PyTuple_GET_SIZE(known.held) == n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(catalogue, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 2) return false;
        PyObject* name = PyList_GET_ITEM(row, 1);
        // A held name is the exact str it was (a str's type cannot change):
        // its object need not be read again.
        if (same && name == PyTuple_GET_ITEM(known.held, i)) continue;
        same = false;
        if (!PyUnicode_CheckExact(name)) return false;
    }
    if (same) return true;
    nb::object order = checked(PyTuple_New(n));
    nb::object positions = checked(PyDict_New());
    for (Py_ssize_t i = n - 1; i >= 0; --i) {  // from the end, so each name keeps its first row
        PyObject* name = PyList_GET_ITEM(PyList_GET_ITEM(catalogue, i), 1);
        PyTuple_SET_ITEM(order.ptr(), i, Py_NewRef(name));
        if (PyDict_SetItem(positions.ptr(), name, nb::int_(i).ptr()) < 0) throw nb::python_error();
    }
    Py_XSETREF(known.held, order.release().ptr());
    Py_XSETREF(known.positions, positions.release().ptr());
    return true;
}

// Whether the catalogue has a row whose item 1, as text, is the name: its rows
// scanned in order up to the first that has it (a row that cannot be read
// raises when the scan reaches it). A name the last full read found at row i is
// confirmed by rows 0..i alone, each still the list holding the very name object
// it held (a formula's calls then cost a look-up each, not a read of all 207
// rows, which at every step costs more than the rest of the rewriting once the
// frame's columns have been through the caches). Otherwise a catalogue of lists
// with text names is read again whole (those rows cannot fail), and any other
// is scanned as it is.
// 1 or 0 where the catalogue is a list read so (its reading runs no code), else -1.
int catalogue_has_in_place(nb::handle catalogue, nb::handle name) {
    PyObject* list = catalogue.ptr();
    if (PyList_CheckExact(list)) {
        CatalogueNames& known = catalogue_names();
        if (known.positions) {
            PyObject* at = PyDict_GetItemWithError(known.positions, name.ptr());
            if (!at && PyErr_Occurred()) throw nb::python_error();
            const Py_ssize_t i = at ? PyLong_AsSsize_t(at) : -1;
            bool same = at && i < PyList_GET_SIZE(list);
            for (Py_ssize_t j = 0; same && j <= i; ++j) {
                PyObject* row = PyList_GET_ITEM(list, j);
                same = PyList_CheckExact(row) && PyList_GET_SIZE(row) >= 2 &&
                       PyList_GET_ITEM(row, 1) == PyTuple_GET_ITEM(known.held, j);
            }
            if (same) return 1;
        }
        if (read_catalogue_names(list)) {
            int found = PyDict_Contains(known.positions, name.ptr());
            if (found < 0) throw nb::python_error();
            return found;
        }
    }
    return -1;
}

bool catalogue_has(nb::handle catalogue, nb::handle name) {
    if (int in_place = catalogue_has_in_place(catalogue, name); in_place >= 0) return in_place == 1;
    for (nb::handle row : catalogue)
        if (equals(nvx::str(row[nb::int_(1)]), name)) return true;
    return false;
}

}  // namespace

// --- rewriting -------------------------------------------------------------------------------------------------

nb::object replace_column_names_for_pandas(nb::handle formula_str, nb::handle use_fast_arg, nb::handle remove_arg) {
    bool use_fast = truthy(use_fast_arg), remove_col_names = truthy(remove_arg);
    U32 s = code_points(require_text(formula_str));
    Lexed lexed = lex(s);
    if (lexed.unclosed_column) unclosed_column();
    U32 out;
    out.reserve(s.size() + 16);
    for (const Token& t : lexed.tokens) {
        if (t.kind != Kind::column) {
            out.append(s, t.begin, t.end - t.begin);
        } else if (use_fast) {
            append(out, "df[");
            append_name_literal(out, s, t.name_begin, t.name_end);
            out.push_back(U']');
        } else if (remove_col_names) {
            append(out, "_col_name_");
        } else {
            append(out, "_nvx_row[");
            append_name_literal(out, s, t.name_begin, t.name_end);
            out.push_back(U']');
        }
    }
    return from_code_points(out);
}

nb::object replace_function_names(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                  nb::handle use_fast_arg) {
    bool use_fast = truthy(use_fast_arg);
    U32 s = code_points(require_text(formula_str));
    Lexed lexed = lex(s);
    // The catalogue's names, read at call time.
    nb::object catalogue = global("WrangleC2").attr(interned<"arr_fn">());
    U32 fast_tail;
    if (use_fast) {
        append(fast_tail, "_fast('");
        append(fast_tail, engine);
        append(fast_tail, "', ");
        append(fast_tail, row_count);
        fast_tail.push_back(U',');
    }
    U32 out;
    out.reserve(s.size() + 64);
    for (const Token& t : lexed.tokens) {
        if (t.kind != Kind::call) {
            out.append(s, t.begin, t.end - t.begin);
            continue;
        }
        nb::str name = slice_text(s, t.name_begin, t.name_end);
        if (!catalogue_has(catalogue, name))
            raise_text(PyExc_NameError, (Text() << "Unknown function " << name << ". ").done());
        append(out, "WrangleC2.nvx_");
        out += member_part(s, t.name_begin, t.name_end);
        if (use_fast) out += fast_tail;
        else out.push_back(U'(');
    }
    return from_code_points(out);
}

namespace {

// What the class and its module are made with: the class's own rewriting and
// look-up steps, and the record type with the version tag it had (any change
// to the class, its __init__ replaced, gives it a new one).
struct OwnSteps {
    PyObject* validate = nullptr;
    PyObject* columns = nullptr;
    PyObject* functions = nullptr;
    PyObject* find = nullptr;
    PyObject* has_fast = nullptr;
    PyObject* record = nullptr;
    unsigned int record_version = 0;
    PyObject* engines = nullptr;           // NVXEng
    PyObject* engine_text_form = nullptr;  // its __str__
};
OwnSteps& own_steps() {
    static OwnSteps own;
    return own;
}

// Whether NVXFunction(row) is sure to be made without error and without
// running code of the row's own: a list of at least eight items whose
// parameter list (item 6) is a list of lists or tuples starting with texts,
// no two of them naming the same parameter (the record's constructor refuses
// those). Its fields are then the row's items, its `name` item 1.
bool bare_names_equal(PyObject* a, PyObject* b) {
    // Equal once "*" and "!" are taken out, as the constructor compares them.
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb_ = PyUnicode_GET_LENGTH(b);
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    Py_ssize_t i = 0, j = 0;
    for (;;) {
        while (i < na && (PyUnicode_READ(ka, da, i) == '*' || PyUnicode_READ(ka, da, i) == '!')) ++i;
        while (j < nb_ && (PyUnicode_READ(kb, db, j) == '*' || PyUnicode_READ(kb, db, j) == '!')) ++j;
        if (i == na || j == nb_) return i == na && j == nb_;
        if (PyUnicode_READ(ka, da, i) != PyUnicode_READ(kb, db, j)) return false;
        ++i, ++j;
    }
}
bool plain_record_row(PyObject* row) {
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 8) return false;
    PyObject* params = PyList_GET_ITEM(row, 6);
    if (!PyList_CheckExact(params)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(params);
    if (n < 2) return true;  // names are compared only in pairs
    auto first = [&](Py_ssize_t k) -> PyObject* {
        PyObject* p = PyList_GET_ITEM(params, k);
        if (PyList_CheckExact(p) && PyList_GET_SIZE(p) > 0) p = PyList_GET_ITEM(p, 0);
        else if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) > 0) p = PyTuple_GET_ITEM(p, 0);
        else return nullptr;
        return PyUnicode_CheckExact(p) ? p : nullptr;
    };
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!first(k)) return false;
    for (Py_ssize_t a = 0; a + 1 < n; ++a)
        for (Py_ssize_t b = a + 1; b < n; ++b)
            if (bare_names_equal(first(a), first(b))) return false;
    return true;
}

// _all_f_has_fast with the class's own _find_f and _has_fast_f and the record
// type as made: each call's catalogue scan reads the rows in place, where a
// row whose record is sure to be made (above) needs no record (the look-up only
// reads the found record's name). 1 or 0; -1 where a row needs its record made
// or the catalogue is no list, from which token on the caller makes the calls.
int all_have_fast_in_place(nb::handle w, nb::handle names, Py_ssize_t& token) {
    const OwnSteps& own = own_steps();
    if (!own.find) return -1;
    for (; token < PyTuple_GET_SIZE(names.ptr()); ++token) {
        nb::handle name = PyTuple_GET_ITEM(names.ptr(), token);
        // Read at each call, in the order its look-up reads them (a formula
        // without calls reads none); _has_fast_f is read only for a found name.
        if (w.attr(interned<"_find_f">()).ptr() != own.find ||
            getattr_or(w, interned<"_has_fast_f">(), nb::none()).ptr() != own.has_fast)
            return -1;
        nb::object record = global("NVXFunction");
        auto* type = reinterpret_cast<PyTypeObject*>(record.ptr());
        if (record.ptr() != own.record || own.record_version == 0 || type->tp_version_tag != own.record_version)
            return -1;
        nb::object catalogue = global("WrangleC2").attr(interned<"arr_fn">());
        if (!PyList_CheckExact(catalogue.ptr())) return -1;
        PyObject* found = nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(catalogue.ptr());
        for (Py_ssize_t i = 0; i < n && !found; ++i) {
            PyObject* row = PyList_GET_ITEM(catalogue.ptr(), i);
            if (!plain_record_row(row)) return -1;
            PyObject* row_name = PyList_GET_ITEM(row, 1);
            if (!PyUnicode_CheckExact(row_name)) return -1;  // its == may run code: the record's own call
            if (PyUnicode_Compare(row_name, name.ptr()) == 0) found = row_name;
        }
        if (!found) continue;
        if (!truthy(has_fast_f(found))) return 0;
    }
    return 1;
}

}  // namespace

nb::object has_fast_f(nb::handle f_name) {
    nb::object full;
    if (PyUnicode_CheckExact(f_name.ptr()) && PyUnicode_IS_ASCII(f_name.ptr())) {
        // The names made before (a name's twin is asked at every step), a bounded store.
        static PyObject* made = checked(PyDict_New()).release().ptr();
        if (PyObject* known = PyDict_GetItemWithError(made, f_name.ptr()))
            return nb::bool_(PyObject_HasAttr(global("WrangleC2").ptr(), known) == 1);
        if (PyErr_Occurred()) throw nb::python_error();
        // What replace(".", "_").lower() gives an ASCII text, made here.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(f_name.ptr());
        const auto* name = static_cast<const unsigned char*>(PyUnicode_DATA(f_name.ptr()));
        full = checked(PyUnicode_New(n + 9, 127));
        auto* out = static_cast<unsigned char*>(PyUnicode_DATA(full.ptr()));
        std::memcpy(out, "nvx_", 4);
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = name[i];
            out[4 + i] = c == '.' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c);
        }
        std::memcpy(out + 4 + n, "_fast", 5);
        // Interned, the class's attribute cache answers the look-up.
        PyObject* text = full.release().ptr();
        PyUnicode_InternInPlace(&text);
        full = nb::steal(text);
        if (PyDict_GET_SIZE(made) >= 1024) PyDict_Clear(made);
        if (PyDict_SetItem(made, f_name.ptr(), full.ptr()) < 0) throw nb::python_error();
    } else {
        nb::object member = nvx::str(f_name).attr("replace")(".", "_").attr("lower")();
        full = (Text() << "nvx_" << member << "_fast").done();
    }
    return nb::bool_(PyObject_HasAttr(global("WrangleC2").ptr(), full.ptr()) == 1);
}

nb::object find_f(nb::handle f_name) {
    nb::object make = global("NVXFunction");
    for (nb::handle row : global("WrangleC2").attr(interned<"arr_fn">())) {
        nb::object f = make(row);
        if (f.attr(interned<"name">()).equal(f_name)) return f;
    }
    return nb::none();
}

namespace {

// The names of a formula's call tokens in order (a name called twice comes
// twice): a function of the text alone, kept for the texts of earlier steps
// (a bounded store, emptied when full).
nb::object call_names(nb::handle formula_str) {
    nb::str text = require_text(formula_str);
    static PyObject* kept = checked(PyDict_New()).release().ptr();
    const bool exact = PyUnicode_CheckExact(text.ptr());
    if (exact) {
        if (PyObject* names = PyDict_GetItemWithError(kept, text.ptr())) return nb::borrow(names);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    U32 s = code_points(text);
    nb::list names;
    for (const Token& t : lex(s).tokens)
        if (t.kind == Kind::call) names.append(slice_text(s, t.name_begin, t.name_end));
    nb::object out = nb::tuple(names);
    if (exact) {
        if (PyDict_GET_SIZE(kept) >= 256) PyDict_Clear(kept);
        if (PyDict_SetItem(kept, text.ptr(), out.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

}  // namespace

nb::object all_f_has_fast(nb::handle formula_str) {
    nb::object names = call_names(formula_str);
    nb::object w = global("WrangleC");
    Py_ssize_t token = 0;
    int in_place = all_have_fast_in_place(w, names, token);
    if (in_place >= 0) return nb::bool_(in_place == 1);
    for (; token < PyTuple_GET_SIZE(names.ptr()); ++token) {
        nb::object f = w.attr(interned<"_find_f">())(nb::handle(PyTuple_GET_ITEM(names.ptr(), token)));
        if (f.is_none()) continue;
        if (!truthy(w.attr(interned<"_has_fast_f">())(f.attr(interned<"name">())))) return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object get_python_safe_name(nb::handle statement) {
    U32 s = code_points(require_text(statement));
    U32 out;
    bool in_run = false;
    for (char32_t c : s) {
        bool keep = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        if (keep) out.push_back(c);
        else if (!in_run) out.push_back(U'_');
        in_run = !keep;
    }
    return from_code_points(out);
}

nb::object validate_eval(nb::handle formula) {
    nb::object w = global("WrangleC");
    nb::object copy = w.attr(interned<"_replace_column_names_for_pandas">())(formula, "use_fast"_a = false,
                                                                             "remove_col_names"_a = true);
    copy = w.attr(interned<"_replace_function_names">())(global("NVXEng").attr(interned<"PANDAS">()), -1, copy,
                                                         "use_fast"_a = false);
    U32 s = code_points(require_text(copy));
    U32 joined;
    for (char32_t c : s)
        if (c != U'\'' && c != U'"' && c != U'\n' && c != U'+' && c != U' ') joined.push_back(c);
    struct Rule {
        std::initializer_list<const char32_t*> texts;
        const char* message;
    };
    static const Rule rules[] = {
        {{U".__", U"__.", U")__", U"__("}, "Accessing private members with __ is not supported"},
        {{U"import"}, "Importing libraries is not supported"},
        {{U"ast."}, "Using ast is not supported"},
        {{U"lambda"}, "Using lambda functions is not supported"},
        {{U"eval("}, "Using eval is not supported"},
        {{U"exec("}, "Using exec is not supported"},
    };
    for (const Rule& r : rules)
        for (const char32_t* t : r.texts)
            if (joined.find(t) != U32::npos) raise(PyExc_RuntimeError, r.message);
    return nb::none();
}

namespace {

// The rewritten texts of earlier steps. While the class's three steps are its
// own, the rewriting is a function of the formula, the form, the engine's and
// the row count's texts and whether the catalogue has each function the
// formula calls, so a step whose formula was rewritten before takes the text
// kept with it after asking the catalogue for those names. Kept: what passed
// (a refusal is made again at every step); a bounded store, emptied when full.
// (The rewriting reads the catalogue, its class and the engine members at call
// time; only the catalogue decides what the text becomes.)
constexpr Py_ssize_t kRewrittenLimit = 256;
PyObject* rewritten_store() {
    static PyObject* store = checked(PyDict_New()).release().ptr();
    return store;
}

// Whether the texts of the engine and of the row count are made without code
// of another's and cannot fail, so that making them for the kept text's key,
// before the validation, changes nothing: an exact text or a member of the
// package's engine enumeration with its own text form; an exact int of a
// machine integer's range (a longer one's text can exceed int's limit).
bool texts_run_no_code(nb::handle engine, nb::handle row_count) {
    const OwnSteps& own = own_steps();
    PyTypeObject* type = Py_TYPE(engine.ptr());
    const bool engine_plain = PyUnicode_CheckExact(engine.ptr()) ||
                              (own.engines && type == reinterpret_cast<PyTypeObject*>(own.engines) &&
                               _PyType_Lookup(type, interned<"__str__">().ptr()) == own.engine_text_form);
    if (!engine_plain || !PyLong_CheckExact(row_count.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(row_count.ptr(), &overflow);
    return overflow == 0;
}

bool rewriting_is_own(nb::handle w) {
    const OwnSteps& own = own_steps();
    return own.validate && w.attr(interned<"_validate_eval">()).ptr() == own.validate &&
           w.attr(interned<"_replace_column_names_for_pandas">()).ptr() == own.columns &&
           w.attr(interned<"_replace_function_names">()).ptr() == own.functions;
}

// The conversion a step repeats, checked before the store: the same formula,
// form and engine objects and an equal row count give the text kept with them
// without the key's texts made again (the engine's text is made from the same
// value: an exact text itself, a member's value text). Held references.
struct LastConversion {
    PyObject* formula = nullptr;
    PyObject* use_fast = nullptr;
    PyObject* engine = nullptr;
    PyObject* engine_value = nullptr;
    long long rows = 0;
    PyObject* entry = nullptr;  // (text, names) as the store keeps it
};
LastConversion& last_conversion() {
    static LastConversion last;
    return last;
}

// What an engine whose text runs no code makes its text from, or null.
PyObject* engine_source(nb::handle engine) {
    if (PyUnicode_CheckExact(engine.ptr())) return engine.ptr();
    nb::object value = enum_value_in_place(engine);
    return value.is_valid() && PyUnicode_CheckExact(value.ptr()) ? value.ptr() : nullptr;  // held by the member
}

void keep_last_conversion(nb::handle formula, nb::handle use_fast, nb::handle engine, nb::handle row_count,
                          nb::handle entry) {
    LastConversion& last = last_conversion();
    PyObject* source = use_fast.ptr() == Py_True ? engine_source(engine) : nullptr;
    Py_XSETREF(last.formula, Py_NewRef(formula.ptr()));
    Py_XSETREF(last.use_fast, Py_NewRef(use_fast.ptr()));
    Py_XSETREF(last.engine, Py_XNewRef(source ? engine.ptr() : nullptr));
    Py_XSETREF(last.engine_value, Py_XNewRef(source));
    last.rows = source ? PyLong_AsLongLong(row_count.ptr()) : 0;
    Py_XSETREF(last.entry, Py_NewRef(entry.ptr()));
}

// The function names a rewritten text calls (what its function rewriting looks up).
void add_called_names(nb::handle text, nb::handle names) {
    U32 s = code_points(text);
    for (const Token& t : lex(s).tokens)
        if (t.kind == Kind::call && PySet_Add(names.ptr(), slice_text(s, t.name_begin, t.name_end).ptr()) < 0)
            throw nb::python_error();
}

}  // namespace

void keep_own_steps(nb::handle cls) {
    OwnSteps& own = own_steps();
    auto kept = [&](const char* name) { return nb::object(cls.attr(name)).release().ptr(); };
    own.validate = kept("_validate_eval");
    own.columns = kept("_replace_column_names_for_pandas");
    own.functions = kept("_replace_function_names");
    own.find = kept("_find_f");
    own.has_fast = kept("_has_fast_f");
    nb::object record = global("NVXFunction");
    auto* type = reinterpret_cast<PyTypeObject*>(record.ptr());
    // Only a class of the plain metaclass whose version tag is assigned is kept.
    if (PyType_Check(record.ptr()) && Py_IS_TYPE(record.ptr(), &PyType_Type) &&
        PyUnstable_Type_AssignVersionTag(type)) {
        own.record = record.release().ptr();
        own.record_version = type->tp_version_tag;
    }
    nb::object engines = global("NVXEng");
    if (PyType_Check(engines.ptr())) {
        PyObject* text_form =
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(engines.ptr()), interned<"__str__">().ptr());
        own.engine_text_form = Py_XNewRef(text_form);
        own.engines = engines.release().ptr();
    }
}

nb::object convert_to_pandas_function(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                      nb::handle use_fast) {
    nb::object w = global("WrangleC");
    nb::object key;
    // Taken only where the catalogue answers for every name as its reading by
    // the rewriting would, running no code (a catalogue of another form is read
    // by the rewriting itself).
    auto known_in_place = [](nb::handle names) {
        nb::object catalogue = global("WrangleC2").attr(interned<"arr_fn">());
        for (nb::handle name : names)
            if (catalogue_has_in_place(catalogue, name) != 1) return false;
        return true;
    };
    if (PyUnicode_CheckExact(formula_str.ptr()) && PyBool_Check(use_fast.ptr()) && rewriting_is_own(w)) {
        // The engine and the row count are written into the text of the column-wise form only.
        const bool fast = use_fast.ptr() == Py_True;
        const LastConversion& last = last_conversion();
        // The entries are held while known_in_place reads the catalogue: that
        // reading may run code (a property, a replaced class) which converts
        // again or empties the store, dropping the store's and last's references.
        if (last.entry && formula_str.ptr() == last.formula && use_fast.ptr() == last.use_fast &&
            (!fast ||
             (engine.ptr() == last.engine && texts_run_no_code(engine, row_count) &&
              engine_source(engine) == last.engine_value && PyLong_AsLongLong(row_count.ptr()) == last.rows))) {
            nb::object entry = nb::borrow(last.entry);
            if (known_in_place(PyTuple_GET_ITEM(entry.ptr(), 1))) return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        }
        if (!fast || texts_run_no_code(engine, row_count))
            key = nb::make_tuple(formula_str, use_fast, fast ? nb::object(nvx::str(engine)) : nb::none(),
                                 fast ? nb::object(nvx::str(row_count)) : nb::none());
    }
    if (key.is_valid()) {
        if (PyObject* kept = PyDict_GetItemWithError(rewritten_store(), key.ptr())) {
            nb::object entry = nb::borrow(kept);  // held: see above
            if (known_in_place(PyTuple_GET_ITEM(entry.ptr(), 1))) {
                keep_last_conversion(formula_str, use_fast, engine, row_count, entry);
                return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
            }
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    w.attr(interned<"_validate_eval">())(formula_str);
    nb::object text = w.attr(interned<"_replace_column_names_for_pandas">())(formula_str, use_fast);
    nb::object result = w.attr(interned<"_replace_function_names">())(engine, row_count, text, use_fast);
    if (key.is_valid() && PyUnicode_CheckExact(result.ptr())) {
        // What both of the rewriting's function passes look up: the validation's
        // copy (columns as one name) and the text.
        nb::object names = checked(PySet_New(nullptr));
        add_called_names(replace_column_names_for_pandas(formula_str, nb::bool_(false), nb::bool_(true)), names);
        add_called_names(text, names);
        if (PyDict_GET_SIZE(rewritten_store()) >= kRewrittenLimit) PyDict_Clear(rewritten_store());
        nb::object entry = nb::make_tuple(result, nb::tuple(names));
        if (PyDict_SetItem(rewritten_store(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
        keep_last_conversion(formula_str, use_fast, engine, row_count, entry);
    }
    return result;
}

// --- compiling -------------------------------------------------------------------------------------------------

namespace {

// Compiled formulas are kept by their text and the compiler flags the calling
// code passes on (its __future__ imports), a step after the first of the same
// text skipping the parse, the gate and the compile; a bounded store, emptied
// when full. The gate refuses the same text every time, so only what passed
// is kept. Texts whose parse or compile may warn (a backslash, a number run
// into a name, `is`, a call or subscript of no name) are compiled each time:
// their warnings come at every step, as the warnings filters decide.
constexpr Py_ssize_t kCompiledLimit = 256;

PyObject* compiled_store() {
    static PyObject* store = [] {
        PyObject* d = PyDict_New();
        if (!d) throw nb::python_error();
        return d;
    }();
    return store;
}

bool is_name_char(Py_UCS4 c) { return c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// No backslash (escape sequences) and no run of name characters that starts
// with a digit and holds a letter ("1if", "0x1F", "1e5": a literal the
// tokenizer may warn about), inside literals too.
bool text_cannot_warn(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    bool in_run = false, number = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\') return false;
        bool digit = c >= '0' && c <= '9';
        if (!(digit || c == '.' || is_name_char(c))) {
            in_run = false;
            continue;
        }
        if (!in_run) number = digit || c == '.';
        in_run = true;
        if (number && is_name_char(c)) return false;
    }
    return true;
}

}  // namespace

// Parses the expression and refuses what reaches past columns and formula
// functions: attributes other than WrangleC2.nvx_<name>, the walrus, and the
// three bound names used bare (a column subscript is their only use).
nb::object get_lambda_compiled(nb::handle eval_statement) {
    // The code a step asks for again (the very text object, the same flags),
    // before the store; held references.
    static PyObject* last_text = nullptr;
    static PyObject* last_code = nullptr;
    static int last_flags = 0;
    nb::object stored_as;
    if (PyUnicode_CheckExact(eval_statement.ptr())) {
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        PyEval_MergeCompilerFlags(&flags);
        if (eval_statement.ptr() == last_text && flags.cf_flags == last_flags) return nb::borrow(last_code);
        if (text_cannot_warn(eval_statement.ptr())) {
            stored_as = nb::make_tuple(eval_statement, nb::int_(flags.cf_flags));
            if (PyObject* code = PyDict_GetItemWithError(compiled_store(), stored_as.ptr())) {
                Py_XSETREF(last_text, Py_NewRef(eval_statement.ptr()));
                Py_XSETREF(last_code, Py_NewRef(code));
                last_flags = flags.cf_flags;
                return nb::borrow(code);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    nb::object ast = import_module("ast");
    nb::object tree = ast.attr("parse")(eval_statement, "<formula>", "eval");
    nb::handle attribute = ast.attr("Attribute"), subscript = ast.attr("Subscript"), name_t = ast.attr("Name"),
               named = ast.attr("NamedExpr"), constant = ast.attr("Constant"), call = ast.attr("Call"),
               compare = ast.attr("Compare"), is_op = ast.attr("Is"), is_not_op = ast.attr("IsNot");
    auto is = [](nb::handle o, nb::handle t) { return PyObject_IsInstance(o.ptr(), t.ptr()) == 1; };
    // What the compiler may warn about: `is`, a call of anything but a name or
    // an attribute, a subscript of anything but a name, attribute, subscript or call.
    bool may_warn = false;
    auto plain_target = [&](nb::handle o, bool subscripts) {
        return is(o, name_t) || is(o, attribute) || (subscripts && (is(o, subscript) || is(o, call)));
    };
    nb::object allowed = checked(PySet_New(nullptr));
    auto allow = [&](nb::handle node) {
        nb::object key = checked(PyLong_FromVoidPtr(node.ptr()));
        if (PySet_Add(allowed.ptr(), key.ptr()) < 0) throw nb::python_error();
    };
    auto name_is = [&](nb::handle node, const char* id) {
        return is(node, name_t) && node.attr("id").equal(nb::str(id));
    };
    for (nb::handle node : ast.attr("walk")(tree)) {
        if (is(node, named)) raise(PyExc_RuntimeError, "Using := is not supported");
        if (is(node, attribute)) {
            nb::object value = node.attr("value");
            if (!name_is(value, "WrangleC2") || !truthy(node.attr("attr").attr("startswith")("nvx_")))
                raise(PyExc_RuntimeError, "Accessing attributes other than formula functions is not supported");
            allow(value);
        } else if (is(node, subscript)) {
            nb::object value = node.attr("value");
            if (name_is(value, "df") || name_is(value, "_nvx_row")) {
                nb::object key = node.attr("slice");
                if (is(key, constant) && PyUnicode_Check(key.attr("value").ptr())) allow(value);
            }
            may_warn = may_warn || !plain_target(value, true);
        } else if (is(node, name_t)) {
            for (const char* reserved : {"WrangleC2", "df", "_nvx_row"}) {
                if (!name_is(node, reserved)) continue;
                nb::object key = checked(PyLong_FromVoidPtr(node.ptr()));
                if (PySet_Contains(allowed.ptr(), key.ptr()) != 1)
                    raise(PyExc_RuntimeError, (std::string("Using ") + reserved + " is not supported"));
            }
        } else if (is(node, call)) {
            may_warn = may_warn || !plain_target(node.attr("func"), false);
        } else if (is(node, compare)) {
            for (nb::handle op : node.attr("ops")) may_warn = may_warn || is(op, is_op) || is(op, is_not_op);
        }
    }
    nb::object code = import_attr("builtins", "compile")(tree, "<formula>", "eval");
    if (stored_as.is_valid() && !may_warn) {
        PyObject* store = compiled_store();
        if (PyDict_GET_SIZE(store) >= kCompiledLimit) PyDict_Clear(store);
        if (PyDict_SetItem(store, stored_as.ptr(), code.ptr()) < 0) throw nb::python_error();
    }
    return code;
}

// --- evaluating ------------------------------------------------------------------------------------------------

namespace {

// Whether the code is what PyEval_EvalCode can run: a code object without
// free variables (it would read a closure there is none of). The formula's
// compiled code is any object a hook or an attribute gives.
bool runs_as_is(nb::handle code) {
    return PyCode_Check(code.ptr()) && PyCode_GetNumFree(reinterpret_cast<PyCodeObject*>(code.ptr())) == 0;
}

// eval(code, globals, locals): anything else than such code goes to eval()
// itself (a text is compiled, other objects get its TypeError).
PyObject* evaluate_code(nb::handle code, nb::handle globals, nb::handle locals) {
    if (runs_as_is(code)) return PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr());
    nb::object eval = import_attr("builtins", "eval");
    return PyObject_CallFunctionObjArgs(eval.ptr(), code.ptr(), globals.ptr(), locals.ptr(), nullptr);
}

// Whether the code makes a scope of its own (a lambda, a comprehension
// before 3.12, a generator expression): its constants hold that scope's code.
// Such a scope reads the frame's globals alone, never its locals.
bool has_inner_scope(nb::handle code) {
    nb::object constants = code.attr(interned<"co_consts">());
    if (!PyTuple_Check(constants.ptr())) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.ptr()); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(constants.ptr(), i))) return true;
    return false;
}

nb::object evaluate(nb::handle code, nb::handle locals) {
    nb::dict globals;
    globals[interned<"__builtins__">()] = nb::dict();
    return checked(evaluate_code(code, globals, locals));
}

// The row a row-wise formula reads: _nvx_row['Name'] is the column's own value
// at the current position (as df[name].iloc[i] gives it), with no row Series
// built and no common type forced on the row's values. A column's values are
// taken at the first read of it, so a wide frame costs only the columns the
// formula reads, whichever way its text names them. A type of its own, not
// nb::class_ with gc_slots: it is no name of the module and Python cannot make
// one, and its subscript is the per-row path.
struct FormulaRow {
    PyObject_HEAD PyObject* positions;  // column name -> column number
    PyObject* columns;                  // per column: the list of its values once read, else None
    PyObject* frame;                    // where a column not yet read is taken from
    Py_ssize_t rows;                    // the index's length: the values each column must give
    Py_ssize_t row;
};

// The values of column i for every row of the frame, as the row hands them out.
nb::list column_values(nb::handle frame, Py_ssize_t i, Py_ssize_t n) {
    nb::object column = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
    // NumPy values as NumPy scalars; datetimes, timedeltas and extension
    // values boxed as the column boxes them (Timestamp, ...).
    nb::object dtype = column.attr("dtype");
    bool plain = PyObject_IsInstance(dtype.ptr(), import_attr("numpy", "dtype").ptr()) == 1 &&
                 !contains(nb::str("mM"), dtype.attr("kind"));
    nb::object source = plain ? column.attr("to_numpy")() : column.attr("array");
    // Text columns (Arrow or Python storage, either missing value): the
    // array's own objects, missing ones as its dtype's, as iterating it
    // gives them, taken in one pass instead of one Arrow scalar a row.
    if (!plain && nvx::is_instance(dtype, import_attr("pandas", "StringDtype")))
        source = source.attr("to_numpy")("dtype"_a = "object");
    // Each column's values are read at every row position of the index: a
    // column (an extension array, a frame subclass's) that iterates another
    // number of values than the index has rows is refused, not read past.
    return held_items(source, n, "the values of a column for the frame's rows");
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    PyObject* at = PyDict_GetItemWithError(r->positions, key);
    if (!at) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    const Py_ssize_t i = PyLong_AsSsize_t(at);
    PyObject* column = PyList_GET_ITEM(r->columns, i);
    if (column == Py_None) {
        try {
            nb::list values = column_values(nb::handle(r->frame), i, r->rows);
            column = values.ptr();
            PyList_SetItem(r->columns, i, values.release().ptr());  // steals; the list keeps it
        } catch (...) {
            set_error_from_cpp(PyExc_SystemError);
            return nullptr;
        }
    }
    return Py_NewRef(PyList_GET_ITEM(column, r->row));
}
int row_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    Py_VISIT(r->positions);
    Py_VISIT(r->columns);
    Py_VISIT(r->frame);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
int row_clear(PyObject* self) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    Py_CLEAR(r->positions);
    Py_CLEAR(r->columns);
    Py_CLEAR(r->frame);
    return 0;
}
void row_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    row_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* row_type() {
    static PyObject* type = [] {
        static PyType_Slot slots[] = {{Py_mp_subscript, reinterpret_cast<void*>(&row_subscript)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(&row_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(&row_clear)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(&row_dealloc)},
                                      {0, nullptr}};
        // Only the evaluator makes rows: one made from Python would have no columns.
        static PyType_Spec spec = {"norvanecore.wrangle._FormulaRow", sizeof(FormulaRow), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return t;
    }();
    return type;
}

nb::object rows_function_class() { return global("_FormulaRows"); }

// Row-wise over a pandas frame: the compiled code once per row, in C++.
// Frames whose columns are not unique go through apply, whose row answers a
// repeated name with several values.
nb::object evaluate_rows_pandas(nb::handle frame, nb::handle code, nb::handle row_function) {
    nb::object pd = import_module("pandas");
    nb::object columns = frame.attr("columns");
    if (!truthy(columns.attr("is_unique"))) return frame.attr("apply")(row_function, "axis"_a = 1);
    Py_ssize_t n = PyObject_Length(frame.attr("index").ptr());
    if (n < 0) throw nb::python_error();
    nb::dict positions;
    Py_ssize_t width = 0;
    for (nb::handle name : columns) positions[name] = nb::int_(width++);
    nb::object unread = checked(PyList_New(width));
    for (Py_ssize_t i = 0; i < width; ++i) PyList_SET_ITEM(unread.ptr(), i, Py_NewRef(Py_None));
    nb::object row = checked(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(row_type()), 0));
    auto* r = reinterpret_cast<FormulaRow*>(row.ptr());
    r->positions = Py_NewRef(positions.ptr());
    r->columns = Py_NewRef(unread.ptr());
    r->frame = Py_NewRef(frame.ptr());
    r->rows = n;
    nb::dict locals;
    locals["WrangleC2"] = global("WrangleC2");
    locals["_nvx_row"] = row;
    nb::dict globals;
    globals[interned<"__builtins__">()] = nb::dict();
    nb::object results = checked(PyList_New(n));
    const bool as_is = runs_as_is(code);
    // Code with no scope inside it reads its names only through the frame's
    // locals, then its globals: one mapping holding both gives the same
    // lookups, so it runs as a function over that mapping (its locals are its
    // globals), called once a row, instead of eval making a function a row.
    nb::object function;
    if (as_is && !has_inner_scope(code)) {
        nb::dict names;
        names[interned<"__builtins__">()] = globals[interned<"__builtins__">()];
        for (auto [key, value] : locals) names[key] = value;
        function = checked(PyFunction_New(code.ptr(), names.ptr()));
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        check_signals();
        r->row = k;
        PyObject* v = function.is_valid() ? PyObject_Vectorcall(function.ptr(), nullptr, 0, nullptr)
                      : as_is             ? PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr())
                                          : evaluate_code(code, globals, locals);
        if (!v) throw nb::python_error();
        PyList_SET_ITEM(results.ptr(), k, v);
    }
    return pd.attr("Series")(results, "index"_a = frame.attr("index"));
}

nb::object empty_object_column(nb::handle frame) {
    return import_attr("pandas", "Series")("index"_a = frame.attr("index"), "dtype"_a = "object");
}

nb::object frame_rows(nb::handle df, Eng kind) {
    if (kind == Eng::pandas) {
        // pandas' own frame's shape[0] is the length of its index, read without the property.
        // Its class is read from the module's own names (sys.modules may hold None
        // or another object there: then the property is read).
        nb::object pandas = loaded_module("pandas");
        PyObject* names = pandas.is_valid() && PyModule_Check(pandas.ptr()) ? PyModule_GetDict(pandas.ptr()) : nullptr;
        PyObject* frame = names ? PyDict_GetItemWithError(names, interned<"DataFrame">().ptr()) : nullptr;
        if (!frame && PyErr_Occurred()) throw nb::python_error();
        if (frame && df.type().is(frame)) {
            const Py_ssize_t n = PyObject_Length(df.attr(interned<"index">()).ptr());
            if (n < 0) throw nb::python_error();
            return nb::int_(n);
        }
    }
    nb::object rows = df.attr(interned<"shape">())[nb::int_(0)];
    if (is_dask_kind(kind) && !PyLong_Check(rows.ptr())) rows = rows.attr("compute")();
    return rows;
}

// Twins compute with NumPy and pandas, so on a Dask frame their result is a
// NumPy array (which the frame's column assignment refuses) or a Series on
// their own 0..n-1 rows (which it aligns by label: every value missing, and
// rows added). A result of the frame's length is placed on the frame's rows by
// position, as on pandas: NumPy numbers, bools and dates as a Dask array cut
// at the frame's partition boundaries, which the assignment lays on those
// partitions as they are; values of an extension type (nullable integers,
// zoned dates), which a Dask array cannot hold, and objects, which the
// assignment would make its string type (True becomes 'True'), partition by
// partition.
nb::object on_dask_rows(nb::handle df, nb::object value, nb::handle rows) {
    nb::object numpy = import_module("numpy");
    nb::object ndarray = numpy.attr("ndarray");
    nb::object series_type = import_attr("pandas", "Series");
    const bool series = PyObject_IsInstance(value.ptr(), series_type.ptr()) == 1;
    nb::object values = value;
    if (series) {
        if (PyObject_IsInstance(value.attr("dtype").ptr(), numpy.attr("dtype").ptr()) != 1)
            return dask_rows::by_partitions(df, value);
        values = value.attr("to_numpy")();
    }
    // A pandas array of the frame's length (a text twin's result keeps its column's text type), which the
    // assignment refuses: partition by partition, as a Series of those values.
    if (!series &&
        PyObject_IsInstance(values.ptr(), import_attr("pandas.api.extensions", "ExtensionArray").ptr()) == 1) {
        const Py_ssize_t n = PyObject_Length(values.ptr());
        if (n < 0) throw nb::python_error();
        if (!nb::int_(n).equal(rows)) return value;
        return dask_rows::by_partitions(df, series_type(values));
    }
    if (PyObject_IsInstance(values.ptr(), ndarray.ptr()) != 1) return value;
    // pandas takes an array of one column (CREATE_INDICES gives n by 1) as the column's values
    nb::object shape = values.attr("shape");
    if (nb::len(shape) == 2 && nb::borrow(shape[1]).equal(nb::int_(1))) values = values.attr("reshape")(-1);
    // One value (ISNUMBER(7)): pandas gives every row the array's one element, which Dask's
    // assignment takes as the scalar it is.
    if (nb::len(shape) == 0) return values[nb::tuple()];
    if (!nb::borrow(values.attr("ndim")).equal(nb::int_(1))) return value;
    const Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw nb::python_error();
    if (!nb::int_(n).equal(rows)) return value;
    nb::object lengths = dask_rows::partition_lengths(df);
    // Dask's assignment loses the chunks of an array cut with empty ones: those go partition by partition too.
    if (values.attr("dtype").attr("kind").equal(nb::str("O")) || contains(lengths, nb::int_(0)))
        return dask_rows::by_partitions(df, series ? value : series_type(values));
    nb::object chunks = nb::make_tuple(nb::tuple(lengths));
    return import_attr("dask.array", "from_array")(values, "chunks"_a = chunks);
}

// Whether a frame's index is already RangeIndex(rows). pandas' own RangeIndex
// is compared as its equals compares two, by their ranges, without making the
// second one; a subclass or cuDF's asks its equals.
bool on_rows_from_zero(nb::handle index, nb::handle range_type, nb::handle rows, bool pandas) {
    if (pandas && Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(range_type.ptr())) {
        nb::object start = index.attr(interned<"start">()), stop = index.attr(interned<"stop">()),
                   step = index.attr(interned<"step">());
        // range(start, stop, step) == range(rows) on machine integers: the same
        // values, so both empty, or both from 0 to rows by 1 (a step past the
        // end of one value counts as 1).
        long long a = 0, b = 0, c = 0, n = 0;
        if (PyLong_CheckExact(start.ptr()) && PyLong_CheckExact(stop.ptr()) && PyLong_CheckExact(step.ptr()) &&
            PyLong_CheckExact(rows.ptr())) {
            int o1 = 0, o2 = 0, o3 = 0, o4 = 0;  // beyond machine integers: the ranges compare them
            a = PyLong_AsLongLongAndOverflow(start.ptr(), &o1), b = PyLong_AsLongLongAndOverflow(stop.ptr(), &o2);
            c = PyLong_AsLongLongAndOverflow(step.ptr(), &o3), n = PyLong_AsLongLongAndOverflow(rows.ptr(), &o4);
            constexpr long long bound = 1LL << 62;  // differences below stay machine integers
            if (o1 || o2 || o3 || o4 || a < -bound || a > bound || b < -bound || b > bound || c < -bound || c > bound)
                c = 0;
        }
        if (c != 0) {
            const bool empty = c > 0 ? a >= b : a <= b;
            if (n <= 0 || empty) return n <= 0 && empty;
            const bool one_value = c > 0 ? b - a <= c : a - b <= -c;
            return a == 0 && (c == 1 ? b == n : (n == 1 && one_value));
        }
        nb::handle range(reinterpret_cast<PyObject*>(&PyRange_Type));
        return range(start, stop, step).equal(range(rows));
    }
    return PyObject_IsInstance(index.ptr(), range_type.ptr()) == 1 && truthy(index.attr("equals")(range_type(rows)));
}

// Column-wise: twins widen constants on 0..n-1, so pandas and cuDF frames are
// evaluated on a shallow copy with a RangeIndex and the frame's own index is
// put back on a result of the frame's length.
nb::object evaluate_columns(nb::handle df, Eng kind, nb::handle code, nb::handle rows) {
    nb::dict locals;
    locals[interned<"WrangleC2">()] = global("WrangleC2");
    if (kind != Eng::pandas && kind != Eng::rapids) {
        locals[interned<"df">()] = df;
        nb::object value = evaluate(code, locals);
        return kind == Eng::dask ? on_dask_rows(df, std::move(value), rows) : value;
    }
    // The frame's module is loaded; imported only where sys.modules no longer holds it.
    const char* module_name = kind == Eng::pandas ? "pandas" : "cudf";
    nb::object module = loaded_module(module_name);
    if (!module.is_valid()) module = import_module(module_name);
    nb::object index = df.attr(interned<"index">());
    nb::object range_type = module.attr(interned<"RangeIndex">());
    if (on_rows_from_zero(index, range_type, rows, kind == Eng::pandas)) {
        locals[interned<"df">()] = df;
        return evaluate(code, locals);
    }
    nb::object range = range_type(rows);
    nb::object view = df.attr("copy")("deep"_a = false);
    view.attr("index") = range;
    locals["df"] = view;
    nb::object value = evaluate(code, locals);
    bool series = PyObject_IsInstance(value.ptr(), module.attr("Series").ptr()) == 1 ||
                  PyObject_IsInstance(value.ptr(), import_attr("pandas", "Series").ptr()) == 1;
    if (series && PyObject_Length(value.ptr()) == PyObject_Length(index.ptr())) {
        value = value.attr("copy")("deep"_a = false);
        value.attr("index") = index;
    }
    return value;
}

nb::object dask_meta_type(nb::handle word) {
    auto is = [&](const char* t) { return word.equal(nb::str(t)); };
    if (is("Text") || is("String")) return nb::str("object");
    if (is("Integer")) return nb::str("i8");
    if (is("Decimal") || is("Double")) return nb::str("f8");
    // pandas 2 takes no datetime64[D] as a column type.
    if (is("Date Time") || is("DateTime")) return nb::str("datetime64[ns]");
    if (is("Boolean")) return nb::str("bool");
    if (is("") || is("None")) return nb::str("object");
    return nb::borrow(word);
}

nb::object make_row_function(nb::handle expression, nb::handle code) {
    nb::object f = rows_function_class()(expression);
    f.attr("_code") = code;
    return f;
}

}  // namespace

// The row function of a row-wise step: picklable (its expression text; the
// receiving process compiles it again through the same gate), so Spark and
// Dask workers can run it.
nb::object rows_init(nb::handle self, nb::handle expression) {
    self.attr("expression") = expression;
    self.attr("_code") = nb::none();
    return nb::none();
}
static nb::object rows_code(nb::handle self) {
    nb::object code = self.attr("_code");
    if (code.is_none()) {
        code = global("WrangleC").attr("_get_lambda_compiled")(self.attr("expression"));
        self.attr("_code") = code;
    }
    return code;
}
nb::object rows_call(nb::handle self, nb::handle row) {
    nb::dict locals;
    locals["WrangleC2"] = global("WrangleC2");
    locals["_nvx_row"] = row;
    return evaluate(rows_code(self), locals);
}
nb::object rows_over_frame(nb::handle self, nb::handle frame) {
    if (PyObject_Length(frame.attr("index").ptr()) == 0) return empty_object_column(frame);
    return evaluate_rows_pandas(frame, rows_code(self), self);
}
// Partition i of a Dask collection takes rows starts[i] .. starts[i + 1] of
// an in-memory column, on its own index; picklable (the column and the starts).
nb::object by_position_init(nb::handle self, nb::handle values, nb::handle starts) {
    self.attr("values") = values;
    self.attr("starts") = starts;
    return nb::none();
}
nb::object by_position_call(nb::handle self, nb::handle part, nb::handle partition_info) {
    nb::object starts = self.attr("starts");
    // Dask asks for a sample without partition_info where it has no meta: the first rows.
    nb::object i = partition_info.is_none() ? nb::int_(0) : nb::borrow(partition_info[nb::str("number")]);
    nb::object begin = starts[i];
    nb::object end = starts[checked(PyNumber_Add(i.ptr(), nb::int_(1).ptr()))];
    nb::object values = self.attr("values");
    // Row labels (dask_rows::numbered_rows): the partition itself, relabelled.
    if (is_instance(values, import_attr("pandas", "Index")))
        return part.attr("set_axis")(values[nb::slice(begin, end, nb::none())]);
    nb::object piece = values.attr("iloc")[nb::slice(begin, end, nb::none())];
    return import_attr("pandas", "Series")(piece.attr("array"), "index"_a = part.attr("index"),
                                           "name"_a = values.attr("name"));
}
nb::object by_position_reduce(nb::handle self) {
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                          nb::make_tuple(self.attr("values"), self.attr("starts")));
}

nb::object rows_reduce(nb::handle self) {
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                          nb::make_tuple(self.attr("expression")));
}

// A reference to a column the frame lacks fails in the frame's own lookup, whose KeyError shows the name alone;
// it is raised again as a KeyError (the lookup's its cause) that also lists the frame's columns. Any other
// failure passes unchanged. Called inside the handler.
[[noreturn]] static void rethrow_naming_columns(nb::python_error& e, nb::handle df, nb::handle formula) {
    if (!e.matches(PyExc_KeyError) || !PyUnicode_Check(formula.ptr())) throw;
    nb::object args = e.value().attr("args");
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) throw;
    nb::object key = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!PyUnicode_Check(key.ptr()) || !contains(formula, (Text() << "col[" << key << "]").done())) throw;
    nb::list columns = nb::borrow<nb::list>(import_attr("builtins", "list")(df.attr("columns")));
    if (contains(columns, key)) throw;
    constexpr Py_ssize_t shown = 20;
    const Py_ssize_t count = nb::len(columns);
    Text message;
    message << "column " << nb::repr(key) << " is not in the frame; its columns are: ";
    for (Py_ssize_t i = 0; i < count && i < shown; ++i) message << (i ? ", " : "") << nb::repr(columns[i]);
    if (count > shown) message << ", ... (" << std::to_string(count) << " in all)";
    if (count == 0) message << "(none)";
    raise_from(PyExc_KeyError, message.done(), e.value());
}

nb::object step_run_formula(nb::handle df, nb::handle step) {
    nb::object w = global("WrangleC");
    nb::object engine = w.attr(interned<"get_eng">())(df);
    Eng kind = engine_kind(engine);
    nb::object name = param<"NEW_COLUMN_NAME">(step);
    nb::object formula = param<"FORMULA_EXPRESSION">(step);
    nb::object return_type = nb::str("");
    if (has_param<"FORMULA_RETURN_TYPE">(step))
        return_type = global("Step").attr("get_developer_friendly_type")(param<"FORMULA_RETURN_TYPE">(step));
    if (is_dask_kind(kind)) return_type = dask_meta_type(return_type);
    bool fast = truthy(w.attr(interned<"_all_f_has_fast">())(formula));
    nb::object rows = fast ? frame_rows(df, kind) : nb::int_(-1);
    nb::object text = w.attr(interned<"_convert_to_pandas_function">())(engine, rows, formula, nb::bool_(fast));
    nb::object code = w.attr(interned<"_get_lambda_compiled">())(text);

    nb::object value;
    try {
        if (fast) {
            value = evaluate_columns(df, kind, code, rows);
        } else if (kind == Eng::pandas) {
            nb::object f = make_row_function(text, code);
            value = f.attr("over_frame")(df);
        } else if (!truthy(return_type)) {
            value = (kind == Eng::dask ? dask_rows::texts_as_pandas_reads(df) : nb::borrow(df))
                        .attr("apply")(make_row_function(text, code), "axis"_a = 1);
        } else if (kind == Eng::dask) {
            // Per partition, with the pandas row loop: each column's own values (texts as pandas holds them).
            nb::object f = make_row_function(text, code);
            value = dask_rows::texts_as_pandas_reads(df).attr("map_partitions")(
                f.attr("over_frame"), "meta"_a = nb::make_tuple(name, return_type));
        } else if (kind == Eng::rapids_dask) {
            value = df.attr("apply")(make_row_function(text, code), "axis"_a = 1,
                                     "meta"_a = nb::make_tuple(name, return_type));
        } else {
            raise_text(PyExc_AttributeError, (Text() << "Wrong engine " << nvx::str(engine)).done());
        }
    } catch (nb::python_error& e) {
        rethrow_naming_columns(e, df, formula);
    }
    df[name] = value;
    return nb::borrow(df);
}

nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no) {
    nb::object w = global("WrangleC");
    nb::object engine = w.attr("get_eng")(df);
    Eng kind = engine_kind(engine);
    bool fast = truthy(w.attr("_all_f_has_fast")(formula_statement));
    if (nb::borrow(row_no).equal(nb::int_(-1))) {
        nb::object rows = fast ? frame_rows(df, kind) : nb::int_(-1);
        nb::object text = w.attr("_convert_to_pandas_function")(engine, rows, formula_statement, nb::bool_(fast));
        nb::object code = w.attr("_get_lambda_compiled")(text);
        nb::dict locals;
        locals["WrangleC2"] = global("WrangleC2");
        return evaluate(code, locals);
    }
    nb::object end = checked(PyNumber_Add(row_no.ptr(), nb::int_(1).ptr()));
    nb::object copy = df.attr("iloc")[nb::slice(nb::borrow(row_no), end, nb::none())].attr("copy")();
    // Constants are widened to the copy's own length.
    nb::object rows = fast ? frame_rows(copy, kind) : nb::int_(-1);
    nb::object text = w.attr("_convert_to_pandas_function")(engine, rows, formula_statement, nb::bool_(fast));
    nb::object code = w.attr("_get_lambda_compiled")(text);
    nb::str result("__NVX_FORMULA_RESULT__");
    // pandas takes an assignment to a frame that only one reference holds for
    // chained assignment and warns: hold a second one, as a Python local would.
    nb::object held = copy;
    if (fast) {
        copy[result] = evaluate_columns(copy, kind, code, rows);
    } else {
        nb::object f = make_row_function(text, code);
        nb::object value = kind == Eng::pandas ? f.attr("over_frame")(copy) : copy.attr("apply")(f, "axis"_a = 1);
        copy.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), result)] = value;
    }
    nb::object value = copy[result].attr("iloc")[nb::int_(0)];
    held.reset();
    return value;
}

// --- Spark texts -----------------------------------------------------------------------------------------------

nb::object get_spark_final_formula_name(nb::handle new_column_name) {
    nb::object safe = global("WrangleC").attr("_get_python_safe_name")(new_column_name);
    return (Text() << "_nvx_formula_" << safe.attr("lower")()).done();
}

[[noreturn]] static void unclosed_statement() {
    raise(PyExc_AttributeError, "Formula does not have closing ] for column statement col[");
}

nb::object get_spark_eval(nb::handle formula_str) {
    nb::object text = nb::borrow(formula_str);
    Py_ssize_t index = 0;
    for (;;) {
        check_signals();  // one pass over the text per reference: a long formula stays interruptible
        Py_ssize_t at = nb::cast<Py_ssize_t>(text.attr("find")("col["));
        if (at < 0) return text;
        Py_ssize_t close = nb::cast<Py_ssize_t>(text.attr("find")("]", at));
        if (close < 0) unclosed_statement();
        nb::object name = text[nb::slice(nb::int_(at + 4), nb::int_(close), nb::none())];
        nb::str reference = (Text() << "col[" << name << "]").done();
        nb::str argument = (Text() << "args[" << nb::int_(index++) << "]").done();
        text = text.attr("replace")(reference, argument);
    }
}

nb::object get_formula_col_args(nb::handle formula_str) {
    nb::object text = nb::borrow(formula_str);
    nb::list names;
    Py_ssize_t at = nb::cast<Py_ssize_t>(text.attr("find")("col["));
    while (at >= 0) {
        check_signals();
        Py_ssize_t close = nb::cast<Py_ssize_t>(text.attr("find")("]", at));
        if (close < 0) unclosed_statement();
        nb::object name = text[nb::slice(nb::int_(at + 4), nb::int_(close), nb::none())];
        if (!contains(names, name)) names.append(name);
        at = nb::cast<Py_ssize_t>(text.attr("find")("col[", at + 1));
    }
    return nb::str(", ").attr("join")(names);
}

}  // namespace nvx::wrangle
