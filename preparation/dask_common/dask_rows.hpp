// Laying an in-memory column on a Dask collection's rows by position: what the
// formula step does with a twin's result on a Dask frame, and what the twins'
// entry does with a result computed from a Dask column.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::dask_rows {

// pandas makes texts its own "str" (pandas 3; pandas 2 under future.infer_string).
inline bool pandas_infers_strings() {
    // pandas 3 deprecates the option (it can no longer be switched off): not read there
    if (major_version("pandas") >= 3) return true;
    int inferred = PyObject_IsTrue(import_attr("pandas", "get_option")("future.infer_string").ptr());
    if (inferred < 0) throw nb::python_error();
    return inferred != 0;
}

// A Dask column's type is the pyarrow strings Dask stores a text column as (its
// dataframe.convert-string option, on unless set off); their missing entry is <NA>.
inline bool dask_arrow_texts(nb::handle dtype) {
    return nvx::is_instance(dtype, import_attr("pandas", "StringDtype")) &&
           nb::borrow(dtype.attr("storage")).equal(nb::str("pyarrow")) &&
           truthy(import_attr("dask.dataframe.utils", "pyarrow_strings_enabled")());
}

// Those texts where pandas does not infer strings: the step on pandas saw the
// column as object.
inline bool arrow_texts_of_object(nb::handle dtype) { return dask_arrow_texts(dtype) && !pandas_infers_strings(); }

// A Dask text column as an object column, a missing text None.
inline nb::object object_texts(nb::handle column) {
    nb::object texts = column.attr("astype")(import_attr("builtins", "object"));
    return texts.attr("where")(checked(PyNumber_Invert(texts.attr("isna")().ptr())), nb::none());
}

// A Dask frame whose Dask-stored text columns read as the step on pandas reads
// its texts: pandas' "str" (a missing text NaN) where pandas infers strings,
// else object (a missing text None), rather than pyarrow strings with <NA>.
inline nb::object texts_as_pandas_reads(nb::handle frame) {
    nb::object result = nb::borrow(frame);
    if (!truthy(frame.attr("columns").attr("is_unique"))) return result;
    bool copied = false;
    for (nb::handle item : frame.attr("dtypes").attr("items")()) {
        nb::object name = item[0], dtype = item[1];
        if (!dask_arrow_texts(dtype)) continue;
        if (!copied) result = frame.attr("copy")(), copied = true;
        nb::object column = frame[name];
        result[name] = pandas_infers_strings() ? column.attr("astype")("str") : object_texts(column);
    }
    return result;
}

// A pandas frame's or Series' form without its rows (`iloc[0:0]`): the meta Dask types a result by.
inline nb::object without_rows(nb::handle pandas_object) {
    return pandas_object.attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
}

// The collection's partition lengths, computed.
inline nb::object partition_lengths(nb::handle collection) {
    return collection.attr("map_partitions")(import_attr("builtins", "len")).attr("compute")().attr("tolist")();
}

// Where each partition's rows start, and one past the last row: [0, n0, n0 + n1, ..., n].
inline nb::list partition_starts(nb::handle collection) {
    nb::list starts;
    Py_ssize_t at = 0;
    starts.append(nb::int_(at));
    for (nb::handle n : partition_lengths(collection)) starts.append(nb::int_(at += nb::cast<Py_ssize_t>(n)));
    return starts;
}

// The collection with its rows labelled 0 .. n - 1 across partitions, as pandas
// labels a frame's rows after reset_index (where Dask starts every partition at
// 0 again): partition i is relabelled from the rows before it (its partition
// lengths, a small reduction, computed first).
// `meta` is the result's empty form (the collection's own unless given): what a
// computed result without rows is; `starts` its partition_starts.
inline nb::object numbered_rows(nb::handle collection, nb::handle meta, nb::list starts) {
    nb::object labels = import_attr("pandas", "RangeIndex")(starts[nb::len(starts) - 1]);
    nb::object placer = import_attr("norvanecore.wrangle", "_RowsByPosition")(labels, starts);
    return collection.attr("map_partitions")(placer, "meta"_a = meta.attr("reset_index")("drop"_a = true));
}
inline nb::object numbered_rows(nb::handle collection) {
    return numbered_rows(collection, collection.attr("_meta"), partition_starts(collection));
}

// An in-memory Series (or one-dimensional array) as long as the collection,
// laid on its partitions by position: partition i takes its rows of the column
// (wrangle._RowsByPosition, picklable for process clusters). Anything else, or
// a column of another length, is given back as it is.
inline nb::object by_partitions(nb::handle collection, nb::object column) {
    nb::object series = import_attr("pandas", "Series");
    nb::object values = column;
    if (!is_instance(column, series)) {
        if (!is_instance(column, import_attr("numpy", "ndarray")) ||
            !nb::borrow(column.attr("ndim")).equal(nb::int_(1)))
            return column;
        values = series(column);
    }
    nb::list starts = partition_starts(collection);
    const Py_ssize_t at = nb::cast<Py_ssize_t>(starts[nb::len(starts) - 1]);
    const Py_ssize_t length = PyObject_Length(values.ptr());
    if (length < 0) throw nb::python_error();
    if (length != at) return column;
    nb::object meta = without_rows(values);
    // found at call time: the formula step's module imports the twins' module
    nb::object placer = import_attr("norvanecore.wrangle", "_RowsByPosition")(values, starts);
    return collection.attr("map_partitions")(placer, "meta"_a = meta);
}

}  // namespace nvx::dask_rows
