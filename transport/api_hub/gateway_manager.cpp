// WebsGatewayManager: one reusable worker process for one worker.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object gm_init(const Args&) { raise(PyExc_NotImplementedError, "gm_init"); }
nb::object gm_get_webs_gateway(const Args&) { raise(PyExc_NotImplementedError, "gm_get_webs_gateway"); }
nb::object gm_delete(const Args&) { raise(PyExc_NotImplementedError, "gm_delete"); }
nb::object gm_delete_async(const Args&) { raise(PyExc_NotImplementedError, "gm_delete_async"); }

}  // namespace nvx::api_hub
