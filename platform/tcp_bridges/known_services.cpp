// Known worker services: start, health check and reuse.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

nb::object start_known_service(const Args&) { raise(PyExc_NotImplementedError, "start_known_service"); }

nb::object is_svc_connection_healthy(const Args&) { raise(PyExc_NotImplementedError, "is_svc_connection_healthy"); }

nb::object get_or_start_known_service(const Args&) { raise(PyExc_NotImplementedError, "get_or_start_known_service"); }

}  // namespace nvx::tcp_bridge
