// Worker processes: creation, the pool of spare processes and its refill, and
// the kills.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object add_to_process_pool(const Args&) { raise(PyExc_NotImplementedError, "add_to_process_pool"); }
nb::object add_to_process_pool_async(const Args&) { raise(PyExc_NotImplementedError, "add_to_process_pool_async"); }
nb::object private_create_process(const Args&) { raise(PyExc_NotImplementedError, "private_create_process"); }
nb::object create_process(const Args&) { raise(PyExc_NotImplementedError, "create_process"); }
nb::object kill_process(const Args&) { raise(PyExc_NotImplementedError, "kill_process"); }
nb::object set_node(const Args&) { raise(PyExc_NotImplementedError, "set_node"); }
nb::object kill_process_sync(const Args&) { raise(PyExc_NotImplementedError, "kill_process_sync"); }
nb::object kill_processes(const Args&) { raise(PyExc_NotImplementedError, "kill_processes"); }
nb::object kill_processes_sync(const Args&) { raise(PyExc_NotImplementedError, "kill_processes_sync"); }

}  // namespace nvx::api_hub
