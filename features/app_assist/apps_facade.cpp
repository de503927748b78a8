// The apps facade: to be written. Its members are placed here with the bodies
// of the files that own them.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {
nb::object not_yet(const Args&) { raise(PyExc_NotImplementedError, "not yet"); }
}  // namespace

void define_apps(nb::module_& m) {
    ClassStatement c(m, "apps");
    nb::object helper = global("StHelper");
    c.attr("secure_page", helper.attr("__dict__")["secure_page"])
        .attr("user_is_admin", helper.attr("__dict__")["user_is_admin"])
        .def("__init__", {req("self")}, {}, &facade_init)
        .def("deploy", {rest("args"), rest_keywords("kwargs")}, {}, &not_yet, Kind::static_method)
        .def("get_session_token", {rest("args"), rest_keywords("kwargs")}, {}, &not_yet, Kind::static_method)
        .def("_find_first_py", {req("directory")}, {}, &find_first_py, Kind::static_method)
        .def("test_app", {opt_none("app_dir"), opt("kill_existing_app", nb::bool_(true))},
             {{"app_dir", "str | None"}, {"kill_existing_app", "bool"}}, &test_app, Kind::static_method)
        .def("call_api", {req("api_module"), req("payload"), opt("is_admin", nb::bool_(false))},
             {{"api_module", "ModuleType"}, {"is_admin", "bool"}}, &call_api, Kind::static_method);
    c.bind();
}

}  // namespace nvx::app_assist
