// tcp_bridge's internal header: the helpers the operations share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::tcp_bridge {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
// CoreSpec.<name>, read from the module's CoreSpec at call time.
inline nb::object core_spec(const char* name) { return global("CoreSpec").attr(name); }
// The module's time.time() (a Python float) and time.sleep(seconds): tests
// replace the module's `time` to drive cycles, waits and give-ups.
inline nb::object now() { return global("time").attr("time")(); }
inline void sleep_for(nb::handle seconds) { global("time").attr("sleep")(seconds); }
inline void sleep_for(double seconds) { sleep_for(nb::float_(seconds)); }
// A Python thread, not a daemon, started at once and never joined: it runs
// target(*args) and keeps what it holds (a bound method holds its bridge)
// until it ends (bridge.cpp).
void start_thread(nb::handle target, nb::handle args = nb::handle());
// A forced kill of an ssh child started by _connect_worker: the whole process
// group of the shell it ran in, so ssh itself ends; a child that has already
// ended is left alone and nothing is raised for it (bridge.cpp).
void kill_child(nb::handle proc);

}  // namespace nvx::tcp_bridge
