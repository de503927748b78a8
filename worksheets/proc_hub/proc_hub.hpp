// proc_hub's internal header: the helpers the operations
// share, and the bodies of Process's members, one per operation and named
// after it (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::proc_hub {

// ---------------------------------------------------------------------------
// Shared helpers (handle.cpp)
// ---------------------------------------------------------------------------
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
extern const Def process_init;    // __init__
extern const Def proc_id;         // property
extern const Def os_pid;          // property
extern const Def load_conn_conf;  // property conn_conf
extern const Def conn_info;       // property
extern const Def worker_name;     // property
extern const Def get_csv_header;
extern const Def to_str;      // __str__
extern const Def to_repr;     // __repr__
extern const Def enter;       // __enter__
extern const Def exit_block;  // __exit__
extern const Def finalise;    // __del__
extern const Def get_eng;     // static

// ws_state.cpp
extern const Def refresh_node_ws_state;  // _refresh_node_ws_state
extern const Def run_step;
extern const Def show_recorded_steps;
extern const Def delete_recorded_steps;
extern const Def reset_recorded_steps;
extern const Def run_recorded_steps;

// saving.cpp
extern const Def save_ws;
extern const Def save_on_node;                   // _save_on_node
extern const Def get_file_path_in_caller_stack;  // static
extern const Def save;

// activity.cpp
extern const Def get_ws_activity_log;
extern const Def show_logs;
extern const Def show_issues;

// loading.cpp
extern const Def is_local_norvane_svc_active;  // static
extern const Def my_k8s_worker;                // property
extern const Def my_k8s_region;                // property
extern const Def load_from_node;               // _load_from_node
extern const Def load;

// prediction.cpp
extern const Def get_model_api_session_token;
extern const Def predict;
extern const Def predict_with_offline_model;

// frames.cpp
extern const Def show_head;
extern const Def get_df_from_node;  // _get_df_from_node
extern const Def get_df_copy;

// dp_operations.cpp
extern const Def delete_columns;
extern const Def rename_column;
extern const Def rename_columns;
extern const Def change_column_type;
extern const Def filter;
extern const Def one_hot;
extern const Def categorical_map;
extern const Def split_column;
extern const Def handle_missing;
extern const Def sort_column;
extern const Def group_by_column;
extern const Def time_sample;
extern const Def update_values;
extern const Def run_formula;
extern const Def join_ws;  // join

// code_steps.cpp
extern const Def run_custom_code;
extern const Def run_custom_sql;
extern const Def get_custom_function_code;  // static _get_custom_function_code

// snippet_steps.cpp
extern const Def load_snippet;  // _load_snippet
extern const Def run_snippet;

// models.cpp
extern const Def build_model;
extern const Def register_model;
extern const Def find_model;

// lifecycle.cpp
extern const Def wait_until_done;
extern const Def kill;
extern const Def start_heartbeat;  // _start_heartbeat
extern const Def heartbeat;        // _heartbeat

}  // namespace nvx::proc_hub
