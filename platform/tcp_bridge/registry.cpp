// TCPBridgeManager's registry of bridges and its local-port choice. The
// registry is a plain list touched only on the caller's thread; every walk
// goes from the oldest bridge to the newest.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

namespace {

// `a != b` as Python evaluates it (no identity shortcut).
bool differs(nb::handle a, nb::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE))); }

// The bridge leads to that worker's service: the instance id is compared
// first, the service name only when it matches.
bool leads_to(nb::handle bridge, nb::handle instance_id, nb::handle svc_name) {
    return equals(bridge.attr("instance_id"), instance_id) && equals(bridge.attr("svc_name"), svc_name);
}

// The class's own port test, so a replaced one is the one asked.
bool port_used(nb::handle port) { return truthy(global("TCPBridgeManager").attr("_port_already_used")(port)); }

}  // namespace

NVX_DEF(manager_init, "", (self), (dark_mode, "bool", true)) {
    self.attr("tcp_bridge_list") = nb::list();
    self.attr("dark_mode") = dark_mode;
    return nb::none();
}

NVX_DEF(add_tcp_bridge, "", (self), (svc_name, "str"), (instance_id, "str"), (host_dns, "str"), (key_path, "str"),
        (remote_port, "int"), (local_port, "int"), (keep_alive, "bool", true), (open_browser, "bool", false),
        (compress, "bool", true)) {
    nb::object bridge =
        global("TCPBridge")("svc_name"_a = svc_name, "instance_id"_a = instance_id, "host_dns"_a = host_dns,
                            "key_path"_a = key_path, "remote_port"_a = remote_port, "local_port"_a = local_port,
                            "keep_alive"_a = keep_alive, "open_browser"_a = open_browser, "compress"_a = compress);
    bridge.attr("connect")();
    self.attr("tcp_bridge_list").attr("append")(bridge);
    return nb::none();
}

NVX_DEF(remove_tcp_bridge, "", (self), (instance_id, "str"), (svc_name, "str")) {
    nb::object bridges = self.attr("tcp_bridge_list");
    Py_ssize_t index = 0;
    for (nb::handle bridge : bridges) {
        if (leads_to(bridge, instance_id, svc_name)) {
            nb::object found = nb::borrow(bridge);
            found.attr("disconnect")();
            // That very bridge goes, whatever equality its neighbours define.
            bridges.attr("__delitem__")(index);
            Logger::of(self).debug((Text() << "Removed tcp bridge for instance id: " << instance_id).done());
            return nb::none();
        }
        ++index;
    }
    return nb::none();
}

NVX_DEF(port_already_used, "bool", (port, "int")) {
    nb::object socket = global("socket");
    // A failure to make the socket reaches the caller; nothing after it does.
    nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool used;
    try {
        used = or_else(false,
                       [&] { return equals(s.attr("connect_ex")(nb::make_tuple("127.0.0.1", port)), nb::int_(0)); });
    } catch (...) {
        or_else_with([&] { s.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    s.attr("close")();
    return nb::bool_(used);
}

NVX_DEF(kill_existing_tunnel_for_singleton_svc, "int", (self), (svc_name, "str"), (node, "CloudMachine")) {
    nb::object port = nb::int_(-1);
    for (nb::handle bridge : self.attr("tcp_bridge_list")) {
        if (leads_to(bridge, node.attr("instance_id"), svc_name)) {
            port = bridge.attr("local_port");
            bridge.attr("disconnect")();
        }
    }
    return port;
}

NVX_DEF(find_port, "int", (svc_name, "str")) {
    // The table's missing-key error comes before any port is tested.
    nb::object first = core_spec("EXT_SVC_DEFAULT_PORTS")[svc_name];
    const int max_range = 100;
    nb::object port = first;
    for (int i = 0; i < max_range; ++i) {
        check_signals();
        if (!port_used(port)) return port;
        port = port + nb::int_(1);
    }
    raise_text(PyExc_ConnectionError, (Text() << "Could not find a suitable local port in range " << first << " - "
                                              << (first + nb::int_(max_range)))
                                          .done());
}

NVX_DEF(get_default_port, "int", (svc_name, "str")) {
    nb::object name = svc_name.attr("lower")();
    if (truthy(name.attr("startswith")("jupyter"))) return nb::int_(8888);
    if (truthy(name.attr("startswith")("mlflow"))) return nb::int_(5000);
    raise_text(PyExc_NotImplementedError, (Text() << "Unknown service " << name).done());
}

NVX_DEF(disconnect_all_tcp_bridges, "", (self), (instance_id, "Optional[str]", nvx::none_value)) {
    for (nb::handle bridge : self.attr("tcp_bridge_list")) {
        if (!instance_id.is_none() && differs(bridge.attr("instance_id"), instance_id)) continue;
        Logger::of(self).debug((Text() << "Disconnecting tcp bridge for " << bridge.attr("svc_name")).done());
        bridge.attr("disconnect")();
    }
    return nb::none();
}

NVX_DEF(stop_known_service, "", (self), (svc_name, "str"), (node, "CloudMachine")) {
    raise_bare(PyExc_NotImplementedError);
}

NVX_DEF(get_used_port_service_names, "List[str]") {
    nb::list svc_names;
    for (nb::handle item : core_spec("EXT_SVC_DEFAULT_PORTS").attr("items")()) {
        auto [name, port] = unpack<2>(item);
        if (port_used(port)) svc_names.append(name);
    }
    return svc_names;
}

}  // namespace nvx::tcp_bridge
