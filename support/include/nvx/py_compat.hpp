// The C API calls the package uses under their newest names, on every interpreter it builds for (3.11 to 3.13).
// The code calls only these names; on an older interpreter this header defines each on top of the calls that
// interpreter has, so there is one code path per feature and the old spellings appear nowhere else.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>

// The exception being raised as one object (3.12 keeps only that; 3.11 keeps type, value and traceback).
inline PyObject* PyErr_GetRaisedException(void) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Steals `exc`; null clears the error indicator, as on 3.12.
inline void PyErr_SetRaisedException(PyObject* exc) {
    if (!exc) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}

#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY

// A new reference to the type's own namespace (a static type's included).
inline PyObject* PyType_GetDict(PyTypeObject* type) { return Py_XNewRef(type->tp_dict); }

// 3.11 assigns a type its version tag when it first looks an attribute up through the type cache; a name
// no type has asks the cache without finding anything.
inline int PyUnstable_Type_AssignVersionTag(PyTypeObject* type) {
    static PyObject* probe = PyUnicode_InternFromString("__nvx_version_tag_probe__");
    if (probe) (void)_PyType_Lookup(type, probe);
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
}

// An int of at most one digit, as 3.12 keeps it compact.
inline int PyUnstable_Long_IsCompact(const PyLongObject* op) {
    return Py_SIZE(reinterpret_cast<const PyObject*>(op)) >= -1 && Py_SIZE(reinterpret_cast<const PyObject*>(op)) <= 1;
}

inline Py_ssize_t PyUnstable_Long_CompactValue(const PyLongObject* op) {
    return Py_SIZE(reinterpret_cast<const PyObject*>(op)) * static_cast<Py_ssize_t>(op->ob_digit[0]);
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 1 with a new reference in *result, 0 with null when the attribute is absent, -1 with an error set.
inline int PyObject_GetOptionalAttr(PyObject* o, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(o, name, result);
}
#endif
