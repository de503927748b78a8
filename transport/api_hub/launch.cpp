// Launching a worker: the default machine-image template, the dry run, and the
// launch that never raises.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object launch_node(const Args&) { raise(PyExc_NotImplementedError, "launch_node"); }
nb::object try_launch_node(const Args&) { raise(PyExc_NotImplementedError, "try_launch_node"); }
nb::object get_default_instance_template(const Args&) { raise(PyExc_NotImplementedError, "get_default_instance_template"); }

}  // namespace nvx::api_hub
