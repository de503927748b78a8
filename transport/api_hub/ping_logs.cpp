// A worker process's health and logs: the ping's answer time, the log text,
// and the request that has the worker clone its logs.
#include "api_hub.hpp"

namespace nvx::api_hub {

NVX_DEF(ping, "Tuple[Optional[float], OPResult]", (self), (node, "Optional[CloudMachine]", nvx::none_value),
        (process_id, "Optional[int]", nvx::none_value), (webs_gateway, "Optional[WebSocketClient]", nvx::none_value),
        (reconnect, "bool", true), (auto_shutdown, "bool", true)) {
    // (self, node, process_id, webs_gateway, reconnect, auto_shutdown)

    nb::object request = global("PingRequest")();
    // A monotonic clock: the time taken is never negative and never jumps with the wall clock.
    nb::object start = monotonic();
    nb::object op_result = self.attr("get_op_result")(request, node, process_id, webs_gateway,
                                                      "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown);
    if (!truthy(op_result.attr("success"))) return nb::make_tuple(nb::none(), op_result);
    nb::object seconds = monotonic() - start;
    // Seconds with their fraction, to the microsecond.
    nb::object rounded = global("round")(seconds, 6);
    return nb::make_tuple(rounded, success());
}

NVX_DEF(view_logs, "Tuple[Optional[str], Optional[str], OPResult]", (self), (view_norvane_log, "bool", true),
        (log_size_mb, "int", 10), (node, "Optional[CloudMachine]", nvx::none_value),
        (process_id, "Optional[int]", nvx::none_value), (webs_gateway, "Optional[WebSocketClient]", nvx::none_value)) {
    // (self, view_norvane_log, log_size_mb, node, process_id, webs_gateway)

    nb::object request =
        global("ViewLogsRequest")("view_norvane_log"_a = view_norvane_log, "log_size_mb"_a = log_size_mb);
    nb::object response = self.attr("get_response")(request, node, process_id, webs_gateway);
    nb::object op_result = response.attr("op_result");
    check(!op_result.is_none());
    if (!truthy(op_result.attr("success"))) return nb::make_tuple(nb::none(), nb::none(), op_result);
    // A successful reply that brought no log record (the gateway's empty
    // response) holds no log, like an empty one.
    nb::object log = getattr_or(response, "norvane_log", nb::none());
    if (!truthy(log)) return nb::make_tuple(nb::none(), nb::none(), op_result);
    nb::object data = global("base64").attr("b64decode")(log);
    return nb::make_tuple(data.attr("decode")("utf-8"), nb::none(), op_result);
}

NVX_DEF(clone_logs, "Optional[str]", (webs_gateway, "Optional[WebSocketClient]", nvx::none_value),
        (node, "Optional[CloudMachine]", nvx::none_value), (process_id, "Optional[int]", nvx::none_value)) {
    // static (webs_gateway, node, process_id)
    nb::object gateway = nb::borrow(webs_gateway);
    if (gateway.is_none()) {
        check(!node.is_none() && !process_id.is_none(),
              "If no webs_gateway is provided Worker and process_id must be provided");
        gateway = global("WebSocketClient")("node"_a = node, "process_id"_a = process_id);
    }
    nb::object op_result = gateway.attr("api_get_op_result")("request"_a = global("CloneLogsRequest")());
    if (op_result.is_none() || truthy(op_result.attr("success"))) return nb::none();
    return op_result.attr("msg");
}

}  // namespace nvx::api_hub
