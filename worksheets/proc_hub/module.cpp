// proc_hub: the handle of one worksheet process on a worker. The body binds
// what the operations read, in the order below, then makes Process with every
// member in its place. Loading starts no thread and creates no instance;
// worker_hub is never loaded here (Worker appears in annotation texts only) and
// snippets_assist is loaded by the snippet steps when first used.
//
// The bodies live one file per concern (handle, ws_state, activity, loading,
// saving, frames, dp_operations, code_steps, snippet_steps, models, prediction,
// lifecycle) and share proc_hub.hpp: module names read at call time
// (api_hub_glbl, sleep, datetime, the stand-ins), the raisers of SystemError
// (prefix + the result's messages), the connection reader, requests through
// api_hub_glbl over sheet_hub.webs_gateway read anew, run_new_step and
// code_block (base64 of the text's UTF-8, no line breaks). Each operation builds
// one Step with only its listed keys and runs it through self.run_step; the
// replay operations work on sheet_hub.ws.step_list. Waits read datetime and the
// CoreSpec constants at each use and sleep through the module's sleep, so tests
// run them on a fake clock.
//
// The heartbeat is one ordinary thread per completed load, waiting on a wake
// signal that kill sets (kill runs inside the gateway's exchange mark), then
// holding the mark, testing alive and the idle time, and sending. The wake signal
// is a std::mutex with a condition variable, held for no Python call.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

namespace {

// Construction, identity, printing, the context manager and the finaliser,
// then the worksheet state, steps, activity, loading and saving.
void members_to_saving(ClassStatement& c) {
    c.def("__init__", process_init)
        .def("proc_id", proc_id, Kind::property)
        .def("os_pid", os_pid, Kind::property)
        .def("conn_conf", load_conn_conf, Kind::property)
        .def("conn_info", conn_info, Kind::property)
        .def("worker_name", worker_name, Kind::property)
        .def("get_csv_header", get_csv_header)
        .def("__str__", to_str)
        .def("__repr__", to_repr)
        .def("__enter__", enter)
        .def("__exit__", exit_block)
        .def("__del__", finalise)
        .def("_refresh_node_ws_state", refresh_node_ws_state)
        .def("run_step", run_step)
        .def("get_eng", get_eng, Kind::static_method)
        .def("show_recorded_steps", show_recorded_steps)
        .def("delete_recorded_steps", delete_recorded_steps)
        .def("reset_recorded_steps", reset_recorded_steps)
        .def("run_recorded_steps", run_recorded_steps)
        .def("save_ws", save_ws)
        .def("get_ws_activity_log", get_ws_activity_log)
        .def("show_logs", show_logs)
        .def("show_issues", show_issues)
        .def("is_local_norvane_svc_active", is_local_norvane_svc_active, Kind::static_method)
        .def("my_k8s_worker", my_k8s_worker, Kind::property)
        .def("my_k8s_region", my_k8s_region, Kind::property)
        .def("get_model_api_session_token", get_model_api_session_token)
        .def("_load_from_node", load_from_node)
        .def("_save_on_node", save_on_node)
        .def("get_file_path_in_caller_stack", get_file_path_in_caller_stack, Kind::static_method)
        .def("show_head", show_head)
        .def("load", load)
        .def("save", save);
}

// The data-preparation operations, code, snippets, models, prediction, the
// join, frames, waiting, kill and the heartbeat.
void members_after_saving(ClassStatement& c) {
    c.def("delete_columns", delete_columns)
        .def("rename_column", rename_column)
        .def("rename_columns", rename_columns)
        .def("change_column_type", change_column_type)
        .def("filter", filter)
        .def("one_hot", one_hot)
        .def("categorical_map", categorical_map)
        .def("split_column", split_column)
        .def("handle_missing", handle_missing)
        .def("sort_column", sort_column)
        .def("group_by_column", group_by_column)
        .def("time_sample", time_sample)
        .def("update_values", update_values)
        .def("run_formula", run_formula)
        .def("run_custom_code", run_custom_code)
        .def("_load_snippet", load_snippet)
        .def("run_snippet", run_snippet)
        .def("run_custom_sql", run_custom_sql)
        .def("_get_custom_function_code", get_custom_function_code, Kind::static_method)
        .def("build_model", build_model)
        .def("register_model", register_model)
        .def("find_model", find_model)
        .def("predict", predict)
        .def("predict_with_offline_model", predict_with_offline_model)
        .def("join", join_ws)
        .def("_get_df_from_node", get_df_from_node)
        .def("wait_until_done", wait_until_done)
        .def("get_df_copy", get_df_copy)
        .def("kill", kill)
        .def("_start_heartbeat", start_heartbeat)
        .def("_heartbeat", heartbeat);
}

void define_process(nb::module_& m) {
    ClassStatement c(m, "Process");
    // One logger for every handle, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")));
    members_to_saving(c);
    members_after_saving(c);
    c.bind();
}

}  // namespace

}  // namespace nvx::proc_hub

NVX_MODULE(proc_hub, m) {
    using namespace nvx::proc_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("base64") = nvx::import_module("base64");
    m.attr("os") = nvx::import_module("os");
    m.attr("sys") = nvx::import_module("sys");
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "time", {"sleep"});
    nvx::from_import(m, "typing", {"List", "Optional", "cast", "Tuple", "TYPE_CHECKING", "Any"});
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.api_base",
                     {"ConnConf", "EngConf", "ConnConfFactory", "EngConfFactory", "LocalDatasetConnConf"});
    nvx::from_import(m, "norvanecore.api_def",
                     {"ExportDataRequest", "CreateModelRequest", "CreateModelResponse", "RegisterModelRequest",
                      "SearchModelsRequest", "SearchModelsResponse", "ModelSearchResults", "ModelConfig",
                      "HeartBeatRequest"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"LocalCloudMachine", "CloudMachine", "K8sCloudMachine", "K8sRegion"});
    nvx::from_import(m, "norvanecore.core_spec", {"NVXEng", "CoreSpec", "OPResult"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.steps", {"Step", "StepType", "StepParam"});
    nvx::from_import(m, "norvanecore.util", {"JsonLoader"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.webs_format", {"APIFooter"});
    nvx::from_import(m, "norvanecore.ws", {"Worksheet", "ActivityState"});
    nvx::from_import(m, "norvanecore.sheet_hub", {"WorksheetManager"});
    define_process(m);
}
