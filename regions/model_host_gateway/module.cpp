// model_host_gateway: the HTTP client of the model hosting service. The body
// imports what the operations read, then makes the four classes in order, every
// member in its place; the bodies live in urls.cpp, gateway.cpp (headers, file
// selection, the upload) and api_meta.cpp (the answer headers as
// api_def.ModelAPIHeaderMeta and get_model_config), the error converter and the
// in-cluster address decision in regions/hosting_common (shared with the app
// host, see hosting.hpp).
//
// As in the app host gateway: the resolver reads core_scope_glbl through its
// class member core_scope, URLs are plain text, requests go through
// nvx::http_send with the settings' proxies and verification read once per
// operation, uploads never raise (ordinary failures and KeyboardInterrupt end them
// with a result, exit requests pass), and sleeps, the clock and
// the CoreSpec values are read through the module at call time.
#include "model_hosting.hpp"

#include "regions/hosting_common/hosting.hpp"

namespace {

using namespace nvx;
using namespace nvx::model_hosting;

void define_url_info(nb::module_& m) {
    ClassStatement c(m, "ModelHostUrlInfo", {},
                     "The URLs of one model version: ModelHostUrlInfo(upload_url, model_url, in_cluster=False).");
    c.def("__init__", "url_info_init"_def);
    c.bind();
}

void define_resolver(nb::module_& m) {
    ClassStatement c(m, "ModelHostUrlResolver", {}, "Works out the addresses of a model version on the model hosting.");
    c.attr("core_scope", global("core_scope_glbl"))
        .def("resolve_model_url", Kind::static_method,
             "Return the external address of model ``model_name`` under ``prefix`` (of ``version_info``; its\n"
             "metadata address with ``get_meta``).")
        .def("resolve", "Return the ModelHostUrlInfo of the model version served by deployment ``deployment_key``.")
        .def("_get_base_url", "get_base_url"_def);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(
        m, "ModelHostGateway", {},
        "The client of a region's model hosting: uploading model files and reading a model's configuration.");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", "gateway_init"_def)
        .def("_get_header_dict", "get_header_dict"_def, Kind::static_method)
        .def("_get_in_cluster_header_dict", "get_in_cluster_header_dict"_def, Kind::static_method)
        .def("upload_model_files",
             "Upload the files of ``model_dir`` as version ``version`` of model ``model_name`` (``model_id``)\n"
             "under ``prefix`` to deployment ``deployment_key``, with the upload ``token``.\n"
             "Returns (metadata URL or None, OPResult).")
        .def("_create_uploading_files_dict", "create_uploading_files_dict"_def)
        .def("get_model_api_header_meta",
             "Return the ModelAPIHeaderMeta read from a reply's headers (``response_headers`` may be None).")
        .def("get_model_config",
             "Read the configuration of a model: at ``model_api_url``, or at the address of ``prefix``,\n"
             "``model_name`` and ``version_info``. Returns (ModelAPIHeaderMeta, ModelConfig or None, OPResult).");
    c.bind();
}

}  // namespace

NVX_MODULE(model_host_gateway, m) {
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
