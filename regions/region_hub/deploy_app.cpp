// App deployment.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object deploy_app(const Args&) { not_built("deploy_app"); }

}  // namespace nvx::region_hub
