// api_hub: the facade through which the package reaches worker processes. The
// body (NVX_MODULE_ONCE) imports what the operations read, then makes APIHub with
// every member in its place (the shared logger class attribute first),
// WebsGatewayManager after it, and the process's hub (api_hub_glbl) last.
// Loading starts no thread and touches neither network nor disk. The bodies live
// in requests.cpp (constructor, the request facade), ping_logs.cpp,
// transfers.cpp, launch.cpp, readiness.cpp, lifecycle.cpp, processes.cpp and
// gateway_manager.cpp, declared in api_hub.hpp under the operations' names.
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
    c.def("__init__", hub_init)
        .def("api_get_webs_gateway", api_get_webs_gateway, Kind::static_method)
        .def("get_str", get_str)
        .def("get_response", get_response)
        .def("ping", ping)
        .def("view_logs", view_logs)
        .def("is_webs_error", is_webs_error, Kind::static_method)
        .def("get_df", get_df)
        .def("get_op_result", get_op_result)
        .def("start_multipart_node_to_app", start_multipart_node_to_app)
        .def("upload_files", upload_files)
        .def("download_files", download_files)
        .def("clone_logs", clone_logs, Kind::static_method)
        .def("launch_node", launch_node);
}

// The worker lifecycle on top of the cloud manager and the processes of a
// worker, after launch_node in the class's order.
void lifecycle_and_processes(ClassStatement& c) {
    c.def("try_launch_node", try_launch_node)
        .def("_get_default_instance_template", get_default_instance_template)
        .def("_check_for_ping_err", check_for_ping_err, Kind::static_method)
        .def("wait_until_node_to_be_ready", wait_until_node_to_be_ready)
        .def("start_node", start_node)
        .def("stop_node", stop_node)
        .def("terminate_node", terminate_node)
        .def("_add_to_process_pool", add_to_process_pool)
        .def("_add_to_process_pool_async", add_to_process_pool_async)
        .def("_create_process", private_create_process)
        .def("create_process", create_process)
        .def("kill_process", kill_process)
        .def("set_node", set_node)
        .def("_kill_process_sync", kill_process_sync)
        .def("kill_processes", kill_processes)
        .def("_kill_processes_sync", kill_processes_sync)
        .def("restart_node_svc", restart_node_svc)
        .def("replicate_node", replicate_node);
}

void define_api_hub(nb::module_& m) {
    ClassStatement c(m, "APIHub");
    // One logger for every instance, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")));
    requests_and_transfers(c);
    lifecycle_and_processes(c);
    c.bind();
}

void define_gateway_manager(nb::module_& m) {
    ClassStatement c(m, "WebsGatewayManager");
    c.def("__init__", gm_init)
        .def("get_webs_gateway", gm_get_webs_gateway)
        .def("delete", gm_delete)
        .def("delete_async", gm_delete_async);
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
