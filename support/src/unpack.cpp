// Unpacking the result of a Python call as `a, b = value` does.
#include "nvx/nvx.hpp"

namespace nvx {

// The interpreter's own rules and messages (unpack_iterable in ceval.c).
void unpack_into(nb::handle value, nb::object* out, size_t count) {
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    for (size_t i = 0; i < count; ++i) {
        out[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw nb::python_error();
        }
    }
    nb::object more = nb::steal(PyIter_Next(it.ptr()));
    if (more) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace nvx
