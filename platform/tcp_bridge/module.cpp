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
    ClassStatement c(m, "TCPBridge");
    // Shared by every bridge, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .attr("core_settings", global("core_settings_glbl"));
    c.def("__init__", bridge_init)
        .def("__del__", bridge_del)
        .def("test_tcp_connection_on_port", test_tcp_connection_on_port, Kind::static_method)
        .def("test_tcp_connection", test_tcp_connection)
        .def("test_http_connection_on_port", test_http_connection_on_port, Kind::static_method)
        .def("get_k8s_ext_service_suffix", get_k8s_ext_service_suffix, Kind::static_method)
        .def("generate_ext_svc_url", generate_ext_svc_url, Kind::static_method)
        .def("test_remote_http_connection", test_remote_http_connection, Kind::static_method)
        .def("test_http_connection", test_http_connection)
        .def("_connect_worker", connect_worker)
        .def("connect", connect)
        .def("disconnect", disconnect)
        .def("_keep_alive_async", keep_alive_async);
    c.bind();
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "TCPBridgeManager");
    nb::list self_starting;
    self_starting.append("sparkui");
    self_starting.append("streamlit");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE"))).attr("SELF_STARTING_SERVICES", self_starting);
    c.def("__init__", manager_init)
        .def("add_tcp_bridge", add_tcp_bridge)
        .def("remove_tcp_bridge", remove_tcp_bridge)
        .def("_port_already_used", port_already_used, Kind::static_method)
        .def("_kill_existing_tunnel_for_singleton_svc", kill_existing_tunnel_for_singleton_svc)
        .def("_find_port", find_port, Kind::static_method)
        .def("start_known_service", start_known_service)
        .def("is_svc_connection_healthy", is_svc_connection_healthy)
        .def("get_or_start_known_service", get_or_start_known_service)
        .def("get_default_port", get_default_port, Kind::static_method)
        .def("disconnect_all_tcp_bridges", disconnect_all_tcp_bridges)
        .def("stop_known_service", stop_known_service)
        .def("get_used_port_service_names", get_used_port_service_names, Kind::static_method);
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
