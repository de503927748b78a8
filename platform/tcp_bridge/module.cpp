// tcp_bridge: forwarded local ports to services on workers (TCPBridge) and the
// registry of one caller's bridges with its port choice and the known worker
// services (TCPBridgeManager). The body imports what the operations read, then
// makes both classes with every member in the class's order. Loading starts no
// thread and no process and touches neither network nor disk. The bodies live
// in bridge.cpp, keep_alive.cpp, probes.cpp, k8s_addresses.cpp, registry.cpp
// and known_services.cpp.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }

void define_bridge(nb::module_& m) {
    ClassStatement c(m, "TCPBridge");
    // Shared by every bridge, taken when the class is made.
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .attr("core_settings", global("core_settings_glbl"));
    c.def("__init__",
          {req("self"), req("svc_name"), req("instance_id"), req("host_dns"), req("key_path"), req("remote_port"),
           req("local_port"), opt("keep_alive", yes()), opt("open_browser", no()), opt("compress", yes())},
          {{"svc_name", "str"},
           {"instance_id", "str"},
           {"host_dns", "str"},
           {"key_path", "str"},
           {"remote_port", "int"},
           {"local_port", "int"},
           {"keep_alive", "bool"},
           {"open_browser", "bool"}},
          &bridge_init)
        .def("__del__", {req("self")}, {}, &bridge_del)
        .def("test_tcp_connection_on_port", {req("local_port")}, {{"local_port", "int"}, {"return", "bool"}},
             &test_tcp_connection_on_port, Kind::static_method)
        .def("test_tcp_connection", {req("self")}, {{"return", "bool"}}, &test_tcp_connection)
        .def("test_http_connection_on_port", {req("local_port")}, {{"local_port", "int"}, {"return", "bool"}},
             &test_http_connection_on_port, Kind::static_method)
        .def("get_k8s_ext_service_suffix", {req("svc_name")}, {{"svc_name", "str"}, {"return", "str"}},
             &get_k8s_ext_service_suffix, Kind::static_method)
        .def("generate_ext_svc_url",
             {req("svc_name"), req("node"), opt_text("url_suffix", ""), opt("token_auth_required", no())},
             {{"svc_name", "str"}, {"node", "CloudMachine"}, {"url_suffix", "str"}, {"return", "str"}},
             &generate_ext_svc_url, Kind::static_method)
        .def("test_remote_http_connection", {req("http_url"), opt_none("headers")},
             {{"http_url", "str"}, {"headers", "Optional[dict]"}, {"return", "bool"}}, &test_remote_http_connection,
             Kind::static_method)
        .def("test_http_connection", {req("self")}, {{"return", "bool"}}, &test_http_connection)
        .def("_connect_worker", {req("self")}, {}, &connect_worker)
        .def("connect", {req("self")}, {}, &connect)
        .def("disconnect", {req("self")}, {}, &disconnect)
        .def("_keep_alive_async", {req("self")}, {}, &keep_alive_async);
    c.bind();
}

void define_manager(nb::module_& m) {
    ClassStatement c(m, "TCPBridgeManager");
    nb::list self_starting;
    self_starting.append("sparkui");
    self_starting.append("streamlit");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE"))).attr("SELF_STARTING_SERVICES", self_starting);
    c.def("__init__", {req("self"), opt("dark_mode", yes())}, {{"dark_mode", "bool"}}, &manager_init)
        .def("add_tcp_bridge",
             {req("self"), req("svc_name"), req("instance_id"), req("host_dns"), req("key_path"), req("remote_port"),
              req("local_port"), opt("keep_alive", yes()), opt("open_browser", no()), opt("compress", yes())},
             {{"svc_name", "str"},
              {"instance_id", "str"},
              {"host_dns", "str"},
              {"key_path", "str"},
              {"remote_port", "int"},
              {"local_port", "int"},
              {"keep_alive", "bool"},
              {"open_browser", "bool"},
              {"compress", "bool"}},
             &add_tcp_bridge)
        .def("remove_tcp_bridge", {req("self"), req("instance_id"), req("svc_name")},
             {{"instance_id", "str"}, {"svc_name", "str"}}, &remove_tcp_bridge)
        .def("_port_already_used", {req("port")}, {{"port", "int"}, {"return", "bool"}}, &port_already_used,
             Kind::static_method)
        .def("_kill_existing_tunnel_for_singleton_svc", {req("self"), req("svc_name"), req("node")},
             {{"svc_name", "str"}, {"node", "CloudMachine"}, {"return", "int"}},
             &kill_existing_tunnel_for_singleton_svc)
        .def("_find_port", {req("svc_name")}, {{"svc_name", "str"}, {"return", "int"}}, &find_port,
             Kind::static_method)
        .def("start_known_service",
             {req("self"), req("svc_name"), req("node"), opt("auto_start_after_failure", no()),
              opt("singleton_service_per_node", yes())},
             {{"svc_name", "str"},
              {"node", "CloudMachine"},
              {"auto_start_after_failure", "bool"},
              {"singleton_service_per_node", "bool"},
              {"return", "Tuple[int, Optional[dict]]"}},
             &start_known_service)
        .def("is_svc_connection_healthy",
             {req("self"), req("svc_name"), req("node"), opt_text("url_suffix", ""),
              opt("need_http_connection", yes())},
             {{"svc_name", "str"},
              {"node", "CloudMachine"},
              {"url_suffix", "str"},
              {"need_http_connection", "bool"},
              {"return", "Tuple[bool, int]"}},
             &is_svc_connection_healthy)
        .def("get_or_start_known_service",
             {req("self"), req("svc_name"), req("node"), opt("auto_start_after_failure", no()),
              opt("singleton_service_per_node", yes()), opt_text("url_suffix", "")},
             {{"svc_name", "str"},
              {"node", "CloudMachine"},
              {"auto_start_after_failure", "bool"},
              {"singleton_service_per_node", "bool"},
              {"url_suffix", "str"},
              {"return", "Tuple[bool, int, Optional[dict]]"}},
             &get_or_start_known_service)
        .def("get_default_port", {req("svc_name")}, {{"svc_name", "str"}, {"return", "int"}}, &get_default_port,
             Kind::static_method)
        .def("disconnect_all_tcp_bridges", {req("self"), opt_none("instance_id")}, {{"instance_id", "Optional[str]"}},
             &disconnect_all_tcp_bridges)
        .def("stop_known_service", {req("self"), req("svc_name"), req("node")},
             {{"svc_name", "str"}, {"node", "CloudMachine"}}, &stop_known_service)
        .def("get_used_port_service_names", {}, {{"return", "List[str]"}}, &get_used_port_service_names,
             Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::tcp_bridge

NVX_MODULE_ONCE(tcp_bridge, m) {
    using namespace nvx::tcp_bridge;
    Module = m;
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
