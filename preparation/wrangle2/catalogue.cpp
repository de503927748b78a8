// Building the catalogue rows and the class namespace, in load order.
#include "preparation/wrangle2/wrangle2.hpp"

#include <cctype>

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
    for (char ch : utf8(catalogue_name)) out += ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
    return *this;
}

void Catalogue::member(const char* name, Body body, std::initializer_list<Param> params,
                       std::initializer_list<Declared> declared) {
    nb::object qualname = (Text() << "WrangleC2." << name).done();
    nb::object f = nvx::make_function({name, qualname, module_global(Module, "__name__")}, params, declared, body);
    cls_.attr(name, import_attr("builtins", "staticmethod")(f));
}

Catalogue& Catalogue::rowwise(Body body, std::initializer_list<Param> params, std::initializer_list<Declared> declared) {
    member(function_name_.c_str(), body, params, declared);
    return *this;
}

Catalogue& Catalogue::twin(Body body, std::initializer_list<Param> params, std::initializer_list<Declared> declared) {
    member((function_name_ + "_fast").c_str(), body, params, declared);
    return *this;
}

}  // namespace nvx::wrangle2
