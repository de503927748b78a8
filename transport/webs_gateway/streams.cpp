// Multi-part streams: app to worker (start, parts without replies, close) and
// worker to app (start; the exchange hands every part to the receive handler).
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

static nb::object start_stream(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                               const char* flag) {
    nb::dict kwargs;
    kwargs["reconnect"] = reconnect;
    kwargs["compress"] = compress;
    kwargs[flag] = true;
    auto [body, footer, op_result] = unpack<3>(self.attr("_api_primitive")(request, **kwargs));
    (void)body;
    (void)footer;
    self.attr("_verbose_log_op_result")(op_result);
    return op_result;
}

NVX_DEF(api_start_multipart_app_to_node, "OPResult", (self), (request, "NVXRequest"), (reconnect, "", true),
        (compress, "", nvx::none_value)) {
    // A new stream: the files an earlier one sent are not its own to name.
    self.attr("_upload_sent") = nb::none();
    return start_stream(self, request, reconnect, compress, "start_multi_part_app_to_node");
}

NVX_DEF(api_start_multipart_node_to_app, "OPResult", (self), (request, "NVXRequest"), (reconnect, "", true),
        (compress, "", nvx::none_value)) {
    return start_stream(self, request, reconnect, compress, "start_multi_part_node_to_app");
}

NVX_DEF(api_send_multipart_app_to_node, "", (self), (message), (footer_dict, "Optional[dict]", nvx::none_value),
        (compress, "Optional[bool]", nvx::none_value)) {
    self.attr("_send_message")("message"_a = message, "footer_dict"_a = footer_dict, "compress"_a = compress);
    return nb::none();
}

// The stream is done only once the worker says it kept what came: its answer
// to the closing frame is read before the connection is closed, and a refusal
// (a full disk, a bucket that said no) or no answer at all is a failure.
NVX_DEF(api_stop_multipart_app_to_node, "", (self)) {
    ExchangeScope marked(self);
    nb::dict footer;
    footer["STOP_MULTI_PART_APP_TO_NODE"] = true;
    // The stream ends here whatever the answer: its files are named once, by this failure.
    nb::object sent = getattr_or(self, "_upload_sent", nb::none());
    self.attr("_upload_sent") = nb::none();
    nb::object result;
    try {
        self.attr("_send_message")(global("APIFooter").attr("NO_BODY"), footer);
        result = read_result(self);
    } catch (nb::python_error& e) {
        or_else_with([&] { self.attr("disconnect")(); }, [](nb::python_error&) {});
        rethrow_unless_ordinary(e);
        if (truthy(sent))
            e.value().attr("add_note")((Text() << "upload of " << nb::str(", ").attr("join")(sent)
                                               << " failed: the worker did not answer the end of the upload")
                                           .done());
        throw;
    }
    self.attr("disconnect")();
    if (!result.is_none() && truthy(result.attr("success"))) return nb::none();
    Text text;
    if (truthy(sent)) text << "upload of " << nb::str(", ").attr("join")(sent) << " failed: ";
    if (result.is_none()) text << "The worker did not confirm the upload: its answer carried no result";
    else text << "The worker did not keep the upload: " << result.attr("msg");
    raise_text(PyExc_SystemError, text.done());
}

}  // namespace nvx::webs_gateway
