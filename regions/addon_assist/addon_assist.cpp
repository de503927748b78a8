// addon_assist: AddOn, the read-only record of one add-on service of a region
// (an external service its console lists), which also opens the service in the
// user's browser. It reads the service afresh on every use and lists itself as
// a header, one line and a column-by-column representation (nvx/listing.hpp).
// The browser helper's module is loaded only when an add-on is first opened.
#include "nvx/listing.hpp"
#include "nvx/nvx.hpp"

namespace nvx::addon_assist {

namespace {

nb::handle Module;

constexpr const char* kHeader = "key,name,service_type,url";

nb::object service(nb::handle self) { return self.attr("external_service"); }

nb::object init(const Args& a) {
    a[0].attr("external_service") = a[1];
    a[0].attr("region") = a[2];
    return nb::none();
}

nb::object get_csv_header(const Args&) { return nb::str(kHeader); }

nb::object line(const Args& a) {
    nb::handle self = a[0];
    // The name is read once, before the other cells.
    nb::object name = self.attr("name");
    return listing::line({{self.attr("key")},
                          {name, true},
                          {self.attr("service_type")},
                          {self.attr("url")}});
}

nb::object representation(const Args& a) { return listing::representation(a[0], "Addon"); }

nb::object key(const Args& a) { return service(a[0]).attr("key"); }
nb::object name(const Args& a) { return service(a[0]).attr("name"); }

// The type's value as text, first character upper (title) case, the rest lower.
nb::object service_type(const Args& a) {
    return str(service(a[0]).attr("service_type").attr("value")).attr("capitalize")();
}

nb::object url(const Args& a) { return service(a[0]).attr("url"); }

nb::object open_service(const Args& a) {
    nb::handle self = a[0];
    if (!truthy(self.attr("url"))) raise(PyExc_ValueError, "Could not locate addon url.");
    import_attr("norvanecore.util", "BrowserHelper").attr("smart_open")(self.attr("url"));
    return nb::none();
}

void define_addon(nb::module_& m) {
    ClassStatement c(m, "AddOn");
    c.attr("logger", module_global(Module, "get_logger")(module_global(Module, "Log").attr("SDK")));
    c.def("__init__", {req("self"), req("external_service"), req("region")},
          {{"external_service", "'ExternalService'"}, {"region", "'Region'"}}, &init)
        .def("get_csv_header", {req("self")}, {{"return", "str"}}, &get_csv_header)
        .def("__str__", {req("self")}, {{"return", "str"}}, &line)
        .def("__repr__", {req("self")}, {{"return", "str"}}, &representation)
        .def("key", {req("self")}, {{"return", "str"}}, &key, Kind::property)
        .def("name", {req("self")}, {{"return", "str"}}, &name, Kind::property)
        .def("service_type", {req("self")}, {{"return", "str"}}, &service_type, Kind::property)
        .def("url", {req("self")}, {{"return", "Optional[str]"}}, &url, Kind::property)
        .def("open", {req("self")}, {}, &open_service);
    c.bind();
}

}  // namespace

}  // namespace nvx::addon_assist

NVX_MODULE(addon_assist, m) {
    using namespace nvx::addon_assist;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "typing", {"Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    define_addon(m);
}
