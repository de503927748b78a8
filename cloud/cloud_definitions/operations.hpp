// Small helpers shared by the operations of the credential, machine and
// connection classes: Python's `==`, `is None`, attribute reads and the
// statistics reads, written once so every operation follows the same rules.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::cloud_spec::ops {

// `a == b` as Python evaluates it in an `if` (the result's truth value).
inline bool eq(nb::handle a, nb::handle b) { return equals(a, b); }
inline bool eq(nb::handle a, const char* text) { return eq(a, nb::str(text)); }

inline nb::object boolean(bool v) { return nb::bool_(v); }

// o.name, read through the instance so a subclass's property or field is the one seen.
inline nb::object get(nb::handle o, const char* name) { return o.attr(name); }
inline void set(nb::handle o, const char* name, nb::handle value) { o.attr(name) = value; }

// int(v), float(v), round(v[, digits]) as the interpreter gives them.
inline nb::object to_int(nb::handle v) { return checked(PyNumber_Long(v.ptr())); }
inline nb::object to_float(nb::handle v) { return checked(PyNumber_Float(v.ptr())); }
inline nb::object round_to(nb::handle v, int digits) { return import_attr("builtins", "round")(v, digits); }
inline nb::object round_whole(nb::handle v) { return import_attr("builtins", "round")(v); }

inline nb::object binary(PyObject* (*op)(PyObject*, PyObject*), nb::handle a, nb::handle b) {
    return checked(op(a.ptr(), b.ptr()));
}
inline nb::object sub(nb::handle a, nb::handle b) { return binary(PyNumber_Subtract, a, b); }
inline nb::object mul(nb::handle a, nb::handle b) { return binary(PyNumber_Multiply, a, b); }
inline nb::object div(nb::handle a, nb::handle b) { return binary(PyNumber_TrueDivide, a, b); }

// `stat[key]` when the statistics are present (a true value), hold `key` and,
// when `nonzero`, the value there tests true; otherwise nothing. The caller
// reads `system_stat` once and passes that one dictionary.
inline std::optional<nb::object> stat_value(nb::handle stat, nb::handle key, bool nonzero) {
    if (!truthy(stat) || !contains(stat, key)) return std::nullopt;
    nb::object value = stat[key];
    if (nonzero && !truthy(value)) return std::nullopt;
    return value;
}

// SysCmd.<name>, read from the module's SysCmd at call time.
inline nb::object syscmd(nb::handle module, const char* name) { return module_global(module, "SysCmd").attr(name); }

// super().__init__ of a constructor, through its class's `__class__` cell.
inline nb::object super_init(const ClassCell& cls, nb::handle self) { return cls.super(self).attr("__init__"); }

// raise error from cause (error an exception instance), as `raise ... from` leaves it.
// PyErr_Restore, not PyErr_SetObject: the latter would chain the exception a
// caller is handling as the context, in place of the cause.
[[noreturn]] inline void raise_instance_from(nb::handle error, nb::handle cause) {
    if (!PyExceptionInstance_Check(error.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), Py_NewRef(error.ptr()), nullptr);
    throw nb::python_error();
}

}  // namespace nvx::cloud_spec::ops
