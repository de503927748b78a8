// Column queries: distinct values, their count, and statistics with a
// histogram. Read-only on the worksheet's frame.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

namespace {

// ws.df, after the worksheet and its frame are required.
nb::object frame(nb::handle self) {
    nb::object ws = worksheet(self);
    nb::object df = ws.attr("df");
    check(!df.is_none());
    return df;
}

// pandas 3's default text type ("str", missing as NaN) stands where pandas 2 had an object
// column; its unique values come back as an array of Python objects as they did there.
bool is_default_text(nb::handle dtype) {
    if (!is_instance(dtype, global("pd").attr("StringDtype"))) return false;
    nb::object na = dtype.attr("na_value");
    return PyFloat_Check(na.ptr()) && std::isnan(PyFloat_AS_DOUBLE(na.ptr()));
}

}  // namespace

NVX_DEF(get_unique_values, "", (self), (col_name, "str"), (rows_to_return, "int")) {
    nb::object column = frame(self)[col_name];
    nb::object values = column.attr("unique")();
    if (is_default_text(column.attr("dtype"))) values = global("np").attr("asarray")(values, "dtype"_a = "object");
    nb::object upto = checked(PySlice_New(nullptr, rows_to_return.ptr(), nullptr));
    return values[upto];
}

NVX_DEF(get_unique_values_count, "int", (self), (col_name, "str")) { return frame(self)[col_name].attr("nunique")(); }

NVX_DEF(get_col_stats, "Optional[ColStats]", (self), (col_name, "str")) {
    try {
        nb::object df = frame(self);
        bool is_boolean = truthy(str(df[col_name].attr("dtype")).attr("startswith")("bool"));
        if (is_boolean) {
            // Statistics and histogram of booleans as 0 and 1, in a frame of its own. astype gives a
            // new column (pandas 3 deprecates its copy keyword); nothing here writes to it.
            nb::object as_int = df[col_name].attr("astype")("int", "errors"_a = "ignore");
            df = global("pd").attr("DataFrame")();
            df[col_name] = as_int;
        }
        nb::object column = df[col_name];
        nb::object stats = column.attr("describe")();
        nb::object np = global("np");
        nb::object values = column.attr("to_numpy")();
        values = values[np.attr("isnan")(values).attr("__invert__")()];
        auto [hist_values, hist_labels] = unpack<2>(np.attr("histogram")(values));
        return global("ColStats")("col_name"_a = col_name, "stats"_a = stats, "hist_values"_a = hist_values,
                                  "hist_labels"_a = hist_labels, "is_boolean_field"_a = nb::bool_(is_boolean));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).debug((Text() << "Could not generate histogram for column " << col_name).done(),
                               exc_info_handled());
        return nb::none();
    }
}

}  // namespace nvx::sheet_hub
