// tcp_bridge: forwarded local ports to services on workers (TCPBridge) and the
// registry of one caller's bridges with its port choice and the known worker
// services (TCPBridgeManager). The body (NVX_MODULE_ONCE) imports what the
// operations read, then makes both classes with every member in the class's
// order. Loading starts no thread and no process and touches neither network nor
// disk. The bodies live in bridge.cpp, keep_alive.cpp, probes.cpp,
// k8s_addresses.cpp, registry.cpp and known_services.cpp (tcp_bridge.hpp).
//
// time, subprocess, socket, webbrowser, TCPBridge and api_hub_glbl are read from
// the module at call time, so tests replace them (a fake clock drives the keep-
// alive cycles, the give-up and the service wait). The ssh child runs through the
// shell in a session of its own and is killed by process group; the constructor refuses
// host names, key paths and ports the shell would read otherwise; connect()
// alone clears the disconnect flag, so a disconnect always wins. The probes go
// through nvx::http_send (the HEAD probe without redirects and without any
// proxy). The registry is a plain list walked oldest first, touched only on the
// caller's thread. A known service's start sends api_def.StartExtSvcRequest to
// process 0 of the worker.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

namespace {

void define_bridge(nb::module_& m) {
    ClassStatement c(
        m, "TCPBridge", {},
        "An ssh tunnel that forwards a local port to a service port on a worker.\n"
        "\n"
        "TCPBridge(svc_name, instance_id, host_dns, key_path, remote_port, local_port, keep_alive=True,\n"
        "open_browser=False, compress=True). Building it starts nothing; connect() starts the tunnel (and,\n"
        "with ``keep_alive``, a loop that restarts it), disconnect() ends it.");
    // Shared by every bridge, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .attr("core_settings", global("core_settings_glbl"));
    c.def("__init__", "bridge_init"_def)
        .def("__del__", "bridge_del"_def)
        .def("test_tcp_connection_on_port", Kind::static_method,
             "Tell whether a TCP connection to ``local_port`` of this machine can be opened.")
        .def("test_tcp_connection", "Tell whether a TCP connection to the bridge's local port can be opened.")
        .def("test_http_connection_on_port", Kind::static_method,
             "Tell whether an HTTP server answers on ``local_port`` of this machine.")
        .def("get_k8s_ext_service_suffix", Kind::static_method,
             "Return the address segment of the worker service ``svc_name`` on a Kubernetes worker.")
        .def("generate_ext_svc_url", Kind::static_method,
             "Return the address of the service ``svc_name`` on the worker ``node``.\n"
             "\n"
             "``url_suffix`` is a path (possibly with a query) below the service's root; ``token_auth_required``\n"
             "adds the token query, whose ``{token}`` field the caller fills.")
        .def("test_remote_http_connection", Kind::static_method,
             "Tell whether a GET of ``http_url`` (with the extra ``headers``) answers with status 200.")
        .def("test_http_connection", "Tell whether an HTTP server answers on the bridge's local port.")
        .def("_connect_worker", "connect_worker"_def)
        .def("connect", "Start the tunnel on a thread of its own (and the keep-alive loop when asked for); open the\n"
                        "browser when asked for. Returns at once, without waiting for the forward.")
        .def("disconnect", "Stop the keep-alive loop and end the tunnel; never raises.")
        .def("_keep_alive_async", "keep_alive_async"_def);
    c.bind();
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "TCPBridgeManager", {},
                     "The registry of the tunnels to worker services, and the starting of known services.\n"
                     "\n"
                     "TCPBridgeManager(dark_mode=True); ``dark_mode`` is the UI theme of the services it opens.");
    nb::list self_starting;
    self_starting.append("sparkui");
    self_starting.append("streamlit");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE"))).attr("SELF_STARTING_SERVICES", self_starting);
    c.def("__init__", "manager_init"_def)
        .def("add_tcp_bridge",
             "Make a TCPBridge with these arguments (as TCPBridge takes them), register it and connect it.")
        .def("remove_tcp_bridge",
             "Disconnect and unregister the bridge of service ``svc_name`` to worker ``instance_id``.")
        .def("_port_already_used", "port_already_used"_def, Kind::static_method)
        .def("_kill_existing_tunnel_for_singleton_svc", "kill_existing_tunnel_for_singleton_svc"_def)
        .def("_find_port", "find_port"_def, Kind::static_method)
        .def("start_known_service",
             "Start the known service ``svc_name`` on the worker ``node`` and open a tunnel to it.\n"
             "\n"
             "``singleton_service_per_node`` ends an earlier tunnel of the same service to that worker and\n"
             "takes its port.\n"
             "Returns (local port, options such as the service's token). Raises ConnectionError when the\n"
             "worker cannot start the service.")
        .def("is_svc_connection_healthy",
             "Tell whether the service ``svc_name`` on the worker ``node`` answers; return (healthy, port).\n"
             "\n"
             "``url_suffix`` is the path probed; ``need_http_connection`` asks for an HTTP answer, not only TCP.")
        .def("get_or_start_known_service",
             "Return (healthy, local port, options) for the service ``svc_name`` on the worker ``node``,\n"
             "starting it (as start_known_service) when it does not answer.")
        .def("get_default_port", Kind::static_method,
             "Return the default local port of a service: 8888 for \"jupyter...\" and 5000 for \"mlflow...\".\n"
             "\n"
             "Raises NotImplementedError for any other service.")
        .def("disconnect_all_tcp_bridges",
             "Disconnect every registered bridge, or those to worker ``instance_id``; they stay registered.")
        .def("stop_known_service", "Not supported: raises NotImplementedError.")
        .def("get_used_port_service_names", Kind::static_method,
             "Return the names of the known services whose default local port is in use.");
    c.bind();
}

}  // namespace

}  // namespace nvx::tcp_bridge

NVX_MODULE_ONCE(tcp_bridge, m) {
    using namespace nvx::tcp_bridge;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("signal") = nvx::import_module("signal");
    m.attr("socket") = nvx::import_module("socket");
    m.attr("subprocess") = nvx::import_module("subprocess");
    m.attr("threading") = nvx::import_module("threading");
    m.attr("time") = nvx::import_module("time");
    m.attr("webbrowser") = nvx::import_module("webbrowser");
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudMachine"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    define_bridge(m);
    define_manager(m);
}
