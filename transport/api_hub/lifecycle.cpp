// Whole-worker operations: start, stop and terminate through the cloud
// manager, the service restart and the replication.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object start_node(const Args&) { raise(PyExc_NotImplementedError, "start_node"); }
nb::object stop_node(const Args&) { raise(PyExc_NotImplementedError, "stop_node"); }
nb::object terminate_node(const Args&) { raise(PyExc_NotImplementedError, "terminate_node"); }
nb::object restart_node_svc(const Args&) { raise(PyExc_NotImplementedError, "restart_node_svc"); }
nb::object replicate_node(const Args&) { raise(PyExc_NotImplementedError, "replicate_node"); }

}  // namespace nvx::api_hub
