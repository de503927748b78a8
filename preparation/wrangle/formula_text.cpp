// Formula texts: the lexer, the rewriting of references and calls, the validation and the Spark texts.
//
// One lexer (literals, col[...] references, upper-case call tokens at the start of a name) serves the rewriting
// and the validation: column names are written as escaped literals, so a name can neither end its literal nor
// carry code, and call tokens are rewritten only outside literals and names. Whether the catalogue has a called
// function is read from its rows in place (no code of the rows' own runs) wherever its form allows. The Spark texts
// replace references by plain search, as the Spark steps read them.
#include "preparation/wrangle/formula.hpp"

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

}  // namespace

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

namespace {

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

// The function names a rewritten text calls (what its function rewriting looks up).
void add_called_names(nb::handle text, nb::handle names) {
    U32 s = code_points(text);
    for (const Token& t : lex(s).tokens)
        if (t.kind == Kind::call && PySet_Add(names.ptr(), slice_text(s, t.name_begin, t.name_end).ptr()) < 0)
            throw nb::python_error();
}

// --- names and validation --------------------------------------------------------------------------------------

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
