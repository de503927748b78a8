// OPResult: the result record of almost every operation. It lives in the
// shared library so every module builds and returns the same C++ type; the
// core_spec module binds it once.
#pragma once

#include "nvx/nvx.hpp"

namespace NVX_NAMESPACE {

struct OPResultArgs {
    nb::object unknown = nb::none(), success = nb::none(), warning = nb::none(), error = nb::none(),
               still_working = nb::none(), status = nb::none(), msg = nb::none(), details = nb::none(),
               exc_info = nb::none();
    bool exc_msg_in_details_only = false;
    nb::object error_code = nb::none(), process_uuid = nb::none();
    nb::object user_error = nb::bool_(false);
};

class OPResult {
public:
    // The fields, in the order of the JSON form. They stay writable from
    // Python, so each holds whatever object was stored.
    nb::object process_uuid = nb::none();
    nb::object user_error = nb::bool_(false);
    nb::object status = nb::str("unknown");
    nb::object msg = nb::none();
    nb::object details = nb::none();
    nb::object error_code = nb::none();

    explicit OPResult(const OPResultArgs& a);

    // Its Python references, for the garbage collector (nvx::gc_slots).
    template <typename F>
    void python_refs(F&& f) {
        for (nb::object* o : {&process_uuid, &user_error, &status, &msg, &details, &error_code}) f(*o);
    }

    // Shorthands for C++ callers. Messages holding callers' values (paths, names) are
    // passed as Python texts (nvx::Text), so any text survives; an empty text is no message.
    static OPResult ok(std::string_view msg = {});
    static OPResult ok(nb::handle msg);
    static OPResult warn(std::string_view msg, std::string_view details = {});
    static OPResult warn(nb::handle msg, nb::handle details = nb::handle());
    static OPResult fail(std::string_view msg, std::string_view details = {});
    static OPResult fail(nb::handle msg, nb::handle details = nb::handle());
    // An error result describing the exception being handled (exc_info=True).
    static OPResult from_handled(std::string_view msg = {});
    static OPResult from_handled(nb::handle msg);
    // The same for a caught C++-side Python error: it is made the exception being handled meanwhile.
    static OPResult from_error(nb::python_error& e, std::string_view msg = {});
    static OPResult from_error(nb::python_error& e, nb::handle msg);

    bool status_is(const char* s) const;
    bool is_success() const { return status_is("success"); }
    bool is_warning() const { return status_is("warning"); }
    bool is_error() const { return status_is("error"); }
    bool is_still_working() const { return status_is("still_working"); }
    void set_success(bool v);
    void set_warning(bool v);
    void set_error(bool v);
    bool is_unauthorized() const;

    nb::str msgs() const;
    nb::str to_text() const;  // __str__
    std::string to_json() const;
    static OPResult from_json(nb::handle json_text);
};

// The member OPResultErrorCode.UNAUTHORIZED_OPERATION, set by core_spec when it binds the enumeration.
nb::handle& op_result_unauthorized_member();

}  // namespace NVX_NAMESPACE
