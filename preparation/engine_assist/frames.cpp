// The engine data-frame types, SparkError and DataFrameUtil.
#include "preparation/engine_assist/engine_assist.hpp"

namespace nvx::engine_assist {

void define_frame_types(nb::module_& m) {
    // Only pandas is imported at run time; the other frame types are named by
    // text and resolve only where a type checker resolves them.
    nb::object members = nb::make_tuple(global("pd").attr("DataFrame"), "SparkPandasDataFrame", "DaskDataFrame",
                                        "RapidsDataFrame", "RapidsDaskDataFrame");
    m.attr("AllEngineTypes") = global("Union")[members];

    ClassBuilder spark_error(m, "SparkError", nb::make_tuple(nb::handle(PyExc_RuntimeError)), nb::handle(),
                             "Raised when a Spark session may not be created in this process.");
    // The exception types' own constructor shows inspect no signature.
    nb::object parameter = import_attr("inspect", "Parameter");
    spark_error.attr("__signature__", import_attr("inspect", "Signature")(
                                          nb::make_tuple(parameter("args", parameter.attr("VAR_POSITIONAL")))));
}

// The type names as pandas 2 gives them, for workers on either version: pandas
// 3's default text type ("str") is "object", dates in any unit "datetime64[ns"
// with their zone.
static nb::object wire_type_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
    nb::str text = nb::borrow<nb::str>(name);
    if (text.equal(nb::str("str"))) return nb::str("object");
    for (const char* unit : {"datetime64[s", "datetime64[ms", "datetime64[us"}) {
        if (!truthy(text.attr("startswith")(unit))) continue;
        return nb::str("datetime64[ns") + text[nb::slice(nb::int_(std::strlen(unit)), nb::none(), nb::none())];
    }
    return nb::borrow(name);
}

static nb::dict get_df_dtype_dict(nb::handle df) {
    nb::object names = df.attr("dtypes").attr("apply")(import_attr("operator", "attrgetter")("name"));
    nb::dict types = nb::cast<nb::dict>(names.attr("to_dict")());
    for (nb::handle label : nb::list(types.attr("keys")())) types[label] = wire_type_name(types[label]);
    return types;
}

static nb::tuple split_dates(nb::handle dtype_dict) {
    nb::dict others;
    nb::object dates = nb::none();
    for (nb::handle item : dtype_dict.attr("items")()) {
        nb::object column = item[0], type_name = item[1];
        if (truthy(type_name.attr("startswith")("datetime"))) {
            if (dates.is_none()) dates = nb::list();
            dates.attr("append")(column);
        } else {
            others[column] = type_name;
        }
    }
    return nb::make_tuple(others, dates);
}

static const char* kSplitDatesDoc = "Filters out date columns from a dtype dict and returns two items:\n"
                                    "- A new dtype dict with all types except dates\n"
                                    "- A list of date column names or None if there are no date columns\n"
                                    "\n"
                                    ":param dtype_dict: column label -> dtype name\n"
                                    ":return: tuple: (new_dtype_dict, date_columns_list)";

void define_frame_util(nb::module_& m) {
    ClassBuilder(m, "DataFrameUtil", nb::tuple(), nb::handle(), "Helpers for the column types of a data frame.")
        .staticmethod("get_df_dtype_dict", &get_df_dtype_dict, "df"_a.none(),
                      "Column label -> name of the column's data type, in column order.")
        .staticmethod("split_dates", &split_dates, "dtype_dict"_a.none(), kSplitDatesDoc);
}

}  // namespace nvx::engine_assist
