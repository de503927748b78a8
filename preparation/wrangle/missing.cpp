// Missing values and value updates of chosen columns.
#include "preparation/wrangle/wrangle.hpp"

#include <limits>

namespace nvx::wrangle {

// A custom fill value typed by the value alone: an integral number as int,
// another number as float, anything else (texts, inf, nan) unchanged.
static nb::object typed_custom_value(nb::handle value) {
    try {
        nb::object as_float = import_attr("builtins", "float")(value);
        nb::object as_int = import_attr("builtins", "int")(as_float);
        return as_int.equal(as_float) ? as_int : as_float;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return nb::borrow(value);
    }
}

// pandas 3's text columns (dtype "str") hold text only: filling in another value
// made pandas cast the column to object, with a warning that it will refuse to.
// The cast is made here, for the columns a scalar that is neither text nor missing
// goes into, so the result stays what it was and nothing warns. Other frames (and
// frames with repeated column names, which a per-name cast cannot tell apart) go
// to fillna as they are.
static nb::object text_columns_as_object(nb::handle frame, nb::handle value) {
    nb::object pd = loaded_module("pandas");
    if (!pd || PyUnicode_Check(value.ptr()) || !truthy(pd.attr("api").attr("types").attr("is_scalar")(value)) ||
        truthy(pd.attr("isna")(value)))
        return nb::borrow(frame);
    auto is_text = [](nb::handle dtype) { return equals(str(dtype), nb::str("str")); };
    if (nb::isinstance(frame, pd.attr("Series")))
        return is_text(frame.attr("dtype")) ? frame.attr("astype")(import_attr("builtins", "object"))
                                            : nb::borrow(frame);
    if (!nb::isinstance(frame, pd.attr("DataFrame")) || !truthy(frame.attr("columns").attr("is_unique")))
        return nb::borrow(frame);
    nb::dict casts;
    for (nb::handle item : frame.attr("dtypes").attr("items")()) {
        auto [name, dtype] = unpack<2>(item);
        if (is_text(dtype)) casts[name] = import_attr("builtins", "object");
    }
    return nb::len(casts) ? frame.attr("astype")(casts) : nb::borrow(frame);
}

// fillna with a value, refusing None as pandas 2 did (pandas 3 takes it as "no
// fill" and returns the column unchanged).
static nb::object filled(nb::handle frame, nb::handle value) {
    if (value.is_none()) raise(PyExc_ValueError, "Must specify a fill 'value' or 'method'.");
    return text_columns_as_object(frame, value).attr("fillna")("value"_a = value);
}

static bool is_numeric_dtype_text(nb::handle df, nb::handle col_name) {
    nb::object type_text = str(df[col_name].attr("dtype"));
    return contains(type_text, "int") || contains(type_text, "float");
}

// The column's mean() as pandas gives it. Dask sums each partition, then the
// partial sums skipping missing ones, so a partition whose sum is NaN (both
// infinities) drops out where pandas' mean is NaN: whether the column holds
// both infinities is asked alongside (small reductions).
static nb::object average(nb::handle column) {
    nb::object mean = column.attr("mean")();
    // Told by its answer, as the step asks no frame for its engine.
    nb::object dask = loaded_module("dask");
    if (!dask.is_valid() || !truthy(dask.attr("is_dask_collection")(mean))) return mean;
    nb::object inf = nb::float_(std::numeric_limits<double>::infinity());
    nb::object above = column.attr("__eq__")(inf).attr("any")();
    nb::object below = column.attr("__eq__")(checked(PyNumber_Negative(inf.ptr()))).attr("any")();
    auto [value, plus, minus] = unpack<3>(import_attr("dask", "compute")(mean, above, below));
    if (truthy(plus) && truthy(minus)) return nb::float_(std::numeric_limits<double>::quiet_NaN());
    return value;
}

// pandas' own interpolation, as the step asks for it, as a picklable callable
// Dask can map over a column's partitions.
static nb::object polynomial_filler() {
    return import_attr("operator", "methodcaller")("interpolate", "method"_a = "polynomial", "order"_a = 3);
}
static nb::object polynomial_fill(nb::handle column) { return polynomial_filler()(column); }

// The polynomial fill of a Dask column. A cubic spline through every point of a
// column is no partition-wise computation, but where it has nothing to fill (no
// value missing, or none known) each partition gives what the whole column
// gives: pandas' own call is mapped over them (its refusal of a text index and
// its change of type included). Otherwise pandas' refusals come first: of a text
// index (its own call on Dask's made-up column of the index type), and of fewer
// known points than a cubic needs (from a column of that many points and one
// missing). The counts are a small reduction, computed first.
static nb::object dask_polynomial_fill(nb::handle column) {
    nb::object missing = column.attr("isna")().attr("sum")();
    nb::object rows = column.attr("shape")[0];
    auto [missing_count, row_count] = unpack<2>(import_attr("dask", "compute")(missing, rows));
    const Py_ssize_t n = nb::cast<Py_ssize_t>(row_count), gaps = nb::cast<Py_ssize_t>(missing_count);
    if (gaps == 0 || gaps == n)
        return column.attr("map_partitions")(polynomial_filler(), "meta"_a = polynomial_fill(column.attr("_meta")));
    // pandas refuses a text index first: its own call on a made-up column of this index type tells.
    polynomial_fill(column.attr("_meta_nonempty"));
    if (n - gaps <= 3) {
        nb::list points;
        for (Py_ssize_t k = 0; k < n - gaps; ++k) points.append(nb::float_(0.0));
        points.append(nb::float_(std::numeric_limits<double>::quiet_NaN()));
        polynomial_fill(import_attr("pandas", "Series")(points));
    }
    raise(PyExc_NotImplementedError,
          "Dask columns are not filled with a polynomial where values are missing: the polynomial runs through "
          "all of a column's points, which no partition holds");
}

nb::object step_handle_missing(nb::handle df_in, nb::handle step) {
    nb::object df = nb::borrow(df_in);
    nb::object technique = param<"HANDLE_MISSING_TECHNIQUE">(step);
    nb::object columns = param_or<"COLUMN_LIST">(step, nb::list());
    nb::object custom_value = param_or<"HANDLE_MISSING_CUSTOM_VALUE">(step, nb::str("0"));
    bool listed = truthy(columns);
    auto is = [&](const char* name) { return technique.equal(nb::str(name)); };

    if (is("delete")) {
        return listed ? df.attr("dropna")("subset"_a = columns) : df.attr("dropna")();
    }
    if (is("custom")) {
        nb::object fill = typed_custom_value(custom_value);
        if (!listed) return filled(df, fill);
        df[columns] = filled(df[columns], fill);
        return df;
    }
    for (nb::handle col_name : columns) {
        nb::object fill_with;
        if (is_numeric_dtype_text(df, col_name)) {
            nb::object column = df[col_name];
            if (is("minimum")) fill_with = column.attr("min")();
            else if (is("average")) fill_with = average(column);
            else if (is("maximum")) fill_with = column.attr("max")();
            else if (is("polynomial")) {
                nb::object dask = loaded_module("dask");
                df[col_name] = dask.is_valid() && truthy(dask.attr("is_dask_collection")(column))
                                   ? dask_polynomial_fill(column)
                                   : polynomial_fill(column);
            } else raise_text(PyExc_AttributeError, (Text() << "Unknown technique " << technique).done());
        } else {
            fill_with = nb::str("");
        }
        if (fill_with.is_valid()) df[col_name] = filled(df[col_name], fill_with);
    }
    return df;
}

nb::object step_node_handle_missing_infer(nb::handle, nb::handle) {
    raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker");
}

// The user's text as a value of the column's kind, by its dtype's equality
// with the built-in and NumPy types; None stays None.
static nb::object typed_update_value(nb::handle dtype, nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::object np = import_module("numpy");
    nb::object builtins = import_module("builtins");
    auto equal = [&](nb::handle t) { return truthy(checked(PyObject_RichCompare(dtype.ptr(), t.ptr(), Py_EQ))); };
    auto matches = [&](std::initializer_list<nb::object> types) {
        for (const nb::object& t : types)
            if (equal(t)) return true;
        return false;
    };
    if (matches({builtins.attr("float"), np.attr("double"), np.attr("longdouble")}))
        return builtins.attr("float")(value);
    if (matches({builtins.attr("int"), np.attr("int_"), np.attr("int8"), np.attr("int16"), np.attr("int32"),
                 np.attr("int64"), np.attr("uint"), np.attr("uint8"), np.attr("uint16"), np.attr("uint32"),
                 np.attr("uint64")}))
        return builtins.attr("int")(value);
    if (matches({builtins.attr("bool")})) {
        nb::object lower = value.attr("lower")();
        return nb::bool_(!(lower.equal(nb::str("false")) || lower.equal(nb::str("0"))));
    }
    return nb::borrow(value);
}

nb::object step_update_values(nb::handle df, nb::handle step) {
    nb::object column_name = param<"COLUMN_NAME">(step);
    nb::object old_value = param<"OLD_VALUE">(step);
    nb::object new_value = param<"NEW_VALUE">(step);
    nb::object dtype = df.attr("dtypes")[column_name];
    old_value = typed_update_value(dtype, old_value);
    new_value = typed_update_value(dtype, new_value);
    nb::object column = df[column_name];
    nb::object updated;
    if (old_value.is_none()) {
        updated = filled(column, new_value);
    } else if (new_value.is_none()) {
        // The GPU engines mark a missing value with None, the others with NaN.
        nb::object missing = is_rapids_kind(engine_of(df)) ? nb::none() : import_attr("numpy", "nan");
        updated = column.attr("replace")(old_value, missing);
    } else {
        updated = column.attr("replace")(old_value, new_value);
    }
    df[column_name] = updated;
    return nb::borrow(df);
}

}  // namespace nvx::wrangle
