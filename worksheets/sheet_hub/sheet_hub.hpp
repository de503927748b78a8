// sheet_hub's internal header: the helpers the operations
// share, and the bodies of WorksheetManager's members, one per operation and
// named after it (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

#include <type_traits>

namespace nvx::sheet_hub {

// ---------------------------------------------------------------------------
// Shared helpers (activity.cpp)
// ---------------------------------------------------------------------------
// self.ws, checked: an assertion failure without a message when it is None.
nb::object worksheet(nb::handle self);

// True when the text s (a str) holds a lone surrogate, which has no UTF-8 form.
inline bool has_lone_surrogate(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The failure of a guarded body: rethrows interrupts and exit requests;
// otherwise, with e as the exception being handled, logs `text` on the class
// logger at `level` with the traceback (exc_info=True) and returns
// OPResult(msg=text, exc_info=True).
nb::object guarded_failure(nb::handle self, nb::handle text, nb::python_error& e, Level level = Level::error);

// "Catch every failure, log it, return OPResult(msg=text, exc_info=True)":
//     return guarded(self, "Error while loading file", [&] { ...; return nvx::success(); });
template <class F>
nb::object guarded(nb::handle self, const char* text, F&& body, Level level = Level::error) {
    try {
        return body();
    } catch (nb::python_error& e) {
        return guarded_failure(self, nb::str(text), e, level);
    } catch (...) {
        // A C++ failure (a conversion, memory) is one too: as the Python error it stands for.
        set_error_from_cpp(PyExc_RuntimeError);
        nb::python_error e;
        return guarded_failure(self, nb::str(text), e, level);
    }
}

// The busy bracket around a change of the worksheet: ws.busy is set while
// body runs; afterwards the value read before is written back only when it
// was unset (False or None), so an outer bracket's flag survives; a failure
// of body passes on after that.
template <class F>
auto with_busy(nb::handle ws, F&& body) -> decltype(body()) {
    nb::object kept = ws.attr("busy");
    ws.attr("busy") = nb::bool_(true);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (!truthy(kept)) ws.attr("busy") = kept;
        } else {
            auto result = body();
            if (!truthy(kept)) ws.attr("busy") = kept;
            return result;
        }
    } catch (nb::python_error&) {
        if (!truthy(kept)) {
            // The body's failure is what the caller sees, whatever restoring does.
            or_else_with([&] { ws.attr("busy") = kept; }, [](nb::python_error&) {});
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// WorksheetManager, in the class's order
// ---------------------------------------------------------------------------
// module.cpp: construction
extern const Def manager_init;
extern const Def create_worksheet;  // static

// activity.cpp
extern const Def has_others_comment_in_activities;  // property
extern const Def add_sys_log_loading_success;
extern const Def add_sys_log_success;
extern const Def add_sys_log_err;
extern const Def add_comment;
extern const Def success;
extern const Def error;

// prediction_auth.cpp
extern const Def handle_auth;  // static _handle_auth

// run_steps.cpp
extern const Def run_step;
extern const Def run_step_list;
extern const Def upload_model_files;  // _upload_model_files
extern const Def run_step_list_on_node;
extern const Def has_node_only_step;  // static

// column_stats.cpp
extern const Def get_unique_values;
extern const Def get_unique_values_count;
extern const Def get_col_stats;

// loading.cpp
extern const Def load_data;                      // load
extern const Def conn_conf_is_nvx_file;          // static _conn_conf_is_nvx_file
extern const Def load_from_node;                 // _load_from_node
extern const Def create_webs_gateway_if_needed;  // _create_webs_gateway_if_needed
extern const Def load_from_local;                // _load_from_local

// column_view.cpp
extern const Def append_latency_activity_log;  // _append_latency_activity_log
extern const Def reset_col_view_stat_list;
extern const Def refresh_col_view_stat;
extern const Def reorder_col_view_index;

// frame_state.cpp
extern const Def reset_step_list;  // reset_steps
extern const Def load_df;
extern const Def update_df;
extern const Def update_df_meta_total_rows;  // _update_df_meta_total_rows
extern const Def update_df_meta;
extern const Def update_steps;
extern const Def get_steps_dict;
extern const Def get_steps_from_dict;

// excel.cpp
extern const Def export_to_xl;
// exports.cpp
extern const Def export_to_csv;
extern const Def export_to_json;
// excel.cpp
extern const Def import_from_xl;
// dp_commands.cpp
extern const Def process_dp_commands;  // static
// profile.cpp
extern const Def create_profile;

// save_ws.cpp
extern const Def replace_home_dir;  // _replace_home_dir
extern const Def save_ws;
extern const Def filter_auth_from_steps;  // _filter_auth_from_steps
extern const Def save_ws_to_local_path;
// load_ws.cpp
extern const Def clean_and_migrate_steps;
extern const Def load_ws;
extern const Def get_code_friendly_ws_name;
extern const Def delete_ws;  // delete

// column_view.cpp
extern const Def current_username;  // property _current_username

}  // namespace nvx::sheet_hub
