// The worker's tasks: a task file started on the worker and its state polled until it ends.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

nb::object create_webs_gateway(const Args&) { raise(PyExc_NotImplementedError, "Worker._create_webs_gateway"); }
nb::object run_task(const Args&) { raise(PyExc_NotImplementedError, "Worker.run_task"); }
nb::object check_task(const Args&) { raise(PyExc_NotImplementedError, "Worker.check_task"); }

}  // namespace nvx::worker_hub
