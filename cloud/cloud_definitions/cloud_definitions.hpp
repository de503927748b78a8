// cloud_spec's internal header: one function per source, each running its
// class statements in the module's order.
#pragma once

#include "nvx/nvx.hpp"
#include "cloud/common/region_lookup.hpp"

namespace nvx::cloud_spec {

void define_regions(nb::module_& m);      // CloudRegion, AWSRegion, LocalRegion, K8sRegion, CloudRegions
void define_catalogue(nb::module_& m);    // CloudInstanceFamily, CloudInstanceTypeDef, static_init, CloudInstances
void define_credentials(nb::module_& m);  // CloudInstanceConfig .. NodeState, AdditionalParams
void define_machines(nb::module_& m);     // CloudMachine .. InstanceTemplate
void define_connections(nb::module_& m);  // PresetConnection and its kinds

}  // namespace nvx::cloud_spec
