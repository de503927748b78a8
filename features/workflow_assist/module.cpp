// workflow_assist: runs one task of an Airflow DAG on a fresh worker of a
// region (AirflowHelper: the task runner, its log level, the DAG parameter
// definitions and the worker configuration assembled from Airflow variables,
// the worker file beside the task and the DAG-run parameters), and the
// `workflows` facade for users' code. The body binds `os`, the logger factory
// and the regions facade, then makes both classes with every member in order.
// Airflow, json and logging are imported by the operations that use them, at
// each call, so the module loads where Airflow is missing.
//
// task_runner.cpp runs the task through regions.region_factory and
// Region.run_task, which raises for a task that ended in error, so Airflow fails
// the task. worker_config.cpp builds the configuration from the Airflow
// variables, updated by the worker file's present values, then by the DAG-run
// parameters (which override only keys already there); a source's ordinary
// failure is logged and passed over. facade.cpp holds
// workflows.
#include "workflow_assist.hpp"

#include "nvx/documented.hpp"

namespace nvx::workflow_assist {

nb::object from_airflow_models(const char* name) {
    // from_import's own rules and message, into a namespace of this call.
    nb::object into = import_attr("types", "SimpleNamespace")();
    from_import(into, "airflow.models", {name});
    return into.attr(name);
}

namespace {

void define_airflow_helper(nb::module_& m) {
    ClassStatement c(m, "AirflowHelper", {},
                     "Runs Airflow tasks on workers of a region: the task runner, its log level and DAG parameters.");
    c.attr("logger", global("get_logger")(global("Log").attr("AIRFLOW")))
        .def("run_airflow_task", Kind::static_method,
             "Run the task of the Airflow task context (keyword arguments only) on a new worker and wait\n"
             "until it has run and the worker is gone.")
        .def("set_log_level", Kind::static_method,
             "Set the level of the task runner's logger to ``log_level`` for the rest of the process.")
        .def("get_airflow_params", Kind::static_method,
             "Return a new dict of the Airflow DAG parameters that carry worker settings (all optional texts).")
        .def("_read_cloud_worker_config_from_airflow_global", "read_config_from_variables"_def, Kind::static_method)
        .def("_read_cloud_worker_config_from_file", "read_config_from_file"_def, Kind::static_method)
        .def("_generate_worker_config", "generate_worker_config"_def, Kind::static_method);
    c.bind();
}

void define_workflows(nb::module_& m) {
    ClassStatement c(m, "workflows", {},
                     "\n    Convenience class to manage Workflows such as Airflow DAGS"
                     "\n    Wraps and simplifies functionality of workflow_assist classes\n    ");
    c.def("__init__", facade_init);
    def_documented(this_module(), c, "deploy",
                   help({"Deploys a workflow to current region.",
                         "To deploy on another region, please create a region instance and call "
                         "region.deploy_workflow() instead",
                         ":param service_key: Workflow service key, as defined by your admin",
                         ":param dag_key: Workflow DAG (Directed Acyclic Graph) key",
                         ":param files_path: Files directory, or None for current dir"}),
                   Kind::static_method);
    def_documented(this_module(), c, "get_airflow_params", "facade_get_airflow_params"_def,
                   help({"Returns Airflow DAG parameters that can be used to pass Norvane AI worker parameters",
                         "such as service location, worker size etc.", ":return: Airflow params dictionary"}),
                   Kind::static_method);
    def_documented(this_module(), c, "run_airflow_task", "facade_run_airflow_task"_def,
                   help({"Runs an Airflow task inside a DAG. This method is not intended to be used by itself.",
                         "Please view generated code for Airflow, or the documentation.",
                         ":param kwargs: Dynamic Airflow dag Task params", ":return: None"}),
                   Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::workflow_assist

NVX_MODULE(workflow_assist, m) {
    using namespace nvx::workflow_assist;
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.region_hub", {"regions"});
    define_airflow_helper(m);
    define_workflows(m);
}
