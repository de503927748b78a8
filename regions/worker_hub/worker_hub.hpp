// worker_hub's internal header: the helpers the operations share.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::worker_hub {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
// The handle's machine record (`_node`), None before assign_node.
inline nb::object node_of(nb::handle self) { return self.attr("_node"); }
// The terminated-worker guard: ConnectionError "This worker is terminated.
// Please create a new worker." when self.terminating is true (read through the
// attribute, so its "No Node" assertion comes first on a handle without a
// machine). The first step of load, kill_proc, kill_all_procs, run_task,
// upload_files, open_notebook and open_vscode (handle.cpp).
void ensure_not_terminated(nb::handle self);

}  // namespace nvx::worker_hub
