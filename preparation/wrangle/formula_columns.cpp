// The column-wise run of a formula (every function it calls has a twin).
//
// Twins widen constants on 0..n-1, so on pandas and cuDF the code sees a shallow copy of the frame with a
// RangeIndex and the result gets the frame's index back; on Dask, in-memory results are laid on the frame's
// partitions by position (dask_rows::by_partitions through _RowsByPosition, which the module registers and whose
// members are here; the other Dask steps and the twins lay columns through it too).
#include "preparation/wrangle/formula.hpp"

#include "preparation/dask_common/dask_rows.hpp"

namespace nvx::wrangle {

nb::object frame_rows(nb::handle df, Eng kind) {
    if (kind == Eng::pandas) {
        // pandas' own frame's shape[0] is the length of its index, read without the property.
        // Its class is read from the module's own names (sys.modules may hold None
        // or another object there: then the property is read).
        nb::object pandas = loaded_module("pandas");
        PyObject* names = pandas.is_valid() && PyModule_Check(pandas.ptr()) ? PyModule_GetDict(pandas.ptr()) : nullptr;
        PyObject* frame = names ? PyDict_GetItemWithError(names, interned<"DataFrame">().ptr()) : nullptr;
        if (!frame && PyErr_Occurred()) throw nb::python_error();
        if (frame && df.type().is(frame)) {
            const Py_ssize_t n = PyObject_Length(df.attr(interned<"index">()).ptr());
            if (n < 0) throw nb::python_error();
            return nb::int_(n);
        }
    }
    nb::object rows = df.attr(interned<"shape">())[nb::int_(0)];
    if (is_dask_kind(kind) && !PyLong_Check(rows.ptr())) rows = rows.attr("compute")();
    return rows;
}

namespace {

// Twins compute with NumPy and pandas, so on a Dask frame their result is a
// NumPy array (which the frame's column assignment refuses) or a Series on
// their own 0..n-1 rows (which it aligns by label: every value missing, and
// rows added). A result of the frame's length is placed on the frame's rows by
// position, as on pandas: NumPy numbers, bools and dates as a Dask array cut
// at the frame's partition boundaries, which the assignment lays on those
// partitions as they are; values of an extension type (nullable integers,
// zoned dates), which a Dask array cannot hold, and objects, which the
// assignment would make its string type (True becomes 'True'), partition by
// partition.
nb::object on_dask_rows(nb::handle df, nb::object value, nb::handle rows) {
    nb::object numpy = import_module("numpy");
    nb::object ndarray = numpy.attr("ndarray");
    nb::object series_type = import_attr("pandas", "Series");
    const bool series = PyObject_IsInstance(value.ptr(), series_type.ptr()) == 1;
    nb::object values = value;
    if (series) {
        if (PyObject_IsInstance(value.attr("dtype").ptr(), numpy.attr("dtype").ptr()) != 1)
            return dask_rows::by_partitions(df, value);
        values = value.attr("to_numpy")();
    }
    // A pandas array of the frame's length (a text twin's result keeps its column's text type), which the
    // assignment refuses: partition by partition, as a Series of those values.
    if (!series &&
        PyObject_IsInstance(values.ptr(), import_attr("pandas.api.extensions", "ExtensionArray").ptr()) == 1) {
        const Py_ssize_t n = PyObject_Length(values.ptr());
        if (n < 0) throw nb::python_error();
        if (!nb::int_(n).equal(rows)) return value;
        return dask_rows::by_partitions(df, series_type(values));
    }
    if (PyObject_IsInstance(values.ptr(), ndarray.ptr()) != 1) return value;
    // pandas takes an array of one column (CREATE_INDICES gives n by 1) as the column's values
    nb::object shape = values.attr("shape");
    if (nb::len(shape) == 2 && nb::borrow(shape[1]).equal(nb::int_(1))) values = values.attr("reshape")(-1);
    // One value (ISNUMBER(7)): pandas gives every row the array's one element, which Dask's
    // assignment takes as the scalar it is.
    if (nb::len(shape) == 0) return values[nb::tuple()];
    if (!nb::borrow(values.attr("ndim")).equal(nb::int_(1))) return value;
    const Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw nb::python_error();
    if (!nb::int_(n).equal(rows)) return value;
    nb::object lengths = dask_rows::partition_lengths(df);
    // Dask's assignment loses the chunks of an array cut with empty ones: those go partition by partition too.
    if (values.attr("dtype").attr("kind").equal(nb::str("O")) || contains(lengths, nb::int_(0)))
        return dask_rows::by_partitions(df, series ? value : series_type(values));
    nb::object chunks = nb::make_tuple(nb::tuple(lengths));
    return import_attr("dask.array", "from_array")(values, "chunks"_a = chunks);
}

// Whether a frame's index is already RangeIndex(rows). pandas' own RangeIndex
// is compared as its equals compares two, by their ranges, without making the
// second one; a subclass or cuDF's asks its equals.
bool on_rows_from_zero(nb::handle index, nb::handle range_type, nb::handle rows, bool pandas) {
    if (pandas && Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(range_type.ptr())) {
        nb::object start = index.attr(interned<"start">()), stop = index.attr(interned<"stop">()),
                   step = index.attr(interned<"step">());
        // range(start, stop, step) == range(rows) on machine integers: the same
        // values, so both empty, or both from 0 to rows by 1 (a step past the
        // end of one value counts as 1).
        long long a = 0, b = 0, c = 0, n = 0;
        if (PyLong_CheckExact(start.ptr()) && PyLong_CheckExact(stop.ptr()) && PyLong_CheckExact(step.ptr()) &&
            PyLong_CheckExact(rows.ptr())) {
            int o1 = 0, o2 = 0, o3 = 0, o4 = 0;  // beyond machine integers: the ranges compare them
            a = PyLong_AsLongLongAndOverflow(start.ptr(), &o1), b = PyLong_AsLongLongAndOverflow(stop.ptr(), &o2);
            c = PyLong_AsLongLongAndOverflow(step.ptr(), &o3), n = PyLong_AsLongLongAndOverflow(rows.ptr(), &o4);
            constexpr long long bound = 1LL << 62;  // differences below stay machine integers
            if (o1 || o2 || o3 || o4 || a < -bound || a > bound || b < -bound || b > bound || c < -bound || c > bound)
                c = 0;
        }
        if (c != 0) {
            const bool empty = c > 0 ? a >= b : a <= b;
            if (n <= 0 || empty) return n <= 0 && empty;
            const bool one_value = c > 0 ? b - a <= c : a - b <= -c;
            return a == 0 && (c == 1 ? b == n : (n == 1 && one_value));
        }
        nb::handle range(reinterpret_cast<PyObject*>(&PyRange_Type));
        return range(start, stop, step).equal(range(rows));
    }
    return PyObject_IsInstance(index.ptr(), range_type.ptr()) == 1 && truthy(index.attr("equals")(range_type(rows)));
}

}  // namespace

// Column-wise: twins widen constants on 0..n-1, so pandas and cuDF frames are
// evaluated on a shallow copy with a RangeIndex and the frame's own index is
// put back on a result of the frame's length.
nb::object evaluate_columns(nb::handle df, Eng kind, nb::handle code, nb::handle rows) {
    nb::dict locals;
    locals[interned<"WrangleC2">()] = global("WrangleC2");
    if (kind != Eng::pandas && kind != Eng::rapids) {
        locals[interned<"df">()] = df;
        nb::object value = evaluate(code, locals);
        return kind == Eng::dask ? on_dask_rows(df, std::move(value), rows) : value;
    }
    // The frame's module is loaded; imported only where sys.modules no longer holds it.
    const char* module_name = kind == Eng::pandas ? "pandas" : "cudf";
    nb::object module = loaded_module(module_name);
    if (!module.is_valid()) module = import_module(module_name);
    nb::object index = df.attr(interned<"index">());
    nb::object range_type = module.attr(interned<"RangeIndex">());
    if (on_rows_from_zero(index, range_type, rows, kind == Eng::pandas)) {
        locals[interned<"df">()] = df;
        return evaluate(code, locals);
    }
    nb::object range = range_type(rows);
    nb::object view = df.attr("copy")("deep"_a = false);
    view.attr("index") = range;
    locals["df"] = view;
    nb::object value = evaluate(code, locals);
    bool series = PyObject_IsInstance(value.ptr(), module.attr("Series").ptr()) == 1 ||
                  PyObject_IsInstance(value.ptr(), import_attr("pandas", "Series").ptr()) == 1;
    if (series && PyObject_Length(value.ptr()) == PyObject_Length(index.ptr())) {
        value = value.attr("copy")("deep"_a = false);
        value.attr("index") = index;
    }
    return value;
}

// Partition i of a Dask collection takes rows starts[i] .. starts[i + 1] of
// an in-memory column, on its own index; picklable (the column and the starts).
nb::object by_position_init(nb::handle self, nb::handle values, nb::handle starts) {
    self.attr("values") = values;
    self.attr("starts") = starts;
    return nb::none();
}
nb::object by_position_call(nb::handle self, nb::handle part, nb::handle partition_info) {
    nb::object starts = self.attr("starts");
    // Dask asks for a sample without partition_info where it has no meta: the first rows.
    nb::object i = partition_info.is_none() ? nb::int_(0) : nb::borrow(partition_info[nb::str("number")]);
    nb::object begin = starts[i];
    nb::object end = starts[checked(PyNumber_Add(i.ptr(), nb::int_(1).ptr()))];
    nb::object values = self.attr("values");
    // Row labels (dask_rows::numbered_rows): the partition itself, relabelled.
    if (is_instance(values, import_attr("pandas", "Index")))
        return part.attr("set_axis")(values[nb::slice(begin, end, nb::none())]);
    nb::object piece = values.attr("iloc")[nb::slice(begin, end, nb::none())];
    return import_attr("pandas", "Series")(piece.attr("array"), "index"_a = part.attr("index"),
                                           "name"_a = values.attr("name"));
}
nb::object by_position_reduce(nb::handle self) {
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                          nb::make_tuple(self.attr("values"), self.attr("starts")));
}

}  // namespace nvx::wrangle
