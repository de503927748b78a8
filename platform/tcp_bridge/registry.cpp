// TCPBridgeManager's registry of bridges and its local-port choice. The
// registry is a plain list touched only on the caller's thread; every walk
// goes from the oldest bridge to the newest.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

namespace {

// `a != b` as Python evaluates it (no identity shortcut).
bool differs(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    if (!r) throw nb::python_error();
    return truthy(r);
}

// The bridge leads to that worker's service: the instance id is compared
// first, the service name only when it matches.
bool leads_to(nb::handle bridge, nb::handle instance_id, nb::handle svc_name) {
    return equals(bridge.attr("instance_id"), instance_id) && equals(bridge.attr("svc_name"), svc_name);
}

// The class's own port test, so a replaced one is the one asked.
bool port_used(nb::handle port) { return truthy(global("TCPBridgeManager").attr("_port_already_used")(port)); }

}  // namespace

nb::object manager_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("tcp_bridge_list") = nb::list();
    self.attr("dark_mode") = a[1];
    return nb::none();
}

nb::object add_tcp_bridge(const Args& a) {
    nb::handle self = a[0];
    nb::object bridge = global("TCPBridge")("svc_name"_a = a[1], "instance_id"_a = a[2], "host_dns"_a = a[3],
                                            "key_path"_a = a[4], "remote_port"_a = a[5], "local_port"_a = a[6],
                                            "keep_alive"_a = a[7], "open_browser"_a = a[8], "compress"_a = a[9]);
    bridge.attr("connect")();
    self.attr("tcp_bridge_list").attr("append")(bridge);
    return nb::none();
}

nb::object remove_tcp_bridge(const Args& a) {
    nb::handle self = a[0], instance_id = a[1], svc_name = a[2];
    nb::object bridges = self.attr("tcp_bridge_list");
    Py_ssize_t index = 0;
    for (nb::handle bridge : bridges) {
        if (leads_to(bridge, instance_id, svc_name)) {
            nb::object found = nb::borrow(bridge);
            found.attr("disconnect")();
            // That very bridge goes, whatever equality its neighbours define.
            bridges.attr("__delitem__")(index);
            debug(self, (Text() << "Removed tcp bridge for instance id: " << instance_id).done());
            return nb::none();
        }
        ++index;
    }
    return nb::none();
}

nb::object port_already_used(const Args& a) {
    nb::object socket = global("socket");
    // A failure to make the socket reaches the caller; nothing after it does.
    nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool used;
    try {
        used = or_else(false, [&] {
            return equals(s.attr("connect_ex")(nb::make_tuple("127.0.0.1", a[0])), nb::int_(0));
        });
    } catch (...) {
        or_else_with([&] { s.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    s.attr("close")();
    return nb::bool_(used);
}

nb::object kill_existing_tunnel_for_singleton_svc(const Args& a) {
    nb::handle self = a[0], svc_name = a[1], node = a[2];
    nb::object port = nb::int_(-1);
    for (nb::handle bridge : self.attr("tcp_bridge_list")) {
        if (leads_to(bridge, node.attr("instance_id"), svc_name)) {
            port = bridge.attr("local_port");
            bridge.attr("disconnect")();
        }
    }
    return port;
}

nb::object find_port(const Args& a) {
    // The table's missing-key error comes before any port is tested.
    nb::object first = core_spec("EXT_SVC_DEFAULT_PORTS")[a[0]];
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

nb::object get_default_port(const Args& a) {
    nb::object name = a[0].attr("lower")();
    if (truthy(name.attr("startswith")("jupyter"))) return nb::int_(8888);
    if (truthy(name.attr("startswith")("mlflow"))) return nb::int_(5000);
    raise_text(PyExc_NotImplementedError, (Text() << "Unknown service " << name).done());
}

nb::object disconnect_all_tcp_bridges(const Args& a) {
    nb::handle self = a[0], instance_id = a[1];
    for (nb::handle bridge : self.attr("tcp_bridge_list")) {
        if (!instance_id.is_none() && differs(bridge.attr("instance_id"), instance_id)) continue;
        debug(self, (Text() << "Disconnecting tcp bridge for " << bridge.attr("svc_name")).done());
        bridge.attr("disconnect")();
    }
    return nb::none();
}

nb::object stop_known_service(const Args&) { raise_bare(PyExc_NotImplementedError); }

nb::object get_used_port_service_names(const Args&) {
    nb::list svc_names;
    for (nb::handle item : core_spec("EXT_SVC_DEFAULT_PORTS").attr("items")()) {
        auto [name, port] = unpack<2>(item);
        if (port_used(port)) svc_names.append(name);
    }
    return svc_names;
}

}  // namespace nvx::tcp_bridge
