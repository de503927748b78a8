// The column helpers through which twins make columns of their arguments.
#include "preparation/wrangle2/wrangle2.hpp"

#include "preparation/dask_common/dask_rows.hpp"

#include <cstring>

namespace nvx::wrangle2 {

// get_column(pdx, length, dtype, value): a column passes through (made
// date-times when dtype says so); any other value becomes a new Series of
// `length` equal rows indexed 0 .. length - 1.
NVX_DEF(get_column, "", (pdx, T::frame_library), (length), (dtype), (value)) {
    try {
        nb::getattr(value, "dtype");  // only its presence matters
        if (truthy(dtype) && truthy(dtype.attr("startswith")("datetime"))) return pdx.attr("to_datetime")(value);
        return nb::borrow(value);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    if (!truthy(dtype)) dtype = import_attr("builtins", "str");
    // The library's Series is looked up before the index is made, as the
    // expression pdx.Series(value, dtype=dtype, index=range(0, length)) does.
    nb::object series = pdx.attr("Series");
    nb::object index = import_attr("builtins", "range")(0, length);
    if (PyUnicode_Check(dtype.ptr()) && truthy(dtype.attr("startswith")("datetime")) && truthy(index) &&
        (PyUnicode_Check(value.ptr()) || nb::isinstance(value, import_attr("datetime", "date")))) {
        // pandas wraps a single date or text beyond the type's range around
        // when it fills a Series with it (2300-01-01 becomes 1715-06-13); a
        // Series of the one value raises its OutOfBoundsDatetime instead. Its
        // other errors are not this construction's: the construction below
        // gives its own.
        nb::list one;
        one.append(value);
        try {
            series(one, "dtype"_a = dtype);
        } catch (nb::python_error& e) {
            if (e.matches(import_attr("pandas.errors", "OutOfBoundsDatetime"))) throw;
            rethrow_unless_ordinary(e);
        }
    }
    return series(value, "dtype"_a = dtype, "index"_a = index);
}

bool is_dask_series(nb::handle value) {
    // pandas' Series and Dask's share the bare type name: the module tells them
    // apart, read only for a type so named (a dict look-up, no import).
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (std::strcmp(type->tp_name, "Series") != 0) return false;
    if (const PandasObjects* pandas = pandas_objects(); pandas && type == pandas->series) return false;
    nb::object module = getattr_or(nb::handle(reinterpret_cast<PyObject*>(type)), "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    const Py_ssize_t r = PyUnicode_Tailmatch(module.ptr(), interned<"dask.">().ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object in_memory_column(nb::handle value) {
    nb::object pandas = import_module("pandas");
    nb::object series = pandas.attr("Series");
    // Partitions of another library (cuDF under Dask) take their own path.
    if (!is_instance(value.attr("_meta"), series)) return nb::borrow(value);
    nb::object column = value.attr("compute")();
    const Py_ssize_t n = PyObject_Length(column.ptr());
    if (n < 0) throw nb::python_error();
    nb::object rows = pandas.attr("RangeIndex")(n);
    // Dask stores the texts of a text column as pyarrow strings (its
    // dataframe.convert-string option, on unless set off): they read as the
    // column they came from, object with a missing text None, or pandas'
    // inferred "str" where it makes texts that.
    nb::object dtype = column.attr("dtype");
    if (is_instance(dtype, pandas.attr("StringDtype")) && dtype.attr("storage").equal(nb::str("pyarrow")) &&
        truthy(import_attr("dask.dataframe.utils", "pyarrow_strings_enabled")())) {
        nb::object texts =
            column.attr("to_numpy")("dtype"_a = import_attr("builtins", "object"), "na_value"_a = nb::none());
        return series(texts, "index"_a = rows, "name"_a = column.attr("name"),
                      "dtype"_a = infers_strings() ? "str" : "object");
    }
    // On a new object: the computed column may be the partition's own (pandas 2
    // hands out a frame's cached column), which relabelled in place would read on
    // 0 .. n - 1 wherever the frame's column is read again.
    nb::object relabelled = column.attr("copy")("deep"_a = false);
    relabelled.attr("index") = rows;
    return relabelled;
}

bool infers_strings() { return dask_rows::pandas_infers_strings(); }

NVX_DEF(get_column_n, "", (pdx, T::frame_library), (length), (value)) { return value; }

NVX_DEF(get_pdx, "", (engine, T::engine)) { return import_module("pandas"); }

void add_column_helpers(Catalogue& c) {
    c.member("get_column", get_column,
             "Give `value` as a column of the library `pdx` with `length` rows.\n\n"
             "A column or an array comes back unchanged (as date-times when `dtype` is a text beginning with\n"
             "\"datetime\"); any other value fills a new Series of `length` rows of element type `dtype` (text when\n"
             "`dtype` is empty or None).");
    c.member("get_column_n", get_column_n, "Give `value` unchanged (`pdx` and `length` are not used).");
    c.member("get_pdx", get_pdx, "Give the data-frame library (pandas) itself, whatever the engine.");
}

}  // namespace nvx::wrangle2
