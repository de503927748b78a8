// Laying an in-memory column on a Dask collection's rows by position: what the
// formula step does with a twin's result on a Dask frame, and what the twins'
// entry does with a result computed from a Dask column.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::dask_rows {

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
inline nb::object numbered_rows(nb::handle collection) {
    nb::list starts = partition_starts(collection);
    nb::object labels = import_attr("pandas", "RangeIndex")(starts[nb::len(starts) - 1]);
    nb::object meta = collection.attr("_meta").attr("reset_index")("drop"_a = true);
    nb::object placer = import_attr("norvanecore.wrangle", "_RowsByPosition")(labels, starts);
    return collection.attr("map_partitions")(placer, "meta"_a = meta);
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
    nb::object meta = values.attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
    // found at call time: the formula step's module imports the twins' module
    nb::object placer = import_attr("norvanecore.wrangle", "_RowsByPosition")(values, starts);
    return collection.attr("map_partitions")(placer, "meta"_a = meta);
}

}  // namespace nvx::dask_rows
