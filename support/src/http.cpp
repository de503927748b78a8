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
    return HttpReply(send(r.method, r.url, **kw));
}

}  // namespace nvx
