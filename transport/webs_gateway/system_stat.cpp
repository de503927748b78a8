// The worker's system statistics and version, read into the client's machine record.
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

NVX_DEF(refresh_system_stat, "OPResult", (self)) {
    nb::object response = self.attr("api_get_response")(global("GetSystemStatRequest")());
    nb::object result = response.attr("op_result");
    check(!result.is_none());
    nb::object node = self.attr("node");
    // A failed exchange clears the old statistics, while version keeps its last value.
    if (!truthy(result.attr("success"))) {
        node.attr("system_stat") = nb::none();
        return result;
    }
    // A successful reply of another type leaves the node's record untouched, and its result is
    // still returned.
    if (!nb::isinstance(response, global("GetSystemStatResponse"))) return result;
    nb::object stat = response.attr("system_stat");
    {
        // Taken only once the reply is in, so the lock is not held while waiting for the worker;
        // statistics and version of one reply are written under it together.
        LockGuard guard(self.attr("refresh_system_stat_lock"));
        node.attr("system_stat") = stat;
        node.attr("version") = response.attr("node_version");
    }
    Logger::of(self).debug(
        (Text() << "Refreshed Worker system stat. Worker : " << node.attr("name") << " system_stat : " << stat).done());
    return result;
}

}  // namespace nvx::webs_gateway
