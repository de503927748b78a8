// The data profile request: one ProfileWSRequest on the gateway the caller
// hands in; the worker's result comes back unchanged and nothing is caught.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object create_profile(const Args& a) {
    nb::handle webs_gateway = a[1];
    check(!webs_gateway.is_none());
    nb::object profile_request = global("ProfileWSRequest")(
        "profile_uuid"_a = a[2], "title"_a = a[3], "compare_to_original"_a = a[4]);
    return global("api_hub_glbl")
        .attr("get_op_result")("request"_a = profile_request, "webs_gateway"_a = webs_gateway);
}

}  // namespace nvx::sheet_hub
