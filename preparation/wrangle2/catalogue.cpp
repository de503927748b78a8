// Building the catalogue rows and the class namespace, in load order.
#include "preparation/wrangle2/wrangle2.hpp"

#include "preparation/dask_common/dask_rows.hpp"

#include <array>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace nvx::wrangle2 {

std::string sheet(const char* function) {
    return std::string("https://wiki.documentfoundation.org/Documentation/Calc_Functions/") + function;
}
std::string frame(const char* api) {
    return std::string("https://pandas.pydata.org/docs/reference/api/pandas.") + api + ".html";
}
std::string array(const char* routine) {
    return std::string("https://numpy.org/doc/stable/reference/generated/numpy.") + routine + ".html";
}
const char* const kSheetIsFunctions = "https://help.libreoffice.org/latest/en-US/text/scalc/01/04060104.html";

// The member name of a catalogue name: "nvx_" and the name, "." made "_", lower case.
static std::string member_name(nb::handle catalogue_name) {
    std::string out = "nvx_";
    for (char ch : utf8(catalogue_name))
        out += ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

Catalogue& Catalogue::row(const char* name, const char* description, const std::string& help_url,
                          std::initializer_list<Entry> entries, const char* return_type, const char* example) {
    nb::list params;
    for (const Entry& e : entries) {
        nb::list entry;
        entry.append(nb::str(e.tag));
        entry.append(nb::str(e.types));
        entry.append(nb::str(e.help));
        params.append(entry);
    }
    nb::list row;
    row.append(nb::str(category_));
    row.append(nb::str(name));
    row.append(nb::str(description));
    row.append(nb::str(example));
    row.append(text(help_url));
    row.append(nb::str(""));
    row.append(params);
    row.append(nb::str(return_type));
    if (!arr_fn_) {
        nb::list first;
        first.append(row);
        arr_fn_ = first;
        cls_.attr("arr_fn", arr_fn_);
    } else {
        nb::cast<nb::list>(arr_fn_).append(row);
    }
    function_name_ = member_name(row[1]);
    row_ = row;
    return *this;
}

void Catalogue::member(const char* name, const Def& def, const char* doc) {
    nb::object qualname = (Text() << "WrangleC2." << name).done();
    nb::object f = nvx::make_function({name, qualname, global("__name__"), docstrings_kept() ? doc : nullptr}, def);
    cls_.attr(name, import_attr("builtins", "staticmethod")(f));
}

namespace {

constexpr Py_ssize_t kDocWidth = 100;

// Whether textwrap.fill gives `first` + text unchanged: a text with no white space that fill turns into blanks
// (tabs, line ends) or drops (at either end), short enough for its first line. Most parameter entries are such
// texts, and a thousand calls of fill were most of the time the module takes to load.
bool fills_one_line(nb::handle text, const char* first) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0 || n + static_cast<Py_ssize_t>(std::strlen(first)) > kDocWidth) return false;
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) || Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, n - 1)))
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
    }
    return true;
}

// The docstring of a formula function, read from its catalogue row (the help texts users see listed, so the
// two never differ): the call as a formula writes it and the description, then each parameter entry, the
// return type, the example and the reference page. A twin's says first how it is called.
std::string formula_doc(nb::handle row, bool twin) {
    nb::object fill = import_attr("textwrap", "fill");
    auto wrapped = [&](const std::string& line, const char* first, const char* indent) {
        nb::str given = text(line);
        if (fills_one_line(given, first)) return std::string(first) + line;
        return utf8(fill(given, "width"_a = kDocWidth, "initial_indent"_a = first, "subsequent_indent"_a = indent,
                         "break_long_words"_a = false, "break_on_hyphens"_a = false));
    };
    const std::string name = utf8(row[1]);
    std::string call = name + "(";
    std::string params;
    bool first = true;
    for (nb::handle entry : nb::borrow<nb::list>(row[6])) {
        std::string tag = utf8(entry[0]);
        const char* given = "optional";
        if (!tag.empty() && tag[0] == '!') given = "required";
        if (!tag.empty() && tag[0] == '*') given = "any number";
        if (!tag.empty() && (tag[0] == '!' || tag[0] == '*')) tag.erase(0, 1);
        call.append(first ? "" : ", ").append(tag).append(given[0] == 'a' ? ", ..." : "");
        first = false;
        std::string line = tag;
        line.append(" (").append(utf8(entry[1])).append("; ").append(given).append("): ").append(utf8(entry[2]));
        params.append(wrapped(line, "    ", "        ")).append("\n");
    }
    call += ")";
    std::string doc =
        twin ? wrapped("Column-wise " + name + ": takes the engine's text form and the frame's row count, then " +
                           "the values of " + call + ", each a whole column or a constant; gives a " +
                           "column of one value per row, or one value where it is the same for every row.",
                       "", "")
             : wrapped(call + ": " + utf8(row[2]), "", "");
    doc += "\n";
    if (twin) doc.append("\n").append(wrapped(utf8(row[2]), "", "")).append("\n");
    if (!params.empty()) doc.append("\nParameters:\n").append(params);
    doc.append("\nReturns: ").append(utf8(row[7])).append("\n");
    if (std::string example = utf8(row[3]); !example.empty())
        doc.append("\n").append(wrapped(example, "", "")).append("\n");
    if (std::string url = utf8(row[4]); !url.empty()) doc.append("\nSee ").append(url).append("\n");
    return doc;
}

}  // namespace

Catalogue& Catalogue::rowwise(const Def& def) {
    member(function_name_.c_str(), def, formula_doc(row_, false).c_str());
    return *this;
}

// Twins compute in memory with NumPy and pandas, also when a column-wise step
// on a Dask frame hands them that frame's columns. Every twin is entered
// through one entry of this table, which brings such columns into memory
// (in_memory_column), runs the twin's own body on them and lays its result back
// on the first such column's rows (dask_rows::by_partitions), so that it combines with the
// frame's columns in the formula as before. A call without Dask columns goes
// straight on.
namespace {

constexpr size_t kTwinEntries = 256;
Body twin_bodies[kTwinEntries];

nb::object enter_twin(Body body, const Args& a) {
    nb::handle first;
    for (size_t i = 0; i < a.size() && !first; ++i)
        if (is_dask_series(a.value(i))) first = a.value(i);
    for (size_t i = 0; i < a.rest_size() && !first; ++i)
        if (is_dask_series(a.rest(i))) first = a.rest(i);
    if (!first) return body(a);
    auto in_memory = [](nb::handle v) { return is_dask_series(v) ? in_memory_column(v) : nb::borrow(v); };
    std::vector<nb::object> held;
    held.reserve(a.size() + a.rest_size());
    for (size_t i = 0; i < a.size(); ++i) held.push_back(in_memory(a.value(i)));
    for (size_t i = 0; i < a.rest_size(); ++i) held.push_back(in_memory(a.rest(i)));
    std::vector<PyObject*> values;
    values.reserve(held.size());
    for (const nb::object& v : held) values.push_back(v.ptr());
    // Twins take no keywords beyond their parameters (no **kwargs).
    return dask_rows::by_partitions(first,
                                    body(Args(values.data(), a.size(), values.data() + a.size(), a.rest_size())));
}

template <size_t I>
nb::object twin_entry(const Args& a) {
    return enter_twin(twin_bodies[I], a);
}

template <size_t... I>
constexpr std::array<Body, sizeof...(I)> twin_entries(std::index_sequence<I...>) {
    return {&twin_entry<I>...};
}
constexpr std::array<Body, kTwinEntries> kTwinEntry = twin_entries(std::make_index_sequence<kTwinEntries>());

}  // namespace

Catalogue& Catalogue::twin(const Def& def) {
    if (twins_ == kTwinEntries) raise(PyExc_RuntimeError, "more twins than entries: raise kTwinEntries");
    // A load of the module after the first fills the same entries with the
    // same bodies, in the same order.
    const size_t slot = twins_++;
    twin_bodies[slot] = def.body;
    def.placed = true;  // placed through its copy
    Def entered = def;
    entered.body = kTwinEntry[slot];
    member((function_name_ + "_fast").c_str(), entered, formula_doc(row_, true).c_str());
    return *this;
}

}  // namespace nvx::wrangle2
