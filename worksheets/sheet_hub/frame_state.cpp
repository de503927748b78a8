// The worksheet's frames, steps and frame metadata, each replaced as a whole.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

namespace {

// list(values): a new list holding the same items.
nb::object list_of(nb::handle values) { return checked(PySequence_List(values.ptr())); }

// int(value), as Python reads it: an integer as it is, a text spelling one,
// a fractional number truncated toward zero; anything else raises.
nb::object as_int(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

nb::object item(nb::handle mapping, nb::handle key) { return checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }

}  // namespace

NVX_DEF(reset_step_list, "", (self)) {
    nb::object ws = worksheet(self);
    // The current frame goes first, so a worksheet without its loaded frame
    // is left holding none rather than a frame that no step list explains.
    ws.attr("df") = nb::none();
    nb::object original = ws.attr("original_df");
    check(!original.is_none());
    ws.attr("df") = original.attr("copy")();

    nb::object is_load_step = global("StepType").attr("is_load_step");
    nb::list kept;
    for (nb::handle step : ws.attr("step_list")) {
        nb::object step_type = step.attr("step_type");
        check_that([&] { return truthy(step_type); });
        if (truthy(is_load_step(step_type))) kept.append(step);
    }
    ws.attr("step_list") = kept;
    self.attr("reset_col_view_stat_list")();
    return nb::none();
}

NVX_DEF(load_df, "", (self), (df), (load_step, "Optional[Step]", nvx::none_value)) {
    nb::object ws = worksheet(self);
    with_busy(ws, [&] { ws.attr("load_df")("df"_a = df, "load_step"_a = load_step); });
    return nb::none();
}

NVX_DEF(update_df, "", (self), (df, "pd.DataFrame"), (df_meta, "Optional[dict]", nvx::none_value)) {
    check(!df.is_none(), "Dataframe to update = None");
    nb::object ws = worksheet(self);
    with_busy(ws, [&] {
        ws.attr("df") = df;
        if (!df_meta.is_none()) {
            self.attr("df_meta") = df_meta;
            self.attr("update_df_meta")();
        }
    });
    return nb::none();
}

NVX_DEF(update_df_meta_total_rows, "", (self)) {
    nb::object meta = self.attr("df_meta");
    if (meta.is_none()) return nb::none();
    nb::object footer = global("APIFooter");
    nb::object worker_rows = footer.attr("DF_WORKER_ROWS"), total_rows = footer.attr("DF_TOTAL_ROWS"),
               estimated = footer.attr("DF_TOTAL_ROWS_IS_ESTIMATED");
    // The worksheet's own settings record, changed in place.
    auto settings = [&] { return self.attr("ws").attr("sampling_settings"); };
    if (contains(meta, worker_rows)) {
        nb::object rows = as_int(item(meta, worker_rows));
        settings().attr("total_rows") = rows;
    } else if (contains(meta, total_rows)) {
        nb::object rows = as_int(item(meta, total_rows));
        nb::object target = settings();
        target.attr("total_rows") = rows;
        // The byte size belonged to the rows the worker held, not to the whole source.
        target.attr("total_size_in_bytes") = nb::none();
    }
    if (contains(meta, estimated)) {
        bool is_estimated = str(item(meta, estimated)).attr("lower")().equal(nb::str("true"));
        settings().attr("total_rows_is_estimated") = nb::bool_(is_estimated);
    }
    return nb::none();
}

NVX_DEF(update_df_meta, "", (self)) {
    self.attr("_update_df_meta_total_rows")();
    return nb::none();
}

NVX_DEF(update_steps, "", (self), (new_step_list, "List[Step]")) {
    nb::object ws = worksheet(self);
    with_busy(ws, [&] { ws.attr("step_list") = list_of(new_step_list); });
    return nb::none();
}

NVX_DEF(get_steps_dict, "List[dict]", (self)) {
    nb::list result;
    nb::object ws = worksheet(self);
    // Each step's own attribute dictionary, not a copy: callers edit steps through it.
    for (nb::handle step : ws.attr("step_list")) result.append(step.attr("__dict__"));
    return result;
}

NVX_DEF(get_steps_from_dict, "", (self), (step_dict_list, "List[dict]")) {
    nb::list result;
    if (step_dict_list.is_none()) return result;
    for (nb::handle step_dict : step_dict_list) {
        try {
            result.append(global("Step").attr("create_from_dict")(step_dict));
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            Handling handling(e);
            Logger::of(self).error("Could not load step from dict", exc_info_handled());
        }
    }
    return result;
}

}  // namespace nvx::sheet_hub
