// Load rules of modules whose body runs once per process (NVX_MODULE_ONCE).
#include "nvx/nvx.hpp"

namespace nvx::detail {

PyObject* module_once_init(ModuleOnce& once, PyObject* nanobind_def, PyObject* (*create)(PyObject*, PyModuleDef*)) {
    PyInterpreterState* here = PyInterpreterState_Get();
    if (once.def) {
        // The module's classes and state belong to the first interpreter's objects.
        if (here != once.interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            return nullptr;
        }
        return once.def;
    }
    // nanobind's definition (its exec slot, its per-module state) with a create
    // slot in front, which hands out the module that already exists.
    auto* def = reinterpret_cast<PyModuleDef*>(nanobind_def);
    size_t count = 0;
    while (def->m_slots && def->m_slots[count].slot) ++count;
    auto* slots = new PyModuleDef_Slot[count + 2];  // kept with the definition, for the process
    slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
    for (size_t i = 0; i < count; ++i) slots[i + 1] = def->m_slots[i];
    slots[count + 1] = {0, nullptr};
    def->m_slots = slots;
    once.def = nanobind_def;
    once.interpreter = here;
    return once.def;
}

PyObject* module_once_create(ModuleOnce& once, PyObject* spec) {
    if (once.loaded && once.module) return Py_NewRef(once.module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

int module_once_begin(ModuleOnce& once, PyObject* m) {
    if (m == once.module) {
        // The import machinery gave the module a fresh per-module state: nanobind's is put back.
        if (once.loaded && once.state) {
            if (void** state = static_cast<void**>(PyModule_GetState(m))) *state = once.state;
        }
        return 0;
    }
    if (once.module) {
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     once.name);
        return -1;
    }
    once.module = Py_NewRef(m);
    return 1;
}

void module_once_end(ModuleOnce& once, PyObject* m, bool ok) {
    if (ok) {
        once.loaded = true;
        if (void** state = static_cast<void**>(PyModule_GetState(m))) once.state = *state;
        return;
    }
    // Let go of the failed module, so that the next import makes a new one and runs the body anew.
    // Its reference is kept, not released: a class the failed body made may outlive the load, and
    // its operations read the module's names, as a Python function keeps its globals alive.
    once.loaded = false;
    once.state = nullptr;
    once.module = nullptr;
}

}  // namespace nvx::detail
