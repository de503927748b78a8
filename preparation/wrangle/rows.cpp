// Sorting, grouping with aggregations, and time sampling.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"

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
    const Eng engine = engine_of(df);
    if (engine == Eng::dask) {
        // Resampled by the index, with known divisions: the date column becomes
        // the index, sorted by set_index, without the rows that have no date
        // (which pandas' resample leaves out too, and which Dask cannot place).
        // Up to one dated row has no span to divide: pandas' own step answers
        // for it (at most one row in memory) and for a frame without rows (its
        // empty form).
        nb::list subset;
        subset.append(date);
        nb::object dated = result.attr("dropna")("subset"_a = subset);
        nb::object rows = dated.attr("shape")[0];
        if (!PyLong_Check(rows.ptr())) rows = rows.attr("compute")();
        if (truthy(checked(PyObject_RichCompare(rows.ptr(), nb::int_(1).ptr(), Py_LE)))) {
            nb::object frame = truthy(rows) ? dated.attr("compute")() : df.attr("_meta");
            nb::object in_memory = global("WrangleC").attr("_step_time_sample")(frame, step);
            return import_attr("dask.dataframe", "from_pandas")(in_memory, "npartitions"_a = 1);
        }
        nb::object indexed = dated.attr("set_index")(date);
        if (!truthy(getattr_or(indexed, "known_divisions", nb::bool_(true))))
            indexed = dated.attr("set_index")(date, "sorted"_a = true);
        nb::object sampled = indexed.attr("resample")(frequency).attr("agg")(method);
        // Dask leaves a bucket that no partition's rows fall in missing; pandas
        // gives it what the method gives for no rows (a sum 0), in the column's type.
        nb::object column = sampled.attr("_meta")[summary];
        nb::object none = or_else<nb::object>(nb::none(), [&] {
            return import_attr("pandas", "Series")(nb::list(), "dtype"_a = indexed.attr("_meta")[summary].attr("dtype"))
                .attr("agg")(method);
        });
        if (!none.is_none() && !truthy(import_attr("pandas", "isna")(none)) &&
            truthy(import_attr("pandas.api.types", "is_scalar")(none))) {
            // Told apart by their count of values: a bucket of missing values counts 0 too, and pandas gives it the same.
            nb::object counts = indexed[summary].attr("resample")(frequency).attr("count")();
            nb::object kept = sampled[summary].attr("where")(counts.attr("__ne__")(0), none);
            nb::dict assigned;
            assigned[summary] = kept;
            sampled = call_kw(sampled.attr("assign"), nb::tuple(), assigned);
        }
        // in the type Dask's own form names (partitions without a bucket's rows make it object)
        nb::dict types;
        types[summary] = column.attr("dtype");
        sampled = sampled.attr("astype")(types);
        sampled = sampled.attr("reset_index")();
        // pandas numbers the buckets from 0; Dask numbers each partition from 0.
        return dask_rows::numbered_rows(sampled);
    }
    if (is_dask_kind(engine)) {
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
