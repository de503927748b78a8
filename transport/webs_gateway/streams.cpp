// Multi-part streams: app to worker (start, parts without replies, close) and
// worker to app (start; the exchange hands every part to the receive handler).
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

static nb::object start_stream(const Args& a, const char* flag) {
    nb::handle self = a[0];
    nb::dict kwargs;
    kwargs["reconnect"] = a[2];
    kwargs["compress"] = a[3];
    kwargs[flag] = true;
    auto [body, footer, op_result] = unpack<3>(self.attr("_api_primitive")(a[1], **kwargs));
    (void)body;
    (void)footer;
    self.attr("_verbose_log_op_result")(op_result);
    return op_result;
}

nb::object api_start_multipart_app_to_node(const Args& a) { return start_stream(a, "start_multi_part_app_to_node"); }

nb::object api_start_multipart_node_to_app(const Args& a) { return start_stream(a, "start_multi_part_node_to_app"); }

nb::object api_send_multipart_app_to_node(const Args& a) {
    a[0].attr("_send_message")("message"_a = a[1], "footer_dict"_a = a[2], "compress"_a = a[3]);
    return nb::none();
}

nb::object api_stop_multipart_app_to_node(const Args& a) {
    nb::handle self = a[0];
    ExchangeScope marked(self);
    nb::dict footer;
    footer["STOP_MULTI_PART_APP_TO_NODE"] = true;
    self.attr("_send_message")(global("APIFooter").attr("NO_BODY"), footer);
    self.attr("disconnect")();
    return nb::none();
}

}  // namespace nvx::webs_gateway
