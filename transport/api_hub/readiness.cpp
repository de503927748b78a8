// Waiting for a new worker until it runs and answers a ping, and the
// certificate check of a failed ping.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object check_for_ping_err(const Args&) { raise(PyExc_NotImplementedError, "check_for_ping_err"); }
nb::object wait_until_node_to_be_ready(const Args&) { raise(PyExc_NotImplementedError, "wait_until_node_to_be_ready"); }

}  // namespace nvx::api_hub
