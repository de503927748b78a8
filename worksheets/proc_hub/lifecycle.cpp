// Waiting for the worker, the kill and the heartbeat.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object wait_until_done(const Args&) { not_built("wait_until_done"); }
nb::object kill(const Args&) { not_built("kill"); }
nb::object start_heartbeat(const Args&) { not_built("_start_heartbeat"); }
nb::object heartbeat(const Args&) { not_built("_heartbeat"); }

}  // namespace nvx::proc_hub
