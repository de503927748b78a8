// Sorting, grouping with aggregations, and time sampling.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

nb::object step_sort(nb::handle df, nb::handle step) {
    Eng engine = engine_of(df);
    nb::object columns = param<"COLUMN_LIST">(step);
    nb::object ascending = param_or<"ASCENDING_LIST">(step, nb::list());
    if (is_dask_kind(engine)) {
        print_line(Stream::out, "DASK engine does not support sorting");
        return nb::borrow(df);
    }
    if (truthy(ascending)) return df.attr("sort_values")("by"_a = columns, "ascending"_a = ascending);
    return df.attr("sort_values")("by"_a = columns);
}

nb::object step_group_by(nb::handle df, nb::handle step) {
    nb::object columns = param<"COLUMN_LIST">(step);
    nb::object aggregations = param<"GROUP_BY_AGG_DICT">(step);
    nb::list names;
    for (nb::handle key : aggregations)
        for (nb::handle agg : aggregations[key]) names.append((Text() << key << "_" << agg).done());
    // Dask gives the groups in its own order unless asked to sort them, as pandas does by default.
    nb::object grouped = is_dask_kind(engine_of(df)) ? df.attr("groupby")(columns, "sort"_a = true)
                                                      : df.attr("groupby")(columns);
    nb::object result = grouped.attr("agg")(aggregations);
    result.attr("columns") = names;
    return result.attr("reset_index")();
}

nb::object step_time_sample(nb::handle df, nb::handle step) {
    nb::object date = param<"TIME_SAMPLE_DATE_COL">(step);
    nb::object summary = param<"TIME_SAMPLE_SUMMARY_COL">(step);
    nb::object method = param<"TIME_SAMPLE_AGG_METHOD">(step);
    nb::object frequency = param<"TIME_SAMPLE_FREQUENCY">(step);
    nb::list both;
    both.append(date);
    both.append(summary);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object result = df.attr("loc")[nb::make_tuple(all_rows, both)];
    if (is_dask_kind(engine_of(df))) {
        // Dask resamples by the index only, with known divisions: the date
        // column becomes the index. A single partition is not sorted by
        // set_index and keeps unknown divisions; its bounds then come from
        // the partition itself.
        nb::object indexed = result.attr("set_index")(date);
        if (!truthy(getattr_or(indexed, "known_divisions", nb::bool_(true))))
            indexed = result.attr("set_index")(date, "sorted"_a = true);
        result = indexed.attr("resample")(frequency);
    } else {
        result = result.attr("resample")(frequency, "on"_a = date);
    }
    return result.attr("agg")(method).attr("reset_index")();
}

}  // namespace nvx::wrangle
