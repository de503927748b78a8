// steps: the data-preparation step record, its vocabularies, validation,
// configuration look-up and friendly names.
#include "preparation/steps/steps.hpp"

namespace nvx::steps {

int match_type(nb::handle type, std::initializer_list<const char*> order) {
    int i = 0;
    for (const char* name : order) {
        if (type.equal(step_type(name))) return i;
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
