// api_hub's internal header: the module handle, a few helpers the operations
// share, and the bodies of the two classes' members, one per operation and
// named after it (module.cpp places them). For an instance operation a[0] is
// self; the other arguments follow in the declared order, defaults filled in.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::api_hub {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (a patched class, `time`) takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers (requests.cpp)
// ---------------------------------------------------------------------------
// OPResult(success=True): a bare success.
// The hub's logger: the class attribute, read through self (None: through the
// module's APIHub, for the static operations).
nb::object hub_logger(nb::handle self);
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
nb::object hub_init(const Args& a);                      // (self)
nb::object api_get_webs_gateway(const Args& a);          // static (node, process_id, client_timeout_sec, os_pid)
nb::object get_str(const Args& a);                       // (self, request, node, process_id, webs_gateway,
nb::object get_response(const Args& a);                  //  reconnect, auto_shutdown, compress) for these four
nb::object get_df(const Args& a);
nb::object get_op_result(const Args& a);
nb::object start_multipart_node_to_app(const Args& a);   // (self, request, node_to_app_receive_handler, node,
                                                         //  process_id, webs_gateway, reconnect, compress)
nb::object is_webs_error(const Args& a);                 // static (op_result)

// ping_logs.cpp
nb::object ping(const Args& a);                          // (self, node, process_id, webs_gateway, reconnect, auto_shutdown)
nb::object view_logs(const Args& a);                     // (self, view_norvane_log, log_size_mb, node, process_id, webs_gateway)
nb::object clone_logs(const Args& a);                    // static (webs_gateway, node, process_id)

// transfers.cpp
nb::object upload_files(const Args& a);                  // (self, client_path_list, node_path, client_path_to_cut,
                                                         //  recursive, skip_unmodified_files, node, webs_gateway)
nb::object download_files(const Args& a);                // (self, node_path_list, client_dir_path, node_path_to_cut,
                                                         //  recursive, skip_unmodified_files, node, webs_gateway)

// launch.cpp
nb::object launch_node(const Args& a);                   // (self, region, instance_type_def, instance_config, auth,
                                                         //  username, wait_until_ready, wait_until_cloud_provider_ready,
                                                         //  auto_shut_down_minutes, additional_params)
nb::object try_launch_node(const Args& a);               // (self, region, auth, instance_type_def, instance_config,
                                                         //  wait_until_cloud_provider_ready)
nb::object get_default_instance_template(const Args& a); // _get_default_instance_template(self, region, auth, is_gpu)

// readiness.cpp
nb::object check_for_ping_err(const Args& a);            // static _check_for_ping_err(op_result)
nb::object wait_until_node_to_be_ready(const Args& a);   // (self, region, instance_id, auth, username,
                                                         //  initial_wait_secs, wait_until_cloud_provider_ready)

// lifecycle.cpp
nb::object start_node(const Args& a);                    // (self, region, auth, instance_id,
                                                         //  wait_until_cloud_provider_ready, reboot)
nb::object stop_node(const Args& a);                     // (self, region, auth, instance_id)
nb::object terminate_node(const Args& a);                // (self, region, auth, instance_id, stop_reason)
nb::object restart_node_svc(const Args& a);              // (self, node, restart_reason_to_log)
nb::object replicate_node(const Args& a);                // (self, source_node, target_node)

// processes.cpp
nb::object add_to_process_pool(const Args& a);           // _add_to_process_pool(self, node)
nb::object add_to_process_pool_async(const Args& a);     // _add_to_process_pool_async(self, node)
nb::object private_create_process(const Args& a);        // _create_process(self, node)
nb::object create_process(const Args& a);                // (self, node, pool)
nb::object kill_process(const Args& a);                  // (self, node, process_id, kill_async, process_uuid)
nb::object set_node(const Args& a);                      // (self, node)
nb::object kill_process_sync(const Args& a);             // _kill_process_sync(self, node, process_id, process_uuid)
nb::object kill_processes(const Args& a);                // (self, node, process_id_list, kill_async)
nb::object kill_processes_sync(const Args& a);           // _kill_processes_sync(self, node, process_id_list)

// ---------------------------------------------------------------------------
// WebsGatewayManager (gateway_manager.cpp)
// ---------------------------------------------------------------------------
nb::object gm_init(const Args& a);                       // (self, node)
nb::object gm_get_webs_gateway(const Args& a);           // (self)
nb::object gm_delete(const Args& a);                     // (self)
nb::object gm_delete_async(const Args& a);               // (self)

}  // namespace nvx::api_hub
