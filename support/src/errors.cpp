// Raising Python exceptions from C++ and reading the exception being handled.
#include "nvx/nvx.hpp"

#include <new>
#include <typeinfo>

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

void raise_from(PyObject* type, std::string_view message, nb::handle cause) { raise_from(type, text(message), cause); }

void raise_from(PyObject* type, nb::handle message, nb::handle cause) {
    nb::object exc = nb::steal(PyObject_CallOneArg(type, message.ptr()));
    if (!exc) throw nb::python_error();
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    // Called while handling `cause`, as `raise X from e` is written inside `except ... as e`; a C++ handler sets
    // no handled exception for the interpreter to take the context from.
    if (PyExceptionInstance_Check(cause.ptr())) PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());  // works on 3.11 too
    throw nb::python_error();
}

bool is_ordinary(const nb::python_error& e) { return PyObject_IsInstance(e.value().ptr(), PyExc_Exception) == 1; }

void rethrow_unless_ordinary(nb::python_error& e) {
    if (!is_ordinary(e)) throw;
}

bool clear_error_if(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyErr_Clear();
    return true;
}

nb::object handled_exception() {
    PyObject* exc = PyErr_GetHandledException();
    if (!exc) return nb::none();
    return nb::steal(exc);
}

nb::str format_exception(nb::handle exc) {
    nb::object lines = import_attr("traceback", "format_exception")(exc);
    return nb::str(nb::str("").attr("join")(lines));
}

nb::str format_handled() { return str(import_attr("traceback", "format_exc")()); }

// nb::cast fails with std::bad_cast when a value (an argument, an attribute, the
// result of an overridable call) is not of the type C++ reads it as: for the
// caller that is a value of the wrong type, which Python reports as TypeError.
static const char* const kWrongType = "a value has a type this operation cannot use";

void set_error_from_cpp(PyObject* other) {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, kWrongType);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(other, e.what());
    } catch (...) {
        PyErr_SetString(other, "unknown failure");
    }
}

// Tried before nanobind's own translator, which would give RuntimeError("std::bad_cast");
// what it does not take is rethrown and reaches the next translator.
static void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, kWrongType);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

void detail::register_exception_translator() { nb::register_exception_translator(&translate); }

Handling::Handling(nb::python_error& e) : Handling(e.value()) {}

Handling::Handling(nb::handle exc) {
    previous_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

nb::object exception_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
        return nb::borrow(e.value());
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
        return nb::steal(PyErr_GetRaisedException());
    }
}

nb::object detail::call_exit(nb::handle exit, nb::handle manager, std::exception_ptr failure) {
    if (!failure) return exit(manager, nb::none(), nb::none(), nb::none());
    nb::object exc = exception_of(failure);
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    return exit(manager, nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc, tb ? tb : nb::none());
}

With::With(nb::handle manager) : manager_(nb::borrow(manager)) {
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    // Python looks both up on the type before entering.
    if (!PyObject_HasAttrString(t.ptr(), "__enter__") || !PyObject_HasAttrString(t.ptr(), "__exit__")) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    exit_ = t.attr("__exit__");
}

nb::object With::enter() const {
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(manager_.ptr())));
    return t.attr("__enter__")(manager_);
}

nb::object With::exit(std::exception_ptr failure) const { return detail::call_exit(exit_, manager_, failure); }

void With::finish(nb::handle exit_result, std::exception_ptr failure) {
    if (failure && !truthy(exit_result)) std::rethrow_exception(failure);
}

}  // namespace nvx
