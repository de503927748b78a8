// addon_assist: AddOn, the read-only record of one add-on service of a region
// (an external service its console lists), which also opens the service in the
// user's browser. It reads the service afresh on every use and lists itself as
// a header, one line and a column-by-column representation (nvx/listing.hpp).
// The browser helper's module is loaded only when an add-on is first opened.
#include "nvx/listing.hpp"
#include "nvx/nvx.hpp"

namespace nvx::addon_assist {

namespace {

constexpr const char* kHeader = "key,name,service_type,url";

nb::object service(nb::handle self) { return self.attr("external_service"); }

NVX_DEF(init, "", (self), (external_service, "'ExternalService'"), (region, "'Region'")) {
    self.attr("external_service") = external_service;
    self.attr("region") = region;
    return nb::none();
}

NVX_DEF(get_csv_header, "str", (self)) { return nb::str(kHeader); }

NVX_DEF(line, "str", (self)) {
    // The name is read once, before the other cells.
    nb::object name = self.attr("name");
    return listing::line({{self.attr("key")}, {name, true}, {self.attr("service_type")}, {self.attr("url")}});
}

NVX_DEF(representation, "str", (self)) { return listing::representation(self, "Addon"); }

NVX_DEF(key, "str", (self)) { return service(self).attr("key"); }
NVX_DEF(name, "str", (self)) { return service(self).attr("name"); }

// The type's value as text, first character upper (title) case, the rest lower.
NVX_DEF(service_type, "str", (self)) {
    return str(service(self).attr("service_type").attr("value")).attr("capitalize")();
}

NVX_DEF(url, "Optional[str]", (self)) { return service(self).attr("url"); }

NVX_DEF(open_service, "", (self)) {
    if (!truthy(self.attr("url"))) raise(PyExc_ValueError, "Could not locate addon url.");
    import_attr("norvanecore.util", "BrowserHelper").attr("smart_open")(self.attr("url"));
    return nb::none();
}

void define_addon(nb::module_& m) {
    ClassStatement c(m, "AddOn", {},
                     "An add-on service of a region, as Region.addon_list gives it: AddOn(external_service, region).");
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")));
    c.def("__init__", "init"_def)
        .def("get_csv_header", "Return the listing header \"key,name,service_type,url\".")
        .def("__str__", "line"_def)
        .def("__repr__", "representation"_def)
        .def("key", Kind::property, "The add-on's key.")
        .def("name", Kind::property, "The add-on's name.")
        .def("service_type", Kind::property, "The add-on's service type, capitalised.")
        .def("url", Kind::property, "The add-on's address, or None.")
        .def("open", "open_service"_def,
             "Open the add-on's address in the browser; raises ValueError when it has none.");
    c.bind();
}

}  // namespace

}  // namespace nvx::addon_assist

NVX_MODULE(addon_assist, m) {
    using namespace nvx::addon_assist;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "typing", {"Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    define_addon(m);
}
