// Raising Python exceptions from C++ and reading the exception being handled.
#include "nvx/nvx.hpp"

namespace nvx {

void raise(PyObject* type, std::string_view message) {
    PyErr_SetObject(type, text(message).ptr());
    throw nb::python_error();
}

void raise(nb::handle type, std::string_view message) { raise(type.ptr(), message); }

void raise_text(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

void raise_from(PyObject* type, std::string_view message, nb::handle cause) {
    nb::object exc = nb::steal(PyObject_CallOneArg(type, text(message).ptr()));
    if (!exc) throw nb::python_error();
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());  // works on 3.11 too
    throw nb::python_error();
}

bool is_ordinary(const nb::python_error& e) {
    return PyObject_IsInstance(e.value().ptr(), PyExc_Exception) == 1;
}

void rethrow_unless_ordinary(nb::python_error& e) {
    if (!is_ordinary(e)) throw;
}

nb::object handled_exception() {
    PyObject* exc = PyErr_GetHandledException();
    if (!exc) return nb::none();
    return nb::steal(exc);
}

std::string format_exception(nb::handle exc) {
    nb::object lines = import_attr("traceback", "format_exception")(exc);
    return utf8(nb::str("").attr("join")(lines));
}

std::string format_handled() { return utf8(import_attr("traceback", "format_exc")()); }

Handling::Handling(nb::python_error& e) : Handling(e.value()) {}

Handling::Handling(nb::handle exc) {
    previous_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace nvx
