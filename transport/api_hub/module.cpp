// api_hub: the facade through which the package reaches worker processes. The
// body imports what the operations read, then makes APIHub with every member
// in its place, WebsGatewayManager after it, and the process's hub last.
// Loading starts no thread and touches neither network nor disk. The bodies
// live in requests.cpp, ping_logs.cpp, transfers.cpp, launch.cpp,
// readiness.cpp, lifecycle.cpp, processes.cpp and gateway_manager.cpp.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }

// The seven parameters that get_str, get_response, get_df and get_op_result share.
#define NVX_FACADE_PARAMS                                                                                \
    {req("self"), req("request"), opt_none("node"), opt_none("process_id"), opt_none("webs_gateway"),    \
     opt("reconnect", yes()), opt("auto_shutdown", yes()), opt_none("compress")}
#define NVX_FACADE_DECLARED(result)                                                                      \
    {{"request", "NVXRequest"},                                                                          \
     {"node", "Optional[CloudMachine]"},                                                                 \
     {"process_id", "Optional[int]"},                                                                    \
     {"webs_gateway", "Optional[WebSocketClient]"},                                                      \
     {"reconnect", "bool"},                                                                              \
     {"auto_shutdown", "bool"},                                                                          \
     {"compress", "Optional[bool]"},                                                                     \
     {"return", result}}

// Construction, process clients, the request facade, ping and logs, file
// transfers and the launch, in the order the class declares them.
void requests_and_transfers(ClassStatement& c) {
    c.def("__init__", {req("self")}, {}, &hub_init)
        .def("api_get_webs_gateway",
             {req("node"), opt_none("process_id"), opt_none("client_timeout_sec"), opt("os_pid", -1)},
             {{"node", "CloudMachine"},
              {"process_id", "Optional[int]"},
              {"client_timeout_sec", "Optional[int]"},
              {"os_pid", "int"},
              {"return", "WebSocketClient"}},
             &api_get_webs_gateway, Kind::static_method)
        .def("get_str", NVX_FACADE_PARAMS, NVX_FACADE_DECLARED("Tuple[str, OPResult]"), &get_str)
        .def("get_response", NVX_FACADE_PARAMS, NVX_FACADE_DECLARED("NVXResponse"), &get_response)
        .def("ping",
             {req("self"), opt_none("node"), opt_none("process_id"), opt_none("webs_gateway"), opt("reconnect", yes()),
              opt("auto_shutdown", yes())},
             {{"node", "Optional[CloudMachine]"},
              {"process_id", "Optional[int]"},
              {"webs_gateway", "Optional[WebSocketClient]"},
              {"reconnect", "bool"},
              {"auto_shutdown", "bool"},
              {"return", "Tuple[Optional[float], OPResult]"}},
             &ping)
        .def("view_logs",
             {req("self"), opt("view_norvane_log", yes()), opt("log_size_mb", 10), opt_none("node"),
              opt_none("process_id"), opt_none("webs_gateway")},
             {{"view_norvane_log", "bool"},
              {"log_size_mb", "int"},
              {"node", "Optional[CloudMachine]"},
              {"process_id", "Optional[int]"},
              {"webs_gateway", "Optional[WebSocketClient]"},
              {"return", "Tuple[Optional[str], Optional[str], OPResult]"}},
             &view_logs)
        .def("is_webs_error", {req("op_result")}, {{"op_result", "OPResult"}, {"return", "bool"}}, &is_webs_error,
             Kind::static_method)
        .def("get_df", NVX_FACADE_PARAMS,
             NVX_FACADE_DECLARED("Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]"), &get_df)
        .def("get_op_result", NVX_FACADE_PARAMS, NVX_FACADE_DECLARED("OPResult"), &get_op_result)
        .def("start_multipart_node_to_app",
             {req("self"), req("request"), req("node_to_app_receive_handler"), opt_none("node"), opt_none("process_id"),
              opt_none("webs_gateway"), opt("reconnect", yes()), opt_none("compress")},
             {{"request", "NVXRequest"},
              {"node_to_app_receive_handler", "Callable[[Any, Optional[OPResult], Optional[dict]], None]"},
              {"node", "Optional[CloudMachine]"},
              {"process_id", "Optional[int]"},
              {"webs_gateway", "Optional[WebSocketClient]"},
              {"reconnect", "bool"},
              {"compress", "Optional[bool]"},
              {"return", "OPResult"}},
             &start_multipart_node_to_app)
        .def("upload_files",
             {req("self"), req("client_path_list"), req("node_path"), opt_none("client_path_to_cut"),
              opt("recursive", no()), opt("skip_unmodified_files", yes()), opt_none("node"), opt_none("webs_gateway")},
             {{"client_path_list", "List[str]"},
              {"node_path", "str"},
              {"client_path_to_cut", "Optional[str]"},
              {"recursive", "bool"},
              {"skip_unmodified_files", "bool"},
              {"node", "Optional[CloudMachine]"},
              {"webs_gateway", "Optional[WebSocketClient]"}},
             &upload_files)
        .def("download_files",
             {req("self"), req("node_path_list"), req("client_dir_path"), opt_none("node_path_to_cut"),
              opt("recursive", no()), opt("skip_unmodified_files", yes()), opt_none("node"), opt_none("webs_gateway")},
             {{"node_path_list", "List[str]"},
              {"client_dir_path", "str"},
              {"node_path_to_cut", "Optional[str]"},
              {"recursive", "bool"},
              {"skip_unmodified_files", "bool"},
              {"node", "Optional[CloudMachine]"},
              {"webs_gateway", "Optional[WebSocketClient]"}},
             &download_files)
        .def("clone_logs", {opt_none("webs_gateway"), opt_none("node"), opt_none("process_id")},
             {{"webs_gateway", "Optional[WebSocketClient]"},
              {"node", "Optional[CloudMachine]"},
              {"process_id", "Optional[int]"},
              {"return", "Optional[str]"}},
             &clone_logs, Kind::static_method)
        .def("launch_node",
             {req("self"), req("region"), req("instance_type_def"), req("instance_config"), opt_none("auth"),
              opt_none("username"), opt("wait_until_ready", no()), opt("wait_until_cloud_provider_ready", no()),
              opt_none("auto_shut_down_minutes"), opt_none("additional_params")},
             {{"region", "CloudRegion"},
              {"instance_type_def", "CloudInstanceTypeDef"},
              {"instance_config", "CloudInstanceConfig"},
              {"auth", "Optional[CloudAuth]"},
              {"username", "Optional[str]"},
              {"wait_until_ready", "bool"},
              {"wait_until_cloud_provider_ready", "bool"},
              {"auto_shut_down_minutes", "Optional[int]"},
              {"additional_params", "Optional[AdditionalParams]"},
              {"return", "Tuple[Optional[CloudMachine], OPResult]"}},
             &launch_node);
}

// The worker lifecycle on top of the cloud manager and the processes of a
// worker, after launch_node in the class's order.
void lifecycle_and_processes(ClassStatement& c) {
    c.def("try_launch_node",
          {req("self"), req("region"), req("auth"), req("instance_type_def"), req("instance_config"),
           opt("wait_until_cloud_provider_ready", no())},
          {{"region", "CloudRegion"},
           {"auth", "CloudAuth"},
           {"instance_type_def", "CloudInstanceTypeDef"},
           {"instance_config", "CloudInstanceConfig"},
           {"wait_until_cloud_provider_ready", "bool"},
           {"return", "OPResult"}},
          &try_launch_node)
        .def("_get_default_instance_template", {req("self"), req("region"), req("auth"), req("is_gpu")},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"is_gpu", "bool"},
              {"return", "Optional[InstanceTemplate]"}},
             &get_default_instance_template)
        .def("_check_for_ping_err", {req("op_result")}, {{"op_result", "OPResult"}}, &check_for_ping_err,
             Kind::static_method)
        .def("wait_until_node_to_be_ready",
             {req("self"), req("region"), req("instance_id"), opt_none("auth"), opt_none("username"),
              opt_none("initial_wait_secs"), opt("wait_until_cloud_provider_ready", no())},
             {{"region", "CloudRegion"},
              {"instance_id", "str"},
              {"auth", "Optional[CloudAuth]"},
              {"username", "Optional[str]"},
              {"initial_wait_secs", "Optional[int]"},
              {"wait_until_cloud_provider_ready", "bool"},
              {"return", "bool"}},
             &wait_until_node_to_be_ready)
        .def("start_node",
             {req("self"), req("region"), req("auth"), req("instance_id"), opt("wait_until_cloud_provider_ready", no()),
              opt("reboot", no())},
             {{"region", "CloudRegion"}, {"auth", "CloudAuth"}, {"instance_id", "str"}}, &start_node)
        .def("stop_node", {req("self"), req("region"), req("auth"), req("instance_id")},
             {{"region", "CloudRegion"}, {"auth", "CloudAuth"}, {"instance_id", "str"}}, &stop_node)
        .def("terminate_node", {req("self"), req("region"), req("auth"), req("instance_id"), opt_none("stop_reason")},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"instance_id", "str"},
              {"stop_reason", "Optional[str]"},
              {"return", "OPResult"}},
             &terminate_node)
        .def("_add_to_process_pool", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &add_to_process_pool)
        .def("_add_to_process_pool_async", {req("self"), req("node")}, {{"node", "CloudMachine"}},
             &add_to_process_pool_async)
        .def("_create_process", {req("self"), req("node")},
             {{"node", "CloudMachine"}, {"return", "Tuple[Optional[WebSocketClient], Optional[int], OPResult]"}},
             &private_create_process)
        .def("create_process", {req("self"), req("node"), opt("pool", yes())},
             {{"node", "CloudMachine"}, {"return", "Tuple[Optional[WebSocketClient], Optional[int], OPResult]"}},
             &create_process)
        .def("kill_process",
             {req("self"), req("node"), req("process_id"), opt("kill_async", yes()), opt_none("process_uuid")},
             {{"node", "CloudMachine"}, {"process_id", "int"}, {"process_uuid", "Optional[str]"}, {"return", "OPResult"}},
             &kill_process)
        .def("set_node", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &set_node)
        .def("_kill_process_sync", {req("self"), req("node"), req("process_id"), opt_none("process_uuid")},
             {{"node", "CloudMachine"}, {"process_id", "int"}, {"process_uuid", "Optional[str]"}, {"return", "OPResult"}},
             &kill_process_sync)
        .def("kill_processes", {req("self"), req("node"), req("process_id_list"), opt("kill_async", yes())},
             {{"node", "CloudMachine"}, {"process_id_list", "List[int]"}, {"return", "OPResult"}}, &kill_processes)
        .def("_kill_processes_sync", {req("self"), req("node"), req("process_id_list")},
             {{"node", "CloudMachine"}, {"process_id_list", "List[int]"}, {"return", "OPResult"}},
             &kill_processes_sync)
        .def("restart_node_svc", {req("self"), req("node"), opt_none("restart_reason_to_log")},
             {{"node", "CloudMachine"}, {"restart_reason_to_log", "Optional[str]"}, {"return", "OPResult"}},
             &restart_node_svc)
        .def("replicate_node", {req("self"), req("source_node"), req("target_node")},
             {{"source_node", "CloudMachine"}, {"target_node", "CloudMachine"}, {"return", "OPResult"}},
             &replicate_node);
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
    c.def("__init__", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &gm_init)
        .def("get_webs_gateway", {req("self")}, {{"return", "Tuple[Optional[WebSocketClient], OPResult]"}},
             &gm_get_webs_gateway)
        .def("delete", {req("self")}, {}, &gm_delete)
        .def("delete_async", {req("self")}, {}, &gm_delete_async);
    c.bind();
}

}  // namespace

}  // namespace nvx::api_hub

NVX_MODULE_ONCE(api_hub, m) {
    using namespace nvx::api_hub;
    Module = m;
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
