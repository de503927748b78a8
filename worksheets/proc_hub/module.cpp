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
    c.def("__init__", "process_init"_def)
        .def("proc_id", Kind::property, "The worker-side process id, or -1 without one.")
        .def("os_pid", Kind::property,
             "The operating-system pid of the worker-side process, or -1 without a connection.")
        .def("conn_conf", "load_conn_conf"_def, Kind::property,
             "The connection configuration of the worksheet's load step, or None.")
        .def("conn_info", Kind::property, "The description of the loaded connection, or the empty text.")
        .def("worker_name", Kind::property, "The worker's name, or the empty text.")
        .def("get_csv_header", "Return the listing header \"proc_id,os_pid,alive,conn_info,worker_name\".")
        .def("__str__", "to_str"_def)
        .def("__repr__", "to_repr"_def)
        .def("__enter__", "enter"_def)
        .def("__exit__", "exit_block"_def)
        .def("__del__", "finalise"_def)
        .def("_refresh_node_ws_state", "refresh_node_ws_state"_def)
        .def("run_step",
             "Run ``step`` on the worker process; with ``record_step`` record it in the worksheet's steps.\n"
             "\n"
             "Raises SystemError (\"Error occurred while running step: ...\") when the worker reports a failure.")
        .def("get_eng", Kind::static_method, "Return the NVXEng member of the frame ``df``'s engine.")
        .def("show_recorded_steps", "Print the recorded steps, numbered, by their friendly names.")
        .def("delete_recorded_steps", "Delete the recorded steps with the given numbers (from 1).\n"
                                      "\n"
                                      "Raises AttributeError for a number out of range.")
        .def("reset_recorded_steps", "Reset the recorded steps.")
        .def("run_recorded_steps", "Run every recorded step again.")
        .def("save_ws", "Save the worksheet file to the local ``file_path``, keeping the rows ``sampling_method`` and\n"
                        "``sample_size`` choose.")
        .def("get_ws_activity_log", "Return the worksheet's activity log as text.")
        .def("show_logs", "Log the worker's activity log and then its issues (see show_issues).\n"
                          "\n"
                          "With ``raise_error_on_issues`` raises ProcessExecutionError when there are issues.")
        .def("show_issues", "Log the issues that asynchronous operations on the worker reported.\n"
                            "\n"
                            "With ``raise_error_on_issues`` raises ProcessExecutionError when there are any.")
        .def("is_local_norvane_svc_active", Kind::static_method,
             "Tell whether a worker service answers a ping on this machine.")
        .def("my_k8s_worker", Kind::property,
             "The worker machine, a local-container or Kubernetes machine.\n"
             "\n"
             "Raises AssertionError without a machine or for another kind of machine.")
        .def("my_k8s_region", Kind::property, "The Kubernetes region of the worker machine (see my_k8s_worker).")
        .def("get_model_api_session_token",
             "Return the session token for the model API at ``api_url`` from the worker's region\n"
             "(for uploading its files with ``for_upload``).")
        .def("_load_from_node", "load_from_node"_def)
        .def("_save_on_node", "save_on_node"_def)
        .def("get_file_path_in_caller_stack", Kind::static_method,
             "Return the path of ``file_name_or_sub_path`` found in the folders of the calling code.")
        .def("show_head", "Show the first rows of the worksheet's data frame.")
        .def("load", "Load data into the process on its worker and start the process's heartbeat.\n"
                     "\n"
                     "``conn_conf`` is a ConnConf, a dictionary, or JSON text or the path of a JSON file; ``engine``\n"
                     "names the data-frame engine (\"AUTO\", \"PANDAS\", \"SPARK\", ...).\n"
                     "Raises ValueError for another form of connection, SystemError when the load fails.")
        .def("save", "Wait until the worker is free, then save the data to ``connection`` (a dictionary, or JSON text\n"
                     "or the path of a JSON file). ``timeout_min`` bounds each wait (TimeoutError).");
}

// The data-preparation operations, code, snippets, models, prediction, the
// join, frames, waiting, kill and the heartbeat.
void members_after_saving(ClassStatement& c) {
    c.def("delete_columns",
          "Delete the columns of ``column_list``.\n"
          "\n"
          "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("rename_column",
             "Rename column ``from_column_name`` to ``to_column_name``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("rename_columns",
             "Rename columns by ``columns_dict`` (old name to new name).\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("change_column_type",
             "Change the type of column ``column_name`` to ``column_type``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("filter", "Keep the rows ``filter_expression`` accepts (``col[name]`` is a column).\n"
                       "\n"
                       "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("one_hot", "One-hot encode column ``column_name`` into columns named with ``column_prefix``.\n"
                        "\n"
                        "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("categorical_map",
             "Map the categories of column ``column_name`` into a column named with\n"
             "``column_suffix``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("split_column",
             "Split column ``column_name`` at ``split_using``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("handle_missing",
             "Handle missing values with ``technique`` (and ``custom_value``), in the columns of\n"
             "``column_list`` when given.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("sort_column",
             "Sort by the columns of ``column_list`` (``ascending``: one flag per column).\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("group_by_column",
             "Group by ``columns``, aggregating by ``aggregation`` (column to method).\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("time_sample",
             "Resample ``summary_column`` by ``date_column`` at ``frequency`` with ``summary_method``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("update_values",
             "Replace ``old_value`` by ``new_value`` in column ``column_name``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("run_formula",
             "Add column ``new_column_name`` computed by ``formula_expression``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("run_custom_code",
             "Run the source of the function ``custom_function``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("_load_snippet", "load_snippet"_def)
        .def("run_snippet",
             "Run the snippet ``snippet_name`` with the keyword arguments as its parameters.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("run_custom_sql",
             "Run the SQL text ``custom_sql`` on the data as table ``sql_table_name``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("_get_custom_function_code", "get_custom_function_code"_def, Kind::static_method)
        .def("build_model",
             "Build a model on the worker from ``model_config`` (a dictionary, or JSON text or the path of a\n"
             "JSON file) and wait for it, at most ``timeout_min`` minutes. Returns the built ModelConfig.")
        .def("register_model", "Register the model last built (a failure is logged).")
        .def("find_model", "Search the models on the worker for ``model_text``; return the ModelSearchResults or None.")
        .def("predict", "Predict with the model API at ``api_url`` into column ``new_column_name``.\n"
                        "\n"
                        "``api_token`` defaults to a session token from the worker's region; ``column_names`` are the\n"
                        "model's inputs.\n"
                        "\n"
                        "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("predict_with_offline_model",
             "Predict with a model on the worker (``mlflow_model_uri``, ``model_conf_path`` or\n"
             "``model_conf``) into column ``new_column_name``.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("join", "join_ws"_def,
             "Join the data of ``conn_conf`` on ``left_key_col_name`` = ``right_key_col_name``.\n"
             "\n"
             "``join_technique`` is \"Left\" by default; ``suffix_for_overlap`` names overlapping columns.\n"
             "\n"
             "A step run on the worker and recorded; raises SystemError when the worker reports a failure.")
        .def("_get_df_from_node", "get_df_from_node"_def)
        .def("wait_until_done",
             "Wait until the worker reports the worksheet not busy, at most ``timeout_min`` minutes.\n"
             "\n"
             "Raises TimeoutError after that.")
        .def("get_df_copy",
             "Wait until the worker is free (at most ``timeout_min`` minutes), then return a copy of its frame.")
        .def("kill", "End the worker-side process and remove this handle from the worker's list; never raises for a\n"
                     "failed kill. ``kill_async`` returns at once.")
        .def("_start_heartbeat", "start_heartbeat"_def)
        .def("_heartbeat", "heartbeat"_def);
}

void define_process(nb::module_& m) {
    ClassStatement c(m, "Process", {},
                     "A worksheet process on a worker: data loaded there, prepared by steps the worker runs.\n"
                     "\n"
                     "Process(node, worker); usually got from Worker.load. Every preparation method builds one step,\n"
                     "runs it on the worker and records it (raising SystemError when the worker reports a failure).\n"
                     "Used as a context manager, the process is killed when the block ends.");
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
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"LocalCloudMachine", "CloudMachine", "K8sCloudMachine", "K8sRegion"});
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
