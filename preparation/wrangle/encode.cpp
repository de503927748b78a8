// Encodings of one column: one-hot indicators, integer codes, split parts.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/spark_common/spark_pandas.hpp"

namespace nvx::wrangle {

// _StepByPartition(operation, step, meta, fill_value): WrangleC.<operation>(part, step)
// on one partition, with the columns of meta in its order; a column the
// partition's own rows did not make (a value or a part it lacks) holds
// fill_value, typed as in meta.
nb::object by_partition_init(nb::handle self, nb::handle operation, nb::handle step, nb::handle meta,
                             nb::handle fill_value) {
    self.attr("operation") = operation;
    self.attr("step") = step;
    self.attr("meta") = meta;
    self.attr("fill_value") = fill_value;
    return nb::none();
}

nb::object by_partition_call(nb::handle self, nb::handle part) {
    nb::object result = global("WrangleC").attr(self.attr("operation"))(part, self.attr("step"));
    nb::object meta = self.attr("meta");
    nb::object made = result.attr("columns");
    result = result.attr("reindex")("columns"_a = meta.attr("columns"), "fill_value"_a = self.attr("fill_value"));
    nb::dict types;
    for (nb::handle column : meta.attr("columns"))
        if (!contains(made, column)) types[column] = meta.attr("dtypes")[column];
    return nb::len(types) ? result.attr("astype")(types) : result;
}

nb::object by_partition_reduce(nb::handle self) {
    return nb::make_tuple(
        nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
        nb::make_tuple(self.attr("operation"), self.attr("step"), self.attr("meta"), self.attr("fill_value")));
}

// The step run by partition with the pandas operation, as a frame with meta's columns.
static nb::object by_partitions(nb::handle df, const char* operation, nb::handle step, nb::handle meta,
                                nb::handle fill_value) {
    nb::object runner = global("_StepByPartition")(operation, step, meta, fill_value);
    return df.attr("map_partitions")(runner, "meta"_a = meta);
}

// The distinct values of a Dask column in the order pandas' unique() gives them
// (first appearance, a missing value once): Dask's unique() answers in its own
// order. One small reduction.
static nb::object distinct_values(nb::handle column) {
    return column.attr("drop_duplicates")("split_out"_a = 1).attr("compute")();
}

nb::object step_one_hot(nb::handle df, nb::handle step) {
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object column_prefix = param<"COLUMN_PREFIX">(step);
    Eng engine = engine_of(df);
    if (engine == Eng::pandas) {
        nb::object hot = global("pd").attr("get_dummies")(df[column_name], "prefix"_a = column_prefix);
        return df.attr("join")(hot, "how"_a = "left");
    }
    if (is_rapids_kind(engine)) {
        nb::object codes = df[column_name].attr("unique")();
        return df.attr("one_hot_encoding")(column_name, column_prefix, codes);
    }
    if (engine == Eng::dask) {
        // The source column becomes categorical, in the frame passed in, with the
        // categories pandas' get_dummies finds: the distinct values in its sorted
        // order (one small reduction; categorize() would make every text column
        // categorical, in the order Dask meets the values). Each partition is then
        // encoded by pandas and joined on its own rows, every category's indicator
        // present, so the rows keep their order.
        nb::object pd = global("pd");
        nb::object column = df[column_name];
        nb::object dtype = column.attr("dtype");
        if (!is_instance(dtype, pd.attr("CategoricalDtype"))) {
            nb::object values = distinct_values(column).attr("dropna")();
            nb::object categories = unpack<2>(pd.attr("factorize")(values, "sort"_a = true))[1];
            dtype = pd.attr("CategoricalDtype")(categories);
        } else if (!truthy(column.attr("cat").attr("known"))) {
            dtype = column.attr("cat").attr("as_known")().attr("dtype");
        }
        df[column_name] = column.attr("astype")(dtype);
        nb::object meta = global("WrangleC").attr("_step_one_hot")(df.attr("_meta"), step);
        return by_partitions(df, "_step_one_hot", step, meta, nb::bool_(false));
    }
    // Spark, and whatever get_eng answers beyond the five engines.
    nb::object ps = spark_common::spark_pandas();
    ps.attr("set_option")("compute.ops_on_diff_frames", true);
    nb::object category_pd = df[column_name].attr("to_pandas")();
    nb::object encoded = global("pd").attr("get_dummies")(category_pd, "prefix"_a = column_prefix);
    return df.attr("join")(ps.attr("from_pandas")(encoded));
}

nb::object step_categorical_map(nb::handle df, nb::handle step) {
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object column_suffix = param<"COLUMN_SUFFIX">(step);
    Eng engine = engine_of(df);
    nb::object unique = df[column_name].attr("unique")();
    // Plain Python values, so the printed table reads {2: 1, 10: 2}. Spark's
    // column is brought over in its pandas form, as on the GPU engines.
    if (is_rapids_kind(engine) || engine == Eng::spark) unique = unique.attr("to_pandas")();
    else if (engine == Eng::dask) unique = distinct_values(df[column_name]);
    nb::list keys = has_attr(unique, "tolist") ? nb::list(unique.attr("tolist")()) : nb::list(unique);
    keys.attr("sort")();
    // dict(zip(keys, range(1, len(keys) + 1))): one pass in the interpreter's own loop.
    nb::object codes = import_attr("builtins", "range")(1, nb::len(keys) + 1);
    nb::object table = import_attr("builtins", "dict")(import_attr("builtins", "zip")(keys, codes));
    print_line(Stream::out, (Text() << "Categorical mapping used: \n" << table).done());
    nb::object new_name = (Text() << column_name << "_" << column_suffix).done();
    // Dask guesses a map's result type from made-up values, with a warning (and guesses float for codes
    // the mapping makes int): the codes' type is told.
    df[new_name] = engine == Eng::dask
                       ? df[column_name].attr("map")(table, "meta"_a = nb::make_tuple(new_name, "int64"))
                       : df[column_name].attr("map")(table);
    return nb::borrow(df);
}

nb::object step_split_column(nb::handle df, nb::handle step) {
    Eng engine = engine_of(df);
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object split_using = param<"SPLIT_USING">(step);
    nb::object number_of_splits = param_or<"NUMBER_OF_SPLITS">(step, nb::int_(-1));
    // Dask must know the number of parts beforehand.
    const bool no_limit = number_of_splits.equal(nb::int_(-1));
    if (no_limit && is_dask_kind(engine)) number_of_splits = nb::int_(10);
    nb::object split_step = nb::borrow(step);
    if (engine == Eng::dask) {
        // Dask names the part columns before it splits: as many as pandas makes
        // where the limit is the user's (the widest row's parts, a small
        // reduction), 11 without one. Each partition is split by pandas and
        // joined on its own rows; parts a partition lacks are missing.
        nb::object limit = number_of_splits;
        if (!no_limit) {
            nb::object column = df[column_name];
            nb::object widest = column.attr("str")
                                    .attr("split")("pat"_a = split_using, "n"_a = number_of_splits)
                                    .attr("str")
                                    .attr("len")()
                                    .attr("max")();
            auto [most, rows] = unpack<2>(import_attr("dask", "compute")(widest, column.attr("size")));
            const bool none = truthy(import_attr("pandas", "isna")(most));
            nb::object parts_made = none ? nb::int_(truthy(rows) ? 1 : 0)
                                         : nb::int_(nb::cast<Py_ssize_t>(import_attr("builtins", "int")(most)));
            if (parts_made.equal(nb::int_(0))) return df.attr("copy")();
            nb::object cap = checked(PyNumber_Add(number_of_splits.ptr(), nb::int_(1).ptr()));
            if (truthy(checked(PyObject_RichCompare(parts_made.ptr(), cap.ptr(), Py_LT))))
                limit = checked(PyNumber_Subtract(parts_made.ptr(), nb::int_(1).ptr()));
        }
        number_of_splits = limit;
        split_step = import_attr("copy", "copy")(step);
        nb::object params = import_attr("builtins", "dict")(step.attr("step_params"));
        params[global("StepParam").attr("NUMBER_OF_SPLITS")] = number_of_splits;
        split_step.attr("step_params") = params;
    }
    nb::object parts =
        df[column_name].attr("str").attr("split")("pat"_a = split_using, "n"_a = number_of_splits, "expand"_a = true);
    nb::dict names;
    for (nb::handle label : parts.attr("columns")) {
        nb::object number = checked(PyNumber_Add(label.ptr(), nb::int_(1).ptr()));
        names[label] = (Text() << column_name << "_" << number).done();
    }
    parts = parts.attr("rename")("columns"_a = names);
    if (engine == Eng::dask) {
        nb::object meta = df.attr("_meta").attr("join")(parts.attr("_meta"), "how"_a = "left");
        return by_partitions(df, "_step_split_column", split_step, meta, nb::none());
    }
    return df.attr("join")(parts, "how"_a = "left");
}

}  // namespace nvx::wrangle
