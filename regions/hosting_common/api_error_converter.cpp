// ApiErrorConverter: a hosting service's error answer as a message, details
// and an error OPResult. One implementation; each gateway module binds its own
// class of that name over it (define_api_error_converter).
#include "hosting.hpp"

namespace nvx::hosting {

namespace {

nb::object core_spec(const char* name) { return import_attr("norvanecore.core_spec", name); }

// The body's "msg" value as a line of text: texts as they are, anything else in
// the interpreter's text form (a number as its decimal text); the service
// writes line breaks as the two characters backslash and n.
nb::object message_line(nb::handle value) { return str(value).attr("replace")("\\n", "\n"); }

// The service (or a proxy before it) may echo the request: its token is shown as "***".
nb::object shown(nb::handle response, nb::handle text) { return mask_secrets(text, request_secrets(response)); }

nb::object details_from_body(nb::handle response, nb::object msg, nb::object details) {
    nb::object body = response.attr("json")();
    // Only an object carries "msg" and "details"; any other JSON value is not an error body.
    if (!PyDict_Check(body.ptr())) raise(PyExc_TypeError, "the error body is not a JSON object");
    nb::str msg_key("msg"), details_key("details");
    if (contains(body, msg_key)) msg = msg + nb::str("\n") + shown(response, message_line(body[msg_key]));
    // A "details" value that is not text fails the append, as joining texts does.
    details = details + shown(response, contains(body, details_key) ? nb::object(body[details_key])
                                                                    : nb::object(response.attr("text")));
    return nb::make_tuple(msg, details);
}

NVX_DEF(get_response_err_details, "Tuple[str, str]", (response), (msg, "str", ""), (details, "str", "")) {
    return response_err_details(response, msg, details);
}

NVX_DEF(get_exception_op_result, "OPResult", (self), (response), (msg, "str", ""), (details, "str", "")) {
    return exception_op_result(self, response, msg, details);
}

}  // namespace

nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    return or_else_with(
        [&]() -> nb::object { return details_from_body(response, nb::borrow(msg), nb::borrow(details)); },
        [&](nb::python_error&) -> nb::object {
            return or_else_with(
                [&]() -> nb::object {
                    nb::object status = str(response.attr("status_code"));
                    nb::object text = shown(response, response.attr("text"));
                    return nb::make_tuple(nb::str("Connection error ") + status, text);
                },
                [](nb::python_error&) -> nb::object { return nb::make_tuple("Unknown connection error.", ""); });
        });
}

nb::object exception_op_result(nb::handle converter, nb::handle response, nb::handle msg_given,
                               nb::handle details_given) {
    nb::object msg = nb::borrow(msg_given), details = nb::borrow(details_given);
    nb::object code = core_spec("OPResultErrorCode").attr("UNKNOWN");
    try {
        if (equals(response.attr("status_code"), nb::int_(401)))
            code = core_spec("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
        // Through the instance, so a subclass's override decides the pair.
        auto [read_msg, read_details] = unpack<2>(
            converter.attr("get_response_err_details")("response"_a = response, "msg"_a = msg, "details"_a = details));
        msg = read_msg;
        details = read_details;
        return core_spec("OPResult")("error"_a = true, "msg"_a = msg.attr("strip")(),
                                     "details"_a = details.attr("strip")(), "error_code"_a = code);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        // The status is read again here; without a response that failure is the caller's.
        Logger::of(converter).error(nb::str("Could not parse API error response. Response status: ") +
                                        str(response.attr("status_code")),
                                    exc_info_handled());
        nb::object with_body = details + shown(response, response.attr("text"));
        nb::object full = with_body + nb::str("\nResponse code:") + str(response.attr("status_code"));
        return core_spec("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = full, "error_code"_a = code);
    }
}

void define_api_error_converter(nb::module_& m) {
    ClassStatement c(m, "ApiErrorConverter", {}, "Turns a failed reply of a hosting service into an error OPResult.");
    c.attr("logger",
           import_attr("norvanecore.log_hub", "get_logger")(import_attr("norvanecore.log_hub", "Log").attr("CORE")))
        .def("get_response_err_details", Kind::static_method,
             "Return (message, details) read from the body of the failed reply ``response``; ``msg`` and\n"
             "``details`` are the caller's own texts.")
        .def("get_exception_op_result",
             "Return the error OPResult of the failed reply ``response`` with the caller's ``msg`` and\n"
             "``details`` (error code UNAUTHORIZED_OPERATION for status 401).");
    c.bind();
}

}  // namespace nvx::hosting
