// Unpacking the result of a Python call as `a, b = value` does, and the
// snapshots that C++ loops running Python code walk.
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

std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
    // PyDict_Items copies the entries without running Python code; the pairs
    // are then held by the snapshot, whatever the loop's body does to the dict.
    nb::object items =
        checked(PyDict_CheckExact(mapping.ptr()) ? PyDict_Items(mapping.ptr()) : PyMapping_Items(mapping.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<std::pair<nb::object, nb::object>> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The snapshot is this function's own list: nothing else can change it.
        auto [key, value] = unpack<2>(PyList_GET_ITEM(items.ptr(), i));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

nb::list held_items(nb::handle values, Py_ssize_t length, const char* what) {
    // PySequence_List makes a new list even of a list: the caller's alone.
    nb::object items = checked(PySequence_List(values.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (length >= 0 && n != length) PyErr_Format(PyExc_ValueError, "%s: expected %zd values, got %zd", what, length, n);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::steal<nb::list>(items.release());
}

void list_set(nb::handle list, Py_ssize_t index, nb::handle value) {
    if (PySequence_SetItem(list.ptr(), index, value.ptr()) < 0) throw nb::python_error();
}

}  // namespace nvx
