// Filter step: the worksheet's filter language translated into the frame
// library's query expressions, checked, then run with the frame's query.
#include "preparation/wrangle/wrangle.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace nvx::wrangle {

nb::object replace_str_index(nb::handle text, nb::handle index, nb::handle replacement) {
    nb::object after = checked(PyNumber_Add(index.ptr(), nb::int_(1).ptr()));
    nb::object head = text[nb::slice(nb::none(), index, nb::none())];
    nb::object tail = text[nb::slice(after, nb::none(), nb::none())];
    return head + nb::borrow(replacement) + tail;
}

nb::object convert_filter_to_query(nb::handle filter_str, nb::handle engine) {
    static const std::pair<const char*, const char*> replacements[] = {
        {"==  BLANK", "== BLANK"},
        {"!=  BLANK", "!= BLANK"},
        {"== BLANK", ".isnull()"},
        {"!= BLANK", ".notnull()"},
        {".startswith(", ".str.startswith(na=False, pat="},
        {".endswith(", ".str.endswith(na=False, pat="},
        {".contains(", ".str.contains(na=False, pat="},
        {"\n", "  "},
    };
    nb::object s = nb::borrow(filter_str);
    for (const auto& [found, by] : replacements) s = s.attr("replace")(found, by);
    s = s.attr("lstrip")();

    nb::object members = global("NVXEng");
    bool bare =
        nb::borrow(engine).equal(members.attr("RAPIDS")) || nb::borrow(engine).equal(members.attr("RAPIDS_DASK"));
    nb::str quote(bare ? "" : "`");
    nb::str tag("col["), close("]");
    for (;;) {
        check_signals();  // one pass over the text per tag: a long filter stays interruptible
        nb::object start = s.attr("find")(tag);
        if (nb::cast<Py_ssize_t>(start) < 0) break;
        nb::object end = s.attr("find")(close, start);
        // A tag never closed would otherwise be rewritten without end.
        if (nb::cast<Py_ssize_t>(end) < 0) raise(PyExc_AttributeError, "Filter does not have closing ] for col[");
        s = replace_str_index(s, end, quote);
        s = s.attr("replace")(tag, quote, 1);
    }
    return s;
}

namespace {

// The query parser calls whatever method an expression names, and "@" reads
// the caller's variables. Before a query runs, its tokens are checked: no "@"
// outside quoted texts and back-quoted names, no names starting with "_", and
// only these calls.
const char* const kMethods[] = {"isnull", "notnull", "isna", "notna", "isin", "between"};
const char* const kMathFunctions[] = {"sin",     "cos",  "tan",   "exp",    "log",    "expm1",  "log1p",   "sqrt",
                                      "sinh",    "cosh", "tanh",  "arcsin", "arccos", "arctan", "arccosh", "arcsinh",
                                      "arctanh", "abs",  "log10", "floor",  "ceil",   "arctan2"};
// Words after which "(" opens a group, not a call.
const char* const kKeywords[] = {"and", "or", "not", "in", "is", "if", "else"};

struct Token {
    enum Kind { name, number, text, quoted_name, op } kind;
    std::string value;  // UTF-8 with lone surrogates passed through
};

bool one_of(const std::string& v, const auto& list) {
    for (const char* w : list)
        if (v == w) return true;
    return false;
}

bool name_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The end of a quoted text starting at i (its quote character, tripled or not).
size_t skip_text(const std::string& s, size_t i) {
    char q = s[i];
    bool triple = s.compare(i, 3, std::string(3, q)) == 0;
    size_t j = i + (triple ? 3 : 1);
    while (j < s.size()) {
        if (s[j] == '\\') {
            j += 2;
            continue;
        }
        if (triple ? s.compare(j, 3, std::string(3, q)) == 0 : s[j] == q) return j + (triple ? 3 : 1);
        ++j;
    }
    return s.size();
}

// The end of a number starting at i, as Python reads it: what follows it
// ("1..__class__", "0x1f.real") is a token of its own.
size_t skip_number(const std::string& s, size_t i) {
    size_t j = i, n = s.size();
    auto digits = [&](auto is_digit) {
        while (j < n && (is_digit(s[j]) || (s[j] == '_' && j + 1 < n && is_digit(s[j + 1])))) ++j;
    };
    auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    if (s[j] == '0' && j + 1 < n && std::strchr("xXoObB", s[j + 1]) && s[j + 1] != '\0') {
        j += 2;
        digits([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        return j;
    }
    digits(decimal);
    if (j < n && s[j] == '.') {
        ++j;
        digits(decimal);
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < n && decimal(s[k])) {
            j = k;
            digits(decimal);
        }
    }
    if (j < n && (s[j] == 'j' || s[j] == 'J')) ++j;
    return j;
}

std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> out;
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '#') break;  // the rest is a comment to the parser
        if (c == '\'' || c == '"') {
            size_t j = skip_text(s, i);
            out.push_back({Token::text, s.substr(i, j - i)});
            i = j;
        } else if (c == '`') {
            size_t j = s.find('`', i + 1);
            j = j == std::string::npos ? n : j + 1;
            out.push_back({Token::quoted_name, s.substr(i, j - i)});
            i = j;
        } else if (c == '@') {
            raise(PyExc_RuntimeError, "Using @ is not supported in filters");
        } else if (name_start(c)) {
            size_t j = i;
            while (j < n && name_char(s[j])) ++j;
            if (j < n && (s[j] == '\'' || s[j] == '"')) {  // a prefixed text: b'..', r"..", f'..'
                size_t k = skip_text(s, j);
                out.push_back({Token::text, s.substr(i, k - i)});
                i = k;
            } else {
                out.push_back({Token::name, s.substr(i, j - i)});
                i = j;
            }
        } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            size_t j = skip_number(s, i);
            out.push_back({Token::number, s.substr(i, j - i)});
            i = j;
        } else {
            out.push_back({Token::op, std::string(1, static_cast<char>(c))});
            ++i;
        }
    }
    return out;
}

nb::str decoded(const std::string& v) {
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogatepass")));
}

[[noreturn]] void refuse_call(const std::string& what) {
    raise_text(PyExc_RuntimeError, (Text() << "Calling " << decoded(what) << "() is not supported in filters").done());
}

bool is_op(const std::vector<Token>& t, size_t i, const char* v) { return t[i].kind == Token::op && t[i].value == v; }

void check_query(nb::handle expression) {
    nb::bytes raw = nb::bytes(expression.attr("encode")("utf-8", "surrogatepass"));
    std::vector<Token> t = tokenize(std::string(raw.c_str(), raw.size()));
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind == Token::name && t[i].value[0] == '_')
            raise_text(PyExc_RuntimeError,
                       (Text() << "Using " << decoded(t[i].value) << " is not supported in filters").done());
        if (!is_op(t, i, "(") || i == 0) continue;
        const Token& callee = t[i - 1];
        if (callee.kind == Token::op) {
            if (callee.value == ")" || callee.value == "]") refuse_call("...");
            continue;  // a group
        }
        if (callee.kind != Token::name) refuse_call(callee.value);
        if (one_of(callee.value, kKeywords)) continue;
        bool method = i >= 2 && is_op(t, i - 2, ".");
        if (!method) {
            if (one_of(callee.value, kMathFunctions)) continue;
            refuse_call(callee.value);
        }
        if (one_of(callee.value, kMethods)) continue;
        // A text or date accessor's method: <column>.str.<method>( or <column>.dt.<method>(
        bool accessor = i >= 4 && t[i - 3].kind == Token::name && (t[i - 3].value == "str" || t[i - 3].value == "dt") &&
                        is_op(t, i - 4, ".");
        if (!accessor) refuse_call(callee.value);
    }
}

}  // namespace

nb::object step_run_filter(nb::handle df, nb::handle step) {
    nb::object filter = param<"FILTER_EXPRESSION">(step);
    nb::object engine = global("WrangleC").attr("get_eng")(df);
    nb::object expression = global("WrangleC").attr("_convert_filter_to_query")(filter, engine);
    bool spark = engine.equal(global("NVXEng").attr("SPARK"));
    if (spark) {
        // Spark's query is a Spark SQL condition.
        expression = expression.attr("replace")(".isnull()", "IS NULL").attr("replace")(".notnull()", "IS NOT NULL");
    }
    check_query(expression);
    // Spark's query takes no engine keyword.
    if (!spark && contains(expression, ".str.")) return df.attr("query")(expression, "engine"_a = "python");
    return df.attr("query")(expression);
}

}  // namespace nvx::wrangle
