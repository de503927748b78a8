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
        bool valid = or_else_with(
            [&] {
                check_header(nb::make_tuple(name, value));
                return true;
            },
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

namespace {

nb::object sent(nb::handle send, nb::handle method, nb::handle url, const nb::dict& kw, nb::handle headers) {
    try {
        return send(method, url, **kw);
    } catch (nb::python_error& e) {
        if (headers.is_none()) throw;
        nb::object invalid_header = import_attr("requests.exceptions", "InvalidHeader");
        if (e.matches(invalid_header)) raise_invalid_header_without_values(headers, invalid_header);
        throw;
    }
}

nb::object lower(nb::handle text) { return str(text).attr("lower")(); }

// The port a URL names, else its scheme's own.
nb::object port_of(nb::handle parts, nb::handle scheme) {
    nb::object port = parts.attr("port");
    if (!port.is_none()) return port;
    return nb::int_(equals(scheme, nb::str("https")) ? 443 : 80);
}

// Scheme, host and port all equal (so https to http never is); a URL that does
// not parse keeps no origin.
bool same_origin(nb::handle from, nb::handle to) {
    return or_else(false, [&] {
        nb::object split = import_attr("urllib.parse", "urlsplit");
        nb::object a = split(from), b = split(to);
        nb::object scheme = lower(a.attr("scheme"));
        if (!equals(scheme, lower(b.attr("scheme")))) return false;
        if (!equals(scheme, nb::str("http")) && !equals(scheme, nb::str("https"))) return false;
        nb::object host = a.attr("hostname");
        if (host.is_none() || !equals(host, b.attr("hostname"))) return false;
        return equals(port_of(a, scheme), port_of(b, scheme));
    });
}

// Where a redirect reply points, read as requests reads its Location header
// (sent as Latin-1, meant as UTF-8), or None when the reply is no redirect.
nb::object redirect_target(nb::handle response) {
    if (!truthy(response.attr("is_redirect"))) return nb::none();
    nb::object location = nb::borrow(response.attr("headers")["location"]);
    return or_else(location, [&] { return nb::object(location.attr("encode")("latin1").attr("decode")("utf8")); });
}

// The request's headers less those describing a body it no longer sends.
nb::object without_body_headers(nb::handle headers) {
    if (headers.is_none()) return nb::none();
    nb::dict kept;
    for (nb::handle item : headers.attr("items")()) {
        auto [name, value] = unpack<2>(item);
        nb::object key = lower(name);
        if (equals(key, nb::str("content-length")) || equals(key, nb::str("content-type")) ||
            equals(key, nb::str("transfer-encoding")))
            continue;
        kept[name] = value;
    }
    return kept;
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
    kw["allow_redirects"] = nb::bool_(false);
    nb::object send = r.session.is_none() ? import_attr("requests", "request") : r.session.attr("request");
    nb::object method = nb::str(r.method);
    nb::object headers = r.headers;
    nb::object response = sent(send, method, r.url, kw, headers);
    if (!r.allow_redirects) return HttpReply(response);

    // requests' own rules for the chain: its hop limit, 301/302/303 turning the
    // method into GET and every redirect but 307/308 dropping the body, the
    // cookies of each reply sent on (a session keeps them itself).
    nb::object limit = r.session.is_none() ? import_attr("requests.models", "DEFAULT_REDIRECT_LIMIT")
                                           : r.session.attr("max_redirects");
    nb::object jar = r.session.is_none() ? import_attr("requests.cookies", "RequestsCookieJar")() : nb::none();
    nb::list history;
    bool refused = false;
    for (;;) {
        nb::object location = redirect_target(response);
        if (location.is_none()) break;
        nb::object current = response.attr("url");
        nb::object next =
            import_attr("requests.utils", "requote_uri")(import_attr("urllib.parse", "urljoin")(current, location));
        if (!r.redirects_to_any_origin && !same_origin(current, next)) {
            refused = true;
            break;
        }
        if (!truthy(checked(PyObject_RichCompare(nb::int_(nb::len(history)).ptr(), limit.ptr(), Py_LT)))) {
            nb::object too_many = import_attr("requests.exceptions", "TooManyRedirects");
            nb::object exc =
                too_many((Text() << "Exceeded " << limit << " redirects.").done(), "response"_a = response);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
            throw nb::python_error();
        }
        history.append(response);
        int status = HttpReply(response).status();
        bool head = equals(method, nb::str("HEAD"));
        if ((status == 303 || status == 302) && !head) method = nb::str("GET");
        if (status == 301 && equals(method, nb::str("POST"))) method = nb::str("GET");
        if (status != 307 && status != 308) {
            if (kw.contains("data")) PyDict_DelItemString(kw.ptr(), "data");
            if (kw.contains("files")) PyDict_DelItemString(kw.ptr(), "files");
            headers = without_body_headers(headers);
            if (!headers.is_none()) kw["headers"] = headers;
        }
        if (!jar.is_none()) {
            jar.attr("update")(response.attr("cookies"));
            kw["cookies"] = jar;
        }
        response.attr("close")();
        response = sent(send, method, next, kw, headers);
    }
    if (nb::len(history) > 0) response.attr("history") = history;
    return HttpReply(response, refused);
}

// --- what a reply may show -----------------------------------------------------

namespace {

// A header named so carries a credential; a form field (or an entry of a JSON
// object sent in one) named so holds a secret. The console's form fields that
// end in "key" (prefix_key, deployment_key, ...) name its records and prove
// nothing, so for fields only "password", "token" and "secret" count.
bool names_a_secret(nb::handle name, bool header) {
    nb::object key = lower(name);
    for (const char* word : {"password", "token", "secret"})
        if (contains(key, word)) return true;
    if (header) return contains(key, "key") || contains(key, "auth");
    return equals(key, nb::str("refresh")) || equals(key, nb::str("access")) || equals(key, nb::str("temp_code"));
}

nb::object as_text(nb::handle value) {
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return nb::borrow(value).attr("decode")("latin-1");
    return nb::borrow(value);
}

void add_secret(nb::list& secrets, nb::handle value) {
    nb::object text = as_text(value);
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GetLength(text.ptr()) > 0) secrets.append(text);
}

// The texts held under secret names in a JSON document, down to a depth no
// configuration reaches (the walk recurses).
constexpr int deepest_json_walked = 64;

void add_json_secrets(nb::list& secrets, nb::handle document, int depth = 0) {
    if (depth > deepest_json_walked) return;
    if (PyDict_CheckExact(document.ptr())) {
        for (auto [name, value] : nb::borrow<nb::dict>(document)) {
            if (PyUnicode_Check(name.ptr()) && names_a_secret(name, false) && PyUnicode_Check(value.ptr()))
                add_secret(secrets, value);
            else add_json_secrets(secrets, value, depth + 1);
        }
    } else if (PyList_CheckExact(document.ptr())) {
        for (nb::handle item : nb::borrow<nb::list>(document)) add_json_secrets(secrets, item, depth + 1);
    }
}

void add_request_secrets(nb::list& secrets, nb::handle request) {
    if (request.is_none()) return;
    nb::object headers = getattr_or(request, "headers", nb::none());
    nb::object content_type = nb::none();
    if (!headers.is_none()) {
        for (nb::handle item : headers.attr("items")()) {
            auto [name, raw] = unpack<2>(item);
            nb::object key = lower(as_text(name));
            if (equals(key, nb::str("content-type"))) content_type = lower(as_text(raw));
            if (!names_a_secret(key, true)) continue;
            nb::object value = as_text(raw);
            add_secret(secrets, value);
            // "Bearer <token>": the credential alone too.
            if (PyUnicode_Check(value.ptr())) {
                nb::object words = value.attr("split")(nb::none(), 1);
                if (nb::len(words) == 2) add_secret(secrets, words[1]);
            }
        }
    }
    if (content_type.is_none() || !truthy(content_type.attr("startswith")("application/x-www-form-urlencoded"))) return;
    // requests keeps the encoded form as `body`, httpx as `content`.
    nb::object body = or_else<nb::object>(nb::none(), [&] {
        return has_attr(request, "body") ? nb::object(request.attr("body")) : nb::object(request.attr("content"));
    });
    if (body.is_none()) return;
    nb::object text = as_text(body);
    if (!PyUnicode_Check(text.ptr())) return;
    nb::object fields = import_attr("urllib.parse", "parse_qsl")(text, "keep_blank_values"_a = true);
    for (nb::handle field : fields) {
        auto [name, value] = unpack<2>(field);
        if (names_a_secret(name, false)) {
            add_secret(secrets, value);
        } else if (PyUnicode_Check(value.ptr()) && truthy(value.attr("startswith")(nb::make_tuple("{", "[")))) {
            // A configuration sent as one JSON field (a connection's): its secrets are named inside.
            nb::object document = or_else<nb::object>(nb::none(), [&] { return json_loads(value); });
            add_json_secrets(secrets, document);
        }
    }
}

}  // namespace

nb::list request_secrets(nb::handle response) {
    nb::list secrets;
    // httpx's response.request raises RuntimeError when none was set: no secrets then.
    auto request_of = [](nb::handle r) {
        return or_else<nb::object>(nb::none(), [&] { return nb::object(r.attr("request")); });
    };
    nb::object history = getattr_or(response, "history", nb::none());
    if (!history.is_none())
        for (nb::handle earlier : history) add_request_secrets(secrets, request_of(earlier));
    add_request_secrets(secrets, request_of(response));
    return secrets;
}

nb::object shown_reply_text(nb::handle response) {
    return mask_secrets(response.attr("text"), request_secrets(response));
}

}  // namespace nvx
