// What the app and model hosting gateways share, compiled into both modules:
// the conversion of a hosting service's error answers (each module binds its
// own class ApiErrorConverter over the one implementation).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::hosting {

// (msg, details) read from an error answer (an object with status_code, text
// and json(), as requests gives it): the body's "msg" on a line of its own
// after the caller's message, the body's "details" (or the raw body) after the
// caller's details; ("Connection error <status>", body text) when the body is
// not such an object; ("Unknown connection error.", "") when not even that can
// be read. Never raises an ordinary error.
nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details);

// The error OPResult for an answer, as `converter.get_exception_op_result`
// gives it: the details come from converter.get_response_err_details (so a
// subclass's override is honoured), the error code is UNAUTHORIZED_OPERATION
// for 401, else UNKNOWN.
nb::object exception_op_result(nb::handle converter, nb::handle response, nb::handle msg, nb::handle details);

// Makes the class ApiErrorConverter in the module being loaded (no base, a
// class-level `logger` of Log.CORE, the static get_response_err_details and the
// method get_exception_op_result); call it from the module body, in the place
// the class takes among the module's names.
void define_api_error_converter(nb::module_& m);

}  // namespace nvx::hosting
