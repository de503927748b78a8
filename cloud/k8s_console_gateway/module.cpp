// k8s_console_gateway: the REST client of one Kubernetes region's console
// service. The body imports what the operations read, then makes the three
// classes, every member in its place; the bodies live in core.cpp (construction,
// header, URLs, factory, the request pattern), errors.cpp, workers.cpp,
// connections.cpp, services.cpp and registry.cpp.
#include "console_gateway.hpp"

namespace nvx::console_gateway {
nb::handle Module;
}  // namespace nvx::console_gateway

namespace {

using namespace nvx;
using namespace nvx::console_gateway;

nb::object core_logger() { return global("get_logger")(global("Log").attr("CORE")); }

void define_converter(nb::module_& m) {
    ClassStatement c(m, "K8sResponseConverter");
    c.attr("logger", core_logger())
        .def("convert_pod_dict_to_cloud_machine",
             {req("self"), req("pod"), req("port"), req("region"), req("token_desk"), opt_none("instance_config"),
              opt_none("additional_params")},
             {{"pod", "dict"},
              {"port", "int"},
              {"region", "K8sRegion"},
              {"token_desk", "K8sTokenManager"},
              {"instance_config", "Optional[CloudInstanceConfig]"},
              {"additional_params", "Optional[AdditionalParams]"},
              {"return", "K8sCloudMachine"}},
             &convert_pod_dict_to_cloud_machine)
        .def("convert_pod_state_to_node_state", {req("pod_state")}, {{"pod_state", "str"}, {"return", "NodeState"}},
             &convert_pod_state_to_node_state, Kind::static_method)
        .def("convert_worker_node_type_dict_to_instance_type", {req("wn_type_dict")},
             {{"wn_type_dict", "dict"}, {"return", "CloudInstanceTypeDef"}},
             &convert_worker_node_type_dict_to_instance_type, Kind::static_method)
        .def("convert_worker_node_template_dict_to_instance_template", {req("wn_template_dict"), req("region")},
             {{"wn_template_dict", "dict"}, {"region", "K8sRegion"}, {"return", "InstanceTemplate"}},
             &convert_worker_node_template_dict_to_instance_template, Kind::static_method)
        .def("convert_conn_dict_to_preset_connection", {req("conn_dict"), req("region"), opt_none("key_prefix")},
             {{"conn_dict", "dict"}, {"region", "K8sRegion"}, {"key_prefix", "Optional[str]"},
              {"return", "PresetConnection"}},
             &convert_conn_dict_to_preset_connection, Kind::static_method)
        .def("_get_conn_conf_class", {req("conn_type")}, {{"conn_type", "NVXConn"}, {"return", "Any"}},
             &get_conn_conf_class, Kind::static_method)
        .def("get_response_err_details", {req("response"), opt_text("msg", ""), opt_text("details", "")},
             {{"msg", "str"}, {"details", "str"}, {"return", "Tuple[str, str]"}}, &get_response_err_details,
             Kind::static_method)
        .def("get_exception_op_result", {req("self"), req("response"), opt_text("msg", ""), opt_text("details", "")},
             {{"msg", "str"}, {"details", "str"}, {"return", "OPResult"}}, &get_exception_op_result)
        .def("convert_ext_svc_dict_to_external_svc", {req("self"), req("ext_svc_dict")},
             {{"ext_svc_dict", "dict"}, {"return", "Optional[ExternalService]"}},
             &convert_ext_svc_dict_to_external_svc)
        .def("convert_model_prefix_dict_to_model_prefix", {req("model_prefix_dict")},
             {{"model_prefix_dict", "dict"}, {"return", "ModelPrefix"}}, &convert_model_prefix_dict_to_model_prefix,
             Kind::static_method)
        .def("convert_app_prefix_dict_to_app_prefix", {req("app_prefix_dict")},
             {{"app_prefix_dict", "dict"}, {"return", "AppPrefix"}}, &convert_app_prefix_dict_to_app_prefix,
             Kind::static_method)
        .def("convert_model_dict_to_model_meta", {req("self"), req("model_dict")},
             {{"model_dict", "dict"}, {"return", "ModelMeta"}}, &convert_model_dict_to_model_meta)
        .def("convert_app_dict_to_app_meta", {req("self"), req("app_dict")},
             {{"app_dict", "dict"}, {"return", "AppMeta"}}, &convert_app_dict_to_app_meta)
        .def("convert_model_version_dict_to_model_version", {req("self"), req("version_dict")},
             {{"version_dict", "dict"}, {"return", "ModelMetaVersion"}}, &convert_model_version_dict_to_model_version)
        .def("convert_app_version_dict_to_app_version", {req("self"), req("version_dict")},
             {{"version_dict", "dict"}, {"return", "AppMetaVersion"}}, &convert_app_version_dict_to_app_version)
        .def("convert_model_deployment_dict_to_model_deployment", {req("model_depl_dict")},
             {{"model_depl_dict", "dict"}, {"return", "ModelDeployment"}},
             &convert_model_deployment_dict_to_model_deployment, Kind::static_method)
        .def("convert_app_deployment_setting_dict_to_app_deployment_setting", {req("app_depl_setting_dict")},
             {{"app_depl_setting_dict", "dict"}, {"return", "AppDeploymentSetting"}},
             &convert_app_deployment_setting_dict_to_app_deployment_setting, Kind::static_method);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(m, "K8sConsoleGateway");
    c.attr("logger", core_logger())
        .def("__init__", {req("self"), req("region")}, {{"region", "K8sRegion"}}, &gateway_init)
        .def("_get_auth_header", {req("self")}, {{"return", "dict"}}, &get_auth_header)
        .def("_get_console_url", {req("self"), req("url_part")}, {{"url_part", "str"}, {"return", "str"}},
             &get_console_url)
        .def("_get_console_api_url", {req("self"), req("api_name")}, {{"api_name", "str"}, {"return", "str"}},
             &get_console_api_url)
        .def("_get_services_api_url", {req("self"), req("api_name")}, {{"api_name", "str"}, {"return", "str"}},
             &get_services_api_url)
        .def("get_cloud_machines", {req("self")},
             {{"return", "Tuple[Optional[List[K8sCloudMachine]], OPResult]"}}, &get_cloud_machines)
        .def("launch_node",
             {req("self"), req("instance_type_def"), req("instance_config"), opt_none("auto_shut_down_minutes"),
              opt_none("additional_params")},
             {{"instance_type_def", "CloudInstanceTypeDef"},
              {"instance_config", "CloudInstanceConfig"},
              {"auto_shut_down_minutes", "Optional[int]"},
              {"additional_params", "Optional[AdditionalParams]"},
              {"return", "Tuple[Optional[CloudMachine], OPResult]"}},
             &launch_node)
        .def("terminate_node", {req("self"), req("instance_id"), opt_none("stop_reason")},
             {{"instance_id", "str"}, {"stop_reason", "Optional[str]"}, {"return", "OPResult"}}, &terminate_node)
        .def("get_cluster_definition", {req("self")}, {{"return", "Tuple[Optional[K8sClusterDefinition], OPResult]"}},
             &get_cluster_definition)
        .def("change_password", {req("self"), req("email"), req("old_password"), req("new_password")},
             {{"email", "str"}, {"old_password", "str"}, {"new_password", "str"}, {"return", "OPResult"}},
             &change_password)
        .def("reset_password", {req("self"), req("email"), opt_text("temp_code", ""), opt_none("new_password")},
             {{"email", "str"}, {"temp_code", "Optional[str]"}, {"new_password", "Optional[str]"},
              {"return", "OPResult"}},
             &reset_password)
        .def("list_instance_types", {req("self")}, {{"return", "Tuple[List[CloudInstanceTypeDef], OPResult]"}},
             &list_instance_types)
        .def("list_instance_templates", {req("self")}, {{"return", "Tuple[List[InstanceTemplate], OPResult]"}},
             &list_instance_templates)
        .def("get_new_worker_counter", {req("self")}, {{"return", "int"}}, &get_new_worker_counter)
        .def("create_connection", {req("self"), req("name"), req("conn_conf"), req("tree_path"), opt("can_write", nb::bool_(true))},
             {{"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "Optional[str]"},
              {"return", "Tuple[Optional[str], OPResult]"}},
             &create_connection)
        .def("update_connection",
             {req("self"), req("conn_uuid"), req("name"), req("conn_conf"), req("tree_path"), opt("can_write", nb::bool_(true))},
             {{"conn_uuid", "str"}, {"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "Optional[str]"},
              {"return", "OPResult"}},
             &update_connection)
        .def("get_connections", {req("self")}, {{"return", "Tuple[List[PresetConnection], OPResult]"}},
             &get_connections)
        .def("get_connection_by_uuid", {req("self"), req("conn_uuid")},
             {{"conn_uuid", "str"}, {"return", "Tuple[Optional[PresetConnection], OPResult]"}},
             &get_connection_by_uuid)
        .def("delete_connection", {req("self"), req("conn_uuid")}, {{"conn_uuid", "str"}, {"return", "OPResult"}},
             &delete_connection)
        .def("gpt_get_code", {req("self"), req("user_query"), opt_text("code_language", "python"), opt_none("sample_data")},
             {{"user_query", "str"}, {"code_language", "str"}, {"sample_data", "Optional[str]"},
              {"return", "Tuple[Optional[str], OPResult]"}},
             &gpt_get_code)
        .def("get_workflow_service_by_key", {req("self"), req("service_key")},
             {{"service_key", "str"}, {"return", "Tuple[Optional[WorkflowService], OPResult]"}},
             &get_workflow_service_by_key)
        .def("get_experiment_service", {req("self"), opt_none("service_key"), opt_none("service_name")},
             {{"service_key", "Optional[str]"}, {"service_name", "Optional[str]"},
              {"return", "Tuple[Optional[ExperimentService], OPResult]"}},
             &get_experiment_service)
        .def("get_workflow_services", {req("self")}, {{"return", "Tuple[List[WorkflowService], OPResult]"}},
             &get_workflow_services)
        .def("get_experiment_services", {req("self")}, {{"return", "Tuple[List[ExperimentService], OPResult]"}},
             &get_experiment_services)
        .def("get_observability_services", {req("self")},
             {{"return", "Tuple[List[ObservabilityService], OPResult]"}}, &get_observability_services)
        .def("get_external_services", {req("self")}, {{"return", "Tuple[List[ExternalService], OPResult]"}},
             &get_external_services)
        .def("get_external_service_token", {req("self"), req("service_key")},
             {{"service_key", "str"}, {"return", "Tuple[Optional[str], OPResult]"}}, &get_external_service_token)
        .def("push_files_to_git", {req("self"), req("git_key"), req("push_folder_name"), req("file_paths")},
             {{"git_key", "str"}, {"push_folder_name", "str"}, {"file_paths", "List[str]"}}, &push_files_to_git)
        .def("get_console_browser_session_cookies", {req("self")}, {{"return", "Optional[dict]"}},
             &get_console_browser_session_cookies)
        .def("get_model_prefixes", {req("self"), opt("with_write_access", nb::bool_(false)), opt_none("prefix"),
                                    opt_none("prefix_key")},
             {{"with_write_access", "bool"}, {"prefix", "Optional[str]"}, {"prefix_key", "Optional[str]"},
              {"return", "Tuple[List[ModelPrefix], OPResult]"}},
             &get_model_prefixes)
        .def("get_app_prefixes", {req("self"), opt("with_write_access", nb::bool_(false)), opt_none("prefix"),
                                  opt_none("prefix_key")},
             {{"with_write_access", "bool"}, {"prefix", "Optional[str]"}, {"prefix_key", "Optional[str]"},
              {"return", "Tuple[List[AppPrefix], OPResult]"}},
             &get_app_prefixes)
        .def("get_model_prefix", {req("self"), opt_none("prefix"), opt_none("prefix_key")},
             {{"prefix", "Optional[str]"}, {"prefix_key", "Optional[str]"}, {"return", "Optional[ModelPrefix]"}},
             &get_model_prefix)
        .def("get_app_prefix", {req("self"), opt_none("prefix"), opt_none("prefix_key")},
             {{"prefix", "Optional[str]"}, {"prefix_key", "Optional[str]"}, {"return", "Optional[AppPrefix]"}},
             &get_app_prefix)
        .def("get_models", {req("self"), opt_none("prefix_key"), opt_none("prefix"), opt_none("model_name")},
             {{"prefix_key", "Optional[str]"}, {"prefix", "Optional[str]"}, {"model_name", "Optional[str]"},
              {"return", "Tuple[List[ModelMeta], OPResult]"}},
             &get_models)
        .def("get_apps", {req("self"), opt_none("prefix_key"), opt_none("prefix"), opt_none("app_name")},
             {{"prefix_key", "Optional[str]"}, {"prefix", "Optional[str]"}, {"app_name", "Optional[str]"},
              {"return", "Tuple[List[AppMeta], OPResult]"}},
             &get_apps)
        .def("get_model_by_prefix_and_name", {req("self"), req("prefix"), req("model_name")},
             {{"prefix", "str"}, {"model_name", "str"}, {"return", "Tuple[Optional[ModelMeta], OPResult]"}},
             &get_model_by_prefix_and_name)
        .def("get_app_by_prefix_and_name", {req("self"), req("prefix"), req("app_name")},
             {{"prefix", "str"}, {"app_name", "str"}, {"return", "Tuple[Optional[AppMeta], OPResult]"}},
             &get_app_by_prefix_and_name)
        .def("create_model", {req("self"), req("name"), req("prefix_key")},
             {{"name", "str"}, {"prefix_key", "str"}, {"return", "Tuple[Optional[int], OPResult]"}}, &create_model)
        .def("get_or_create_app",
             {req("self"), req("name"), req("prefix_key"), req("deployment_setting_key"), opt_none("visible_name"),
              opt_none("description"), opt_none("icon")},
             {{"name", "str"}, {"prefix_key", "str"}, {"deployment_setting_key", "str"},
              {"visible_name", "Optional[str]"}, {"description", "Optional[str]"}, {"icon", "Optional[str]"},
              {"return", "Tuple[Optional[int], OPResult]"}},
             &get_or_create_app)
        .def("create_model_meta_version", {req("self"), req("model_id"), req("deployment_key"), opt_none("version")},
             {{"model_id", "int"}, {"deployment_key", "str"}, {"version", "Optional[str]"},
              {"return", "Tuple[Optional[ModelMetaVersion], OPResult]"}},
             &create_model_meta_version)
        .def("create_app_meta_version",
             {req("self"), req("app_id"), req("deployment_setting_key"), opt_none("version")},
             {{"app_id", "int"}, {"deployment_setting_key", "str"}, {"version", "Optional[str]"},
              {"return", "Tuple[Optional[AppMetaVersion], OPResult]"}},
             &create_app_meta_version)
        .def("get_model_deployments", {req("self")}, {{"return", "Tuple[List[ModelDeployment], OPResult]"}},
             &get_model_deployments)
        .def("get_app_deployment_settings", {req("self")},
             {{"return", "Tuple[List[AppDeploymentSetting], OPResult]"}}, &get_app_deployment_settings)
        .def("get_model_token", {req("self"), req("model_id"), req("upload")},
             {{"model_id", "int"}, {"upload", "bool"}, {"return", "Tuple[Optional[str], OPResult]"}},
             &get_model_token)
        .def("get_app_token", {req("self"), req("app_id"), req("upload")},
             {{"app_id", "int"}, {"upload", "bool"}, {"return", "Tuple[Optional[str], OPResult]"}}, &get_app_token)
        .def("publish_model_meta_version", {req("self"), req("model_meta_version_id")},
             {{"model_meta_version_id", "int"}, {"return", "OPResult"}}, &publish_model_meta_version)
        .def("publish_app_meta_version", {req("self"), req("app_meta_version_id")},
             {{"app_meta_version_id", "int"}, {"return", "OPResult"}}, &publish_app_meta_version)
        .def("get_model_by_id", {req("self"), req("model_id")},
             {{"model_id", "int"}, {"return", "Tuple[Optional[ModelMeta], OPResult]"}}, &get_model_by_id)
        .attr("HiddenInputParser", make_hidden_input_parser(m));
    c.bind();
}

void define_factory(nb::module_& m) {
    ClassStatement c(m, "K8sConsoleGatewayFactory");
    c.def("create", {req("host_url"), opt_none("refresh_token"), opt_none("email"), opt_none("access_token")},
          {{"host_url", "str"},
           {"refresh_token", "Optional[str]"},
           {"email", "Optional[str]"},
           {"access_token", "Optional[str]"},
           {"return", "K8sConsoleGateway"}},
          &factory_create, Kind::static_method)
        .def("create_with_region", {req("region")}, {{"region", "K8sRegion"}, {"return", "K8sConsoleGateway"}},
             &factory_create_with_region, Kind::static_method)
        .def("create_default", {}, {{"return", "K8sConsoleGateway"}}, &factory_create_default, Kind::static_method);
    c.bind();
}

}  // namespace

NVX_MODULE(k8s_console_gateway, m) {
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "typing", {"Any", "List", "Optional", "Tuple"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "NVXConn", "OPResult", "OPResultErrorCode"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.token_desk", {"K8sTokenManager"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"AdditionalParams", "CloudInstanceConfig", "CloudInstanceTypeDef", "CloudMachine",
                      "InstanceTemplate", "K8sCloudMachine", "K8sRegion", "NodeState", "PresetConnection"});
    nvx::from_import(m, "norvanecore.api_k8s", {"K8sClusterDefinition", "K8sConfig"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"ExternalServiceType", "WorkflowService", "ExperimentService", "ObservabilityService"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"AppDeploymentSetting", "AppMeta", "AppMetaVersion", "AppPrefix", "ModelDeployment",
                      "ModelMeta", "ModelMetaVersion", "ModelPrefix"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConfClassFactory"});
    define_converter(m);
    define_gateway(m);
    define_factory(m);
}
