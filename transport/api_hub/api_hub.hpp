// api_hub's internal header: a few helpers the operations share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::api_hub {

// ---------------------------------------------------------------------------
// Shared helpers (requests.cpp)
// ---------------------------------------------------------------------------
// The module's time.monotonic(), a Python float: durations never jump with the
// wall clock. Tests replace the module's `time` to drive it.
nb::object monotonic();
// The facade's gateway choice: the given gateway; else the assertion "If no
// webs_gateway is provided Worker and process_id must be provided" unless node
// is given and process_id is not None; else self.api_get_webs_gateway(node,
// process_id), so an override or a patch of it is the one used.
nb::object facade_gateway(nb::handle self, nb::handle node, nb::handle process_id, nb::handle webs_gateway);

}  // namespace nvx::api_hub
