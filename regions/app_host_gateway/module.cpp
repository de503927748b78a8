// app_host_gateway: the HTTP client of the app hosting service. The body
// imports what the operations read, then makes its four classes in order:
// ApiErrorConverter (the hosting gateways' shared conversion), AppHostUrlInfo,
// AppHostUrlResolver and AppHostGateway. Loading touches no network. urls.cpp
// holds the URL record and resolver, gateway.cpp the upload and the metadata
// read; regions/hosting_common is compiled in (see hosting.hpp).
//
// The resolver reads core_scope_glbl through its class member core_scope; URLs
// are plain text (nothing escaped or trimmed). Requests go through
// nvx::http_send with the settings' proxies and verification read once per
// operation. Uploads never raise: ordinary failures and KeyboardInterrupt end
// them with a result, exit requests pass. Sleeps, the clock and the CoreSpec
// values are read through the module at call time, so tests run the pauses and
// the readiness budget on a fake clock.
#include "nvx/nvx.hpp"

#include "regions/hosting_common/hosting.hpp"

namespace nvx::app_hosting {

namespace {

void define_url_info(nb::module_& m) {
    ClassStatement c(
        m, "AppHostUrlInfo", {},
        "The URLs of one app version: AppHostUrlInfo(internal_api_url, ui_url, version, in_cluster=False).");
    c.def("__init__", "info_init"_def)
        .def("upload_url", "info_upload_url"_def, Kind::property, "The address the version's files are posted to.")
        .def("ping_url", "info_ping_url"_def, Kind::property, "The address that answers once the version is ready.")
        .def("meta_url", "info_meta_url"_def, Kind::property, "The address of the version's metadata.")
        .def("api_url", "info_api_url"_def, Kind::property, "The external address of the version's API.");
    c.bind();
}

void define_resolver(nb::module_& m) {
    ClassStatement c(m, "AppHostUrlResolver", {}, "Works out the addresses of an app version on the app hosting.");
    c.attr("core_scope", global("core_scope_glbl"))
        .def("resolve_ui_url", Kind::static_method,
             "Return the external address of the page of app ``app_name`` under ``prefix`` (of ``version_info``).")
        .def("resolve",
             "Return the AppHostUrlInfo of the app version (in-cluster addresses where the process runs in the\n"
             "region's cluster).")
        .def("_get_base_url", "get_base_url"_def);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(m, "AppHostGateway", {},
                     "The client of a region's app hosting: uploading app files and reading an app's configuration.");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", "gateway_init"_def)
        .def("_get_header_dict", "get_header_dict"_def, Kind::static_method)
        .def("upload_app_files",
             "Upload the files of ``app_dir`` as version ``version`` of app ``app_name`` (``app_id``) under\n"
             "``prefix``, with the upload ``token``; wait until the version answers.\n"
             "Returns (AppHostUrlInfo or None, OPResult).")
        .def("_create_uploading_files_dict", "create_uploading_files_dict"_def)
        .def("get_app_config",
             "Read the metadata of the app at ``api_url``; return (header map, metadata or None, OPResult).");
    c.bind();
}

}  // namespace

}  // namespace nvx::app_hosting

NVX_MODULE(app_host_gateway, m) {
    using namespace nvx::app_hosting;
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
