// Column steps: delete, rename one or several, change a column's type.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"

#include "preparation/spark_common/spark_pandas.hpp"

namespace nvx::wrangle {

nb::object step_delete_columns(nb::handle df, nb::handle step) {
    return df.attr("drop")("columns"_a = param<"COLUMN_LIST">(step));
}

nb::object step_rename_column(nb::handle df, nb::handle step) {
    nb::dict names;
    names[param<"FROM_COLUMN_NAME">(step)] = param<"TO_COLUMN_NAME">(step);
    return df.attr("rename")("columns"_a = names);
}

nb::object step_rename_columns(nb::handle df, nb::handle step) {
    return df.attr("rename")("columns"_a = param<"COLUMNS_DICT">(step));
}

static nb::object frame_module(Eng engine) {
    switch (engine) {
    case Eng::pandas: return import_module("pandas");
    case Eng::dask: return import_module("dask.dataframe");
    case Eng::rapids: return import_module("cudf");
    case Eng::rapids_dask: return import_module("dask_cudf");
    case Eng::spark: return spark_common::spark_pandas();
    case Eng::other: break;
    }
    return nb::none();
}

// astype(name, copy=True, errors="ignore") where the engine takes those keywords;
// Dask's and Spark's astype take the type alone. pandas gets no copy keyword:
// copy=True is its default on pandas 2 (a new column), and pandas 3 deprecates it.
static nb::object astype_lenient(Eng engine, nb::handle column, const char* type_name) {
    if (is_dask_kind(engine) || engine == Eng::spark) return column.attr("astype")(type_name);
    if (engine == Eng::pandas) return column.attr("astype")(type_name, "errors"_a = "ignore");
    return column.attr("astype")(type_name, "copy"_a = true, "errors"_a = "ignore");
}

nb::object step_change_column_type(nb::handle df, nb::handle step) {
    Eng engine = engine_of(df);
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object type_name = param<"COLUMN_TYPE">(step);
    nb::object module = frame_module(engine);
    auto is = [&](const char* name) { return type_name.equal(nb::str(name)); };

    nb::object converted;
    if (is("Text") || is("String")) {
        nb::object column = df[column_name];
        // Dask's pyarrow strings of an object column read as that column: pandas 2 writes
        // a missing text 'None' (Dask's strings wrote '<NA>').
        if (engine == Eng::dask && dask_rows::arrow_texts_of_object(column.attr("dtype")))
            column = dask_rows::object_texts(column);
        converted = astype_lenient(engine, column, "str");
    } else if (is("Integer")) {
        converted = df[column_name].attr("astype")(import_attr("builtins", "int"));
    } else if (is("Decimal") || is("Double")) {
        nb::object column = df[column_name];
        // Dask's pyarrow strings make nullable numbers, a missing text <NA>; pandas' object
        // and "str" texts make NaN: they are read as the object column first, as pandas does.
        if (engine == Eng::dask && dask_rows::dask_arrow_texts(column.attr("dtype")))
            column = column.attr("astype")(import_attr("builtins", "object"));
        converted = module.attr("to_numeric")(column);
    } else if (is("Date Time") || is("DateTime")) {
        converted = module.attr("to_datetime")(df[column_name], "errors"_a = "coerce");
    } else if (is("Boolean")) {
        converted = astype_lenient(engine, df[column_name], "bool");
    } else {
        raise_text(PyExc_AttributeError, (Text() << "Unknown data type " << type_name << " ").done());
    }
    df[column_name] = converted;
    return nb::borrow(df);
}

}  // namespace nvx::wrangle
