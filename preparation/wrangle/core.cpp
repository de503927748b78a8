// The engine itself: construction with the sorted formula list, the engine of
// a frame, sampling, and the dispatcher that hands a step to its operation.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

nb::object init(nb::handle self) {
    self.attr("arr_f") = nb::list();
    self.attr("populate_arr_f")();
    return nb::none();
}

nb::object get_eng(nb::handle df) { return global("NVXEng").attr("get_eng")(df); }

nb::object populate_arr_f(nb::handle self) {
    nb::object arr_f = self.attr("arr_f");
    arr_f.attr("clear")();
    // sorted() is stable and compares texts by code point: "DAY" < "DAYS_IN_MONTH" < "DAY_NAME".
    nb::object by_name = import_attr("operator", "itemgetter")(1);
    nb::object rows = import_attr("builtins", "sorted")(global("WrangleC2").attr("arr_fn"), "key"_a = by_name);
    nb::object make = global("NVXFunction");
    nb::object append = arr_f.attr("append");
    for (nb::handle row : rows) append(make(row));
    return nb::none();
}

nb::object sample(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    nb::object method = nb::borrow(sampling_method);
    if (method.is_none() || method.equal(nb::str(""))) method = nb::str("ALL");
    if (sample_size.is_none()) return nb::borrow(df);
    nb::object upper = method.attr("upper")();
    if (upper.equal(nb::str("TOP"))) return df.attr("head")(sample_size);
    if (upper.equal(nb::str("RANDOM"))) return df.attr("sample")("n"_a = sample_size);
    if (upper.equal(nb::str("BOTTOM"))) return df.attr("tail")(sample_size);
    return nb::borrow(df);
}

namespace {

enum class Call { plain, sql, save };
struct Route { const char* type; const char* operation; Call call; };

// The order of the tests; the operations are looked up on the instance, so a
// subclass can replace any one of them.
const Route kRoutes[] = {
    {"SAVE", "_step_save", Call::save},
    {"JOIN", "_step_join", Call::plain},
    {"DELETE_COLUMNS", "_step_delete_columns", Call::plain},
    {"RENAME_COLUMN", "_step_rename_column", Call::plain},
    {"RENAME_COLUMNS", "_step_rename_columns", Call::plain},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type", Call::plain},
    {"RUN_FILTER", "_step_run_filter", Call::plain},
    {"RUN_FORMULA", "_step_run_formula", Call::plain},
    {"ONE_HOT", "_step_one_hot", Call::plain},
    {"CATEGORICAL_MAP", "_step_categorical_map", Call::plain},
    {"SPLIT_COLUMN", "_step_split_column", Call::plain},
    {"HANDLE_MISSING", "_step_handle_missing", Call::plain},
    {"UPDATE_VALUES", "_step_update_values", Call::plain},
    {"RUN_CODE", "_step_run_code", Call::plain},
    {"RUN_SQL", "_step_run_sql", Call::sql},
    {"SORT", "_step_sort", Call::plain},
    {"GROUP_BY", "_step_group_by", Call::plain},
    {"TIME_SAMPLE", "_step_time_sample", Call::plain},
    {"PREDICT_API", "_step_predict_with_api", Call::plain},
};

}  // namespace

nb::object run_step(nb::handle self, nb::handle df, nb::handle step) {
    nb::object type = step.attr("step_type");
    check(!type.is_none());
    check_that([&] { return !truthy(str(type).attr("startswith")("NODE_")); },
               "Worker steps need to be run in the child class at the Worker");
    nb::object types = global("StepType");
    for (const Route& r : kRoutes) {
        if (!type.equal(types.attr(r.type))) continue;
        nb::object operation = self.attr(r.operation);
        switch (r.call) {
            case Call::save:
                operation(df, step);
                return nb::borrow(df);
            case Call::sql:
                return operation("table__4__sql"_a = df, "step"_a = step);
            case Call::plain:
                return operation(df, step);
        }
    }
    raise_text(PyExc_AttributeError, (Text() << "Unknown step " << type).done());
}

}  // namespace nvx::wrangle
