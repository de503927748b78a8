// A worker process's health and logs: the ping's answer time, the log text,
// and the request that has the worker clone its logs.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object ping(const Args& a) {
    // (self, node, process_id, webs_gateway, reconnect, auto_shutdown)
    nb::handle self = a[0];
    nb::object request = global("PingRequest")();
    // A monotonic clock: the time taken is never negative and never jumps with the wall clock.
    nb::object start = monotonic();
    nb::object op_result =
        self.attr("get_op_result")(request, a[1], a[2], a[3], "reconnect"_a = a[4], "auto_shutdown"_a = a[5]);
    if (!truthy(op_result.attr("success"))) return nb::make_tuple(nb::none(), op_result);
    nb::object seconds = monotonic() - start;
    // Seconds with their fraction, to the microsecond.
    nb::object rounded = global("round")(seconds, 6);
    return nb::make_tuple(rounded, success());
}

nb::object view_logs(const Args& a) {
    // (self, view_norvane_log, log_size_mb, node, process_id, webs_gateway)
    nb::handle self = a[0];
    nb::object request = global("ViewLogsRequest")("view_norvane_log"_a = a[1], "log_size_mb"_a = a[2]);
    nb::object response = self.attr("get_response")(request, a[3], a[4], a[5]);
    nb::object op_result = response.attr("op_result");
    check(!op_result.is_none());
    if (!truthy(op_result.attr("success"))) return nb::make_tuple(nb::none(), nb::none(), op_result);
    // A successful reply that brought no log record (the gateway's empty
    // response) holds no log, like an empty one.
    nb::object log = nb::getattr(response, "norvane_log", nb::none());
    if (!truthy(log)) return nb::make_tuple(nb::none(), nb::none(), op_result);
    nb::object data = global("base64").attr("b64decode")(log);
    return nb::make_tuple(data.attr("decode")("utf-8"), nb::none(), op_result);
}

nb::object clone_logs(const Args& a) {
    // static (webs_gateway, node, process_id)
    nb::object gateway = nb::borrow(a[0]);
    if (gateway.is_none()) {
        check(!a[1].is_none() && !a[2].is_none(), "If no webs_gateway is provided Worker and process_id must be provided");
        gateway = global("WebSocketClient")("node"_a = a[1], "process_id"_a = a[2]);
    }
    nb::object op_result = gateway.attr("api_get_op_result")("request"_a = global("CloneLogsRequest")());
    if (op_result.is_none() || truthy(op_result.attr("success"))) return nb::none();
    return op_result.attr("msg");
}

}  // namespace nvx::api_hub
