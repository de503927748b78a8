// api_hub: the facade through which the package reaches worker processes. The
// body (NVX_MODULE_ONCE) imports what the operations read, then makes APIHub with
// every member in its place (the shared logger class attribute first),
// WebsGatewayManager after it, and the process's hub (api_hub_glbl) last.
// Loading starts no thread and touches neither network nor disk. The bodies live
// in requests.cpp (constructor, the request facade), ping_logs.cpp,
// transfers.cpp, launch.cpp, readiness.cpp, lifecycle.cpp, processes.cpp and
// gateway_manager.cpp, under the operations' names.
//
// Siblings are called through self, so overrides and patches count. Durations
// (the ping, the readiness wait) are read on the module's time.monotonic and
// sleeps go through its time.sleep, both looked up at each call, so tests replace
// api_hub.time with a fake clock; counts and times come from CoreSpec at each
// use. A worker process comes from the pool first, else it is made afresh; the
// refill and asynchronous kills are plain threading.Threads, never joined; each
// transfer runs on a process of its own, killed asynchronously on every path.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

// Construction, process clients, the request facade, ping and logs, file
// transfers and the launch, in the order the class declares them.
void requests_and_transfers(ClassStatement& c) {
    c.def("__init__", "hub_init"_def)
        .def("api_get_webs_gateway", Kind::static_method,
             "Return a new, unconnected WebSocketClient for process ``process_id`` of the worker ``node``.")
        .def("get_str",
             "Send ``request`` to a worker process; return (reply text, OPResult).\n"
             "\n"
             "The worker process is ``webs_gateway``, else process ``process_id`` of ``node``.\n"
             "``reconnect``, ``auto_shutdown`` (close the connection after the call) and ``compress`` go to the\n"
             "connection. Failures come back as an error OPResult.")
        .def("get_response",
             "Send ``request`` to a worker process; return the worker's reply record (NVXResponse).\n"
             "\n"
             "The worker process is ``webs_gateway``, else process ``process_id`` of ``node``.\n"
             "``reconnect``, ``auto_shutdown`` (close the connection after the call) and ``compress`` go to the\n"
             "connection. Failures come back as a reply whose op_result is an error.")
        .def("ping", "Ping a worker process; return (seconds until the answer or None, OPResult).\n"
                     "\n"
                     "The worker process is ``webs_gateway``, else process ``process_id`` of ``node``.")
        .def("view_logs", "Fetch the worker's log (``log_size_mb`` megabytes of it); return (log text or None, None,\n"
                          "OPResult).")
        .def("is_webs_error", Kind::static_method,
             "Tell whether ``op_result`` reports a failure of the connection itself.")
        .def("get_df",
             "Send ``request`` to a worker process; return (data frame or None, frame metadata or None, OPResult).\n"
             "\n"
             "The worker process is ``webs_gateway``, else process ``process_id`` of ``node``.\n"
             "``reconnect``, ``auto_shutdown`` (close the connection after the call) and ``compress`` go to the\n"
             "connection. Failures come back as an error OPResult.")
        .def("get_op_result",
             "Send ``request`` to a worker process; return the reply's OPResult.\n"
             "\n"
             "The worker process is ``webs_gateway``, else process ``process_id`` of ``node``.\n"
             "``reconnect``, ``auto_shutdown`` (close the connection after the call) and ``compress`` go to the\n"
             "connection. Failures come back as an error OPResult.")
        .def("start_multipart_node_to_app",
             "Send ``request`` and receive the worker's reply in parts; return an OPResult.\n"
             "\n"
             "Each part goes to ``node_to_app_receive_handler`` (the part, an OPResult or None, a dictionary\n"
             "or None).")
        .def("upload_files",
             "Upload local files and folders to the folder ``node_path`` on the worker.\n"
             "\n"
             "``client_path_to_cut`` is the leading part of the local paths left out on the worker; ``recursive``\n"
             "walks sub-folders; ``skip_unmodified_files`` leaves out files the worker has unchanged. The worker\n"
             "is ``webs_gateway``'s, else ``node``. Raises on failure.")
        .def("download_files",
             "Download files and folders of the worker into the local folder ``client_dir_path``.\n"
             "\n"
             "``node_path_to_cut`` is the leading part of the worker paths left out locally; ``recursive`` walks\n"
             "sub-folders; ``skip_unmodified_files`` leaves out files whose local copy is unchanged. Raises on\n"
             "failure.")
        .def("clone_logs", Kind::static_method,
             "Ask the worker process to clone its logs; return None on success, else the failure message.")
        .def("launch_node",
             "Launch a worker in ``region`` of type ``instance_type_def`` with ``instance_config``.\n"
             "\n"
             "With ``wait_until_ready`` the call returns once the worker answers. Returns (CloudMachine or None,\n"
             "OPResult); never raises.");
}

// The worker lifecycle on top of the cloud manager and the processes of a
// worker, after launch_node in the class's order.
void lifecycle_and_processes(ClassStatement& c) {
    c.def("try_launch_node", "Check with a dry run that such a launch would be accepted; return the OPResult.")
        .def("_get_default_instance_template", "get_default_instance_template"_def)
        .def("_check_for_ping_err", "check_for_ping_err"_def, Kind::static_method)
        .def("wait_until_node_to_be_ready",
             "Wait until the worker ``instance_id`` of ``region`` runs and answers a ping; return True, or\n"
             "False when it stopped, was terminated or cannot be reached.")
        .def("start_node", "Start (or with ``reboot`` restart) the worker ``instance_id``.")
        .def("stop_node", "Stop the worker ``instance_id``.")
        .def("terminate_node",
             "Terminate the worker ``instance_id`` (``stop_reason`` is free text); return an OPResult.")
        .def("_add_to_process_pool", "add_to_process_pool"_def)
        .def("_add_to_process_pool_async", "add_to_process_pool_async"_def)
        .def("_create_process", "private_create_process"_def)
        .def("create_process",
             "Create a worksheet process on the worker ``node`` (a ready one from the pool with ``pool``).\n"
             "\n"
             "Returns (WebSocketClient or None, process id or None, OPResult).")
        .def("kill_process", "End the process ``process_id`` on the worker ``node``; return an OPResult.\n"
                             "\n"
                             "With ``kill_async`` the kill runs on a thread and a success result comes back at once.")
        .def("set_node", "Store the worker record ``node`` in the node list of its region.")
        .def("_kill_process_sync", "kill_process_sync"_def)
        .def("kill_processes",
             "End the processes of ``process_id_list`` on the worker ``node`` (on a thread with ``kill_async``);\n"
             "return an OPResult.")
        .def("_kill_processes_sync", "kill_processes_sync"_def)
        .def("restart_node_svc",
             "Have the worker's service restart itself (``restart_reason_to_log`` is logged); return an OPResult.")
        .def("replicate_node", "Have ``target_node`` replicate ``source_node``; return an OPResult.");
}

void define_api_hub(nb::module_& m) {
    ClassStatement c(m, "APIHub", {},
                     "The client side of the worker protocol: requests, file transfers, logs, worker lifecycle and\n"
                     "processes. ``api_hub_glbl`` is the one in use; APIHub() takes no arguments.");
    // One logger for every instance, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")));
    requests_and_transfers(c);
    lifecycle_and_processes(c);
    c.bind();
}

void define_gateway_manager(nb::module_& m) {
    ClassStatement c(m, "WebsGatewayManager", {},
                     "Keeps one process of one worker for reuse: WebsGatewayManager(node).");
    c.def("__init__", "gm_init"_def)
        .def("get_webs_gateway", "gm_get_webs_gateway"_def,
             "Return (WebSocketClient or None, OPResult): the kept process's client, created when needed.")
        .def("delete", "gm_delete"_def, "End the kept process.")
        .def("delete_async", "gm_delete_async"_def, "End the kept process on a thread, returning at once.");
    c.bind();
}

}  // namespace

}  // namespace nvx::api_hub

NVX_MODULE_ONCE(api_hub, m) {
    using namespace nvx::api_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("base64") = nvx::import_module("base64");
    m.attr("threading") = nvx::import_module("threading");
    m.attr("time") = nvx::import_module("time");
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "typing", {"Any", "Callable", "List", "Optional", "Tuple"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "CoreSpec"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"CloudMachine", "CloudRegion", "CloudAuth", "CloudInstanceTypeDef", "CloudInstanceConfig",
                      "NodeState", "InstanceTemplate", "AdditionalParams"});
    nvx::from_import(m, "norvanecore.cloud_machine", {"cloud_manager_glbl"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.instance_files_desk", {"InstanceFilesManager"});
    nvx::from_import(m, "norvanecore.api_base", {"NVXRequest", "NVXResponse"});
    nvx::from_import(m, "norvanecore.api_def",
                     {"PingRequest", "ViewLogsRequest", "ViewLogsResponse", "CloneLogsRequest", "CreateProcessRequest",
                      "CreateProcessResponse", "KillProcessRequest", "KillProcessesRequest", "RestartNodeSvcRequest",
                      "ReplicateNodeRequest"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    define_api_hub(m);
    define_gateway_manager(m);
    m.attr("api_hub_glbl") = m.attr("APIHub")();
}
