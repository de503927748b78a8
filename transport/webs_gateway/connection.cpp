// The client's state and its connection: scheme, port and path by machine
// kind, TLS options, proxy and bearer header.
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

NVX_DEF(client_init, "", (self), (node, "CloudMachine"), (process_id, "Optional[int]", nvx::none_value),
        (client_timeout_sec, "Optional[int]", nvx::none_value), (os_pid, "int", -1)) {
    self.attr("uuid") = str(global("uuid4")());
    self.attr("node") = node;
    self.attr("ping_last_result_sec") = nb::float_(-1.0);
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("refresh_system_stat_lock") = global("threading").attr("Lock")();
    self.attr("_certifi_cert_loc") = self.attr("_get_certifi_cert_loc")();
    self.attr("process_id") = truthy(process_id) ? nb::borrow(process_id) : nb::int_(0);
    self.attr("os_pid") = os_pid;
    self.attr("client_timeout_sec") = client_timeout_sec;
    self.attr("last_request_time") = global("datetime").attr("now")();
    self.attr("webs") = nb::none();
    self.attr("reset_multi_part_state")();
    self.attr("exchange_mark") = global("ExchangeMark")();
    return nb::none();
}

NVX_DEF(reset_multi_part_state, "", (self)) {
    self.attr("multi_part_app_to_node") = false;
    self.attr("multi_part_node_to_app") = false;
    self.attr("multi_part_node_to_app_receive_handler") = nb::none();
    self.attr("_local_dir_to_download_files") = nb::none();
    self.attr("_node_path_to_cut_for_download") = nb::none();
    return nb::none();
}

NVX_DEF(get_certifi_cert_loc, "Optional[str]", (self)) {
    try {
        return import_module("certifi").attr("where")();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not load certifi library", exc_info_handled());
        return nb::none();
    }
}

// The TLS context of a "wss" connection (ws URLs take none).
static nb::object tls_context(nb::handle self, nb::handle node) {
    nb::object ssl = global("ssl");
    nb::object context = ssl.attr("SSLContext")(ssl.attr("PROTOCOL_TLS_CLIENT"));
    if (truthy(node.attr("is_aws_ami"))) {
        // The worker's own CA and the app user's certificate (key in the same file), TLS 1.2, no host-name check.
        auto [root_ca, app_user, key_pair] =
            unpack<3>(global("InstanceFilesManager")().attr("get_certificate_full_paths")(node.attr("uuid")));
        (void)key_pair;
        nb::object v12 = ssl.attr("TLSVersion").attr("TLSv1_2");
        context.attr("minimum_version") = v12;
        context.attr("maximum_version") = v12;
        context.attr("check_hostname") = false;
        context.attr("load_verify_locations")("cafile"_a = root_ca);
        context.attr("load_cert_chain")(app_user);
    } else {
        nb::object bundle = self.attr("_certifi_cert_loc");
        if (truthy(bundle)) context.attr("load_verify_locations")("cafile"_a = bundle);
        else context.attr("load_default_certs")();
    }
    if (truthy(self.attr("core_settings").attr("network__bypass_ssl_verification"))) {
        context.attr("check_hostname") = false;
        context.attr("verify_mode") = ssl.attr("CERT_NONE");
    }
    return context;
}

// A redirect of the upgrade, left unfollowed, fails as any other status that
// opens no websocket: WebSocketBadStatusException, as the library words it
// (its cause the library's own failure). None for any other failure.
static nb::object redirect_refusal(nb::handle connection, nb::python_error& failure) {
    nb::object reply = getattr_or(connection, "handshake_response", nb::none());
    if (reply.is_none()) return nb::none();
    nb::object status = reply.attr("status");
    long code = PyLong_AsLong(status.ptr());
    if (code == -1 && PyErr_Occurred()) throw nb::python_error();
    if (code < 300 || code > 399) return nb::none();
    nb::object phrase = import_attr("http", "HTTPStatus")(status).attr("phrase");
    nb::object headers = reply.attr("headers");
    nb::str message =
        (Text() << "Handshake status " << status << " " << phrase << " -+-+- " << nb::repr(headers) << " -+-+- None")
            .done();
    nb::object exc =
        global("websocket").attr("WebSocketBadStatusException")(message, status, phrase, headers, nb::none());
    PyException_SetCause(exc.ptr(), nb::borrow(failure.value()).release().ptr());
    PyException_SetContext(exc.ptr(), nb::borrow(failure.value()).release().ptr());
    return exc;
}

// The refusal with the bearer token shown as "***" wherever the reply (status
// line, headers, body) quotes it: a worker or front end that echoes the
// request would put it into the error, which the exchange logs.
static nb::object shown_refusal(nb::handle refusal, nb::handle token) {
    if (!PyUnicode_Check(token.ptr())) return nb::borrow(refusal);
    nb::list secrets;
    secrets.append(token);
    nb::object args = refusal.attr("args");
    nb::object message = nb::len(args) > 0 ? mask_secrets(nb::object(args[0]), secrets) : nb::object(nb::str(""));
    nb::object headers = refusal.attr("resp_headers");
    if (PyDict_Check(headers.ptr())) {
        nb::dict masked;
        for (auto [name, value] : nb::borrow<nb::dict>(nb::object(headers.attr("copy")())))
            masked[name] = mask_secrets(value, secrets);
        headers = masked;
    }
    nb::object body = refusal.attr("resp_body");
    if (PyBytes_Check(body.ptr()))
        body = mask_secrets(body.attr("decode")("utf-8", "surrogateescape"), secrets)
                   .attr("encode")("utf-8", "surrogateescape");
    nb::object shown = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())))(
        message, refusal.attr("status_code"), refusal.attr("status_message"), headers, body);
    // The cause is kept only when it quotes nothing of the reply (the library's redirect failure).
    nb::object cause = nb::steal(PyException_GetCause(refusal.ptr()));
    if (cause) PyException_SetCause(shown.ptr(), cause.release().ptr());
    return shown;
}

NVX_DEF(connect, "", (self)) {
    ExchangeScope marked(self);
    // The old connection is discarded without a close frame.
    self.attr("webs") = nb::none();
    nb::object node = self.attr("node");
    check(!node.is_none());

    nb::object port = node.attr("port");
    nb::object process_id = self.attr("process_id");
    bool secure = false;
    nb::object url_port;
    if (port.equal(nb::int_(80))) {
        url_port = port;
    } else if (port.equal(global("SysCmd").attr("INTERNAL_PORT_RANGE_BEGIN"))) {
        url_port = port + process_id;
    } else {
        secure = true;
        url_port = port;
    }

    nb::object timeout = self.attr("client_timeout_sec");
    if (!truthy(timeout)) timeout = core_spec("API_DEFAULT_TIMEOUT_SEC");

    nb::dict options;
    options["timeout"] = timeout;
    if (secure) {
        nb::dict sslopt;
        sslopt["context"] = tls_context(self, node);
        options["sslopt"] = sslopt;
    }

    nb::object settings = self.attr("core_settings");
    if (!truthy(node.attr("has_local_dns")()) && truthy(settings.attr("proxy_enabled"))) {
        options["http_proxy_host"] = settings.attr("network__proxy_host");
        options["http_proxy_port"] = settings.attr("network__proxy_port");
        options["proxy_type"] = "http";
        nb::object user = settings.attr("network__proxy_user");
        if (truthy(user)) options["http_proxy_auth"] = nb::make_tuple(user, settings.attr("network__proxy_pwd"));
    } else {
        // Straight to the worker, whatever proxy the environment names.
        nb::list everyone;
        everyone.append("*");
        options["http_no_proxy"] = everyone;
    }

    // A Kubernetes worker is reached at its console's host, written as the
    // console address was given: a trailing "/" there is no part of the host.
    Text url;
    url << (secure ? "wss" : "ws") << "://" << str(node.attr("dns_address")).attr("rstrip")("/") << ":" << url_port
        << "/";
    nb::list headers;
    nb::object sent_token = nb::none();  // the token's text as the header carries it
    if (truthy(node.attr("is_k8s"))) {
        url << "wn/" << node.attr("instance_id") << "/";
        nb::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) {
            sent_token = (Text() << token).done();
            nb::str bearer = (Text() << "Authorization: Bearer " << sent_token).done();
            // The token comes from a peer: a line break in it would add handshake headers of its choosing.
            if (contains(bearer, "\r") || contains(bearer, "\n"))
                raise(PyExc_ValueError, "The worker's access token holds a line break; it is not sent");
            headers.append(bearer);
        }
    }
    url << "w" << process_id << "/";
    options["header"] = headers;

    // The library would follow a redirect of the upgrade to wherever it
    // points, bearer header and all: none is followed. The connection object
    // it makes is kept, as its handshake reply is what tells a redirect apart.
    options["redirect_limit"] = nb::int_(0);
    nb::list made;
    options["class_"] = nb::cpp_function([made](nb::args args, nb::kwargs kwargs) {
        nb::object connection = global("websocket").attr("WebSocket")(*args, **kwargs);
        if (PyList_Append(made.ptr(), connection.ptr()) != 0) throw nb::python_error();
        return connection;
    });
    try {
        self.attr("webs") = global("websocket").attr("create_connection")(url.done(), **options);
    } catch (nb::python_error& e) {
        nb::object refusal = nb::len(made) > 0 ? redirect_refusal(made[0], e) : nb::object(nb::none());
        if (refusal.is_none() && e.matches(global("websocket").attr("WebSocketBadStatusException")))
            refusal = nb::borrow(e.value());
        if (refusal.is_none()) throw;
        nb::object shown = shown_refusal(refusal, sent_token);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(shown.ptr())), shown.ptr());
        throw nb::python_error();
    }
    return nb::none();
}

NVX_DEF(disconnect, "", (self)) {
    ExchangeScope marked(self);
    nb::object webs = self.attr("webs");
    if (!webs.is_none()) webs.attr("close")();
    return nb::none();
}

}  // namespace nvx::webs_gateway
