// region_hub: Region, the user's handle of one signed-in Kubernetes region
// (its identity, console gateway, time-cached lists, workers, deployments and
// tokens), then regions, the static facade that signs in, lists, finds and
// remembers regions. The body imports what the operations read, in the order
// the module takes them, then makes both classes with every member in the
// class's order (private names mangled). Loading starts no thread and touches
// neither network nor disk beyond what loading the imported modules does;
// cloud_machine and token_desk are taken only inside the operations that need
// them.
//
// The bodies live one file per concern (record, cached_lists, worker_creation,
// signin, registry, factory_tasks, deploy_model, deploy_app, deploy_workflow,
// tokens, workers, addons_connections) and share region_hub.hpp: the mangled
// fields, the clock now() read through the module's datetime (tests set it),
// is_stale (never loaded, or strictly older than its CoreSpec period, read at
// each check), read_only_copy, without_schemes (the host_dns rule) and
// error_text. Nothing is
// held in memory but the cached lists and the current region: every listing and
// lookup reads the settings afresh and builds new Regions. Deployments run their
// registry sequence through the region's console gateway and a fresh hosting
// gateway, each refused stage a SystemError; the model session token sends the
// refresh token only to the region's own origin; a task run terminates its worker
// on every way out and raises for a task that ended in error.
#include "region_hub.hpp"

#include "nvx/documented.hpp"

#include <string>

namespace nvx::region_hub {

namespace {

// A class-private static method, as `def __name` in the class body makes it:
// stored under the mangled name ("_Region__name"), its own names unmangled.
void private_static(ClassStatement& c, const char* name, const Def& def) {
    std::string mangled = std::string("_Region") + name;
    c.attr(mangled.c_str(), global("staticmethod")(c.function(name, def)));
}

void define_region(nb::module_& m) {
    ClassStatement c(m, "Region");
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")))
        // The record, its identity, its text forms and its console gateway.
        .def("__init__", init)
        .def("get_csv_header", get_csv_header)
        .def("__str__", to_str)
        .def("__repr__", to_repr)
        .def("__eq__", region_eq)
        .def("host_dns", host_dns, Kind::property)
        .def("key", record_key, Kind::property)
        .def("is_default", is_default, Kind::property)
        .def("_create_console_client", create_console_client)
        .def("get_k8s_region", get_k8s_region)

        // The cached worker list.
        .def("worker_list", worker_list, Kind::property)
        .def("reload_worker_list", reload_worker_list)

        // Worker creation.
        .def("get_default_worker_size", get_default_worker_size)
        .def("get_default_worker_image", get_default_worker_image)
        .def("create_worker", create_worker)
        .def("get_local_worker", get_local_worker)
        .def("get_or_create_worker", get_or_create_worker)
        .def("_launch_new_k8s_node", launch_new_k8s_node)
        .def("_create_worker", create_worker_from_config)

        // The cached registry lists.
        .def("model_prefix_list", model_prefix_list, Kind::property)
        .def("model_list", model_list, Kind::property)
        .def("app_list", app_list, Kind::property)
        .def("app_prefix_list", app_prefix_list, Kind::property)
        .def("reload_model_prefix_list", reload_model_prefix_list)
        .def("reload_model_list", reload_model_list)
        .def("reload_app_list", reload_app_list)
        .def("reload_app_prefix_list", reload_app_prefix_list)
        .def("model_deployment_list", model_deployment_list, Kind::property)
        .def("app_deployment_setting_list", app_deployment_setting_list, Kind::property)
        .def("reload_model_deployment_list", reload_model_deployment_list)
        .def("reload_app_deployment_setting_list", reload_app_deployment_setting_list)

        // Deployments, sign-out, the default flag, task runs, session tokens.
        .def("deploy_model", deploy_model)
        .def("deploy_app", deploy_app)
        .def("deploy_workflow", deploy_workflow)
        .def("logout", logout)
        .def("set_default", set_default)
        .def("run_task", run_task)
        .def("get_model_api_session_token", get_model_api_session_token)
        .def("get_app_api_session_token", get_app_api_session_token)

        // Add-ons, workers and connections.
        .def("addon_list", addon_list, Kind::property)
        .def("reload_addon_list", reload_addon_list)
        .def("get_addon", get_addon)
        .def("open_addon", open_addon);
    def_documented(this_module(), c, "get_worker", get_worker,
                   help({"Finds a worker in this region", ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":return: Worker, if found, else None"}));
    def_documented(this_module(), c, "get_connection", get_connection,
                   help({"Finds the data source connection in the active region, available to the logged-in user.",
                         ":param uuid_or_name: Globally unique id (uuid) or connection name.",
                         "Please note that connection names are not unique and can be renamed later.",
                         "For production deployments, prefer uuid.", ":return: Connection, if found, else None"}));
    def_documented(this_module(), c, "remove_worker_from_cache", remove_worker_from_cache,
                   help({"For internal use. Please use terminate_worker(), which will also remove from cache",
                         ":param worker_name: Worker name to remove from cache", ":return: None"}));
    def_documented(this_module(), c, "terminate_worker", terminate_worker,
                   help({"Terminates a worker in this region",
                         ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":param all_workers: If True, terminates all workers"}));
    def_documented(this_module(), c, "terminate_all_workers", terminate_all_workers,
                   help({"Terminates all of your workers in this region."}));

    // The connection, size and image lists, and the tokens.
    private_static(c, "__conn_list_sort_key", conn_list_sort_key);
    c.def("connection_list", connection_list, Kind::property)
        .def("reload_connection_list", reload_connection_list)
        .def("worker_size_list", worker_size_list, Kind::property)
        .def("reload_worker_size_list", reload_worker_size_list);
    private_static(c, "__worker_image_list_sort_key", worker_image_list_sort_key);
    c.def("worker_image_list", worker_image_list, Kind::property)
        .def("reload_worker_image_list", reload_worker_image_list)
        .def("get_access_token", get_access_token)
        .def("get_refresh_and_access_token", get_refresh_and_access_token);
    c.bind();
}

void define_regions(nb::module_& m) {
    ClassStatement c(m, "regions");
    c.annotate("_regions__last_region", "Region | None")
        .attr("_regions__last_region", nb::none())
        .def("__init__", facade_init)

        // Sign-in and sign-out.
        .def("running_on_a_worker", running_on_a_worker, Kind::static_method)
        .def("login", login, Kind::static_method)
        .def("logout", regions_logout, Kind::static_method)

        // The registry.
        .def("get_region_list", get_region_list, Kind::static_method)
        .def("get_region", get_region, Kind::static_method)
        .def("get_default_region", get_default_region, Kind::static_method)
        .def("current_region", current_region, Kind::static_method)
        .def("set_default_region", set_default_region, Kind::static_method)

        // The region factory, the worker shortcuts and task runs.
        .def("region_factory", region_factory, Kind::static_method)
        .def("get_local_worker", regions_get_local_worker, Kind::static_method)
        .def("create_worker", regions_create_worker, Kind::static_method)
        .def("get_or_create_worker", regions_get_or_create_worker, Kind::static_method)
        .def("run_task", regions_run_task, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::region_hub

NVX_MODULE_ONCE(region_hub, m) {
    using namespace nvx::region_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("copy") = nvx::import_module("copy");
    m.attr("json") = nvx::import_module("json");
    m.attr("base64") = nvx::import_module("base64");
    m.attr("time") = nvx::import_module("time");
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "norvanecore.addon_assist", {"AddOn"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"K8sConfig", "ModelPrefix", "ModelDeployment", "K8sAuthToken", "AppPrefix",
                      "AppDeploymentSetting", "ModelMeta", "AppMeta"});
    nvx::from_import(m, "norvanecore.app_host_gateway", {"AppHostGateway"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"K8sCloudMachine", "K8sRegion", "InstanceTemplate", "CloudInstanceConfig",
                      "CloudInstanceTypeDef", "AdditionalParams"});
    nvx::from_import(m, "norvanecore.conn_assist", {"Connection"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway", "K8sConsoleGatewayFactory"});
    nvx::from_import(m, "norvanecore.model_host_gateway", {"ModelHostGateway"});
    nvx::from_import(m, "norvanecore.util", {"JsonLoader", "NvxList"});
    nvx::from_import(m, "norvanecore.worker_hub", {"Worker", "WorkerSize", "WorkerImage"});
    nvx::from_import(m, "norvanecore.workflow_deploy_desk", {"WorkflowDeployMgrFactory"});
    nvx::from_import(m, "norvanecore.api_hub", {"api_hub_glbl"});
    define_region(m);
    define_regions(m);
}
