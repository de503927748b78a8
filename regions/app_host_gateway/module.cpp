// app_host_gateway: the HTTP client of the app hosting service. The body
// imports what the operations read, then makes its four classes in order:
// ApiErrorConverter (the hosting gateways' shared conversion), AppHostUrlInfo,
// AppHostUrlResolver and AppHostGateway. Loading touches no network; requests
// is taken when the first call is sent.
#include "app_hosting.hpp"

#include "regions/hosting_common/hosting.hpp"

namespace nvx::app_hosting {

nb::handle Module;

namespace {

void define_url_info(nb::module_& m) {
    ClassStatement c(m, "AppHostUrlInfo");
    c.def("__init__",
          {req("self"), req("internal_api_url"), req("ui_url"), req("version"), opt("in_cluster", nb::bool_(false))},
          {{"internal_api_url", "str"}, {"ui_url", "str"}, {"version", "str"}, {"in_cluster", "bool"}}, &info_init)
        .def("upload_url", {req("self")}, {{"return", "str"}}, &info_upload_url, Kind::property)
        .def("ping_url", {req("self")}, {{"return", "str"}}, &info_ping_url, Kind::property)
        .def("meta_url", {req("self")}, {{"return", "str"}}, &info_meta_url, Kind::property)
        .def("api_url", {req("self")}, {{"return", "str"}}, &info_api_url, Kind::property);
    c.bind();
}

void define_resolver(nb::module_& m) {
    ClassStatement c(m, "AppHostUrlResolver");
    c.attr("core_scope", global("core_scope_glbl"))
        .def("resolve_ui_url", {req("original_host_url"), req("prefix"), req("app_name"), opt_none("version_info")},
             {{"original_host_url", "str"},
              {"prefix", "str"},
              {"app_name", "str"},
              {"version_info", "Optional[AppVersionInfo]"},
              {"return", "str"}},
             &resolve_ui_url, Kind::static_method)
        .def("resolve",
             {req("self"), req("original_host_url"), req("prefix"), req("app_name"), req("version_info"), req("app_id")},
             {{"original_host_url", "str"},
              {"prefix", "str"},
              {"app_name", "str"},
              {"version_info", "AppVersionInfo"},
              {"app_id", "int"},
              {"return", "AppHostUrlInfo"}},
             &resolve)
        .def("_get_base_url", {req("self"), req("original_host_url"), req("version_info"), req("app_id")},
             {{"original_host_url", "str"},
              {"version_info", "AppVersionInfo"},
              {"app_id", "int"},
              {"return", "Tuple[str, bool]"}},
             &get_base_url);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(m, "AppHostGateway");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", {req("self")}, {}, &gateway_init)
        .def("_get_header_dict", {req("token")}, {{"token", "str"}, {"return", "Dict[str, str]"}}, &get_header_dict,
             Kind::static_method)
        .def("upload_app_files",
             {req("self"), req("host_url"), req("token"), req("prefix"), req("app_id"), req("app_name"), req("version"),
              req("app_dir")},
             {{"host_url", "str"},
              {"token", "str"},
              {"prefix", "str"},
              {"app_id", "int"},
              {"app_name", "str"},
              {"version", "str"},
              {"app_dir", "str"},
              {"return", "Tuple[Optional[AppHostUrlInfo], OPResult]"}},
             &upload_app_files)
        .def("_create_uploading_files_dict", {req("self"), req("app_dir")},
             {{"app_dir", "str"}, {"return", "Dict[str, str]"}}, &create_uploading_files_dict)
        .def("get_app_config", {req("self"), req("api_url")},
             {{"api_url", "str"}, {"return", "Tuple[Mapping[str, str], Optional[dict], OPResult]"}}, &get_app_config);
    c.bind();
}

}  // namespace

}  // namespace nvx::app_hosting

NVX_MODULE(app_host_gateway, m) {
    using namespace nvx::app_hosting;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("time") = nvx::import_module("time");
    nvx::from_import(m, "typing", {"Dict", "Mapping", "Optional", "Tuple"});  // named by the annotations
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "OPResult"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.api_k8s", {"AppVersionInfo"});
    nvx::hosting::define_api_error_converter(m);
    define_url_info(m);
    define_resolver(m);
    define_gateway(m);
}
