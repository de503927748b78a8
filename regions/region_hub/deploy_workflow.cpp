// Workflow deployment.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object deploy_workflow(const Args&) { not_built("deploy_workflow"); }

}  // namespace nvx::region_hub
