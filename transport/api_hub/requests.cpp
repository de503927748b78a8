// The hub's construction, the one maker of process clients, and the request
// facade: one request to one worker process through the caller's gateway or a
// new one, the flags handed on unchanged.
#include "api_hub.hpp"

namespace nvx::api_hub {


nb::object hub_logger(nb::handle self) {
    if (self.is_none()) return global("APIHub").attr("logger");
    return self.attr("logger");
}

nb::object monotonic() { return global("time").attr("monotonic")(); }

nb::object facade_gateway(nb::handle self, nb::handle node, nb::handle process_id, nb::handle webs_gateway) {
    if (!webs_gateway.is_none()) return nb::borrow(webs_gateway);
    check(!node.is_none() && !process_id.is_none(),
          "If no webs_gateway is provided Worker and process_id must be provided");
    return self.attr("api_get_webs_gateway")(node, process_id);
}

nb::object hub_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("cloud_manager") = global("cloud_manager_glbl");
    return nb::none();
}

nb::object api_get_webs_gateway(const Args& a) {
    return global("WebSocketClient")("node"_a = a[0], "process_id"_a = a[1], "client_timeout_sec"_a = a[2],
                                     "os_pid"_a = a[3]);
}

namespace {

// get_str, get_response, get_df and get_op_result: (self, request, node,
// process_id, webs_gateway, reconnect, auto_shutdown, compress).
nb::object facade_call(const Args& a, const char* operation) {
    nb::object gateway = facade_gateway(a[0], a[2], a[3], a[4]);
    return gateway.attr(operation)(a[1], "reconnect"_a = a[5], "auto_shutdown"_a = a[6], "compress"_a = a[7]);
}

}  // namespace

nb::object get_str(const Args& a) {
    auto [text, op_result] = unpack<2>(facade_call(a, "api_get_str"));
    if (text.is_none()) text = nb::str("");
    return nb::make_tuple(text, op_result);
}

nb::object get_response(const Args& a) { return facade_call(a, "api_get_response"); }

nb::object get_df(const Args& a) { return facade_call(a, "api_get_df"); }

nb::object get_op_result(const Args& a) { return facade_call(a, "api_get_op_result"); }

nb::object start_multipart_node_to_app(const Args& a) {
    // (self, request, node_to_app_receive_handler, node, process_id, webs_gateway, reconnect, compress)
    nb::object gateway = facade_gateway(a[0], a[3], a[4], a[5]);
    // Stored before sending: the gateway hands every arriving part to it.
    gateway.attr("multi_part_node_to_app_receive_handler") = a[2];
    return gateway.attr("api_start_multipart_node_to_app")(a[1], "reconnect"_a = a[6], "compress"_a = a[7]);
}

nb::object is_webs_error(const Args& a) {
    nb::handle op_result = a[0];
    nb::object details = op_result.attr("details");
    // Details are text; anything else is read through its text form, so the test fails on nothing.
    nb::object lowered = details.is_none() ? nb::object(nb::str("")) : str(details).attr("lower")();
    if (truthy(op_result.attr("success"))) return nb::bool_(false);
    if (!truthy(lowered)) return nb::bool_(false);
    return nb::bool_(contains(lowered, "websocket"));
}

}  // namespace nvx::api_hub
