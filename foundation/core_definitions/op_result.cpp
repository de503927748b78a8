#include "foundation/core_definitions/op_result.hpp"

namespace nvx {

static const char* const kStatuses[] = {"success", "warning", "error", "still_working", "unknown"};

nb::handle& op_result_unauthorized_member() {
    static nb::handle member;
    return member;
}

static bool is_true(nb::handle flag) { return flag.ptr() == Py_True || (!flag.is_none() && truthy(flag)); }

OPResult::OPResult(const OPResultArgs& a) {
    process_uuid = a.process_uuid;
    user_error = a.user_error;
    nb::object m = a.msg, d = a.details;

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
            std::string described;
            if (!exc.is_none()) described = class_name(exc) + " occurred: " + utf8(exc);
            if (!(a.exc_msg_in_details_only && is_nonempty_text(m))) {
                std::string text_msg = is_nonempty_text(m) ? utf8(m) + "\n\n" : std::string();
                m = text(text_msg + described);
            }
            std::string text_details = is_nonempty_text(d) ? utf8(d) + "\n\n" : std::string();
            if (!exc.is_none()) text_details += described + "\n\n";
            text_details += format_handled();
            d = text(text_details);
            error = true;
        }
        if (unknown || !(success || warning || error || still_working)) status = nb::str("unknown");
        if (success) {
            check(!warning && !error && !still_working);
            status = nb::str("success");
        }
        if (!a.success.is_none() && !success && a.warning.is_none() && a.error.is_none() &&
            a.still_working.is_none() && !error)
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

static OPResult with_status(const char* s, std::string_view msg, std::string_view details) {
    OPResultArgs a;
    a.status = nb::str(s);
    if (!msg.empty()) a.msg = text(msg);
    if (!details.empty()) a.details = text(details);
    return OPResult(a);
}

OPResult OPResult::ok(std::string_view msg) { return with_status("success", msg, {}); }
OPResult OPResult::warn(std::string_view msg, std::string_view details) { return with_status("warning", msg, details); }
OPResult OPResult::fail(std::string_view msg, std::string_view details) { return with_status("error", msg, details); }

OPResult OPResult::from_handled(std::string_view msg) {
    OPResultArgs a;
    a.exc_info = nb::bool_(true);
    if (!msg.empty()) a.msg = text(msg);
    return OPResult(a);
}

OPResult OPResult::from_error(nb::python_error& e, std::string_view msg) {
    Handling handling(e);
    return from_handled(msg);
}

bool OPResult::status_is(const char* s) const {
    return PyUnicode_Check(status.ptr()) && PyUnicode_CompareWithASCIIString(status.ptr(), s) == 0;
}

void OPResult::set_success(bool v) { status = nb::str(v ? "success" : "error"); }

// Clearing a flag only moves the status off that flag's own status: clearing
// `warning` on an error result must not report the failure as a success.
void OPResult::set_warning(bool v) {
    if (v) status = nb::str("warning");
    else if (is_warning()) status = nb::str("success");
}

void OPResult::set_error(bool v) {
    if (v) status = nb::str("error");
    else if (is_error()) status = nb::str("success");
}

bool OPResult::is_unauthorized() const {
    return is_error() && op_result_unauthorized_member() && error_code.ptr() == op_result_unauthorized_member().ptr();
}

std::string OPResult::msgs() const {
    if (is_nonempty_text(details)) return utf8(msg) + "\nDetails: " + utf8(details);
    if (is_nonempty_text(msg)) return utf8(msg);
    return {};
}

std::string OPResult::to_text() const {
    std::string out = utf8(status.attr("upper")());
    if (is_nonempty_text(msg)) out += ": " + utf8(msg);
    if (is_nonempty_text(details)) out += "\nDetails:\n" + utf8(details);
    return out;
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
    nb::object* const fields[] = {&a.unknown, &a.success,  &a.warning,  &a.error,      &a.still_working,
                                  &a.status,  &a.msg,      &a.details,  &a.exc_info,   nullptr,
                                  &a.error_code, &a.process_uuid, &a.user_error};
    static const char* const names[] = {"unknown", "success", "warning", "error", "still_working",
                                        "status", "msg", "details", "exc_info", "exc_msg_in_details_only",
                                        "error_code", "process_uuid", "user_error"};
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
        size_t i = 0;
        while (i < std::size(names) && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        if (i == std::size(names))
            raise(PyExc_TypeError, "OPResult() got an unexpected keyword argument '" + utf8(key) + "'");
        if (fields[i]) *fields[i] = nb::borrow(item);
        else a.exc_msg_in_details_only = truthy(item);
    }
    return OPResult(a);
}

}  // namespace nvx
