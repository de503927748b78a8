/*
 * Holds an empty define_catalogue: calling it adds nothing to the module.
 */
#include "cloud_spec.hpp"

namespace nvx::cloud_spec {

void define_catalogue(nb::module_&) {}

}  // namespace nvx::cloud_spec
