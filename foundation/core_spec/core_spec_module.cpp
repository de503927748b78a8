// core_spec: package constants, shared enumerations and records, OPResult.
#include "foundation/core_spec/core_spec.hpp"

NVX_MODULE(core_spec, m) {
    using namespace nvx::core_spec;
    define_constants(m);
    define_err(m);
    define_core_type(m);
    define_engines(m);
    define_function_record(m);
    define_connections(m);
    define_results(m);
    define_addresses(m);
    define_deserializer(m);
    define_models(m);
}
