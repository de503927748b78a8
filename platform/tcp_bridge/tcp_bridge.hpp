// tcp_bridge's internal header: the module handle, the helpers the operations
// share, and the bodies of both classes' members, one per operation and named
// after it (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::tcp_bridge {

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
extern const Def bridge_init;     // __init__(self, svc_name, instance_id, host_dns, key_path,
                                  //   remote_port, local_port, keep_alive, open_browser, compress)
extern const Def bridge_del;      // __del__(self)
extern const Def connect_worker;  // _connect_worker(self)
extern const Def connect;         // (self)
extern const Def disconnect;      // (self)

// probes.cpp
extern const Def test_tcp_connection_on_port;   // static (local_port)
extern const Def test_tcp_connection;           // (self)
extern const Def test_http_connection_on_port;  // static (local_port)
extern const Def test_remote_http_connection;   // static (http_url, headers)
extern const Def test_http_connection;          // (self)

// k8s_addresses.cpp
extern const Def get_k8s_ext_service_suffix;  // static (svc_name)
extern const Def generate_ext_svc_url;        // static (svc_name, node, url_suffix, token_auth_required)

// keep_alive.cpp
extern const Def keep_alive_async;  // _keep_alive_async(self)

// ---------------------------------------------------------------------------
// TCPBridgeManager
// ---------------------------------------------------------------------------
// registry.cpp
extern const Def manager_init;                            // __init__(self, dark_mode)
extern const Def add_tcp_bridge;                          // (self, svc_name, instance_id, host_dns, key_path,
                                                          //  remote_port, local_port, keep_alive,
                                                          //  open_browser, compress)
extern const Def remove_tcp_bridge;                       // (self, instance_id, svc_name)
extern const Def port_already_used;                       // static _port_already_used(port)
extern const Def kill_existing_tunnel_for_singleton_svc;  // _kill_existing_tunnel_for_singleton_svc(self,
                                                          //  svc_name, node)
extern const Def find_port;                               // static _find_port(svc_name)
extern const Def get_default_port;                        // static (svc_name)
extern const Def disconnect_all_tcp_bridges;              // (self, instance_id)
extern const Def stop_known_service;                      // (self, svc_name, node)
extern const Def get_used_port_service_names;             // static ()

// known_services.cpp
extern const Def start_known_service;         // (self, svc_name, node, auto_start_after_failure,
                                              //  singleton_service_per_node)
extern const Def is_svc_connection_healthy;   // (self, svc_name, node, url_suffix, need_http_connection)
extern const Def get_or_start_known_service;  // (self, svc_name, node, auto_start_after_failure,
                                              //  singleton_service_per_node, url_suffix)

}  // namespace nvx::tcp_bridge
