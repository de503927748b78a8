// tcp_bridge's internal header: the module handle, the helpers the operations
// share, and the bodies of both classes' members, one per operation and named
// after it (module.cpp places them). For an instance operation a[0] is self;
// the other arguments follow in the declared order, defaults filled in; a
// static operation starts at a[0] with its first parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::tcp_bridge {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (`time`, `subprocess`, `api_hub_glbl`, a class)
// takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
// CoreSpec.<name>, read from the module's CoreSpec at call time.
inline nb::object core_spec(const char* name) { return global("CoreSpec").attr(name); }
// The module's time.time() (a Python float) and time.sleep(seconds): tests
// replace the module's `time` to drive cycles, waits and give-ups.
inline nb::object now() { return global("time").attr("time")(); }
inline void sleep_for(nb::handle seconds) { global("time").attr("sleep")(seconds); }
inline void sleep_for(double seconds) { sleep_for(nb::float_(seconds)); }
// The class logger through the object (or class) it is read from:
// logger(self).attr("debug")(text).
inline nb::object logger(nb::handle self_or_cls) { return self_or_cls.attr("logger"); }
inline void debug(nb::handle self_or_cls, nb::handle message) { logger(self_or_cls).attr("debug")(message); }
inline void debug(nb::handle self_or_cls, const char* message) { debug(self_or_cls, nb::str(message)); }
// A Python thread, not a daemon, started at once and never joined: it runs
// target(*args) and keeps what it holds (a bound method holds its bridge)
// until it ends (bridge.cpp).
void start_thread(nb::handle target, nb::handle args = nb::handle());
// A forced kill of an ssh child started by _connect_worker: the whole process
// group of the shell it ran in, so ssh itself ends; a child that has already
// ended is left alone and nothing is raised for it (bridge.cpp).
void kill_child(nb::handle proc);

// ---------------------------------------------------------------------------
// TCPBridge
// ---------------------------------------------------------------------------
// bridge.cpp
nb::object bridge_init(const Args& a);        // __init__(self, svc_name, instance_id, host_dns, key_path,
                                              //   remote_port, local_port, keep_alive, open_browser, compress)
nb::object bridge_del(const Args& a);         // __del__(self)
nb::object connect_worker(const Args& a);     // _connect_worker(self)
nb::object connect(const Args& a);            // (self)
nb::object disconnect(const Args& a);         // (self)

// probes.cpp
nb::object test_tcp_connection_on_port(const Args& a);   // static (local_port)
nb::object test_tcp_connection(const Args& a);           // (self)
nb::object test_http_connection_on_port(const Args& a);  // static (local_port)
nb::object test_remote_http_connection(const Args& a);   // static (http_url, headers)
nb::object test_http_connection(const Args& a);          // (self)

// k8s_addresses.cpp
nb::object get_k8s_ext_service_suffix(const Args& a);    // static (svc_name)
nb::object generate_ext_svc_url(const Args& a);          // static (svc_name, node, url_suffix, token_auth_required)

// keep_alive.cpp
nb::object keep_alive_async(const Args& a);   // _keep_alive_async(self)

// ---------------------------------------------------------------------------
// TCPBridgeManager
// ---------------------------------------------------------------------------
// registry.cpp
nb::object manager_init(const Args& a);                           // __init__(self, dark_mode)
nb::object add_tcp_bridge(const Args& a);                         // (self, svc_name, instance_id, host_dns, key_path,
                                                                  //  remote_port, local_port, keep_alive,
                                                                  //  open_browser, compress)
nb::object remove_tcp_bridge(const Args& a);                      // (self, instance_id, svc_name)
nb::object port_already_used(const Args& a);                      // static _port_already_used(port)
nb::object kill_existing_tunnel_for_singleton_svc(const Args& a); // _kill_existing_tunnel_for_singleton_svc(self,
                                                                  //  svc_name, node)
nb::object find_port(const Args& a);                              // static _find_port(svc_name)
nb::object get_default_port(const Args& a);                       // static (svc_name)
nb::object disconnect_all_tcp_bridges(const Args& a);             // (self, instance_id)
nb::object stop_known_service(const Args& a);                     // (self, svc_name, node)
nb::object get_used_port_service_names(const Args& a);            // static ()

// known_services.cpp
nb::object start_known_service(const Args& a);         // (self, svc_name, node, auto_start_after_failure,
                                                       //  singleton_service_per_node)
nb::object is_svc_connection_healthy(const Args& a);   // (self, svc_name, node, url_suffix, need_http_connection)
nb::object get_or_start_known_service(const Args& a);  // (self, svc_name, node, auto_start_after_failure,
                                                       //  singleton_service_per_node, url_suffix)

}  // namespace nvx::tcp_bridge
