// The manager's registry of bridges and its local-port choice.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

// Gives every registry and port operation of the manager a body that raises NotImplementedError
// with the operation's own name as its text. The arguments are left unread and no state is kept,
// so a call changes nothing and the order of calls does not matter. The text tells a caller which
// operation was reached, for example "find_port".
nb::object manager_init(const Args&) { raise(PyExc_NotImplementedError, "manager_init"); }

nb::object add_tcp_bridge(const Args&) { raise(PyExc_NotImplementedError, "add_tcp_bridge"); }

nb::object remove_tcp_bridge(const Args&) { raise(PyExc_NotImplementedError, "remove_tcp_bridge"); }

nb::object port_already_used(const Args&) { raise(PyExc_NotImplementedError, "port_already_used"); }

nb::object kill_existing_tunnel_for_singleton_svc(const Args&) { raise(PyExc_NotImplementedError, "kill_existing_tunnel_for_singleton_svc"); }

nb::object find_port(const Args&) { raise(PyExc_NotImplementedError, "find_port"); }

nb::object get_default_port(const Args&) { raise(PyExc_NotImplementedError, "get_default_port"); }

nb::object disconnect_all_tcp_bridges(const Args&) { raise(PyExc_NotImplementedError, "disconnect_all_tcp_bridges"); }

nb::object stop_known_service(const Args&) { raise(PyExc_NotImplementedError, "stop_known_service"); }

nb::object get_used_port_service_names(const Args&) { raise(PyExc_NotImplementedError, "get_used_port_service_names"); }

}  // namespace nvx::tcp_bridge
