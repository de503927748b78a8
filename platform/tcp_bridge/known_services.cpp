// The known worker services: the start request to process 0 of the worker
// (with a bridge on an AWS-image worker), the health check by worker kind and
// the start-or-reuse with its wait. The request records and the worker's
// credential files are taken only when they are needed.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

namespace {

// Starts worker services and tells whether they answer, with the worker's kind deciding how each
// is reached: through a stored bridge on an AWS image, on a local port for a local container, by a
// remote URL on Kubernetes. get_or_start_known_service probes first where it may, then starts the
// service and polls until it is healthy or time runs out. The steps call each other through self,
// so the Python object's methods are what runs. The list of bridges on self links a start to later
// probes, and -1 stands for no port throughout.
bool is_self_starting(nb::handle self, nb::handle svc_name) {
    return contains(self.attr("SELF_STARTING_SERVICES"), svc_name);
}

void log_skipped_start(nb::handle self, nb::handle svc_name) {
    Logger::of(self).info(
        (Text() << "Skipping to start service " << svc_name << " on Worker since we expect it running already").done());
}

// A service name without an entry makes the lookup raise. From start_port that reaches the caller;
// from health it is turned into an unhealthy answer.
nb::object default_port(nb::handle svc_name) { return core_spec("EXT_SVC_DEFAULT_PORTS")[svc_name]; }

// The local port of a start: on an AWS-image worker the restarted singleton's
// own port, else the first free one from the default port upwards; elsewhere
// the service's default port.
nb::object start_port(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle singleton) {
    if (truthy(node.attr("is_aws_ami"))) {
        // Anything not above 0 means no port to reuse: a start that is not a singleton keeps -1
        // and goes to _find_port, while a returned 8081 is kept as it is.
        nb::object port = nb::int_(-1);
        if (truthy(singleton))
            port = self.attr("_kill_existing_tunnel_for_singleton_svc")("svc_name"_a = svc_name, "node"_a = node);
        if (!greater(port, nb::int_(0))) port = self.attr("_find_port")(svc_name);
        return port;
    }
    if (truthy(node.attr("is_local_container"))) return default_port(svc_name);
    if (truthy(node.attr("is_k8s"))) return default_port(svc_name);
    raise(PyExc_NotImplementedError, "Using external service on this type of Worker is not supported yet");
}

// Gives a pair of health and port, or raises for a worker kind it does not know;
// is_svc_connection_healthy turns that into (false, -1).
nb::object health(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle url_suffix,
                  nb::handle need_http_connection) {
    nb::object bridge_class = global("TCPBridge");
    if (truthy(node.attr("is_aws_ami"))) {
        for (nb::handle bridge : self.attr("tcp_bridge_list")) {
            if (!equals(bridge.attr("instance_id"), node.attr("instance_id"))) continue;
            if (!equals(bridge.attr("svc_name"), svc_name)) continue;
            // The first match answers, connected or not.
            bridge.attr("healthy_connection") = truthy(need_http_connection) ? bridge.attr("test_http_connection")()
                                                                             : bridge.attr("test_tcp_connection")();
            // The result is kept on the bridge in the field its keep-alive loop also writes. The
            // port is the bridge's own, which can differ from the service's default after a port
            // search.
            return nb::make_tuple(bridge.attr("healthy_connection"), bridge.attr("local_port"));
        }
        return nb::make_tuple(false, -1);
    }
    if (truthy(node.attr("is_local_container"))) {
        nb::object local_port = default_port(svc_name);
        nb::object healthy = truthy(need_http_connection)
                                 ? bridge_class.attr("test_http_connection_on_port")(local_port)
                                 : bridge_class.attr("test_tcp_connection_on_port")(local_port);
        return nb::make_tuple(healthy, local_port);
    }
    // With token_auth_required false the URL carries no "{token}" placeholder, which nothing here
    // would fill in.
    if (truthy(node.attr("is_k8s"))) {
        // Always the remote GET: the service is reached through the region, not a local port.
        nb::object url = bridge_class.attr("generate_ext_svc_url")(
            "svc_name"_a = svc_name, "node"_a = node, "token_auth_required"_a = false, "url_suffix"_a = url_suffix);
        nb::object healthy;
        if (truthy(svc_name.attr("startswith")("jupyter"))) {
            healthy = bridge_class.attr("test_remote_http_connection")(url);
        } else {
            nb::object token = node.attr("get_jwt_access_token")();
            // Stays None when the node gives no token, so the probe goes out without an
            // Authorization header instead of with an empty bearer value.
            nb::object headers = nb::none();
            if (truthy(token)) {
                nb::dict h;
                h["Authorization"] = (Text() << "Bearer " << token).done();
                headers = h;
            }
            healthy = bridge_class.attr("test_remote_http_connection")(url, "headers"_a = headers);
        }
        return nb::make_tuple(healthy, node.attr("port"));
    }
    raise(PyExc_NotImplementedError, "TCP bridge type external service support has not been added to this Worker type");
}

}  // namespace

// The order matters: the port is chosen first because the request carries it, and a bridge is
// added only after the worker reports success, so a refused start leaves no new bridge behind. A
// self-starting service gets (-1, None) and no request.
NVX_DEF(start_known_service, "Tuple[int, Optional[dict]]", (self), (svc_name, "str"), (node, "CloudMachine"),
        (auto_start_after_failure, "bool", false), (singleton_service_per_node, "bool", true)) {
    nb::handle auto_start = auto_start_after_failure, singleton = singleton_service_per_node;
    if (is_self_starting(self, svc_name)) {
        log_skipped_start(self, svc_name);
        return nb::make_tuple(-1, nb::none());
    }
    nb::object local_port = start_port(self, svc_name, node, singleton);

    nb::object request = import_attr("norvanecore.api_def", "StartExtSvcRequest")(
        "svc_name"_a = svc_name, "port"_a = local_port, "dark_mode"_a = self.attr("dark_mode"),
        "auto_start_after_failure"_a = auto_start, "singleton_service_per_node"_a = singleton);
    nb::object response =
        global("api_hub_glbl").attr("get_response")("node"_a = node, "process_id"_a = 0, "request"_a = request);

    // A reply without op_result is stopped by the check, before its success, msg or port is read.
    nb::object op_result = getattr_or(response, "op_result", nb::none());
    check(!op_result.is_none());
    if (!truthy(op_result.attr("success")))
        raise_text(PyExc_ConnectionError, (Text() << "Could not connect Worker " << svc_name << " endpoint.\n"
                                                  << op_result.attr("msg") << "\n"
                                                  << op_result.attr("details"))
                                              .done());

    if (truthy(node.attr("is_aws_ami"))) {
        // Three paths come back, but only the last is used, as the bridge's ssh key.
        nb::object files = import_attr("norvanecore.instance_files_desk", "InstanceFilesManager")();
        auto [root_ca, app_user, cloud_pem_path] =
            unpack<3>(files.attr("get_certificate_full_paths")(node.attr("uuid")));
        (void)root_ca;
        (void)app_user;
        // The two ports may differ: if 8081 was asked for and the worker answers 8090, the bridge
        // gets local port 8081 and remote port 8090.
        self.attr("add_tcp_bridge")("svc_name"_a = svc_name, "instance_id"_a = node.attr("instance_id"),
                                    "host_dns"_a = node.attr("dns_address"), "key_path"_a = cloud_pem_path,
                                    "remote_port"_a = response.attr("port"), "local_port"_a = local_port);
    }
    return nb::make_tuple(local_port, response.attr("options"));
}

NVX_DEF(is_svc_connection_healthy, "Tuple[bool, int]", (self), (svc_name, "str"), (node, "CloudMachine"),
        (url_suffix, "str", ""), (need_http_connection, "bool", true)) {
    // Any failure, a worker of no known kind included, is an unhealthy service without a port.
    return or_else<nb::object>(nb::make_tuple(false, -1),
                               [&] { return health(self, svc_name, node, url_suffix, need_http_connection); });
}

NVX_DEF(get_or_start_known_service, "Tuple[bool, int, Optional[dict]]", (self), (svc_name, "str"),
        (node, "CloudMachine"), (auto_start_after_failure, "bool", false), (singleton_service_per_node, "bool", true),
        (url_suffix, "str", "")) {
    nb::handle auto_start = auto_start_after_failure, singleton = singleton_service_per_node;
    // need_http_connection is not passed, so its default of true applies and an open TCP port
    // alone does not count as healthy.
    auto check_health = [&] {
        return unpack<2>(self.attr("is_svc_connection_healthy")("svc_name"_a = svc_name, "node"_a = node,
                                                                "url_suffix"_a = url_suffix));
    };

    // The lowered copy serves only the token test below; requests and probes get the name as it
    // was given.
    nb::object lower = svc_name.attr("lower")();
    // These hand out a token only when started: they are started on every call.
    bool requires_token = contains(lower, "jupyter") || contains(lower, "vscode");
    if (!requires_token) {
        auto [healthy, local_port] = check_health();
        if (truthy(healthy)) return nb::make_tuple(healthy, local_port, nb::none());
    }
    // Must come before the start: start_known_service would send nothing for such a service, and
    // the loop below would then poll for one that nobody had asked to start.
    if (is_self_starting(self, svc_name)) {
        log_skipped_start(self, svc_name);
        return nb::make_tuple(false, -1, nb::none());
    }
    // The port of the start is dropped because the probe supplies the one to report; on Kubernetes
    // that is the node's port, not the service default used in the request.
    auto [started_port, options] = unpack<2>(self.attr("start_known_service")(
        "svc_name"_a = svc_name, "node"_a = node, "auto_start_after_failure"_a = auto_start,
        "singleton_service_per_node"_a = singleton));
    (void)started_port;

    nb::object start_time = now();
    nb::object wait_sec = core_spec("TCP_BRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC");
    nb::object healthy, local_port;
    // Probes at least once, and tests the limit only after a sleep. With a limit of 10 seconds and
    // instant probes, they run at 0, 3, 6 and 9; at 12 the loop ends without another one.
    while (true) {
        check_signals();
        auto [h, p] = check_health();
        healthy = h;
        local_port = p;
        if (truthy(healthy)) break;
        sleep_for(nb::int_(3));
        if (greater(now() - start_time, wait_sec)) break;
    }
    // Running out of time does not raise: the last probe's unhealthy result and port are returned,
    // still with the options from the start.
    return nb::make_tuple(healthy, local_port, options);
}

}  // namespace nvx::tcp_bridge
