// workflow_assist's internal header: the bodies of
// AirflowHelper's and workflows' static methods (module.cpp places them in the
// classes' order).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::workflow_assist {

// The class as the module holds it now; its `logger` is read from it at every
// record, so a level set on that logger, or a logger put in its place, counts.
inline nb::object helper() { return global("AirflowHelper"); }

// `from airflow.models import <name>`, at call time: the interpreter's
// ImportError when the name is missing there.
nb::object from_airflow_models(const char* name);

// task_runner.cpp
extern const Def run_airflow_task;
extern const Def set_log_level;
extern const Def get_airflow_params;

// worker_config.cpp
extern const Def read_config_from_variables;  // _read_cloud_worker_config_from_airflow_global
extern const Def read_config_from_file;       // _read_cloud_worker_config_from_file
extern const Def generate_worker_config;      // _generate_worker_config

// facade.cpp: the `workflows` facade.
extern const Def deploy;
extern const Def facade_get_airflow_params;
extern const Def facade_run_airflow_task;

}  // namespace nvx::workflow_assist
