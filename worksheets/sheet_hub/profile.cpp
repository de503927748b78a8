// The data profile request: one ProfileWSRequest on the gateway the caller
// hands in; the worker's result comes back unchanged and nothing is caught.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

NVX_DEF(create_profile, "OPResult", (self), (webs_gateway, "WebSocketClient"), (profile_uuid, "str"),
        (profile_title, "str"), (compare_to_original, "", false)) {
    check(!webs_gateway.is_none());
    nb::object profile_request = global("ProfileWSRequest")("profile_uuid"_a = profile_uuid, "title"_a = profile_title,
                                                            "compare_to_original"_a = compare_to_original);
    return global("api_hub_glbl").attr("get_op_result")("request"_a = profile_request, "webs_gateway"_a = webs_gateway);
}

}  // namespace nvx::sheet_hub
