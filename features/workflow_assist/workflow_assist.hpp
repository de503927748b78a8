// workflow_assist's internal header: the module handle and the bodies of
// AirflowHelper's and workflows' static methods (module.cpp places them in the
// classes' order). a[0] is each method's first declared parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::workflow_assist {

// The module, kept by its body: operations read `os`, `regions` and
// `AirflowHelper` through it when they run, so a name replaced in the module
// takes effect.
extern nb::handle Module;

// The class as the module holds it now; its `logger` is read from it at every
// record, so a level set on that logger, or a logger put in its place, counts.
inline nb::object helper() { return global("AirflowHelper"); }
inline nb::object logger() { return helper().attr("logger"); }

// `from airflow.models import <name>`, at call time: the interpreter's
// ImportError when the name is missing there.
nb::object from_airflow_models(const char* name);

// task_runner.cpp
nb::object run_airflow_task(const Args& a);      // (**kwargs)
nb::object set_log_level(const Args& a);         // (log_level)
nb::object get_airflow_params(const Args& a);    // ()

// worker_config.cpp
nb::object read_config_from_variables(const Args& a);  // _read_cloud_worker_config_from_airflow_global()
nb::object read_config_from_file(const Args& a);       // _read_cloud_worker_config_from_file(dag_folder, task_id)
nb::object generate_worker_config(const Args& a);      // _generate_worker_config(dag_folder, task_id, params=None)

// facade.cpp: the `workflows` facade.
nb::object deploy(const Args& a);                      // (service_key, dag_key, files_path=None)
nb::object facade_get_airflow_params(const Args& a);   // ()
nb::object facade_run_airflow_task(const Args& a);     // (**kwargs)

}  // namespace nvx::workflow_assist
