// sheet_hub: the worksheet manager. The body binds what the operations read,
// in the order below, then makes WorksheetManager with every member in its
// place. Loading creates nothing but the class's logger, starts no thread,
// reads no file and binds nothing of k8s_console_gateway or
// file_transfer_desk: the operations that need them import them when they run.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }

// Construction, the activity log, prediction steps, running steps, column
// statistics and loading, in the class's order.
void members_to_loading(ClassStatement& c) {
    c.def("__init__",
          {req("self"), opt_none("ws"), opt_none("node"), opt("running_on_node", no()), opt_none("sampling_settings")},
          {{"ws", "Optional[Worksheet]"},
           {"node", "Optional[CloudMachine]"},
           {"sampling_settings", "Optional[SamplingSettings]"}},
          &manager_init)
        .def("has_others_comment_in_activities", {req("self")}, {{"return", "bool"}},
             &has_others_comment_in_activities, Kind::property)
        .def("create_worksheet", {}, {{"return", "Worksheet"}}, &create_worksheet, Kind::static_method)
        .def("add_sys_log_loading_success", {req("self"), req("success_log_message")},
             {{"success_log_message", "str"}}, &add_sys_log_loading_success)
        .def("add_sys_log_success", {req("self"), req("success_log_message")}, {{"success_log_message", "str"}},
             &add_sys_log_success)
        .def("add_sys_log_err", {req("self"), req("err_log_message")}, {{"err_log_message", "str"}}, &add_sys_log_err)
        .def("add_comment", {req("self"), req("comment_text")}, {{"comment_text", "str"}}, &add_comment)
        .def("success", {req("self"), opt_none("msg"), opt_none("details")},
             {{"msg", "Optional[str]"}, {"details", "Optional[str]"}, {"return", "OPResult"}}, &success)
        .def("error", {req("self"), opt_none("msg"), opt_none("details")},
             {{"msg", "Optional[str]"}, {"details", "Optional[str]"}, {"return", "OPResult"}}, &error)
        .def("_handle_auth", {req("step")}, {{"step", "Step"}, {"return", "Tuple[Step, OPResult]"}}, &handle_auth,
             Kind::static_method)
        .def("run_step", {req("self"), req("step"), opt_none("dpc"), opt("record_step", yes())},
             {{"step", "Step"}, {"dpc", "Optional[WrangleC]"}, {"return", "OPResult"}}, &run_step)
        .def("run_step_list",
             {req("self"), req("step_list"), opt_none("dpc"), opt("reset_steps", no()), opt("record_step", yes())},
             {{"step_list", "List[Step]"}, {"dpc", "Optional[WrangleC]"}, {"return", "List[OPResult]"}},
             &run_step_list)
        .def("_upload_model_files", {req("self"), req("model_conf_path")},
             {{"model_conf_path", "str"}, {"return", "OPResult"}}, &upload_model_files)
        .def("run_step_list_on_node", {req("self"), req("step_list"), opt("reset_steps", no())},
             {{"step_list", "List[Step]"}, {"return", "OPResult"}}, &run_step_list_on_node)
        .def("has_node_only_step", {req("step_list")}, {{"step_list", "List[Step]"}, {"return", "bool"}},
             &has_node_only_step, Kind::static_method)
        .def("get_unique_values", {req("self"), req("col_name"), req("rows_to_return")},
             {{"col_name", "str"}, {"rows_to_return", "int"}}, &get_unique_values)
        .def("get_unique_values_count", {req("self"), req("col_name")}, {{"col_name", "str"}, {"return", "int"}},
             &get_unique_values_count)
        .def("get_col_stats", {req("self"), req("col_name")}, {{"col_name", "str"}, {"return", "Optional[ColStats]"}},
             &get_col_stats)
        .def("load",
             {req("self"), req("conn_conf"), opt_none("node_eng_conf"), opt_text("encoding", "utf-8"),
              opt("estimated_row_count", 0), opt("pool", yes())},
             {{"conn_conf", "Optional[ConnConf]"},
              {"node_eng_conf", "Optional[EngConf]"},
              {"encoding", "Optional[str]"},
              {"return", "OPResult"}},
             &load)
        .def("_conn_conf_is_nvx_file", {req("conn_conf")}, {{"conn_conf", "ConnConf"}, {"return", "bool"}},
             &conn_conf_is_nvx_file, Kind::static_method)
        .def("_load_from_node", {req("self"), req("load_step"), opt("pool", yes())},
             {{"load_step", "Step"}, {"return", "OPResult"}}, &load_from_node)
        .def("_create_webs_gateway_if_needed", {req("self"), opt("pool", yes())}, {}, &create_webs_gateway_if_needed)
        .def("_load_from_local", {req("self"), req("load_step"), req("encoding"), req("estimated_row_count")},
             {{"load_step", "Step"}, {"encoding", "Optional[str]"}, {"estimated_row_count", "int"}, {"return", "OPResult"}},
             &load_from_local);
}

// The column view, frames and steps, exports and imports, saving and loading
// the worksheet file, in the class's order.
void members_after_loading(ClassStatement& c) {
    c.def("_append_latency_activity_log", {req("self"), req("webs_gateway")}, {{"webs_gateway", "WebSocketClient"}},
          &append_latency_activity_log)
        .def("reset_col_view_stat_list", {req("self")}, {}, &reset_col_view_stat_list)
        .def("refresh_col_view_stat", {req("self")}, {}, &refresh_col_view_stat)
        .def("reorder_col_view_index", {req("self")}, {}, &reorder_col_view_index)
        .def("reset_steps", {req("self")}, {}, &reset_steps)
        .def("load_df", {req("self"), req("df"), opt_none("load_step")}, {{"load_step", "Optional[Step]"}}, &load_df)
        .def("update_df", {req("self"), req("df"), opt_none("df_meta")},
             {{"df", "pd.DataFrame"}, {"df_meta", "Optional[dict]"}}, &update_df)
        .def("_update_df_meta_total_rows", {req("self")}, {}, &update_df_meta_total_rows)
        .def("update_df_meta", {req("self")}, {}, &update_df_meta)
        .def("update_steps", {req("self"), req("new_step_list")}, {{"new_step_list", "List[Step]"}}, &update_steps)
        .def("get_steps_dict", {req("self")}, {{"return", "List[dict]"}}, &get_steps_dict)
        .def("get_steps_from_dict", {req("self"), req("step_dict_list")}, {{"step_dict_list", "List[dict]"}},
             &get_steps_from_dict)
        .def("export_to_xl",
             {req("self"), req("export_file_path"), opt_text("sampling_method", "ALL"), opt("sample_size", 50000),
              opt("for_xl_prep", yes())},
             {{"export_file_path", "str"},
              {"sampling_method", "Optional[str]"},
              {"sample_size", "Optional[int]"},
              {"return", "OPResult"}},
             &export_to_xl)
        .def("export_to_csv", {req("self"), req("file_path")}, {{"file_path", "str"}, {"return", "OPResult"}},
             &export_to_csv)
        .def("export_to_json", {req("self"), req("file_path")}, {{"file_path", "str"}, {"return", "OPResult"}},
             &export_to_json)
        .def("import_from_xl", {req("self"), req("import_file_path")},
             {{"import_file_path", "str"}, {"return", "Tuple[Optional[str], Optional[str], OPResult]"}},
             &import_from_xl)
        .def("process_dp_commands", {req("dp_content")}, {{"dp_content", "str"}, {"return", "Tuple[List[Step], str]"}},
             &process_dp_commands, Kind::static_method)
        .def("create_profile",
             {req("self"), req("webs_gateway"), req("profile_uuid"), req("profile_title"),
              opt("compare_to_original", no())},
             {{"webs_gateway", "WebSocketClient"},
              {"profile_uuid", "str"},
              {"profile_title", "str"},
              {"return", "OPResult"}},
             &create_profile)
        .def("_replace_home_dir", {req("self")}, {}, &replace_home_dir)
        .def("save_ws", {req("self"), req("dest_conn_conf"), opt("include_data", yes())},
             {{"dest_conn_conf", "ConnConf"}, {"include_data", "bool"}, {"return", "OPResult"}}, &save_ws)
        .def("_filter_auth_from_steps", {req("self")}, {}, &filter_auth_from_steps)
        .def("save_ws_to_local_path",
             {req("self"), req("file_path"), opt_none("sampling_method"), opt_none("sample_size"),
              opt("include_data", yes())},
             {{"file_path", "str"},
              {"sampling_method", "Optional[str]"},
              {"sample_size", "Optional[int]"},
              {"include_data", "bool"},
              {"return", "OPResult"}},
             &save_ws_to_local_path)
        .def("clean_and_migrate_steps", {req("self")}, {}, &clean_and_migrate_steps)
        .def("load_ws", {req("self"), req("source_conn_conf")}, {{"source_conn_conf", "ConnConf"}, {"return", "OPResult"}},
             &load_ws)
        .def("get_code_friendly_ws_name", {req("self")}, {{"return", "str"}}, &get_code_friendly_ws_name)
        .def("delete", {req("self")}, {}, &delete_ws)
        .def("_current_username", {req("self")}, {}, &current_username, Kind::property);
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "WorksheetManager");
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
nb::object manager_init(const Args& a) {
    nb::handle self = a[0], ws = a[1], node = a[2], running_on_node = a[3], sampling_settings = a[4];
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

nb::object create_worksheet(const Args&) { return global("Worksheet")(); }

}  // namespace nvx::sheet_hub

NVX_MODULE(sheet_hub, m) {
    using namespace nvx::sheet_hub;
    Module = m;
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
