// steps: the data-preparation step record, its vocabularies, validation,
// configuration look-up and friendly names.
#include "preparation/steps/steps.hpp"

namespace nvx::steps {

nb::handle Module;

int match_type(nb::handle type, std::initializer_list<const char*> order) {
    int i = 0;
    for (const char* name : order) {
        if (type.equal(step_type(name))) return i;
        ++i;
    }
    return -1;
}

nb::str text_of(nb::handle value) {
    PyObject* out = PyObject_Str(value.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

nb::str formatted(nb::handle value) {
    PyObject* out = PyObject_Format(value.ptr(), nullptr);
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

}  // namespace nvx::steps

NVX_MODULE(steps, m) {
    using namespace nvx::steps;
    Module = m;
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
