// api_hub's internal header: a few helpers the operations
// share, and the bodies of the two classes' members, one per operation and
// named after it (module.cpp places them).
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

// ---------------------------------------------------------------------------
// APIHub
// ---------------------------------------------------------------------------
// requests.cpp: construction, process clients and the request facade
extern const Def hub_init;
extern const Def api_get_webs_gateway;  // static
extern const Def get_str;
extern const Def get_response;
extern const Def get_df;
extern const Def get_op_result;
extern const Def start_multipart_node_to_app;
extern const Def is_webs_error;  // static

// ping_logs.cpp
extern const Def ping;
extern const Def view_logs;
extern const Def clone_logs;  // static

// transfers.cpp
extern const Def upload_files;
extern const Def download_files;

// launch.cpp
extern const Def launch_node;
extern const Def try_launch_node;
extern const Def get_default_instance_template;  // _get_default_instance_template

// readiness.cpp
extern const Def check_for_ping_err;  // static _check_for_ping_err
extern const Def wait_until_node_to_be_ready;

// lifecycle.cpp
extern const Def start_node;
extern const Def stop_node;
extern const Def terminate_node;
extern const Def restart_node_svc;
extern const Def replicate_node;

// processes.cpp
extern const Def add_to_process_pool;        // _add_to_process_pool
extern const Def add_to_process_pool_async;  // _add_to_process_pool_async
extern const Def private_create_process;     // _create_process
extern const Def create_process;
extern const Def kill_process;
extern const Def set_node;
extern const Def kill_process_sync;  // _kill_process_sync
extern const Def kill_processes;
extern const Def kill_processes_sync;  // _kill_processes_sync

// ---------------------------------------------------------------------------
// WebsGatewayManager (gateway_manager.cpp)
// ---------------------------------------------------------------------------
extern const Def gm_init;
extern const Def gm_get_webs_gateway;
extern const Def gm_delete;
extern const Def gm_delete_async;

}  // namespace nvx::api_hub
