// The hub's construction, the one maker of process clients, and the request
// facade: one request to one worker process through the caller's gateway or a
// new one, the flags handed on unchanged.
#include "api_hub.hpp"

namespace nvx::api_hub {

// Only the difference between two readings means anything; ping and the readiness wait both use it
// that way.
nb::object monotonic() { return global("time").attr("monotonic")(); }

// Picks the client for a request. A gateway given by the caller wins, and node and process_id are
// then neither used nor checked.
nb::object facade_gateway(nb::handle self, nb::handle node, nb::handle process_id, nb::handle webs_gateway) {
    if (!webs_gateway.is_none()) return nb::borrow(webs_gateway);
    // Tests for None and not for truth, because 0 is a valid process id: new processes are
    // requested from process 0.
    check(!node.is_none() && !process_id.is_none(),
          "If no webs_gateway is provided Worker and process_id must be provided");
    return self.attr("api_get_webs_gateway")(node, process_id);
}

// Both objects are bound when the hub is made, so replacing the module's globals later does not
// reach an existing hub. Hubs made from the same globals share one cloud manager.
NVX_DEF(hub_init, "", (self)) {
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("cloud_manager") = global("cloud_manager_glbl");
    return nb::none();
}

// The hub's other methods call this through self to get their clients. An os_pid of -1 stands for
// a pid that is not known.
NVX_DEF(api_get_webs_gateway, "WebSocketClient", (node, "CloudMachine"), (process_id, "Optional[int]", nvx::none_value),
        (client_timeout_sec, "Optional[int]", nvx::none_value), (os_pid, "int", -1)) {
    return global("WebSocketClient")("node"_a = node, "process_id"_a = process_id,
                                     "client_timeout_sec"_a = client_timeout_sec, "os_pid"_a = os_pid);
}

namespace {

// Common path of the four request methods: operation names the gateway method to call, and its
// result comes back untouched. Exceptions are not caught here, so a missing node or process_id
// raises instead of giving an error result.
nb::object facade_call(nb::handle self, nb::handle request, nb::handle node, nb::handle process_id,
                       nb::handle webs_gateway, nb::handle reconnect, nb::handle auto_shutdown, nb::handle compress,
                       const char* operation) {
    nb::object gateway = facade_gateway(self, node, process_id, webs_gateway);
    return gateway.attr(operation)(request, "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown,
                                   "compress"_a = compress);
}

}  // namespace

// The seven parameters that get_str, get_response, get_df and get_op_result share.
#define NVX_FACADE_PARAMS                                                                                              \
    (self), (request, "NVXRequest"), (node, "Optional[CloudMachine]", nvx::none_value),                                \
        (process_id, "Optional[int]", nvx::none_value), (webs_gateway, "Optional[WebSocketClient]", nvx::none_value),  \
        (reconnect, "bool", true), (auto_shutdown, "bool", true), (compress, "Optional[bool]", nvx::none_value)

NVX_DEF(get_str, "Tuple[str, OPResult]", NVX_FACADE_PARAMS) {
    auto [text, op_result] = unpack<2>(
        facade_call(self, request, node, process_id, webs_gateway, reconnect, auto_shutdown, compress, "api_get_str"));
    // Callers can rely on a string even after a failure, so they must look at op_result to tell an
    // empty reply from a failed one.
    if (text.is_none()) text = nb::str("");
    return nb::make_tuple(text, op_result);
}

// view_logs goes through here because it needs the whole reply record, not just its result.
NVX_DEF(get_response, "NVXResponse", NVX_FACADE_PARAMS) {
    return facade_call(self, request, node, process_id, webs_gateway, reconnect, auto_shutdown, compress,
                       "api_get_response");
}

// The gateway's three values are passed on as they come, without filling in a missing frame.
NVX_DEF(get_df, "Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]", NVX_FACADE_PARAMS) {
    return facade_call(self, request, node, process_id, webs_gateway, reconnect, auto_shutdown, compress, "api_get_df");
}

// ping times this call, so when no gateway is given its figure includes making the client.
NVX_DEF(get_op_result, "OPResult", NVX_FACADE_PARAMS) {
    return facade_call(self, request, node, process_id, webs_gateway, reconnect, auto_shutdown, compress,
                       "api_get_op_result");
}

#undef NVX_FACADE_PARAMS

NVX_DEF(start_multipart_node_to_app, "OPResult", (self), (request, "NVXRequest"),
        (node_to_app_receive_handler, "Callable[[Any, Optional[OPResult], Optional[dict]], None]"),
        (node, "Optional[CloudMachine]", nvx::none_value), (process_id, "Optional[int]", nvx::none_value),
        (webs_gateway, "Optional[WebSocketClient]", nvx::none_value), (reconnect, "bool", true),
        (compress, "Optional[bool]", nvx::none_value)) {
    // (self, request, node_to_app_receive_handler, node, process_id, webs_gateway, reconnect, compress)
    nb::object gateway = facade_gateway(self, node, process_id, webs_gateway);
    // Stored before sending: the gateway hands every arriving part to it.
    gateway.attr("multi_part_node_to_app_receive_handler") = node_to_app_receive_handler;
    // A gateway given by the caller keeps this handler after the call, in place of any it had
    // before. No auto_shutdown is passed here, unlike in the other requests.
    return gateway.attr("api_start_multipart_node_to_app")(request, "reconnect"_a = reconnect, "compress"_a = compress);
}

// Recognises a connection failure by the word in the details, whatever its case: a failed result
// with "WebSocket closed" gives true, one with "Disk full" gives false.
NVX_DEF(is_webs_error, "bool", (op_result, "OPResult")) {
    nb::object details = op_result.attr("details");
    // Details are text; anything else is read through its text form, so the test fails on nothing.
    nb::object lowered = details.is_none() ? nb::object(nb::str("")) : str(details).attr("lower")();
    // Success wins over the text, so details that mention a websocket do not turn a good result
    // into an error.
    if (truthy(op_result.attr("success"))) return nb::bool_(false);
    if (!truthy(lowered)) return nb::bool_(false);
    return nb::bool_(contains(lowered, "websocket"));
}

}  // namespace nvx::api_hub
