/*
 * Builds operation results and turns them into text and JSON. The shorthands and from_json fill an
 * OPResultArgs and hand it to the one constructor, which takes the status from a given text or
 * works it out from flags that must not contradict each other. from_error makes the caught error
 * the handled one and then follows from_handled, where the constructor writes the exception into
 * the message and details. Later changes skip the constructor's checks: the setters write the
 * status directly and the fields are open to Python, so the status queries compare the stored text
 * afresh on each call.
 */
#include "foundation/core_definitions/op_result.hpp"

namespace nvx {

static const char* const kStatuses[] = {"success", "warning", "error", "still_working", "unknown"};

// A handle owns no reference, so whoever sets this slot must keep the member alive. It is null
// until then, which is_unauthorized tests for.
nb::handle& op_result_unauthorized_member() {
    static nb::handle member;
    return member;
}

// None is false without a truth test; other values go by their truth, so a flag of 1 counts as set
// and 0 does not.
static bool is_true(nb::handle flag) { return flag.ptr() == Py_True || (!flag.is_none() && truthy(flag)); }

OPResult::OPResult(const OPResultArgs& a) {
    process_uuid = a.process_uuid;
    user_error = a.user_error;
    nb::object m = a.msg, d = a.details;

    // A non-empty status text decides alone: the flags and exc_info are not read in this branch,
    // so no traceback is added. The match is exact, so "Error" fails the check.
    if (is_nonempty_text(a.status)) {
        bool known = false;
        for (const char* s : kStatuses) known = known || PyUnicode_CompareWithASCIIString(a.status.ptr(), s) == 0;
        check(known);
        status = a.status;
    } else {
        bool unknown = is_true(a.unknown), success = is_true(a.success), warning = is_true(a.warning),
             error = is_true(a.error), still_working = is_true(a.still_working);
        if (is_true(a.exc_info)) {
            nb::object exc = handled_exception();
            Text described;
            if (!exc.is_none()) described << class_name(exc) << " occurred: " << exc;
            // The description is kept out of the message only if there is a message to show
            // instead. Otherwise "Load failed" with a ValueError of text "bad" becomes "Load
            // failed\n\nValueError occurred: bad".
            if (!(a.exc_msg_in_details_only && is_nonempty_text(m))) {
                Text text_msg;
                if (is_nonempty_text(m)) text_msg << m << "\n\n";
                m = (text_msg << described.done()).done();
            }
            Text text_details;
            if (is_nonempty_text(d)) text_details << d << "\n\n";
            if (!exc.is_none()) text_details << described.done() << "\n\n";
            d = (text_details << format_handled()).done();
            // Takes part in the checks below, so exc_info together with a true success, warning or
            // still_working fails.
            error = true;
        }
        // Unknown is the weakest status: any true flag below overwrites it, so unknown with error
        // ends as "error".
        if (unknown || !(success || warning || error || still_working)) status = nb::str("unknown");
        if (success) {
            check(!warning && !error && !still_working);
            status = nb::str("success");
        }
        // success=False with the other three flags left at None means an error: the status is
        // "unknown" from above, error turns true here and the next step writes "error". With
        // warning=False given as well, this is skipped and "unknown" stays.
        if (!a.success.is_none() && !success && a.warning.is_none() && a.error.is_none() && a.still_working.is_none() &&
            !error)
            error = true;
        if (warning) {
            check(!success && !error && !still_working);
            status = nb::str("warning");
        }
        if (error) {
            check(!success && !warning && !still_working);
            status = nb::str("error");
        }
        if (still_working) {
            check(!success && !warning && !error);
            status = nb::str("still_working");
        }
    }
    msg = m;
    details = d;
    error_code = a.error_code;
}

// An empty or absent message is no message (None), as the keyword's default.
static nb::object message_or_none(nb::handle m) {
    // The null test must come first, since ok passes a null handle as details.
    return m && is_nonempty_text(m) ? nb::borrow(m) : nb::object(nb::none());
}

static OPResult with_status(const char* s, nb::handle msg, nb::handle details) {
    OPResultArgs a;
    a.status = nb::str(s);
    a.msg = message_or_none(msg);
    a.details = message_or_none(details);
    return OPResult(a);
}

OPResult OPResult::ok(nb::handle msg) { return with_status("success", msg, nb::handle()); }
OPResult OPResult::ok(std::string_view msg) { return ok(text(msg)); }
OPResult OPResult::warn(nb::handle msg, nb::handle details) { return with_status("warning", msg, details); }
OPResult OPResult::warn(std::string_view msg, std::string_view details) { return warn(text(msg), text(details)); }
OPResult OPResult::fail(nb::handle msg, nb::handle details) { return with_status("error", msg, details); }
OPResult OPResult::fail(std::string_view msg, std::string_view details) { return fail(text(msg), text(details)); }

OPResult OPResult::from_handled(nb::handle msg) {
    OPResultArgs a;
    a.exc_info = nb::bool_(true);
    a.msg = message_or_none(msg);
    return OPResult(a);
}
OPResult OPResult::from_handled(std::string_view msg) { return from_handled(text(msg)); }

OPResult OPResult::from_error(nb::python_error& e, nb::handle msg) {
    // Must live until the result is built, because the constructor reads the exception through
    // handled_exception and format_handled.
    Handling handling(e);
    return from_handled(msg);
}
OPResult OPResult::from_error(nb::python_error& e, std::string_view msg) { return from_error(e, text(msg)); }

bool OPResult::status_is(const char* s) const {
    // The type test guards the comparison, which needs a Python text, as Python code may have
    // stored anything in status. Such a value matches no status.
    return PyUnicode_Check(status.ptr()) && PyUnicode_CompareWithASCIIString(status.ptr(), s) == 0;
}

// Clearing success gives "error" from whatever status was there, a warning included.
void OPResult::set_success(bool v) { status = nb::str(v ? "success" : "error"); }

// Clearing a flag only moves the status off that flag's own status: clearing
// `warning` on an error result must not report the failure as a success.
void OPResult::set_warning(bool v) {
    if (v) status = nb::str("warning");
    else if (is_warning()) status = nb::str("success");
}

// Only the status changes; msg, details and error_code keep what they held.
void OPResult::set_error(bool v) {
    if (v) status = nb::str("error");
    else if (is_error()) status = nb::str("success");
}

bool OPResult::is_unauthorized() const {
    // Compared by identity, so a value that merely equals the member does not count.
    return is_error() && op_result_unauthorized_member() && error_code.ptr() == op_result_unauthorized_member().ptr();
}

nb::str OPResult::msgs() const {
    if (is_nonempty_text(details)) return (Text() << msg << "\nDetails: " << details).done();
    if (is_nonempty_text(msg)) return str(msg);
    return nb::str("");
}

nb::str OPResult::to_text() const {
    Text out;
    // Calls the Python method, so a status without `upper` raises. An error with message "Disk
    // full" and details "sda1" reads "ERROR: Disk full\nDetails:\nsda1".
    out << status.attr("upper")();
    if (is_nonempty_text(msg)) out << ": " << msg;
    if (is_nonempty_text(details)) out << "\nDetails:\n" << details;
    return out.done();
}

std::string OPResult::to_json() const {
    nb::dict d;
    d["process_uuid"] = process_uuid;
    d["user_error"] = user_error;
    d["status"] = status;
    d["msg"] = msg;
    d["details"] = details;
    d["error_code"] = error_code;
    return json_dumps(d);
}

OPResult OPResult::from_json(nb::handle json) {
    nb::object value = json_loads(json);
    // Each member is a constructor argument of the same name, as OPResult(**value) would take it.
    if (!PyDict_Check(value.ptr()))
        raise(PyExc_TypeError, "OPResult() argument after ** must be a mapping, not " + class_name(value));
    OPResultArgs a;
    // Runs parallel to `names` below, so both must change together. The null entry stands for
    // exc_msg_in_details_only, a plain bool that cannot be reached through an object pointer.
    nb::object* const fields[] = {&a.unknown,    &a.success,      &a.warning,   &a.error,    &a.still_working,
                                  &a.status,     &a.msg,          &a.details,   &a.exc_info, nullptr,
                                  &a.error_code, &a.process_uuid, &a.user_error};
    static const char* const names[] = {
        "unknown",    "success",      "warning",   "error",    "still_working",
        "status",     "msg",          "details",   "exc_info", "exc_msg_in_details_only",
        "error_code", "process_uuid", "user_error"};
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    // The key and item are borrowed from the dict, so a stored item takes its own reference.
    // Absent keys keep their defaults, and an empty object therefore gives "unknown".
    while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
        size_t i = 0;
        while (i < std::size(names) && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        if (i == std::size(names))
            raise_text(PyExc_TypeError,
                       (Text() << "OPResult() got an unexpected keyword argument '" << key << "'").done());
        if (fields[i]) *fields[i] = nb::borrow(item);
        else a.exc_msg_in_details_only = truthy(item);
    }
    return OPResult(a);
}

}  // namespace nvx
