// What twins receive: NumPy buffers read in place, new result arrays, the
// result given back in the input's form, and the choice of array module.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

nb::handle Module;

static std::optional<Kind> kind_of(const std::string& typestr) {
    if (typestr == "<f8") return Kind::f64;
    if (typestr == "<i8") return Kind::i64;
    if (typestr == "|b1") return Kind::b1;
    if (typestr.rfind("<M8[", 0) == 0) return Kind::m8;
    return std::nullopt;
}

// The first address and the stride of a one-dimensional ndarray, read from
// its array interface (which, unlike the buffer protocol, covers datetime64).
static void locate(nb::handle array, const std::byte*& data, Py_ssize_t& stride, Py_ssize_t itemsize) {
    nb::dict ai = nb::cast<nb::dict>(array.attr("__array_interface__"));
    data = reinterpret_cast<const std::byte*>(nb::cast<uintptr_t>(ai["data"][0]));
    nb::object strides = ai["strides"];
    stride = strides.is_none() ? itemsize : nb::cast<Py_ssize_t>(strides[0]);
}

std::optional<NumericColumn> numeric_column(nb::handle value) {
    nb::object numpy = import_module("numpy");
    nb::object ndarray = numpy.attr("ndarray");
    NumericColumn c;
    c.series = nb::none();
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
        c.array = nb::borrow(value);
    } else {
        PyObject* pandas = PyImport_GetModule(nb::str("pandas").ptr());  // no Series without pandas loaded
        if (!pandas) {
            if (PyErr_Occurred()) throw nb::python_error();
            return std::nullopt;
        }
        nb::object series = nb::steal(pandas).attr("Series");
        if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(series.ptr())) return std::nullopt;
        // Extension dtypes (nullable integers, categories, texts) go to NumPy as they are.
        if (!nb::isinstance(value.attr("dtype"), numpy.attr("dtype"))) return std::nullopt;
        c.series = nb::borrow(value);
        c.array = value.attr("to_numpy")();
    }
    if (nb::cast<int>(c.array.attr("ndim")) != 1) return std::nullopt;
    nb::object dtype = c.array.attr("dtype");
    std::string typestr = utf8(dtype.attr("str"));
    std::optional<Kind> kind = kind_of(typestr);
    if (!kind) return std::nullopt;
    c.kind = *kind;
    c.length = nb::cast<Py_ssize_t>(c.array.attr("shape")[0]);
    locate(c.array, c.data, c.stride, nb::cast<Py_ssize_t>(dtype.attr("itemsize")));
    return c;
}

NewArray new_array(const char* typestr, Py_ssize_t length) {
    NewArray out;
    out.array = import_attr("numpy", "empty")(length, "dtype"_a = typestr);
    const std::byte* data;
    Py_ssize_t stride;
    locate(out.array, data, stride, 1);
    out.data = const_cast<std::byte*>(data);
    return out;
}

nb::object like_input(const NumericColumn& in, nb::object result_array) {
    if (in.series.is_none()) return result_array;
    nb::object series = import_attr("pandas", "Series");
    nb::object out = series(result_array, "index"_a = in.series.attr("index"), "name"_a = in.series.attr("name"));
    // attrs and flags follow, as they do through NumPy's routines on a Series.
    return out.attr("__finalize__")(in.series);
}

nb::object array_module(nb::handle first_column) {
    nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(first_column.ptr())));
    std::string dotted = utf8(type.attr("__module__")) + "." + utf8(type.attr("__name__"));
    if (dotted.rfind("cudf", 0) == 0 || dotted.rfind("cupy", 0) == 0) {
        try {
            return import_module("cupy");
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);  // any failure to load CuPy means NumPy
        }
    }
    return import_module("numpy");
}

}  // namespace nvx::wrangle2
