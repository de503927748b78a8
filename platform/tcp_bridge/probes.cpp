// The connection probes: TCP and HTTP on a local port, and a GET of a remote
// address. Every failure is the result false, except a socket that cannot be
// created; nothing is logged.
#include "tcp_bridge.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::tcp_bridge {

NVX_DEF(test_tcp_connection_on_port, "bool", (local_port, "int")) {
    nb::object sock = global("socket").attr("socket")();
    bool connected = false;
    try {
        sock.attr("connect")(nb::make_tuple("127.0.0.1", local_port));
        connected = true;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) {
            sock.attr("close")();
            throw;
        }
    }
    sock.attr("close")();
    return nb::bool_(connected);
}

NVX_DEF(test_tcp_connection, "bool", (self)) {
    return self.attr("test_tcp_connection_on_port")(self.attr("local_port"));
}

NVX_DEF(test_http_connection_on_port, "bool", (local_port, "int")) {
    return nb::bool_(or_else(false, [&] {
        // The forwarded port is on this machine: no proxy, not even one of the environment.
        nb::object session = import_attr("requests", "Session")();
        session.attr("trust_env") = nb::bool_(false);
        try {
            HttpRequest r;
            r.method = "HEAD";
            r.url = (Text() << "http://localhost:" << local_port).done();
            r.session = session;
            r.allow_redirects = false;
            r.connect_timeout = r.read_timeout = 5.0;
            HttpReply reply = http_send(r);
            bool found = false;
            // Every name as the server sent it, compared exactly: the raw reply's
            // header list (urllib3's header mapping keeps one spelling per name).
            nb::object names = reply.response().attr("raw").attr("_original_response").attr("msg").attr("keys")();
            for (nb::handle name : names) {
                if (equals(name, nb::str("Server")) || equals(name, nb::str("Content-Type")) ||
                    equals(name, nb::str("Content-Length"))) {
                    found = true;
                    break;
                }
            }
            session.attr("close")();
            return found;
        } catch (...) {
            session.attr("close")();
            throw;
        }
    }));
}

NVX_DEF(test_remote_http_connection, "bool", (http_url, "str"), (headers, "Optional[dict]", nvx::none_value)) {
    return nb::bool_(or_else(false, [&] {
        auto [proxies, verify] = requests_proxies(global("core_settings_glbl"));
        HttpRequest r;
        r.method = "GET";
        r.url = nb::borrow(http_url);
        r.headers = nb::borrow(headers);
        // Extra headers carry the service's authorisation: then no redirect leaves its origin.
        r.redirects_to_any_origin = r.headers.is_none();
        r.proxies = proxies;
        r.verify = verify;
        r.connect_timeout = r.read_timeout = 5.0;
        return http_send(r).status() == 200;
    }));
}

NVX_DEF(test_http_connection, "bool", (self)) {
    return self.attr("test_http_connection_on_port")(self.attr("local_port"));
}

}  // namespace nvx::tcp_bridge
