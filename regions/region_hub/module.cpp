// region_hub: Region, the user's handle of one signed-in Kubernetes region
// (its identity, console gateway, time-cached lists, workers, deployments and
// tokens), then regions, the static facade that signs in, lists, finds and
// remembers regions. The body imports what the operations read, in the order
// the module takes them, then makes both classes with every member in the
// class's order. Loading starts no thread and touches neither network nor
// disk beyond what loading the imported modules does; cloud_machine and
// token_desk are taken only inside the operations that need them.
#include "region_hub.hpp"

#include "nvx/documented.hpp"

#include <string>

namespace nvx::region_hub {

nb::handle Module;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }


// A class-private static method, as `def __name` in the class body makes it:
// stored under the mangled name ("_Region__name"), its own names unmangled.
void private_static(ClassStatement& c, const char* name, std::initializer_list<Param> params,
                    std::initializer_list<Declared> declared, Body body) {
    std::string mangled = std::string("_Region") + name;
    c.attr(mangled.c_str(), global("staticmethod")(c.function(name, params, declared, body)));
}

void define_region(nb::module_& m) {
    ClassStatement c(m, "Region");
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")))
        // The record, its identity, its text forms and its console gateway.
        .def("__init__",
             {req("self"), req("url"), opt_none("email"), opt_none("username"), opt_none("refresh_token"),
              opt_none("access_token")},
             {{"url", "str"},
              {"email", "str | None"},
              {"username", "str | None"},
              {"refresh_token", "str | None"},
              {"access_token", "str | None"}},
             &init)
        .def("get_csv_header", {req("self")}, {{"return", "str"}}, &get_csv_header)
        .def("__str__", {req("self")}, {{"return", "str"}}, &to_str)
        .def("__repr__", {req("self")}, {{"return", "str"}}, &to_repr)
        .def("__eq__", {req("self"), req("other")}, {{"return", "bool"}}, &region_eq)
        .def("host_dns", {req("self")}, {{"return", "str"}}, &host_dns, Kind::property)
        .def("key", {req("self")}, {{"return", "str"}}, &key, Kind::property)
        .def("is_default", {req("self")}, {{"return", "bool"}}, &is_default, Kind::property)
        .def("_create_console_client", {req("self")}, {{"return", "K8sConsoleGateway"}}, &create_console_client)
        .def("get_k8s_region", {req("self")}, {{"return", "K8sRegion"}}, &get_k8s_region)

        // The cached worker list.
        .def("worker_list", {req("self")}, {{"return", "NvxList[Worker]"}}, &worker_list, Kind::property)
        .def("reload_worker_list", {req("self")}, {}, &reload_worker_list)

        // Worker creation.
        .def("get_default_worker_size", {req("self")}, {{"return", "str"}}, &get_default_worker_size)
        .def("get_default_worker_image", {req("self")}, {{"return", "str"}}, &get_default_worker_image)
        .def("create_worker", {req("self"), opt_none("worker_config"), opt("wait_until_ready", yes())},
             {{"worker_config", "str | dict | None"}, {"wait_until_ready", "bool"}, {"return", "Worker"}},
             &create_worker)
        .def("get_local_worker", {req("self"), rest("args"), rest_keywords("kwargs")}, {{"return", "Worker"}},
             &get_local_worker)
        .def("get_or_create_worker",
             {req("self"), opt_none("worker_config"), rest("args"), rest_keywords("kwargs")},
             {{"worker_config", "str | dict | None"}, {"return", "Worker"}}, &get_or_create_worker)
        .def("_launch_new_k8s_node", {req("self"), req("cloud_worker_config"), opt("wait_until_ready", yes())},
             {{"cloud_worker_config", "dict"}, {"wait_until_ready", "bool"}, {"return", "K8sCloudMachine"}},
             &launch_new_k8s_node)
        .def("_create_worker", {req("self"), req("config"), opt("wait_until_ready", yes())},
             {{"config", "dict"}, {"wait_until_ready", "bool"}, {"return", "Worker"}}, &create_worker_from_config)

        // The cached registry lists.
        .def("model_prefix_list", {req("self")}, {{"return", "NvxList[ModelPrefix]"}}, &model_prefix_list,
             Kind::property)
        .def("model_list", {req("self")}, {{"return", "NvxList[ModelMeta]"}}, &model_list, Kind::property)
        .def("app_list", {req("self")}, {{"return", "NvxList[AppMeta]"}}, &app_list, Kind::property)
        .def("app_prefix_list", {req("self")}, {{"return", "NvxList[AppPrefix]"}}, &app_prefix_list, Kind::property)
        .def("reload_model_prefix_list", {req("self")}, {}, &reload_model_prefix_list)
        .def("reload_model_list", {req("self")}, {}, &reload_model_list)
        .def("reload_app_list", {req("self")}, {}, &reload_app_list)
        .def("reload_app_prefix_list", {req("self")}, {}, &reload_app_prefix_list)
        .def("model_deployment_list", {req("self")}, {{"return", "NvxList[ModelDeployment]"}},
             &model_deployment_list, Kind::property)
        .def("app_deployment_setting_list", {req("self")}, {{"return", "NvxList[AppDeploymentSetting]"}},
             &app_deployment_setting_list, Kind::property)
        .def("reload_model_deployment_list", {req("self")}, {}, &reload_model_deployment_list)
        .def("reload_app_deployment_setting_list", {req("self")}, {}, &reload_app_deployment_setting_list)

        // Deployments, sign-out, the default flag, task runs, session tokens.
        .def("deploy_model",
             {req("self"), req("deployment_key"), req("prefix"), req("model_name"), opt_none("model_dir")},
             {{"deployment_key", "str"}, {"prefix", "str"}, {"model_name", "str"}, {"model_dir", "str | None"}},
             &deploy_model)
        .def("deploy_app",
             {req("self"), req("deployment_setting_key"), req("prefix"), req("app_name"), opt_none("app_dir"),
              opt_none("visible_name"), opt_none("description"), opt_none("icon")},
             {{"deployment_setting_key", "str"},
              {"prefix", "str"},
              {"app_name", "str"},
              {"app_dir", "str | None"},
              {"visible_name", "str | None"},
              {"description", "str | None"},
              {"icon", "str | None"},
              {"return", "tuple[str, str]"}},
             &deploy_app)
        .def("deploy_workflow",
             {req("self"), req("service_key"), req("dag_key"), opt_none("files_path"), rest("args"),
              rest_keywords("kwargs")},
             {{"service_key", "str"}, {"dag_key", "str"}, {"files_path", "str | None"}}, &deploy_workflow)
        .def("logout", {req("self")}, {}, &logout)
        .def("set_default", {req("self")}, {}, &set_default)
        .def("run_task",
             {req("self"), req("code_dir_path"), req("file_name"), opt_none("worker_config"), rest("args"),
              rest_keywords("kwargs")},
             {{"code_dir_path", "str"}, {"file_name", "str"}, {"worker_config", "str | dict | None"}}, &run_task)
        .def("get_model_api_session_token", {req("self"), req("api_url"), opt("for_upload", no())},
             {{"api_url", "str"}, {"return", "str | None"}}, &get_model_api_session_token)
        .def("get_app_api_session_token",
             {req("self"), opt_none("api_url"), opt_none("app_id"), opt("for_upload", no())},
             {{"api_url", "str | None"}, {"app_id", "int | None"}, {"return", "str | None"}},
             &get_app_api_session_token)

        // Add-ons, workers and connections.
        .def("addon_list", {req("self")}, {{"return", "NvxList[AddOn]"}}, &addon_list, Kind::property)
        .def("reload_addon_list", {req("self")}, {}, &reload_addon_list)
        .def("get_addon", {req("self"), req("key")}, {{"key", "str"}, {"return", "AddOn | None"}}, &get_addon)
        .def("open_addon", {req("self"), req("key")}, {{"key", "str"}}, &open_addon);
    def_documented(Module, c, "get_worker", {req("self"), req("worker_name_or_num")},
                   {{"worker_name_or_num", "str | int"}, {"return", "Worker | None"}}, &get_worker,
                   help({"Finds a worker in this region", ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":return: Worker, if found, else None"}));
    def_documented(Module, c, "get_connection", {req("self"), req("uuid_or_name")},
                   {{"uuid_or_name", "str"}, {"return", "Connection | None"}}, &get_connection,
                   help({"Finds the data source connection in the active region, available to the logged-in user.",
                         ":param uuid_or_name: Globally unique id (uuid) or connection name.",
                         "Please note that connection names are not unique and can be renamed later.",
                         "For production deployments, prefer uuid.", ":return: Connection, if found, else None"}));
    def_documented(Module, c, "remove_worker_from_cache", {req("self"), req("worker_name")},
                   {{"worker_name", "str"}}, &remove_worker_from_cache,
                   help({"For internal use. Please use terminate_worker(), which will also remove from cache",
                         ":param worker_name: Worker name to remove from cache", ":return: None"}));
    def_documented(Module, c, "terminate_worker", {req("self"), req("worker_name_or_num"), opt("all_workers", no())},
                   {{"worker_name_or_num", "str | int"}, {"all_workers", "bool"}, {"return", "bool"}},
                   &terminate_worker,
                   help({"Terminates a worker in this region",
                         ":param worker_name_or_num: E.g. Worker-123 or just 123",
                         ":param all_workers: If True, terminates all workers"}));
    def_documented(Module, c, "terminate_all_workers", {req("self")}, {{"return", "bool"}}, &terminate_all_workers,
                   help({"Terminates all of your workers in this region."}));

    // The connection, size and image lists, and the tokens.
    private_static(c, "__conn_list_sort_key", {req("conn")}, {{"conn", "Connection"}, {"return", "str"}},
                   &conn_list_sort_key);
    c.def("connection_list", {req("self")}, {{"return", "NvxList[Connection]"}}, &connection_list,
             Kind::property)
        .def("reload_connection_list", {req("self")}, {}, &reload_connection_list)
        .def("worker_size_list", {req("self")}, {{"return", "NvxList[WorkerSize]"}}, &worker_size_list,
             Kind::property)
        .def("reload_worker_size_list", {req("self")}, {}, &reload_worker_size_list);
    private_static(c, "__worker_image_list_sort_key", {req("worker_image")},
                   {{"worker_image", "WorkerImage"}, {"return", "int"}}, &worker_image_list_sort_key);
    c.def("worker_image_list", {req("self")}, {{"return", "NvxList[WorkerImage]"}}, &worker_image_list,
             Kind::property)
        .def("reload_worker_image_list", {req("self")}, {}, &reload_worker_image_list)
        .def("get_access_token", {req("self")}, {{"return", "str"}}, &get_access_token)
        .def("get_refresh_and_access_token", {req("self")}, {{"return", "tuple[str, str]"}},
             &get_refresh_and_access_token);
    c.bind();
}

void define_regions(nb::module_& m) {
    ClassStatement c(m, "regions");
    c.annotate("_regions__last_region", "Region | None")
        .attr("_regions__last_region", nb::none())
        .def("__init__", {req("self")}, {}, &facade_init)

        // Sign-in and sign-out.
        .def("running_on_a_worker", {}, {{"return", "bool"}}, &running_on_a_worker, Kind::static_method)
        .def("login",
             {req("url"), req("email"), opt_none("password"), opt_none("refresh_token"), opt("save_password", no()),
              opt_none("access_token"), opt("save_config", yes()), rest("args"), rest_keywords("kwargs")},
             {{"url", "str"},
              {"email", "str"},
              {"password", "str | None"},
              {"refresh_token", "str | None"},
              {"save_password", "bool"},
              {"access_token", "str | None"},
              {"save_config", "bool"},
              {"return", "Region"}},
             &login, Kind::static_method)
        .def("logout", {opt_none("region_key"), opt("all_regions", no()), rest("args"), rest_keywords("kwargs")},
             {{"region_key", "str | None"}, {"all_regions", "bool"}}, &regions_logout, Kind::static_method)

        // The registry.
        .def("get_region_list", {}, {{"return", "NvxList[Region]"}}, &get_region_list, Kind::static_method)
        .def("get_region", {opt_none("region_key"), rest("args"), rest_keywords("kwargs")},
             {{"region_key", "str | None"}, {"return", "Region"}}, &get_region, Kind::static_method)
        .def("get_default_region", {rest("args"), rest_keywords("kwargs")}, {{"return", "Region"}},
             &get_default_region, Kind::static_method)
        .def("current_region", {rest("args"), rest_keywords("kwargs")}, {{"return", "Region"}}, &current_region,
             Kind::static_method)
        .def("set_default_region", {req("region_key"), rest("args"), rest_keywords("kwargs")},
             {{"region_key", "str"}, {"return", "bool"}}, &set_default_region, Kind::static_method)

        // The region factory, the worker shortcuts and task runs.
        .def("region_factory", {opt_none("worker_config")},
             {{"worker_config", "str | dict | None"}, {"return", "Region"}}, &region_factory, Kind::static_method)
        .def("get_local_worker", {rest("args"), rest_keywords("kwargs")}, {{"return", "Worker"}},
             &regions_get_local_worker, Kind::static_method)
        .def("create_worker", {opt_none("worker_config"), rest("args"), rest_keywords("kwargs")},
             {{"worker_config", "str | dict | None"}, {"return", "Worker"}}, &regions_create_worker,
             Kind::static_method)
        .def("get_or_create_worker", {opt_none("worker_config"), rest("args"), rest_keywords("kwargs")},
             {{"worker_config", "str | dict | None"}, {"return", "Worker"}}, &regions_get_or_create_worker,
             Kind::static_method)
        .def("run_task",
             {req("code_dir_path"), req("file_name"), opt_none("worker_config"), rest("args"),
              rest_keywords("kwargs")},
             {{"code_dir_path", "str"}, {"file_name", "str"}, {"worker_config", "str | dict | None"}},
             &regions_run_task, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::region_hub

NVX_MODULE_ONCE(region_hub, m) {
    using namespace nvx::region_hub;
    Module = m;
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
