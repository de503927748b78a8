// proc_hub's internal header: the module handle, the helpers the operations
// share, and the bodies of Process's members, one per operation and named
// after it (module.cpp places them). For an instance operation a[0] is self;
// the other arguments follow in the declared order, defaults filled in.
// Static operations start at a[0] with their first parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::proc_hub {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (`api_hub_glbl`, `sleep`, `datetime`) takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers (handle.cpp)
// ---------------------------------------------------------------------------
// The class's logger, read through the handle (a subclass or a patched class
// attribute counts); for static operations pass None: the module's Process.logger.
nb::object logger(nb::handle self);
// self.sheet_hub, checked: an assertion failure without a message when it is None.
nb::object manager(nb::handle self);
// self.sheet_hub.ws, both checked the same way.
nb::object worksheet(nb::handle self);

// Raise type(prefix + str(result.msg) + " " + str(result.details)): an absent
// value is written "None" (the state refresh, the load, the frame fetch).
[[noreturn]] void raise_msg_details(PyObject* type, const char* prefix, nb::handle result);
// Raise type(prefix + str(result.msgs)) (the save, the worksheet save).
[[noreturn]] void raise_msgs(PyObject* type, const char* prefix, nb::handle result);

// A dict given as it is, as JSON text or as the path of a JSON file: text goes
// through util.JsonLoader.load_json, a value that is then not a dict raises
// ValueError(wrong_form).
nb::object dict_from(nb::handle value, const char* wrong_form);
// A connection in one of those forms: api_base.ConnConfFactory.create_or_get
// of the dict. The caller takes a ready ConnConf itself first where it
// accepts one (load).
nb::object conn_conf_from(nb::handle value, const char* wrong_connection);

// api_hub_glbl.get_response / get_op_result (looked up now) with the keywords
// webs_gateway = self.sheet_hub.webs_gateway (read now) and request.
nb::object get_response(nb::handle self, nb::handle request);
nb::object get_op_result(nb::handle self, nb::handle request);

// Step(StepType.<type>, params) and self.run_step(step): the one road of every
// data-preparation operation; returns None.
nb::object run_new_step(nb::handle self, const char* step_type, nb::handle params);

// The standard base64 of the text's UTF-8 bytes, as a text without line breaks.
nb::object code_block(nb::handle text);

// The module's clock and pause, read at each call: datetime.now() and sleep(seconds).
inline nb::object now() { return global("datetime").attr("now")(); }
inline void sleep_for(nb::handle seconds) { global("sleep")(seconds); }
// (now() - start).total_seconds(): the fractional seconds waited since `start`.
inline nb::object seconds_since(nb::handle start) {
    return checked(PyNumber_Subtract(now().ptr(), start.ptr())).attr("total_seconds")();
}

// ---------------------------------------------------------------------------
// Process, in the class's order
// ---------------------------------------------------------------------------
// handle.cpp
nb::object process_init(const Args& a);                // __init__(self, node, worker)
nb::object proc_id(const Args& a);                     // property (self)
nb::object os_pid(const Args& a);                      // property (self)
nb::object conn_conf(const Args& a);                   // property (self)
nb::object conn_info(const Args& a);                   // property (self)
nb::object worker_name(const Args& a);                 // property (self)
nb::object get_csv_header(const Args& a);              // (self)
nb::object to_str(const Args& a);                      // __str__(self)
nb::object to_repr(const Args& a);                     // __repr__(self)
nb::object enter(const Args& a);                       // __enter__(self)
nb::object exit_block(const Args& a);                  // __exit__(self, *args)
nb::object finalise(const Args& a);                    // __del__(self)
nb::object get_eng(const Args& a);                     // static (df)

// ws_state.cpp
nb::object refresh_node_ws_state(const Args& a);       // _refresh_node_ws_state(self, wait_for_free_sec)
nb::object run_step(const Args& a);                    // (self, step, record_step)
nb::object show_recorded_steps(const Args& a);         // (self)
nb::object delete_recorded_steps(const Args& a);       // (self, *args)
nb::object reset_recorded_steps(const Args& a);        // (self)
nb::object run_recorded_steps(const Args& a);          // (self)

// saving.cpp
nb::object save_ws(const Args& a);                     // (self, file_path, sampling_method, sample_size)
nb::object save_on_node(const Args& a);                // _save_on_node(self, conn_conf)
nb::object get_file_path_in_caller_stack(const Args& a);  // static (file_name_or_sub_path)
nb::object save(const Args& a);                        // (self, connection, timeout_min)

// activity.cpp
nb::object get_ws_activity_log(const Args& a);         // (self)
nb::object show_logs(const Args& a);                   // (self, raise_error_on_issues)
nb::object show_issues(const Args& a);                 // (self, raise_error_on_issues)

// loading.cpp
nb::object is_local_norvane_svc_active(const Args& a); // static ()
nb::object my_k8s_worker(const Args& a);               // property (self)
nb::object my_k8s_region(const Args& a);               // property (self)
nb::object load_from_node(const Args& a);              // _load_from_node(self, conn_conf, node_eng_conf, encoding, estimated_row_count, pool)
nb::object load(const Args& a);                        // (self, conn_conf, engine)

// prediction.cpp
nb::object get_model_api_session_token(const Args& a); // (self, api_url, for_upload)
nb::object predict(const Args& a);                     // (self, api_url, api_token, column_names, new_column_name, ground_truth_col, model_id, batch_size, compression_algo)
nb::object predict_with_offline_model(const Args& a);  // (self, column_names, new_column_name, future_horizon, mlflow_model_uri, model_conf_path, model_conf, problem_type)

// frames.cpp
nb::object show_head(const Args& a);                   // (self)
nb::object get_df_from_node(const Args& a);            // _get_df_from_node(self)
nb::object get_df_copy(const Args& a);                 // (self, timeout_min)

// dp_operations.cpp
nb::object delete_columns(const Args& a);              // (self, column_list)
nb::object rename_column(const Args& a);               // (self, from_column_name, to_column_name)
nb::object rename_columns(const Args& a);              // (self, columns_dict)
nb::object change_column_type(const Args& a);          // (self, column_name, column_type)
nb::object filter(const Args& a);                      // (self, filter_expression)
nb::object one_hot(const Args& a);                     // (self, column_name, column_prefix)
nb::object categorical_map(const Args& a);             // (self, column_name, column_suffix)
nb::object split_column(const Args& a);                // (self, column_name, split_using)
nb::object handle_missing(const Args& a);              // (self, technique, custom_value, column_list)
nb::object sort_column(const Args& a);                 // (self, column_list, ascending)
nb::object group_by_column(const Args& a);             // (self, columns, aggregation)
nb::object time_sample(const Args& a);                 // (self, date_column, summary_column, summary_method, frequency)
nb::object update_values(const Args& a);               // (self, column_name, old_value, new_value)
nb::object run_formula(const Args& a);                 // (self, new_column_name, formula_expression)
nb::object join(const Args& a);                        // (self, conn_conf, left_key_col_name, right_key_col_name, right_ws_name, join_technique, suffix_for_overlap, summary_column)

// code_steps.cpp
nb::object run_custom_code(const Args& a);             // (self, custom_function)
nb::object run_custom_sql(const Args& a);              // (self, custom_sql, sql_table_name)
nb::object get_custom_function_code(const Args& a);    // static _get_custom_function_code(custom_function)

// snippet_steps.cpp
nb::object load_snippet(const Args& a);                // _load_snippet(self, snippet_name)
nb::object run_snippet(const Args& a);                 // (self, snippet_name, **kwargs): a.keywords()

// models.cpp
nb::object build_model(const Args& a);                 // (self, model_config, timeout_min)
nb::object register_model(const Args& a);              // (self)
nb::object find_model(const Args& a);                  // (self, model_text)

// lifecycle.cpp
nb::object wait_until_done(const Args& a);             // (self, timeout_min)
nb::object kill(const Args& a);                        // (self, kill_async)
nb::object start_heartbeat(const Args& a);             // _start_heartbeat(self)
nb::object heartbeat(const Args& a);                   // _heartbeat(self)

}  // namespace nvx::proc_hub
