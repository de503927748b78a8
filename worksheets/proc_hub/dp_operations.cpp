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
void put(nb::dict& params, const char* key, nb::handle value) {
    params[global("StepParam").attr(key)] = value;
}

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

nb::object delete_columns(const Args& a) {
    return run(a[0], "DELETE_COLUMNS", {{"COLUMN_LIST", a[1]}});
}

nb::object rename_column(const Args& a) {
    return run(a[0], "RENAME_COLUMN", {{"FROM_COLUMN_NAME", a[1]}, {"TO_COLUMN_NAME", a[2]}});
}

nb::object rename_columns(const Args& a) {
    return run(a[0], "RENAME_COLUMNS", {{"COLUMNS_DICT", a[1]}});
}

nb::object change_column_type(const Args& a) {
    return run(a[0], "CHANGE_COLUMN_TYPE", {{"COLUMN_NAME", a[1]}, {"COLUMN_TYPE", a[2]}});
}

nb::object filter(const Args& a) {
    return run(a[0], "RUN_FILTER", {{"FILTER_EXPRESSION", a[1]}});
}

nb::object one_hot(const Args& a) {
    return run(a[0], "ONE_HOT", {{"COLUMN_NAME", a[1]}, {"COLUMN_PREFIX", a[2]}});
}

nb::object categorical_map(const Args& a) {
    return run(a[0], "CATEGORICAL_MAP", {{"COLUMN_NAME", a[1]}, {"COLUMN_SUFFIX", a[2]}});
}

nb::object split_column(const Args& a) {
    return run(a[0], "SPLIT_COLUMN", {{"COLUMN_NAME", a[1]}, {"SPLIT_USING", a[2]}});
}

nb::object handle_missing(const Args& a) {
    nb::dict params;
    put(params, "HANDLE_MISSING_TECHNIQUE", a[1]);
    put(params, "HANDLE_MISSING_CUSTOM_VALUE", a[2]);
    // Without a column list the step concerns every column; an empty list is a list.
    if (!a[3].is_none()) put(params, "COLUMN_LIST", a[3]);
    return run_new_step(a[0], "HANDLE_MISSING", params);
}

nb::object sort_column(const Args& a) {
    nb::handle column_list = a[1];
    nb::object ascending = nb::borrow(a[2]);
    // No list, or one of another length: every column ascending.
    if (ascending.is_none() || length(ascending) != length(column_list)) {
        // [True] * n: a length no memory can hold fails at once instead of filling the machine first.
        nb::list one;
        one.append(nb::bool_(true));
        ascending = nb::steal(PySequence_Repeat(one.ptr(), length(column_list)));
        if (!ascending) throw nb::python_error();
    }
    return run(a[0], "SORT", {{"COLUMN_LIST", column_list}, {"ASCENDING_LIST", ascending}});
}

nb::object group_by_column(const Args& a) {
    return run(a[0], "GROUP_BY", {{"COLUMN_LIST", a[1]}, {"GROUP_BY_AGG_DICT", a[2]}});
}

nb::object time_sample(const Args& a) {
    return run(a[0], "TIME_SAMPLE",
               {{"TIME_SAMPLE_DATE_COL", a[1]}, {"TIME_SAMPLE_SUMMARY_COL", a[2]},
                {"TIME_SAMPLE_AGG_METHOD", a[3]}, {"TIME_SAMPLE_FREQUENCY", a[4]}});
}

nb::object update_values(const Args& a) {
    return run(a[0], "UPDATE_VALUES", {{"COLUMN_NAME", a[1]}, {"OLD_VALUE", a[2]}, {"NEW_VALUE", a[3]}});
}

nb::object run_formula(const Args& a) {
    return run(a[0], "RUN_FORMULA", {{"NEW_COLUMN_NAME", a[1]}, {"FORMULA_EXPRESSION", a[2]}});
}

nb::object join(const Args& a) {
    // (self, conn_conf, left_key_col_name, right_key_col_name, right_ws_name, join_technique,
    //  suffix_for_overlap, summary_column)
    nb::object conn_conf = nb::borrow(a[1]);
    if (!truthy(conn_conf)) raise(PyExc_ValueError, "Right conn_conf to join must be provided");
    // A ready record is not taken: only what describes one.
    nb::object record =
        conn_conf_from(conn_conf, "Wrong conn_conf. Please provide a dict, json string or path to a json file");
    return run(a[0], "JOIN",
               {{"CONN_CONF", record}, {"RIGHT_WS_NAME", a[4]}, {"LEFT_KEY_COLUMN_NAME", a[2]},
                {"RIGHT_KEY_COLUMN_NAME", a[3]}, {"JOIN_TECHNIQUE", a[5]}, {"JOIN_SUFFIX_FOR_OVERLAP", a[6]},
                {"JOIN_SUMMARY_COLUMN", a[7]}});
}

}  // namespace nvx::proc_hub
