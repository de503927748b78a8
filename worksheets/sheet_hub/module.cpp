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
    c.def("__init__", "manager_init"_def)
        .def("has_others_comment_in_activities", Kind::property,
             "True when the activity log holds a comment by a user other than the current one.")
        .def("create_worksheet", Kind::static_method,
             "Return a new, empty Worksheet (what a manager built without ``ws`` controls).")
        .def("add_sys_log_loading_success", "Append a successful system entry for a finished load to the activity log.")
        .def("add_sys_log_success", "Append a successful system entry with the given message to the activity log.")
        .def("add_sys_log_err", "Append a failed system entry with the given message to the activity log.")
        .def("add_comment", "Append a comment of the current user to the activity log.")
        .def("success", "Log a successful system entry and return OPResult(success=True, msg=msg, details=details).")
        .def("error", "Log a failed system entry and return OPResult(error=True, msg=msg, details=details).")
        .def("_handle_auth", "handle_auth"_def, Kind::static_method)
        .def("run_step",
             "Apply one step to the worksheet's frame locally and return its OPResult.\n"
             "\n"
             "``dpc`` is the step engine (a new WrangleC when None); with ``record_step`` the step is appended\n"
             "to the worksheet's step list. A prediction step first gets its model token. A failing step gives\n"
             "an error result, not an exception.")
        .def("run_step_list", "Apply the steps in order (as run_step does) and return their OPResults, one per step.\n"
                              "\n"
                              "``reset_steps`` first puts the worksheet back to its loaded state.")
        .def("_upload_model_files", "upload_model_files"_def)
        .def("run_step_list_on_node",
             "Send the steps to the worksheet's process on its worker; return that process's OPResult.\n"
             "\n"
             "``reset_steps`` has the process go back to the loaded state first.")
        .def("has_node_only_step", Kind::static_method,
             "Tell whether the list holds a step that only a worker can run.")
        .def("get_unique_values",
             "Return an array of the first ``rows_to_return`` distinct values of column ``col_name``.")
        .def("get_unique_values_count", "Return the number of distinct values of column ``col_name``.")
        .def("get_col_stats", "Return the ColStats (statistics and histogram) of column ``col_name``, or None.")
        .def("load", "load_data"_def,
             "Load data into the worksheet from ``conn_conf`` and return an OPResult.\n"
             "\n"
             "A worksheet file is opened with load_ws; data on a worker is loaded by the worksheet's process\n"
             "there (``node_eng_conf``, ``pool``); an in-memory frame is taken as it is; anything else is read\n"
             "locally (``encoding``, ``estimated_row_count``).\n"
             "Raises SystemError when a worker is needed and the manager has none.")
        .def("_conn_conf_is_nvx_file", "conn_conf_is_nvx_file"_def, Kind::static_method)
        .def("_load_from_node", "load_from_node"_def)
        .def("_create_webs_gateway_if_needed", "create_webs_gateway_if_needed"_def)
        .def("_load_from_local", "load_from_local"_def);
}

// The column view, frames and steps, exports and imports, saving and loading
// the worksheet file, in the class's order.
void members_after_loading(ClassStatement& c) {
    c.def("_append_latency_activity_log", "append_latency_activity_log"_def)
        .def("reset_col_view_stat_list",
             "Rebuild the column view statistics, one per column of the current frame (not on a worker).")
        .def("refresh_col_view_stat",
             "Bring the column view statistics in line with the current frame's columns and renumber them.\n"
             "\n"
             "Does nothing on a worker or without a worksheet or frame.")
        .def("reorder_col_view_index", "Renumber the ``view_index`` of the worksheet's column view statistics.")
        .def("reset_steps", "reset_step_list"_def,
             "Put the worksheet back to its loaded state: the frame as loaded and only the load steps.\n"
             "\n"
             "Raises AssertionError without a worksheet or a frame kept from loading.")
        .def("load_df", "Hand a newly loaded frame and its load step to the worksheet, marked busy meanwhile.")
        .def("update_df", "Replace the worksheet's current frame and the frame metadata, then update the row totals.\n"
                          "\n"
                          "Raises AssertionError when ``df`` is None (\"Dataframe to update = None\").")
        .def("_update_df_meta_total_rows", "update_df_meta_total_rows"_def)
        .def("update_df_meta", "Copy the row totals of the frame metadata into the worksheet's sampling settings.\n"
                               "\n"
                               "Does nothing when there is no frame metadata.")
        .def("update_steps", "Replace the worksheet's step list with a copy of ``new_step_list``.")
        .def("get_steps_dict", "Return the attribute dictionaries of the worksheet's steps, in order.")
        .def("get_steps_from_dict", "Return a list of Step built from a list of step dictionaries.")
        .def("export_to_xl",
             "Write the worksheet's data to an Excel file and return an OPResult.\n"
             "\n"
             "``sampling_method`` and ``sample_size`` choose the rows. With ``for_xl_prep`` it is the preparation\n"
             "workbook (hidden original values, column types and a row index) that import_from_xl reads back.")
        .def("export_to_csv", "Write the worksheet's data to a CSV file and return an OPResult.")
        .def("export_to_json", "Write the worksheet's data to a JSON file and return an OPResult.")
        .def("import_from_xl",
             "Have the worksheet's worker process read the preparation text of an uploaded Excel file.\n"
             "\n"
             "Returns (text, warning text, OPResult).")
        .def("process_dp_commands", Kind::static_method,
             "Turn preparation text into steps; return (list of Step, error text).")
        .def("create_profile", "Ask the worker process behind ``webs_gateway`` for a data profile of the worksheet.\n"
                               "\n"
                               "``compare_to_original`` compares with the frame as loaded. Returns an OPResult.")
        .def("_replace_home_dir", "replace_home_dir"_def)
        .def("save_ws", "Save the worksheet file: its record, steps, activity log and (``include_data``) its frames.\n"
                        "\n"
                        "``dest_conn_conf`` is a local-dataset or worker-file connection. Returns an OPResult.")
        .def("_filter_auth_from_steps", "filter_auth_from_steps"_def)
        .def("save_ws_to_local_path",
             "Save the worksheet file to a local path and return an OPResult.\n"
             "\n"
             "``sampling_method`` and ``sample_size`` choose the rows kept; prediction tokens are left out.")
        .def("clean_and_migrate_steps", "Migrate old step types in the step list (NODE_RUN_SQL becomes RUN_SQL).")
        .def("load_ws",
             "Read the worksheet file named by a local-dataset or worker-file connection into the worksheet.\n"
             "\n"
             "A file on the worker is downloaded first. Returns an OPResult: an error result says\n"
             "\"Could not load Worksheet\" for a failure while reading.")
        .def("get_code_friendly_ws_name", "Return a name fit for code made from ``tab_name`` (\"Sheet\" by default).")
        .def("delete", "delete_ws"_def, "Delete the worksheet through the worksheet record's own delete.")
        .def("_current_username", "current_username"_def, Kind::property);
}

void define_manager(nb::module_& m) {
    ClassStatement c(
        m, "WorksheetManager", {},
        "The controller of one worksheet: its frame, its step list and its activity log.\n"
        "\n"
        "WorksheetManager(ws=None, node=None, running_on_node=False, sampling_settings=None)\n"
        "``ws`` is the worksheet to control (itself, not a copy; a new one when None); ``node`` is the worker\n"
        "hosting its process (None to work locally); ``sampling_settings`` replace the worksheet's own.\n"
        "The manager loads data, runs steps, keeps the activity log, exports and saves the worksheet file.");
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
NVX_DEF(manager_init, "", (self), (ws, "Optional[Worksheet]", nvx::none_value),
        (node, "Optional[CloudMachine]", nvx::none_value), (running_on_node, "", false),
        (sampling_settings, "Optional[SamplingSettings]", nvx::none_value)) {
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
