// The registry of regions: list, lookup, default and current region.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object get_region_list(const Args&) { not_built("get_region_list"); }
nb::object get_region(const Args&) { not_built("get_region"); }
nb::object get_default_region(const Args&) { not_built("get_default_region"); }
nb::object current_region(const Args&) { not_built("current_region"); }
nb::object set_default_region(const Args&) { not_built("set_default_region"); }

}  // namespace nvx::region_hub
