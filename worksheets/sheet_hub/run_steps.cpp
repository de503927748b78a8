// Running steps locally and on the worker.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object run_step(const Args&) { raise(PyExc_NotImplementedError, "run_step"); }

nb::object run_step_list(const Args&) { raise(PyExc_NotImplementedError, "run_step_list"); }

nb::object upload_model_files(const Args&) { raise(PyExc_NotImplementedError, "upload_model_files"); }

nb::object run_step_list_on_node(const Args&) { raise(PyExc_NotImplementedError, "run_step_list_on_node"); }

nb::object has_node_only_step(const Args&) { raise(PyExc_NotImplementedError, "has_node_only_step"); }

}  // namespace nvx::sheet_hub
