// model_host_gateway: the HTTP client of the model hosting service. The body
// imports what the operations read, then makes the four classes in order, every
// member in its place; the bodies live in urls.cpp, gateway.cpp and
// api_meta.cpp, the error converter in hosting_common (shared with the app host).
#include "model_hosting.hpp"

#include "regions/hosting_common/hosting.hpp"

namespace nvx::model_hosting {
nb::handle Module;
}  // namespace nvx::model_hosting

namespace {

using namespace nvx;
using namespace nvx::model_hosting;

void define_url_info(nb::module_& m) {
    ClassStatement c(m, "ModelHostUrlInfo");
    c.def("__init__", {req("self"), req("upload_url"), req("model_url"), opt("in_cluster", nb::bool_(false))},
          {{"upload_url", "str"}, {"model_url", "str"}, {"in_cluster", "bool"}}, &url_info_init);
    c.bind();
}

void define_resolver(nb::module_& m) {
    ClassStatement c(m, "ModelHostUrlResolver");
    c.attr("core_scope", global("core_scope_glbl"))
        .def("resolve_model_url",
             {req("original_host_url"), req("prefix"), req("model_name"), opt_none("version_info"),
              opt("get_meta", nb::bool_(false))},
             {{"original_host_url", "str"},
              {"prefix", "str"},
              {"model_name", "str"},
              {"version_info", "Optional[ModelVersionInfo]"},
              {"get_meta", "bool"},
              {"return", "str"}},
             &resolve_model_url, Kind::static_method)
        .def("resolve",
             {req("self"), req("original_host_url"), req("deployment_key"), req("prefix"), req("model_name"),
              req("version_info")},
             {{"original_host_url", "str"},
              {"deployment_key", "str"},
              {"prefix", "str"},
              {"model_name", "str"},
              {"version_info", "ModelVersionInfo"},
              {"return", "ModelHostUrlInfo"}},
             &resolve)
        .def("_get_base_url", {req("self"), req("original_host_url"), req("deployment_key")},
             {{"original_host_url", "str"}, {"deployment_key", "str"}, {"return", "Tuple[str, bool]"}},
             &get_base_url);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(m, "ModelHostGateway");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", {req("self")}, {}, &gateway_init)
        .def("_get_header_dict", {req("token")}, {{"token", "str"}, {"return", "Dict[str, str]"}}, &get_header_dict,
             Kind::static_method)
        .def("_get_in_cluster_header_dict", {req("token"), req("model_id"), req("prefix"), req("version")},
             {{"token", "str"}, {"model_id", "int"}, {"prefix", "str"}, {"version", "str"},
              {"return", "Dict[str, str]"}},
             &get_in_cluster_header_dict, Kind::static_method)
        .def("upload_model_files",
             {req("self"), req("host_url"), req("deployment_key"), req("token"), req("prefix"), req("model_id"),
              req("model_name"), req("version"), req("model_dir")},
             {{"host_url", "str"},
              {"deployment_key", "str"},
              {"token", "str"},
              {"prefix", "str"},
              {"model_id", "int"},
              {"model_name", "str"},
              {"version", "str"},
              {"model_dir", "str"},
              {"return", "Tuple[Optional[str], OPResult]"}},
             &upload_model_files)
        .def("_create_uploading_files_dict", {req("self"), req("model_dir")},
             {{"model_dir", "str"}, {"return", "Dict[str, str]"}}, &create_uploading_files_dict)
        .def("get_model_api_header_meta", {req("self"), req("response_headers")},
             {{"response_headers", "Optional[Mapping[str, str]]"}, {"return", "ModelAPIHeaderMeta"}},
             &get_model_api_header_meta)
        .def("get_model_config",
             {req("self"), req("host_url"), req("token"), opt_none("model_api_url"), opt_none("prefix"),
              opt_none("model_name"), opt_none("version_info")},
             {{"host_url", "str"},
              {"token", "str"},
              {"model_api_url", "Optional[str]"},
              {"prefix", "Optional[str]"},
              {"model_name", "Optional[str]"},
              {"version_info", "Optional[ModelVersionInfo]"},
              {"return", "Tuple[ModelAPIHeaderMeta, Optional[ModelConfig], OPResult]"}},
             &get_model_config);
    c.bind();
}

}  // namespace

NVX_MODULE(model_host_gateway, m) {
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // The pauses between upload attempts read time.sleep here when they run.
    m.attr("time") = nvx::import_module("time");
    nvx::from_import(m, "typing", {"Dict", "Mapping", "Optional", "Tuple"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "OPResult", "OPResultErrorCode"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.api_k8s", {"ModelVersionInfo"});
    nvx::from_import(m, "norvanecore.api_def", {"ModelAPIHeaderMeta", "ModelConfig"});
    nvx::hosting::define_api_error_converter(m);
    define_url_info(m);
    define_resolver(m);
    define_gateway(m);
}
