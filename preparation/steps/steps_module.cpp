// steps: the data-preparation step record, its vocabularies, validation,
// configuration look-up and friendly names.
#include "preparation/steps/steps.hpp"

#include <cstring>

namespace nvx::steps {

namespace {

// The attributes of a class last read by name, each with the class and the version tags of the class and of its
// metaclass at that read. A class's tag changes whenever the class or a class it derives from is changed, so
// while both tags stand the same look-up gives the same object: after other code has run (a step's pandas work
// pushes the interpreter's attribute cache out), a look-up of StepType.RUN_FORMULA walks the metaclass's and the
// class's bases again, twelve of them for one description. Only a plain class attribute is kept: the metaclass
// reads attributes as type does and has none of that name, and the value found is no descriptor, so the look-up
// gives the very object the class holds. Whether that object is a descriptor is asked again at each use: its type
// is not the class's, so a `__get__` given to it (or a `__class__` assigned to it) leaves both tags as they were.
// Held references, kept for the process.
struct KeptMember {
    const char* at = nullptr;
    PyObject* name = nullptr;  // interned
    PyObject* owner = nullptr;
    unsigned int owner_version = 0;
    unsigned int meta_version = 0;
    PyObject* value = nullptr;
};

}  // namespace

nb::object member(nb::handle owner, const char* name) {
    static KeptMember kept[256];
    KeptMember& slot = kept[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> 56];
    auto* type = PyType_Check(owner.ptr()) ? reinterpret_cast<PyTypeObject*>(owner.ptr()) : nullptr;
    PyTypeObject* meta = Py_TYPE(owner.ptr());
    if (type && slot.at == name && slot.owner == owner.ptr() && slot.owner_version != 0 &&
        type->tp_version_tag == slot.owner_version && meta->tp_version_tag == slot.meta_version &&
        !Py_TYPE(slot.value)->tp_descr_get && std::strcmp(PyUnicode_AsUTF8(slot.name), name) == 0)
        return nb::borrow(slot.value);
    nb::object key = checked(PyUnicode_InternFromString(name));
    if (type && meta->tp_getattro == PyType_Type.tp_getattro && PyUnstable_Type_AssignVersionTag(type) &&
        PyUnstable_Type_AssignVersionTag(meta)) {
        PyObject* found = _PyType_Lookup(type, key.ptr());
        if (found && !Py_TYPE(found)->tp_descr_get && !_PyType_Lookup(meta, key.ptr())) {
            nb::object value = nb::borrow(found);
            slot.at = name;
            slot.owner_version = type->tp_version_tag;
            slot.meta_version = meta->tp_version_tag;
            Py_XSETREF(slot.name, key.release().ptr());
            Py_XSETREF(slot.owner, Py_NewRef(owner.ptr()));
            Py_XSETREF(slot.value, Py_NewRef(value.ptr()));
            return value;
        }
    }
    return nb::borrow(owner).attr(key);
}

int match_type(nb::handle type, std::initializer_list<const char*> order) {
    nb::object types = global("StepType");
    int i = 0;
    for (const char* name : order) {
        if (type.equal(member(types, name))) return i;
        ++i;
    }
    return -1;
}

}  // namespace nvx::steps

NVX_MODULE(steps, m) {
    using namespace nvx::steps;
    // The standard modules the step operations use, then the configuration
    // records and the deserializer: a failing import fails the load.
    nvx::import_module("base64");
    nvx::import_module("os.path");
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf", "ConnConfFactory"});
    nvx::from_import(m, "norvanecore.api_def", {"ModelConfig"});
    nvx::from_import(m, "norvanecore.core_spec", {"NvxDeserializer"});
    define_vocabularies(m);
    define_step(m);
}
