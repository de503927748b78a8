// Sorting, grouping with aggregations, and time sampling.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"

#include <limits>
#include <vector>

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
    if (!is_dask_kind(engine_of(df))) {
        nb::object result = df.attr("groupby")(columns).attr("agg")(aggregations);
        result.attr("columns") = names;
        return result.attr("reset_index")();
    }
    // Dask sums a group partition by partition, then the partial sums skipping a
    // missing one: a partition holding both infinities of a group drops out, where
    // pandas' sum and mean are NaN. Whether each group holds +inf and -inf of a
    // summed or averaged float column is aggregated alongside (the largest of two
    // flags), and those groups' sums and means made NaN.
    nb::object frame = nb::borrow(df);
    nb::dict asked = nb::borrow<nb::dict>(import_attr("builtins", "dict")(aggregations));
    nb::object inf = nb::float_(std::numeric_limits<double>::infinity());
    nb::object minus_inf = nb::float_(-std::numeric_limits<double>::infinity());
    struct Flagged {
        std::vector<nb::object> results;
        nb::object above, below;
    };
    std::vector<Flagged> flagged;
    nb::list flag_names;
    nb::object existing = nb::list(df.attr("columns"));
    auto fresh_name = [&](const char* stem) {
        for (int k = 0;; ++k) {
            nb::object name = (Text() << "__" << stem << "_" << nb::int_(flagged.size()) << "_" << nb::int_(k)).done();
            if (!contains(existing, name) && !contains(flag_names, name)) return name;
        }
    };
    for (nb::handle key : aggregations) {
        // a float column of its own (two of one name are a frame, without one dtype)
        nb::object column = frame[key];
        bool floats = !contains(columns, key) && has_attr(column, "dtype") &&
                      equals(column.attr("dtype").attr("kind"), nb::str("f"));
        Flagged f;
        for (nb::handle agg : aggregations[key]) {
            nb::object name = (Text() << key << "_" << agg).done();
            if (floats && (nb::str("sum").equal(agg) || nb::str("mean").equal(agg))) f.results.push_back(name);
        }
        if (f.results.empty()) continue;
        f.above = fresh_name("above");
        flag_names.append(f.above);
        f.below = fresh_name("below");
        flag_names.append(f.below);
        nb::dict flags;
        flags[f.above] = column.attr("__eq__")(inf);
        flags[f.below] = column.attr("__eq__")(minus_inf);
        frame = call_kw(frame.attr("assign"), nb::tuple(), flags);
        nb::list largest;
        largest.append("max");
        asked[f.above] = largest;
        asked[f.below] = largest;
        flagged.push_back(std::move(f));
    }
    // Dask gives the groups in its own order unless asked to sort them, as pandas does by default.
    nb::object result = frame.attr("groupby")(columns, "sort"_a = true).attr("agg")(asked);
    nb::list all_names = nb::list(names);
    for (nb::handle name : flag_names) all_names.append(name);
    result.attr("columns") = all_names;
    if (!flagged.empty()) {
        nb::dict masked;
        for (const Flagged& f : flagged) {
            nb::object both = result[f.above].attr("__and__")(result[f.below]);
            for (const nb::object& name : f.results) masked[name] = result[name].attr("mask")(both);
        }
        result = call_kw(result.attr("assign"), nb::tuple(), masked).attr("drop")("columns"_a = flag_names);
    }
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
        // The date column summarised over itself is two columns of one name, whose
        // resampling pandas refuses (the class telling naive from zoned dates): its own
        // step on the frame's empty form gives that refusal.
        if (equals(date, summary)) global("WrangleC").attr("_step_time_sample")(df.attr("_meta"), step);
        // Resampled by the index, with known divisions: the date column becomes
        // the index, sorted by set_index, without the rows that have no date
        // (which pandas' resample leaves out too, and which Dask cannot place).
        // Up to one dated row has no span to divide: pandas' own step answers
        // for it (at most one row in memory) and for a frame without rows (its
        // empty form).
        nb::list subset;
        subset.append(date);
        nb::object dated = result.attr("dropna")("subset"_a = subset);
        // Texts summarised as the object column pandas summarises (a bucket of none sums to 0 there).
        if (!equals(date, summary) && dask_rows::arrow_texts_of_object(dated.attr("_meta")[summary].attr("dtype"))) {
            nb::dict as_object;
            as_object[summary] = import_attr("builtins", "object");
            dated = dated.attr("astype")(as_object);
        }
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
            // Told apart by their count of values: a bucket of missing values counts 0 too, and pandas gives it the
            // same.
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
