// The garbage collector's view of bound C++ types (nvx::gc_slots): the parts
// every such type shares.
#include "nvx/nvx.hpp"

namespace nvx::detail {

// nb::dynamic_attr() keeps the instance __dict__ at the type's dict offset; a
// Python subclass inherits that offset, and visits any further state itself.
static PyObject** instance_dict(PyObject* self) {
    Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

int traverse_instance(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // an instance of a heap type holds its type
    if (PyObject** dict = instance_dict(self)) Py_VISIT(*dict);
    return 0;
}

void clear_instance(PyObject* self) {
    if (PyObject** dict = instance_dict(self)) Py_CLEAR(*dict);
}

}  // namespace nvx::detail
