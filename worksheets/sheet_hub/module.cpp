// sheet_hub: the worksheet manager. The body binds what the operations read,
// in the order below, then makes WorksheetManager with every member in its
// place. Loading creates nothing but the class's logger, starts no thread,
// reads no file and binds nothing of k8s_console_gateway or
// file_transfer_desk: the operations that need them import them when they run.
//
// The bodies live one file per concern (activity, prediction_auth, run_steps,
// loading, column_stats, frame_state, column_view, save_ws, load_ws, excel,
// dp_commands, exports, profile) and share sheet_hub.hpp: guarded() for "every
// failure becomes a logged OPResult(msg, exc_info=True)" and with_busy() for the
// busy bracket, which writes the earlier flag back only when it was unset.
// Siblings are called through self, so overrides count.
//
// The exports (Excel, CSV, JSON) write "<target>.tmp" (os.fspath(target) +
// ".tmp") and move it onto the target with os.replace; openpyxl is loaded only
// when the Excel export runs. A worksheet file's record is Python's json.dumps
// (indent 2, ws.json_converter), its frames pandas CSV in memory. Worker files are
// staged in and mirrored from CoreSpec.SYNC_UPLOAD/DOWNLOAD_FOLDER_IN_LOCAL/
// <worker name>/<path less the worker home> (worker_folder.hpp, which refuses
// "..", drives, a path not ending in a file name and worker names that are not
// one plain folder name), moved by file_transfer_desk's factory managers.
// Loading data on a worker uses one worker process per manager, created at the
// first worker load and reused.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

namespace {

// Construction, the activity log, prediction steps, running steps, column
// statistics and loading, in the class's order.
void members_to_loading(ClassStatement& c) {
    c.def("__init__", manager_init)
        .def("has_others_comment_in_activities", has_others_comment_in_activities, Kind::property)
        .def("create_worksheet", create_worksheet, Kind::static_method)
        .def("add_sys_log_loading_success", add_sys_log_loading_success)
        .def("add_sys_log_success", add_sys_log_success)
        .def("add_sys_log_err", add_sys_log_err)
        .def("add_comment", add_comment)
        .def("success", success)
        .def("error", error)
        .def("_handle_auth", handle_auth, Kind::static_method)
        .def("run_step", run_step)
        .def("run_step_list", run_step_list)
        .def("_upload_model_files", upload_model_files)
        .def("run_step_list_on_node", run_step_list_on_node)
        .def("has_node_only_step", has_node_only_step, Kind::static_method)
        .def("get_unique_values", get_unique_values)
        .def("get_unique_values_count", get_unique_values_count)
        .def("get_col_stats", get_col_stats)
        .def("load", load_data)
        .def("_conn_conf_is_nvx_file", conn_conf_is_nvx_file, Kind::static_method)
        .def("_load_from_node", load_from_node)
        .def("_create_webs_gateway_if_needed", create_webs_gateway_if_needed)
        .def("_load_from_local", load_from_local);
}

// The column view, frames and steps, exports and imports, saving and loading
// the worksheet file, in the class's order.
void members_after_loading(ClassStatement& c) {
    c.def("_append_latency_activity_log", append_latency_activity_log)
        .def("reset_col_view_stat_list", reset_col_view_stat_list)
        .def("refresh_col_view_stat", refresh_col_view_stat)
        .def("reorder_col_view_index", reorder_col_view_index)
        .def("reset_steps", reset_step_list)
        .def("load_df", load_df)
        .def("update_df", update_df)
        .def("_update_df_meta_total_rows", update_df_meta_total_rows)
        .def("update_df_meta", update_df_meta)
        .def("update_steps", update_steps)
        .def("get_steps_dict", get_steps_dict)
        .def("get_steps_from_dict", get_steps_from_dict)
        .def("export_to_xl", export_to_xl)
        .def("export_to_csv", export_to_csv)
        .def("export_to_json", export_to_json)
        .def("import_from_xl", import_from_xl)
        .def("process_dp_commands", process_dp_commands, Kind::static_method)
        .def("create_profile", create_profile)
        .def("_replace_home_dir", replace_home_dir)
        .def("save_ws", save_ws)
        .def("_filter_auth_from_steps", filter_auth_from_steps)
        .def("save_ws_to_local_path", save_ws_to_local_path)
        .def("clean_and_migrate_steps", clean_and_migrate_steps)
        .def("load_ws", load_ws)
        .def("get_code_friendly_ws_name", get_code_friendly_ws_name)
        .def("delete", delete_ws)
        .def("_current_username", current_username, Kind::property);
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "WorksheetManager");
    // The worksheet every instance holds (set by __init__), declared for type checkers and the stub.
    c.annotate("ws", "Worksheet");
    // One logger for every instance, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")));
    members_to_loading(c);
    members_after_loading(c);
    c.bind();
}

}  // namespace

// Construction in the order of the fields; the worksheet is the caller's own
// (compared with None only), create_worksheet is looked up through self so a
// subclass supplies its own.
NVX_DEF(manager_init, "",
        (self), (ws, "Optional[Worksheet]", nvx::none_value), (node, "Optional[CloudMachine]", nvx::none_value),
        (running_on_node, "", false), (sampling_settings, "Optional[SamplingSettings]", nvx::none_value)) {
    self.attr("running_on_node") = running_on_node;
    self.attr("ws") = ws.is_none() ? self.attr("create_worksheet")() : nb::borrow(ws);
    if (!sampling_settings.is_none()) self.attr("ws").attr("sampling_settings") = sampling_settings;
    self.attr("node") = node;
    self.attr("webs_gateway") = nb::none();
    self.attr("local_dataset") = global("LocalDataset")();
    self.attr("df_meta") = nb::none();
    self.attr("timer") = global("NVXTimer")();
    self.attr("_save_conn_conf") = nb::none();
    self.attr("process_uuid") = nb::none();
    self.attr("tab_name") = nb::none();
    return nb::none();
}

NVX_DEF(create_worksheet, "Worksheet") { return global("Worksheet")(); }

}  // namespace nvx::sheet_hub

NVX_MODULE(sheet_hub, m) {
    using namespace nvx::sheet_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("np") = nvx::import_module("numpy");
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.wrangle", {"WrangleC"});
    nvx::from_import(m, "norvanecore.steps", {"Step", "StepParam", "StepType"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.api_base",
                     {"ConnConf", "LocalDatasetConnConf", "EngConf", "InMemoryConnConf", "WorkerFileConnConf"});
    nvx::from_import(m, "norvanecore.api_def", {"RunStepsRequest", "ProfileWSRequest"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudMachine", "CloudRegions", "K8sRegion"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "Err", "CoreSpec"});
    nvx::from_import(m, "norvanecore.local_dataset", {"LocalDataset", "WsFile"});
    nvx::from_import(m, "norvanecore.util", {"NVXTimer", "PythonModuleNameValidator"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    nvx::from_import(m, "norvanecore.webs_format", {"APIFooter"});
    nvx::from_import(m, "norvanecore.ws",
                     {"Worksheet", "ActivityLog", "ActivityState", "ColStats", "ColViewStat", "ActivityType"});
    nvx::from_import(m, "norvanecore.sampling", {"SamplingSettings"});
    nvx::from_import(m, "norvanecore.model_settings_parser", {"ModelSettingsParser"});
    define_manager(m);
}
