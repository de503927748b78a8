// experiment_assist: points MLflow in the user's process at an experiment
// service of the region (an external service of the MLflow kind, reached with
// the access token the console hands out for it) or, failing that, at a local
// SQLite store under the home folder (CoreSpec.MLFLOW_DEFAULT_*), and finds or
// creates the experiment to log to. The body imports os, the typing names of the
// annotations, the run-time context, the logger factory, the core definitions and
// the console gateway classes, then makes MLFlowTrackingServerMgr (tracking.cpp)
// and the `experiments` facade (facade.cpp, which reports in the log only), in
// that order. MLflow is imported by the operations when they run, so the module
// loads where MLflow is missing. The token is never logged.
#include "experiment_assist.hpp"

namespace nvx::experiment_assist {

namespace {

void define_manager(nb::module_& m) {
    ClassStatement c(m, "MLFlowTrackingServerMgr", {},
                     "Points MLflow at the region's experiment service (or a local store) and finds or makes the\n"
                     "experiment. MLFlowTrackingServerMgr(k8s_console_gateway=None); None uses the current region's.");
    c.cell(manager_cell)
        .attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .def("__init__", "manager_init"_def)
        .def("_create_k8s_client", "create_k8s_client"_def, Kind::static_method)
        .def("get_tracking_server_settings",
             "Return (URL, access token, service name, OPResult) of the experiment service named\n"
             "``service_name`` or with key ``service_key``; the first three are None on an error result.")
        .def("connect_to_mlflow",
             "Point MLflow at the experiment service named ``service_name`` or with key ``service_key``;\n"
             "return the service's name, or None when it cannot be used.")
        .def("configure",
             "Point MLflow at the experiment service (else a local store) and find or create the experiment\n"
             "``experiment_name`` for ``username``.\n"
             "Returns (experiment id, service name, using_external_service).");
    c.bind();
}

void define_experiments(nb::module_& m) {
    ClassStatement c(m, "experiments", {},
                     "\n    Convenience class to manage ML experiments.\n"
                     "    Wraps and simplifies functionality of experiment_assist classes\n    ");
    c.def("__init__", facade_init)
        .def("configure", "facade_configure"_def, Kind::static_method,
             "Point MLflow at the region's experiment service (``service_name`` or ``service_key``) and find or\n"
             "create the experiment ``experiment_name``; a local store when the service cannot be used. Failures\n"
             "are logged, not raised.");
    c.bind();
}

}  // namespace

}  // namespace nvx::experiment_assist

NVX_MODULE(experiment_assist, m) {
    using namespace nvx::experiment_assist;
    // As a Python module has them: names the operations read fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    nvx::from_import(m, "typing", {"Tuple", "Optional"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "CoreSpec"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway", "K8sConsoleGatewayFactory"});
    define_manager(m);
    define_experiments(m);
}
