// The pieces of the core_spec module body, defined in this order by core_spec_module.cpp.
#pragma once

#include "nvx/nvx.hpp"
#include "nvx/documented.hpp"

namespace nvx::core_spec {

void define_constants(nb::module_& m);        // CoreSpec
void define_err(nb::module_& m);              // Err
void define_core_type(nb::module_& m);        // NVXCoreType
void define_engines(nb::module_& m);          // NVXEng
void define_function_record(nb::module_& m);  // NVXFunction
void define_connections(nb::module_& m);      // NVXConn, NVXConnNames, NVXConnIcons
void define_results(nb::module_& m);          // OPResultErrorCode, OPResult
void define_addresses(nb::module_& m);        // ResourceAddress, AWSResourceAddress, NVXDocsPageUrl, NVXFileType
void define_deserializer(nb::module_& m);     // NvxDeserializer
void define_models(nb::module_& m);           // ModelType, ModelAlgorithm

}  // namespace nvx::core_spec
