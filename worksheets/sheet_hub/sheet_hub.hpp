// sheet_hub's internal header: the module handle, the helpers the operations
// share, and the bodies of WorksheetManager's members, one per operation and
// named after it (module.cpp places them). For an instance operation a[0] is
// self; the other arguments follow in the declared order, defaults filled in.
// Static operations start at a[0] with their first parameter.
#pragma once

#include "nvx/nvx.hpp"

#include <type_traits>

namespace nvx::sheet_hub {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (a patched class, `api_hub_glbl`) takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers (activity.cpp)
// ---------------------------------------------------------------------------
// OPResult(success=True): a bare success.
// The class's logger, read through the instance (a subclass or a patched
// class attribute counts); None: through the module's WorksheetManager, for
// the static operations.
nb::object class_logger(nb::handle self);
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

// The exports' temporary file beside the target (exports.cpp): os.fspath(target)
// + ".tmp". A target that is no path (None, a number) or a bytes path fails here,
// before anything is written, rather than naming a file after its printed form.
nb::object temporary_path(nb::handle target);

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
nb::object manager_init(const Args& a);                   // (self, ws, node, running_on_node, sampling_settings)
nb::object create_worksheet(const Args& a);               // static ()

// activity.cpp
nb::object has_others_comment_in_activities(const Args& a);  // property (self)
nb::object add_sys_log_loading_success(const Args& a);    // (self, success_log_message)
nb::object add_sys_log_success(const Args& a);            // (self, success_log_message)
nb::object add_sys_log_err(const Args& a);                // (self, err_log_message)
nb::object add_comment(const Args& a);                    // (self, comment_text)
nb::object success(const Args& a);                        // (self, msg, details)
nb::object error(const Args& a);                          // (self, msg, details)

// prediction_auth.cpp
nb::object handle_auth(const Args& a);                    // static _handle_auth(step)

// run_steps.cpp
nb::object run_step(const Args& a);                       // (self, step, dpc, record_step)
nb::object run_step_list(const Args& a);                  // (self, step_list, dpc, reset_steps, record_step)
nb::object upload_model_files(const Args& a);             // _upload_model_files(self, model_conf_path)
nb::object run_step_list_on_node(const Args& a);          // (self, step_list, reset_steps)
nb::object has_node_only_step(const Args& a);             // static (step_list)

// column_stats.cpp
nb::object get_unique_values(const Args& a);              // (self, col_name, rows_to_return)
nb::object get_unique_values_count(const Args& a);        // (self, col_name)
nb::object get_col_stats(const Args& a);                  // (self, col_name)

// loading.cpp
nb::object load(const Args& a);                           // (self, conn_conf, node_eng_conf, encoding,
                                                          //  estimated_row_count, pool)
nb::object conn_conf_is_nvx_file(const Args& a);          // static _conn_conf_is_nvx_file(conn_conf)
nb::object load_from_node(const Args& a);                 // _load_from_node(self, load_step, pool)
nb::object create_webs_gateway_if_needed(const Args& a);  // _create_webs_gateway_if_needed(self, pool)
nb::object load_from_local(const Args& a);                // _load_from_local(self, load_step, encoding,
                                                          //  estimated_row_count)

// column_view.cpp
nb::object append_latency_activity_log(const Args& a);    // _append_latency_activity_log(self, webs_gateway)
nb::object reset_col_view_stat_list(const Args& a);       // (self)
nb::object refresh_col_view_stat(const Args& a);          // (self)
nb::object reorder_col_view_index(const Args& a);         // (self)

// frame_state.cpp
nb::object reset_steps(const Args& a);                    // (self)
nb::object load_df(const Args& a);                        // (self, df, load_step)
nb::object update_df(const Args& a);                      // (self, df, df_meta)
nb::object update_df_meta_total_rows(const Args& a);      // _update_df_meta_total_rows(self)
nb::object update_df_meta(const Args& a);                 // (self)
nb::object update_steps(const Args& a);                   // (self, new_step_list)
nb::object get_steps_dict(const Args& a);                 // (self)
nb::object get_steps_from_dict(const Args& a);            // (self, step_dict_list)

// excel.cpp
nb::object export_to_xl(const Args& a);                   // (self, export_file_path, sampling_method, sample_size,
                                                          //  for_xl_prep)
// exports.cpp
nb::object export_to_csv(const Args& a);                  // (self, file_path)
nb::object export_to_json(const Args& a);                 // (self, file_path)
// excel.cpp
nb::object import_from_xl(const Args& a);                 // (self, import_file_path)
// dp_commands.cpp
nb::object process_dp_commands(const Args& a);            // static (dp_content)
// profile.cpp
nb::object create_profile(const Args& a);                 // (self, webs_gateway, profile_uuid, profile_title,
                                                          //  compare_to_original)

// save_ws.cpp
nb::object replace_home_dir(const Args& a);               // _replace_home_dir(self)
nb::object save_ws(const Args& a);                        // (self, dest_conn_conf, include_data)
nb::object filter_auth_from_steps(const Args& a);         // _filter_auth_from_steps(self)
nb::object save_ws_to_local_path(const Args& a);          // (self, file_path, sampling_method, sample_size,
                                                          //  include_data)
// load_ws.cpp
nb::object clean_and_migrate_steps(const Args& a);        // (self)
nb::object load_ws(const Args& a);                        // (self, source_conn_conf)
nb::object get_code_friendly_ws_name(const Args& a);      // (self)
nb::object delete_ws(const Args& a);                      // delete(self)

// column_view.cpp
nb::object current_username(const Args& a);               // property _current_username (self)

}  // namespace nvx::sheet_hub
