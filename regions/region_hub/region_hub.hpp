// region_hub's internal header: the helpers the operations
// share, and the bodies of the members of Region and regions, one per
// operation and named after it (module.cpp places them). A body of `regions`
// whose name Region also has carries the prefix `regions_`.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::region_hub {

// ---------------------------------------------------------------------------
// Shared helpers (record.cpp)
// ---------------------------------------------------------------------------
// A region's private field under its mangled name: field(self, "worker_list")
// reads `_Region__worker_list`; set_field writes it.
nb::object field(nb::handle self, const char* name);
void set_field(nb::handle self, const char* name, nb::handle value);
// datetime.now() through the module's global `datetime` (the class), read at
// every call, so tests set the clock.
nb::object now();
// True when the load time is None, or now() minus it, in seconds with
// fractions, is strictly greater than period_sec (a number, e.g. a CoreSpec
// constant read by the caller at every test). An age equal to the period is
// fresh.
bool is_stale(nb::handle last_loaded, nb::handle period_sec);
inline bool is_stale(nb::handle last_loaded, double period_sec) {
    return is_stale(last_loaded, nb::float_(period_sec));
}
// str(text) with every "https://" removed, then every "http://" (exact,
// anywhere in the text): host_dns, and the keys that sign-out and the registry
// match.
nb::str without_schemes(nb::handle text);

// str(o).lower(): the lookups of workers and connections match names in any case.
inline nb::object lowered(nb::handle o) { return str(o).attr("lower")(); }
// The shallow copy a cached list is handed out as: copy.copy(list) through the
// module's global `copy`, its read_only set to True.
nb::object read_only_copy(nb::handle cached_list);
// The deployment error text of a refused result: format(result.msg) + " " +
// format(result.details), "None" for an unset value.
nb::str error_text(nb::handle result);
// A deployment stage's refusal: SystemError stage + error_text(result).
[[noreturn]] void refuse_stage(const char* stage, nb::handle result);

// ---------------------------------------------------------------------------
// Region (module.cpp places them in the class's order)
// ---------------------------------------------------------------------------
// record.cpp: the record, its identity, texts, gateway, tokens
extern const Def init;  // __init__
extern const Def get_csv_header;
extern const Def to_str;                 // __str__
extern const Def to_repr;                // __repr__
extern const Def region_eq;              // __eq__
extern const Def host_dns;               // property
extern const Def record_key;             // property key
extern const Def is_default;             // property
extern const Def create_console_client;  // _create_console_client
extern const Def get_k8s_region;
extern const Def get_access_token;
extern const Def get_refresh_and_access_token;

// cached_lists.cpp: the time-cached lists
extern const Def worker_list;  // property
extern const Def reload_worker_list;
extern const Def model_prefix_list;  // property
extern const Def model_list;         // property
extern const Def app_list;           // property
extern const Def app_prefix_list;    // property
extern const Def reload_model_prefix_list;
extern const Def reload_model_list;
extern const Def reload_app_list;
extern const Def reload_app_prefix_list;
extern const Def model_deployment_list;        // property
extern const Def app_deployment_setting_list;  // property
extern const Def reload_model_deployment_list;
extern const Def reload_app_deployment_setting_list;
extern const Def addon_list;  // property
extern const Def reload_addon_list;
extern const Def conn_list_sort_key;  // static __conn_list_sort_key
extern const Def connection_list;     // property
extern const Def reload_connection_list;
extern const Def worker_size_list;  // property
extern const Def reload_worker_size_list;
extern const Def worker_image_list_sort_key;  // static __worker_image_list_sort_key
extern const Def worker_image_list;           // property
extern const Def reload_worker_image_list;

// worker_creation.cpp: worker creation and the Kubernetes launch
extern const Def get_default_worker_size;
extern const Def get_default_worker_image;
extern const Def create_worker;
extern const Def get_local_worker;
extern const Def get_or_create_worker;
extern const Def launch_new_k8s_node;        // _launch_new_k8s_node
extern const Def create_worker_from_config;  // _create_worker

// deploy_model.cpp, deploy_app.cpp, deploy_workflow.cpp
extern const Def deploy_model;
extern const Def deploy_app;
extern const Def deploy_workflow;

// signin.cpp: sign-out of one region and the default flag
extern const Def logout;
extern const Def set_default;

// factory_tasks.cpp
extern const Def run_task;

// tokens.cpp
extern const Def get_model_api_session_token;
extern const Def get_app_api_session_token;

// addons_connections.cpp
extern const Def get_addon;
extern const Def open_addon;
extern const Def get_connection;

// workers.cpp
extern const Def get_worker;
extern const Def remove_worker_from_cache;
extern const Def terminate_worker;
extern const Def terminate_all_workers;

// ---------------------------------------------------------------------------
// regions (all static; module.cpp places them in the class's order)
// ---------------------------------------------------------------------------
// signin.cpp
extern const Def running_on_a_worker;
extern const Def login;
extern const Def regions_logout;

// registry.cpp
extern const Def get_region_list;
extern const Def get_region;
extern const Def get_default_region;
extern const Def current_region;
extern const Def set_default_region;

// factory_tasks.cpp
extern const Def region_factory;
extern const Def regions_get_local_worker;
extern const Def regions_create_worker;
extern const Def regions_get_or_create_worker;
extern const Def regions_run_task;

}  // namespace nvx::region_hub
