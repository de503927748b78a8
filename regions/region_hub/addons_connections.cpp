// Add-on and connection lookup.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object get_addon(const Args&) { not_built("get_addon"); }
nb::object open_addon(const Args&) { not_built("open_addon"); }
nb::object get_connection(const Args&) { not_built("get_connection"); }

}  // namespace nvx::region_hub
