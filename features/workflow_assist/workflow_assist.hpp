// workflow_assist's internal header: what the bodies of AirflowHelper's and
// workflows' static methods share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::workflow_assist {

// The class as the module holds it now; its `logger` is read from it at every
// record, so a level set on that logger, or a logger put in its place, counts.
inline nb::object helper() { return global("AirflowHelper"); }

// `from airflow.models import <name>`, at call time: the interpreter's
// ImportError when the name is missing there.
nb::object from_airflow_models(const char* name);

}  // namespace nvx::workflow_assist
