// Sign-in to a region, sign-out and the default region flag; the facade's
// refusal to be instantiated and its worker test.
#include "region_hub.hpp"

namespace nvx::region_hub {

nb::object regions_init(const Args& a) { refuse_instance(a[0]); }

nb::object running_on_a_worker(const Args&) {
    return nb::bool_(truthy(global("core_scope_glbl").attr("is_worker")));
}

nb::object login(const Args&) { not_built("login"); }
nb::object regions_logout(const Args&) { not_built("logout"); }
nb::object logout(const Args&) { not_built("logout"); }
nb::object set_default(const Args&) { not_built("set_default"); }

}  // namespace nvx::region_hub
