// The data-preparation operations: each turns its arguments into one step of a
// fixed type and runs it on the worker process through run_step, which records
// it. The values travel as the caller gave them: what a technique, a type name
// or a frequency means is the step engine's business on the worker.
#include "proc_hub.hpp"

#include <utility>

namespace nvx::proc_hub {

namespace {

using Entry = std::pair<const char*, nb::handle>;

// The step parameters keyed by StepParam members, in the order given.
void put(nb::dict& params, const char* key, nb::handle value) { params[global("StepParam").attr(key)] = value; }

// The step's constructor checks the keys before anything is sent.
nb::object run(nb::handle self, const char* type, std::initializer_list<Entry> entries) {
    nb::dict params;
    for (const auto& [key, value] : entries) put(params, key, value);
    return run_new_step(self, type, params);
}

Py_ssize_t length(nb::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

}  // namespace

NVX_DEF(delete_columns, "", (self), (column_list, "List[str]")) {
    return run(self, "DELETE_COLUMNS", {{"COLUMN_LIST", column_list}});
}

NVX_DEF(rename_column, "", (self), (from_column_name, "str"), (to_column_name, "str")) {
    return run(self, "RENAME_COLUMN", {{"FROM_COLUMN_NAME", from_column_name}, {"TO_COLUMN_NAME", to_column_name}});
}

NVX_DEF(rename_columns, "", (self), (columns_dict, "dict")) {
    return run(self, "RENAME_COLUMNS", {{"COLUMNS_DICT", columns_dict}});
}

NVX_DEF(change_column_type, "", (self), (column_name, "str"), (column_type, "str")) {
    return run(self, "CHANGE_COLUMN_TYPE", {{"COLUMN_NAME", column_name}, {"COLUMN_TYPE", column_type}});
}

NVX_DEF(filter, "", (self), (filter_expression, "str")) {
    return run(self, "RUN_FILTER", {{"FILTER_EXPRESSION", filter_expression}});
}

NVX_DEF(one_hot, "", (self), (column_name, "str"), (column_prefix, "str")) {
    return run(self, "ONE_HOT", {{"COLUMN_NAME", column_name}, {"COLUMN_PREFIX", column_prefix}});
}

NVX_DEF(categorical_map, "", (self), (column_name, "str"), (column_suffix, "str")) {
    return run(self, "CATEGORICAL_MAP", {{"COLUMN_NAME", column_name}, {"COLUMN_SUFFIX", column_suffix}});
}

NVX_DEF(split_column, "", (self), (column_name, "str"), (split_using, "str")) {
    return run(self, "SPLIT_COLUMN", {{"COLUMN_NAME", column_name}, {"SPLIT_USING", split_using}});
}

NVX_DEF(handle_missing, "", (self), (technique, "str"), (custom_value, "str"),
        (column_list, "List[str] | None", nvx::none_value)) {
    nb::dict params;
    put(params, "HANDLE_MISSING_TECHNIQUE", technique);
    put(params, "HANDLE_MISSING_CUSTOM_VALUE", custom_value);
    // Without a column list the step concerns every column; an empty list is a list.
    if (!column_list.is_none()) put(params, "COLUMN_LIST", column_list);
    return run_new_step(self, "HANDLE_MISSING", params);
}

NVX_DEF(sort_column, "", (self), (column_list, "List[str]"), (ascending, "Optional[List[bool]]", nvx::none_value)) {
    // No list, or one of another length: every column ascending.
    if (ascending.is_none() || length(ascending) != length(column_list)) {
        // One True for each column the list holds, counted by walking it: the
        // length it claims sizes nothing (a __len__ of a billion over two names
        // made [True] * n fill 8 GB for seconds before the step was refused).
        Py_ssize_t columns = 0;
        nb::object items = checked(PyObject_GetIter(column_list.ptr()));
        SignalCheck signals;
        while (nb::object item = nb::steal(PyIter_Next(items.ptr()))) {
            ++columns;
            signals.tick();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::list one;
        one.append(nb::bool_(true));
        ascending = checked(PySequence_Repeat(one.ptr(), columns));
    }
    return run(self, "SORT", {{"COLUMN_LIST", column_list}, {"ASCENDING_LIST", ascending}});
}

NVX_DEF(group_by_column, "", (self), (columns, "List[str]"), (aggregation, "dict")) {
    return run(self, "GROUP_BY", {{"COLUMN_LIST", columns}, {"GROUP_BY_AGG_DICT", aggregation}});
}

NVX_DEF(time_sample, "", (self), (date_column, "str"), (summary_column, "str"), (summary_method, "str"),
        (frequency, "str")) {
    return run(self, "TIME_SAMPLE",
               {{"TIME_SAMPLE_DATE_COL", date_column},
                {"TIME_SAMPLE_SUMMARY_COL", summary_column},
                {"TIME_SAMPLE_AGG_METHOD", summary_method},
                {"TIME_SAMPLE_FREQUENCY", frequency}});
}

NVX_DEF(update_values, "", (self), (column_name, "str"), (old_value, "str"), (new_value, "str")) {
    return run(self, "UPDATE_VALUES",
               {{"COLUMN_NAME", column_name}, {"OLD_VALUE", old_value}, {"NEW_VALUE", new_value}});
}

NVX_DEF(run_formula, "", (self), (new_column_name, "str"), (formula_expression, "str")) {
    return run(self, "RUN_FORMULA", {{"NEW_COLUMN_NAME", new_column_name}, {"FORMULA_EXPRESSION", formula_expression}});
}

NVX_DEF(join_ws, "", (self), (conn_conf, "str | dict"), (left_key_col_name, "str"), (right_key_col_name, "str"),
        (right_ws_name, "", nvx::none_value), (join_technique, "", "Left"), (suffix_for_overlap, "", "_right"),
        (summary_column, "", false)) {
    if (!truthy(conn_conf)) raise(PyExc_ValueError, "Right conn_conf to join must be provided");
    // A ready record is not taken: only what describes one.
    nb::object record =
        conn_conf_from(conn_conf, "Wrong conn_conf. Please provide a dict, json string or path to a json file");
    return run(self, "JOIN",
               {{"CONN_CONF", record},
                {"RIGHT_WS_NAME", right_ws_name},
                {"LEFT_KEY_COLUMN_NAME", left_key_col_name},
                {"RIGHT_KEY_COLUMN_NAME", right_key_col_name},
                {"JOIN_TECHNIQUE", join_technique},
                {"JOIN_SUFFIX_FOR_OVERLAP", suffix_for_overlap},
                {"JOIN_SUMMARY_COLUMN", summary_column}});
}

}  // namespace nvx::proc_hub
