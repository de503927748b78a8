// Model deployment.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object deploy_model(const Args&) { not_built("deploy_model"); }

}  // namespace nvx::region_hub
