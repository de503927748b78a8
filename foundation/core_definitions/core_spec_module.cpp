// core_spec: package constants, shared enumerations and records, OPResult.
// One define_* per source, in the order callers see the names. OPResult is the
// C++ type nvx::OPResult (op_result.hpp), compiled into the shared library so
// every module builds and returns the same type; it is bound here once (as a
// nb::class_ with gc_slots: a result's details may hold an exception whose
// traceback holds the result), and other modules import core_spec and hand the
// C++ object to Python as it is.
#include "foundation/core_definitions/core_spec.hpp"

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
