// proc_hub: the handle of one worksheet process on a worker. The body binds
// what the operations read, in the order below, then makes Process with every
// member in its place. Loading starts no thread and creates no instance;
// worker_hub is never loaded here (Worker appears in annotation texts only) and
// snippets_assist is loaded by the snippet steps when first used.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }

// Construction, identity, printing, the context manager and the finaliser,
// then the worksheet state, steps, activity, loading and saving.
void members_to_saving(ClassStatement& c) {
    c.def("__init__", {req("self"), req("node"), req("worker")}, {{"node", "CloudMachine"}, {"worker", "Worker"}},
          &process_init)
        .def("proc_id", {req("self")}, {{"return", "int"}}, &proc_id, Kind::property)
        .def("os_pid", {req("self")}, {{"return", "int"}}, &os_pid, Kind::property)
        .def("conn_conf", {req("self")}, {{"return", "ConnConf | None"}}, &conn_conf, Kind::property)
        .def("conn_info", {req("self")}, {{"return", "str"}}, &conn_info, Kind::property)
        .def("worker_name", {req("self")}, {{"return", "str"}}, &worker_name, Kind::property)
        .def("get_csv_header", {req("self")}, {{"return", "str"}}, &get_csv_header)
        .def("__str__", {req("self")}, {{"return", "str"}}, &to_str)
        .def("__repr__", {req("self")}, {}, &to_repr)
        .def("__enter__", {req("self")}, {}, &enter)
        .def("__exit__", {req("self"), rest("args")}, {}, &exit_block)
        .def("__del__", {req("self")}, {}, &finalise)
        .def("_refresh_node_ws_state", {req("self"), opt("wait_for_free_sec", nb::float_(600.0))},
             {{"wait_for_free_sec", "float"}}, &refresh_node_ws_state)
        .def("run_step", {req("self"), req("step"), opt("record_step", yes())}, {{"step", "Step"}}, &run_step)
        .def("get_eng", {req("df")}, {{"return", "NVXEng"}}, &get_eng, Kind::static_method)
        .def("show_recorded_steps", {req("self")}, {}, &show_recorded_steps)
        .def("delete_recorded_steps", {req("self"), rest("args")}, {}, &delete_recorded_steps)
        .def("reset_recorded_steps", {req("self")}, {}, &reset_recorded_steps)
        .def("run_recorded_steps", {req("self")}, {}, &run_recorded_steps)
        .def("save_ws",
             {req("self"), req("file_path"), opt_text("sampling_method", "TOP"), opt("sample_size", 1000)},
             {{"file_path", "str"}, {"sampling_method", "Optional[str]"}, {"sample_size", "Optional[int]"}}, &save_ws)
        .def("get_ws_activity_log", {req("self")}, {{"return", "str"}}, &get_ws_activity_log)
        .def("show_logs", {req("self"), opt("raise_error_on_issues", yes())}, {}, &show_logs)
        .def("show_issues", {req("self"), opt("raise_error_on_issues", yes())}, {}, &show_issues)
        .def("is_local_norvane_svc_active", {}, {{"return", "bool"}}, &is_local_norvane_svc_active,
             Kind::static_method)
        .def("my_k8s_worker", {req("self")}, {{"return", "LocalCloudMachine | K8sCloudMachine"}}, &my_k8s_worker,
             Kind::property)
        .def("my_k8s_region", {req("self")}, {}, &my_k8s_region, Kind::property)
        .def("get_model_api_session_token", {req("self"), req("api_url"), opt("for_upload", no())},
             {{"api_url", "str"}, {"return", "str | None"}}, &get_model_api_session_token)
        .def("_load_from_node",
             {req("self"), req("conn_conf"), opt_none("node_eng_conf"), opt_text("encoding", "utf-8"),
              opt("estimated_row_count", 0), opt("pool", yes())},
             {}, &load_from_node)
        .def("_save_on_node", {req("self"), req("conn_conf")}, {}, &save_on_node)
        .def("get_file_path_in_caller_stack", {req("file_name_or_sub_path")},
             {{"file_name_or_sub_path", "Optional[str]"}, {"return", "str"}}, &get_file_path_in_caller_stack,
             Kind::static_method)
        .def("show_head", {req("self")}, {}, &show_head)
        .def("load", {req("self"), req("conn_conf"), opt_text("engine", "AUTO")},
             {{"conn_conf", "dict | str | ConnConf"}}, &load)
        .def("save", {req("self"), req("connection"), opt("timeout_min", 600)}, {{"connection", "dict | str"}}, &save);
}

// The data-preparation operations, code, snippets, models, prediction, the
// join, frames, waiting, kill and the heartbeat.
void members_after_saving(ClassStatement& c) {
    c.def("delete_columns", {req("self"), req("column_list")}, {{"column_list", "List[str]"}}, &delete_columns)
        .def("rename_column", {req("self"), req("from_column_name"), req("to_column_name")},
             {{"from_column_name", "str"}, {"to_column_name", "str"}}, &rename_column)
        .def("rename_columns", {req("self"), req("columns_dict")}, {{"columns_dict", "dict"}}, &rename_columns)
        .def("change_column_type", {req("self"), req("column_name"), req("column_type")},
             {{"column_name", "str"}, {"column_type", "str"}}, &change_column_type)
        .def("filter", {req("self"), req("filter_expression")}, {{"filter_expression", "str"}}, &filter)
        .def("one_hot", {req("self"), req("column_name"), req("column_prefix")},
             {{"column_name", "str"}, {"column_prefix", "str"}}, &one_hot)
        .def("categorical_map", {req("self"), req("column_name"), req("column_suffix")},
             {{"column_name", "str"}, {"column_suffix", "str"}}, &categorical_map)
        .def("split_column", {req("self"), req("column_name"), req("split_using")},
             {{"column_name", "str"}, {"split_using", "str"}}, &split_column)
        .def("handle_missing", {req("self"), req("technique"), req("custom_value"), opt_none("column_list")},
             {{"technique", "str"}, {"custom_value", "str"}, {"column_list", "List[str] | None"}}, &handle_missing)
        .def("sort_column", {req("self"), req("column_list"), opt_none("ascending")},
             {{"column_list", "List[str]"}, {"ascending", "Optional[List[bool]]"}}, &sort_column)
        .def("group_by_column", {req("self"), req("columns"), req("aggregation")},
             {{"columns", "List[str]"}, {"aggregation", "dict"}}, &group_by_column)
        .def("time_sample",
             {req("self"), req("date_column"), req("summary_column"), req("summary_method"), req("frequency")},
             {{"date_column", "str"}, {"summary_column", "str"}, {"summary_method", "str"}, {"frequency", "str"}},
             &time_sample)
        .def("update_values", {req("self"), req("column_name"), req("old_value"), req("new_value")},
             {{"column_name", "str"}, {"old_value", "str"}, {"new_value", "str"}}, &update_values)
        .def("run_formula", {req("self"), req("new_column_name"), req("formula_expression")},
             {{"new_column_name", "str"}, {"formula_expression", "str"}}, &run_formula)
        .def("run_custom_code", {req("self"), req("custom_function")}, {}, &run_custom_code)
        .def("_load_snippet", {req("self"), req("snippet_name")},
             {{"snippet_name", "str"}, {"return", "Tuple['SnippetMeta', str]"}}, &load_snippet)
        .def("run_snippet", {req("self"), req("snippet_name"), rest_keywords("kwargs")}, {{"snippet_name", "str"}},
             &run_snippet)
        .def("run_custom_sql", {req("self"), req("custom_sql"), req("sql_table_name")},
             {{"custom_sql", "str"}, {"sql_table_name", "str"}}, &run_custom_sql)
        .def("_get_custom_function_code", {req("custom_function")}, {{"return", "str"}}, &get_custom_function_code,
             Kind::static_method)
        .def("build_model", {req("self"), req("model_config"), opt("timeout_min", 300)},
             {{"model_config", "dict | str"}, {"return", "Optional[ModelConfig]"}}, &build_model)
        .def("register_model", {req("self")}, {}, &register_model)
        .def("find_model", {req("self"), req("model_text")},
             {{"model_text", "str"}, {"return", "Optional[ModelSearchResults]"}}, &find_model)
        .def("predict",
             {req("self"), req("api_url"), opt_none("api_token"), opt_none("column_names"), opt_none("new_column_name"),
              opt_none("ground_truth_col"), opt_none("model_id"), opt_none("batch_size"), opt_none("compression_algo")},
             {{"api_url", "str"},
              {"api_token", "str | None"},
              {"column_names", "list[str] | None"},
              {"new_column_name", "str | None"},
              {"ground_truth_col", "str | None"},
              {"model_id", "int | None"},
              {"batch_size", "int | None"},
              {"compression_algo", "str | None"}},
             &predict)
        .def("predict_with_offline_model",
             {req("self"), opt_none("column_names"), opt_none("new_column_name"), opt_none("future_horizon"),
              opt_none("mlflow_model_uri"), opt_none("model_conf_path"), opt_none("model_conf"),
              opt_none("problem_type")},
             {{"column_names", "Optional[List[str]]"},
              {"new_column_name", "Optional[str]"},
              {"future_horizon", "Optional[int]"},
              {"mlflow_model_uri", "Optional[str]"},
              {"model_conf_path", "Optional[str]"},
              {"model_conf", "Optional[str]"},
              {"problem_type", "Optional[str]"}},
             &predict_with_offline_model)
        .def("join",
             {req("self"), req("conn_conf"), req("left_key_col_name"), req("right_key_col_name"),
              opt_none("right_ws_name"), opt_text("join_technique", "Left"), opt_text("suffix_for_overlap", "_right"),
              opt("summary_column", no())},
             {{"conn_conf", "str | dict"}, {"left_key_col_name", "str"}, {"right_key_col_name", "str"}}, &join)
        .def("_get_df_from_node", {req("self")}, {{"return", "pd.DataFrame"}}, &get_df_from_node)
        .def("wait_until_done", {req("self"), opt("timeout_min", 600)}, {}, &wait_until_done)
        .def("get_df_copy", {req("self"), opt("timeout_min", 600)}, {{"return", "pd.DataFrame"}}, &get_df_copy)
        .def("kill", {req("self"), opt("kill_async", no())}, {}, &kill)
        .def("_start_heartbeat", {req("self")}, {}, &start_heartbeat)
        .def("_heartbeat", {req("self")}, {}, &heartbeat);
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
    Module = m;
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
