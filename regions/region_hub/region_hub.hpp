// region_hub's internal header: the module handle, the helpers the operations
// share, and the bodies of the members of Region and regions, one per
// operation and named after it (module.cpp places them). For an instance
// operation a[0] is self; the other arguments follow in the declared order,
// defaults filled in; a static operation starts at a[0] with its first
// parameter. A body of `regions` whose name Region also has carries the
// prefix `regions_`.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::region_hub {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (`datetime`, `time`, `api_hub_glbl`, a class)
// takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers (record.cpp)
// ---------------------------------------------------------------------------
// A region's private field under its mangled name: field(self, "worker_list")
// reads `_Region__worker_list`; set_field writes it.
nb::object field(nb::handle self, const char* name);
void set_field(nb::handle self, const char* name, nb::handle value);
// The class-wide SDK logger, read through the object (or class) given; the
// facade logs through Region's: logger(global("Region")).
inline nb::object logger(nb::handle self_or_cls) { return self_or_cls.attr("logger"); }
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
nb::object init(const Args& a);                         // __init__(self, url, email, username, refresh_token, access_token)
nb::object get_csv_header(const Args& a);               // (self)
nb::object to_str(const Args& a);                       // __str__(self)
nb::object to_repr(const Args& a);                      // __repr__(self)
nb::object region_eq(const Args& a);                    // __eq__(self, other)
nb::object host_dns(const Args& a);                     // property
nb::object key(const Args& a);                          // property
nb::object is_default(const Args& a);                   // property
nb::object create_console_client(const Args& a);        // _create_console_client(self)
nb::object get_k8s_region(const Args& a);               // (self)
nb::object get_access_token(const Args& a);             // (self)
nb::object get_refresh_and_access_token(const Args& a); // (self)

// cached_lists.cpp: the time-cached lists
nb::object worker_list(const Args& a);                          // property
nb::object reload_worker_list(const Args& a);                   // (self)
nb::object model_prefix_list(const Args& a);                    // property
nb::object model_list(const Args& a);                           // property
nb::object app_list(const Args& a);                             // property
nb::object app_prefix_list(const Args& a);                      // property
nb::object reload_model_prefix_list(const Args& a);             // (self)
nb::object reload_model_list(const Args& a);                    // (self)
nb::object reload_app_list(const Args& a);                      // (self)
nb::object reload_app_prefix_list(const Args& a);               // (self)
nb::object model_deployment_list(const Args& a);                // property
nb::object app_deployment_setting_list(const Args& a);          // property
nb::object reload_model_deployment_list(const Args& a);         // (self)
nb::object reload_app_deployment_setting_list(const Args& a);   // (self)
nb::object addon_list(const Args& a);                           // property
nb::object reload_addon_list(const Args& a);                    // (self)
nb::object conn_list_sort_key(const Args& a);                   // static __conn_list_sort_key(conn)
nb::object connection_list(const Args& a);                      // property
nb::object reload_connection_list(const Args& a);               // (self)
nb::object worker_size_list(const Args& a);                     // property
nb::object reload_worker_size_list(const Args& a);              // (self)
nb::object worker_image_list_sort_key(const Args& a);           // static __worker_image_list_sort_key(worker_image)
nb::object worker_image_list(const Args& a);                    // property
nb::object reload_worker_image_list(const Args& a);             // (self)

// worker_creation.cpp: worker creation and the Kubernetes launch
nb::object get_default_worker_size(const Args& a);   // (self)
nb::object get_default_worker_image(const Args& a);  // (self)
nb::object create_worker(const Args& a);             // (self, worker_config=None, wait_until_ready=True)
nb::object get_local_worker(const Args& a);          // (self, *args, **kwargs)
nb::object get_or_create_worker(const Args& a);      // (self, worker_config=None, *args, **kwargs)
nb::object launch_new_k8s_node(const Args& a);       // _launch_new_k8s_node(self, cloud_worker_config, wait_until_ready=True)
nb::object create_worker_from_config(const Args& a); // _create_worker(self, config, wait_until_ready=True)

// deploy_model.cpp, deploy_app.cpp, deploy_workflow.cpp
nb::object deploy_model(const Args& a);     // (self, deployment_key, prefix, model_name, model_dir=None)
nb::object deploy_app(const Args& a);       // (self, deployment_setting_key, prefix, app_name, app_dir=None, visible_name=None, description=None, icon=None)
nb::object deploy_workflow(const Args& a);  // (self, service_key, dag_key, files_path=None, *args, **kwargs)

// signin.cpp: sign-out of one region and the default flag
nb::object logout(const Args& a);       // (self)
nb::object set_default(const Args& a);  // (self)

// factory_tasks.cpp
nb::object run_task(const Args& a);  // (self, code_dir_path, file_name, worker_config=None, *args, **kwargs)

// tokens.cpp
nb::object get_model_api_session_token(const Args& a);  // (self, api_url, for_upload=False)
nb::object get_app_api_session_token(const Args& a);    // (self, api_url=None, app_id=None, for_upload=False)

// addons_connections.cpp
nb::object get_addon(const Args& a);       // (self, key)
nb::object open_addon(const Args& a);      // (self, key)
nb::object get_connection(const Args& a);  // (self, uuid_or_name)

// workers.cpp
nb::object get_worker(const Args& a);               // (self, worker_name_or_num)
nb::object remove_worker_from_cache(const Args& a); // (self, worker_name)
nb::object terminate_worker(const Args& a);         // (self, worker_name_or_num, all_workers=False)
nb::object terminate_all_workers(const Args& a);    // (self)

// ---------------------------------------------------------------------------
// regions (all static; module.cpp places them in the class's order)
// ---------------------------------------------------------------------------
// signin.cpp
nb::object running_on_a_worker(const Args& a);  // ()
nb::object login(const Args& a);                // (url, email, password=None, refresh_token=None, save_password=False, access_token=None, save_config=True, *args, **kwargs)
nb::object regions_logout(const Args& a);       // (region_key=None, all_regions=False, *args, **kwargs)

// registry.cpp
nb::object get_region_list(const Args& a);      // ()
nb::object get_region(const Args& a);           // (region_key=None, *args, **kwargs)
nb::object get_default_region(const Args& a);   // (*args, **kwargs)
nb::object current_region(const Args& a);       // (*args, **kwargs)
nb::object set_default_region(const Args& a);   // (region_key, *args, **kwargs)

// factory_tasks.cpp
nb::object region_factory(const Args& a);               // (worker_config=None)
nb::object regions_get_local_worker(const Args& a);     // (*args, **kwargs)
nb::object regions_create_worker(const Args& a);        // (worker_config=None, *args, **kwargs)
nb::object regions_get_or_create_worker(const Args& a); // (worker_config=None, *args, **kwargs)
nb::object regions_run_task(const Args& a);             // (code_dir_path, file_name, worker_config=None, *args, **kwargs)

}  // namespace nvx::region_hub
