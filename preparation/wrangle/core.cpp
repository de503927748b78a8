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
// The names as interned texts made once (the dispatch runs at every step).
struct Route { nb::handle (*type)(); nb::handle (*operation)(); Call call; };

// The order of the tests; the operations are looked up on the instance, so a
// subclass can replace any one of them.
const Route kRoutes[] = {
    {&interned<"SAVE">, &interned<"_step_save">, Call::save},
    {&interned<"JOIN">, &interned<"_step_join">, Call::plain},
    {&interned<"DELETE_COLUMNS">, &interned<"_step_delete_columns">, Call::plain},
    {&interned<"RENAME_COLUMN">, &interned<"_step_rename_column">, Call::plain},
    {&interned<"RENAME_COLUMNS">, &interned<"_step_rename_columns">, Call::plain},
    {&interned<"CHANGE_COLUMN_TYPE">, &interned<"_step_change_column_type">, Call::plain},
    {&interned<"RUN_FILTER">, &interned<"_step_run_filter">, Call::plain},
    {&interned<"RUN_FORMULA">, &interned<"_step_run_formula">, Call::plain},
    {&interned<"ONE_HOT">, &interned<"_step_one_hot">, Call::plain},
    {&interned<"CATEGORICAL_MAP">, &interned<"_step_categorical_map">, Call::plain},
    {&interned<"SPLIT_COLUMN">, &interned<"_step_split_column">, Call::plain},
    {&interned<"HANDLE_MISSING">, &interned<"_step_handle_missing">, Call::plain},
    {&interned<"UPDATE_VALUES">, &interned<"_step_update_values">, Call::plain},
    {&interned<"RUN_CODE">, &interned<"_step_run_code">, Call::plain},
    {&interned<"RUN_SQL">, &interned<"_step_run_sql">, Call::sql},
    {&interned<"SORT">, &interned<"_step_sort">, Call::plain},
    {&interned<"GROUP_BY">, &interned<"_step_group_by">, Call::plain},
    {&interned<"TIME_SAMPLE">, &interned<"_step_time_sample">, Call::plain},
    {&interned<"PREDICT_API">, &interned<"_step_predict_with_api">, Call::plain},
};

}  // namespace

nb::object run_step(nb::handle self, nb::handle df, nb::handle step) {
    nb::object type = step.attr(interned<"step_type">());
    check(!type.is_none());
    check_that([&] { return !truthy(str(type).attr(interned<"startswith">())("NODE_")); },
               "Worker steps need to be run in the child class at the Worker");
    nb::object types = global("StepType");
    // A member of the enumeration itself equals only itself (each member's value
    // is its own name), so identity answers for it; any other value is compared.
    const bool member = type.type().is(types);
    for (const Route& r : kRoutes) {
        nb::object candidate = types.attr(r.type());
        if (member ? !type.is(candidate) : !type.equal(candidate)) continue;
        nb::object operation = self.attr(r.operation());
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
