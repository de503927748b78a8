// The connection probes: TCP and HTTP on a local port, and a GET of a remote address.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

nb::object test_tcp_connection_on_port(const Args&) { raise(PyExc_NotImplementedError, "test_tcp_connection_on_port"); }

nb::object test_tcp_connection(const Args&) { raise(PyExc_NotImplementedError, "test_tcp_connection"); }

nb::object test_http_connection_on_port(const Args&) { raise(PyExc_NotImplementedError, "test_http_connection_on_port"); }

nb::object test_remote_http_connection(const Args&) { raise(PyExc_NotImplementedError, "test_remote_http_connection"); }

nb::object test_http_connection(const Args&) { raise(PyExc_NotImplementedError, "test_http_connection"); }

}  // namespace nvx::tcp_bridge
