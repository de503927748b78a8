// The column helpers through which twins make columns of their arguments.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

// get_column(pdx, length, dtype, value): a column passes through (made
// date-times when dtype says so); any other value becomes a new Series of
// `length` equal rows indexed 0 .. length - 1.
static nb::object get_column(const Args& a) {
    nb::handle pdx = a[0], length = a[1], value = a[3];
    nb::object dtype = nb::borrow(a[2]);
    try {
        nb::getattr(value, "dtype");  // only its presence matters
        if (!truthy(dtype) || !truthy(dtype.attr("startswith")("datetime"))) return nb::borrow(value);
        nb::object dates = pdx.attr("to_datetime")(value);
        // A column of another library (a Dask series) comes back as an index,
        // which has no .dt: its dates become a Series on 0 .. length - 1, as
        // every column of the step's frame is.
        nb::object index_type = pdx.attr("Index");
        if (!nb::isinstance(dates, index_type) || nb::isinstance(value, index_type)) return dates;
        const Py_ssize_t n = PyObject_Length(dates.ptr());
        if (n < 0) throw nb::python_error();
        return pdx.attr("Series")(dates, "index"_a = import_attr("builtins", "range")(0, n));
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

void add_column_helpers(Catalogue& c) {
    c.member("get_column", &get_column, {req("pdx"), req("length"), req("dtype"), req("value")},
             {{"pdx", T::frame_library}});
    c.member("get_column_n", [](const Args& a) { return nb::borrow(a[2]); }, {req("pdx"), req("length"), req("value")},
             {{"pdx", T::frame_library}});
    c.member("get_pdx", [](const Args&) { return import_module("pandas"); }, {req("engine")}, {{"engine", T::engine}});
}

}  // namespace nvx::wrangle2
