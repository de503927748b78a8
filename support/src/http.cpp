// The package's one HTTP client path (see nvx.hpp): requests, called from C++.
#include "nvx/nvx.hpp"

namespace nvx {

int HttpReply::status() const {
    nb::object code = response_.attr("status_code");
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow ? (overflow > 0 ? 1000 : -1) : static_cast<int>(value);
}

nb::object HttpReply::text() const { return response_.attr("text"); }

// json.loads reads bytes as UTF-8, -16 or -32, as JSON bodies may be sent.
nb::object HttpReply::json() const { return json_loads(nb::handle(response_.attr("content"))); }

namespace {

// requests' InvalidHeader quotes the offending header's value, and that value
// may be a credential (a token with a stray line break or leading blank): the
// failure is raised again naming the headers only, without its context.
[[noreturn]] void raise_invalid_header_without_values(nb::handle headers, nb::handle invalid_header) {
    nb::object check_header = import_attr("requests.utils", "check_header_validity");
    Text names;
    const char* separator = "";
    for (nb::handle item : headers.attr("items")()) {
        auto [name, value] = unpack<2>(item);
        bool valid = or_else_with([&] { check_header(nb::make_tuple(name, value)); return true; },
                                  [](nb::python_error&) { return false; });
        if (valid) continue;
        names << separator << nb::repr(name);
        separator = ", ";
    }
    nb::object message = (Text() << "Invalid header " << names.done() << " (its value is not shown)").done();
    nb::object exc = invalid_header(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

}  // namespace

HttpReply http_send(const HttpRequest& r) {
    nb::dict kw;
    if (!r.form.is_none()) kw["data"] = r.form;
    if (!r.body.is_none()) kw["data"] = r.body;
    if (!r.files.is_none()) kw["files"] = r.files;
    if (!r.headers.is_none()) kw["headers"] = r.headers;
    if (!r.proxies.is_none()) kw["proxies"] = r.proxies;
    kw["verify"] = r.verify;
    kw["timeout"] = nb::make_tuple(r.connect_timeout, r.read_timeout);
    if (!r.allow_redirects) kw["allow_redirects"] = nb::bool_(false);
    nb::object send = r.session.is_none() ? import_attr("requests", "request") : r.session.attr("request");
    try {
        return HttpReply(send(r.method, r.url, **kw));
    } catch (nb::python_error& e) {
        if (r.headers.is_none()) throw;
        nb::object invalid_header = import_attr("requests.exceptions", "InvalidHeader");
        if (e.matches(invalid_header)) raise_invalid_header_without_values(r.headers, invalid_header);
        throw;
    }
}

}  // namespace nvx
