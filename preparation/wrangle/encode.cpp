// Encodings of one column: one-hot indicators, integer codes, split parts.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/spark_common/spark_pandas.hpp"

namespace nvx::wrangle {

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
        nb::object dd = import_module("dask.dataframe");
        df[column_name] = df[column_name].attr("astype")("category");
        nb::object categorized = df.attr("categorize")();
        nb::object hot = dd.attr("get_dummies")(categorized[column_name], "prefix"_a = column_prefix);
        return categorized.attr("join")(hot, "how"_a = "left");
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
    else if (engine == Eng::dask) unique = unique.attr("compute")();
    nb::list keys = has_attr(unique, "tolist") ? nb::list(unique.attr("tolist")()) : nb::list(unique);
    keys.attr("sort")();
    // dict(zip(keys, range(1, len(keys) + 1))): one pass in the interpreter's own loop.
    nb::object codes = import_attr("builtins", "range")(1, nb::len(keys) + 1);
    nb::object table = import_attr("builtins", "dict")(import_attr("builtins", "zip")(keys, codes));
    print_line(Stream::out, (Text() << "Categorical mapping used: \n" << table).done());
    nb::object new_name = (Text() << column_name << "_" << column_suffix).done();
    // Dask guesses a map's result type from made-up values, with a warning (and guesses float for codes
    // the mapping makes int): the codes' type is told.
    df[new_name] = engine == Eng::dask ? df[column_name].attr("map")(table, "meta"_a = nb::make_tuple(new_name, "int64"))
                                       : df[column_name].attr("map")(table);
    return nb::borrow(df);
}

nb::object step_split_column(nb::handle df, nb::handle step) {
    Eng engine = engine_of(df);
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object split_using = param<"SPLIT_USING">(step);
    nb::object number_of_splits = param_or<"NUMBER_OF_SPLITS">(step, nb::int_(-1));
    // Dask must know the number of parts beforehand.
    if (number_of_splits.equal(nb::int_(-1)) && is_dask_kind(engine)) number_of_splits = nb::int_(10);
    nb::object parts = df[column_name].attr("str").attr("split")("pat"_a = split_using, "n"_a = number_of_splits,
                                                                 "expand"_a = true);
    nb::dict names;
    for (nb::handle label : parts.attr("columns")) {
        nb::object number = checked(PyNumber_Add(label.ptr(), nb::int_(1).ptr()));
        names[label] = (Text() << column_name << "_" << number).done();
    }
    parts = parts.attr("rename")("columns"_a = names);
    return df.attr("join")(parts, "how"_a = "left");
}

}  // namespace nvx::wrangle
