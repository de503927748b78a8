// Turning a refused console reply into an error OPResult: the console's own
// message and details, the error code, the user-error mark, and the log line.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Builds the error OPResult for a reply the console refused. The gateway's failure() calls
// get_exception_op_result, which logs the reply, picks the error code and asks
// self.get_response_err_details for the console's own words. If one of these steps raises an
// ordinary error, a plainer result is made from the status and the raw text. The reply's text goes
// through shown() before it enters a log message or a result.
static nb::object decimal(nb::handle status) { return str(status); }

// A console (or a proxy before it) may echo the request: what it carried
// (password, tokens) is shown as "***" wherever the reply's text goes.
static nb::object shown(nb::handle response, nb::handle text) { return mask_secrets(text, request_secrets(response)); }

// Has three stages, each used when the one before fails. The first adds the console's msg and
// details to the caller's. The second gives, for status 502, "Connection error 502" and the raw
// text, without the caller's msg and details. The last is a fixed text, so an unreadable reply
// still yields a pair.
NVX_DEF(get_response_err_details, "Tuple[str, str]", (response), (msg, "str", ""), (details, "str", "")) {
    return or_else_with(
        [&]() -> nb::object {
            return or_else_with(
                [&]() -> nb::object {
                    nb::object body = response.attr("json")();
                    nb::str msg_key("msg"), details_key("details");
                    if (contains(body, msg_key)) {
                        nb::object value = body[msg_key];
                        // The console writes line breaks as the two characters backslash and n.
                        nb::object text = str(value).attr("replace")("\\n", "\n");
                        msg = msg + nb::str("\n") + shown(response, text);
                    }
                    nb::object more =
                        contains(body, details_key) ? nb::object(body[details_key]) : nb::object(response.attr("text"));
                    // Without a details member the whole reply text is used, so other members of
                    // the body still reach the caller.
                    details = details + shown(response, more);
                    return nb::make_tuple(msg, details);
                },
                [&](nb::python_error&) -> nb::object {
                    nb::object text = shown(response, response.attr("text"));
                    return nb::make_tuple(nb::str("Connection error ") + decimal(response.attr("status_code")), text);
                });
        },
        [](nb::python_error&) -> nb::object { return nb::make_tuple("Unknown connection error.", ""); });
}

NVX_DEF(get_exception_op_result, "OPResult", (self), (response), (msg, "str", ""), (details, "str", "")) {
    nb::object code = global("OPResultErrorCode").attr("UNKNOWN");
    try {
        // This text serves the log line only; the result takes its message from
        // get_response_err_details.
        nb::object message = nb::str("");
        if (truthy(msg)) message = message + nb::str("\nMessage: ") + msg + nb::str(" ");
        if (truthy(details)) message = message + nb::str("\nDetails: ") + details;
        nb::object body_text = shown(response, response.attr("text"));
        Logger::of(self).error(nb::str("API returned an error. ") + message + nb::str("\nResponse: ") + body_text);
        if (nb::object(response.attr("status_code")).equal(nb::int_(401)))
            code = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
        auto [read_msg, read_details] = unpack<2>(self.attr("get_response_err_details")(response, msg, details));
        // Overwriting the arguments lets the catch below report the console's words too if a later
        // step fails.
        msg = read_msg;
        details = read_details;
        // The mark depends on this word standing anywhere in the combined message, the caller's
        // part included. The details are not searched.
        bool user_error = contains(msg, "CapacityError");
        return global("OPResult")("error"_a = true, "msg"_a = msg.attr("strip")(),
                                  "details"_a = details.attr("strip")(), "error_code"_a = code,
                                  "user_error"_a = user_error);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        nb::object status = response.attr("status_code");
        Logger::of(self).error(nb::str("Could not parse API error response. Response status: ") + decimal(status),
                               exc_info_handled());
        nb::object body_text = shown(response, response.attr("text"));
        // code keeps what was decided before the failure, so a 401 whose details could not be read
        // is still UNAUTHORIZED_OPERATION.
        return global("OPResult")("error"_a = true, "msg"_a = msg,
                                  "details"_a = details + body_text + nb::str("\nResponse code:") + decimal(status),
                                  "error_code"_a = code);
    }
}

}  // namespace nvx::console_gateway
