// k8s_console_gateway: the REST client of one Kubernetes region's console
// service. The body imports what the operations read, then makes the three
// classes, every member in its place; the bodies live in core.cpp (construction,
// header, URLs, factory, the request pattern), errors.cpp (a refused reply as an
// error OPResult), workers.cpp, connections.cpp, services.cpp and registry.cpp
// (the model and app registry, in the same two classes).
//
// Every console request goes through one pattern (console_gateway.hpp): a Call
// (method, URL, form fields in order with None left out, multipart parts,
// time-out, 5 s unless given) is sent by send(self, call), which reads the
// settings' proxies and verification flag, asks self._get_auth_header() and makes
// one nvx::http_send; it catches nothing. good(reply) is a status below 400 that
// is no redirect to another origin left unfollowed; failure(self, reply, msg) is
// the converter's error result. What a caller splices into a URL goes through
// path_segment (one percent-encoded segment; an empty, "." or ".." identifier is
// refused) and query_value; the registry's ids written into paths must be ASCII
// digits before any request. The fake console's route families
// (tests/peers/console_*.py) answer these requests in the tests.
#include "console_gateway.hpp"

namespace {

using namespace nvx;
using namespace nvx::console_gateway;

nb::object core_logger() { return global("get_logger")(global("Log").attr("CORE")); }

void define_converter(nb::module_& m) {
    ClassStatement c(m, "K8sResponseConverter");
    c.attr("logger", core_logger())
        .def("convert_pod_dict_to_cloud_machine", convert_pod_dict_to_cloud_machine)
        .def("convert_pod_state_to_node_state", convert_pod_state_to_node_state, Kind::static_method)
        .def("convert_worker_node_type_dict_to_instance_type", convert_worker_node_type_dict_to_instance_type, Kind::static_method)
        .def("convert_worker_node_template_dict_to_instance_template", convert_worker_node_template_dict_to_instance_template, Kind::static_method)
        .def("convert_conn_dict_to_preset_connection", convert_conn_dict_to_preset_connection, Kind::static_method)
        .def("_get_conn_conf_class", get_conn_conf_class, Kind::static_method)
        .def("get_response_err_details", get_response_err_details, Kind::static_method)
        .def("get_exception_op_result", get_exception_op_result)
        .def("convert_ext_svc_dict_to_external_svc", convert_ext_svc_dict_to_external_svc)
        .def("convert_model_prefix_dict_to_model_prefix", convert_model_prefix_dict_to_model_prefix, Kind::static_method)
        .def("convert_app_prefix_dict_to_app_prefix", convert_app_prefix_dict_to_app_prefix, Kind::static_method)
        .def("convert_model_dict_to_model_meta", convert_model_dict_to_model_meta)
        .def("convert_app_dict_to_app_meta", convert_app_dict_to_app_meta)
        .def("convert_model_version_dict_to_model_version", convert_model_version_dict_to_model_version)
        .def("convert_app_version_dict_to_app_version", convert_app_version_dict_to_app_version)
        .def("convert_model_deployment_dict_to_model_deployment", convert_model_deployment_dict_to_model_deployment, Kind::static_method)
        .def("convert_app_deployment_setting_dict_to_app_deployment_setting", convert_app_deployment_setting_dict_to_app_deployment_setting, Kind::static_method);
    c.bind();
}

void define_gateway(nb::module_& m) {
    ClassStatement c(m, "K8sConsoleGateway");
    c.attr("logger", core_logger())
        .def("__init__", gateway_init)
        .def("_get_auth_header", get_auth_header)
        .def("_get_console_url", get_console_url)
        .def("_get_console_api_url", get_console_api_url)
        .def("_get_services_api_url", get_services_api_url)
        .def("get_cloud_machines", get_cloud_machines)
        .def("launch_node", launch_node)
        .def("terminate_node", terminate_node)
        .def("get_cluster_definition", get_cluster_definition)
        .def("change_password", change_password)
        .def("reset_password", reset_password)
        .def("list_instance_types", list_instance_types)
        .def("list_instance_templates", list_instance_templates)
        .def("get_new_worker_counter", get_new_worker_counter)
        .def("create_connection", create_connection)
        .def("update_connection", update_connection)
        .def("get_connections", get_connections)
        .def("get_connection_by_uuid", get_connection_by_uuid)
        .def("delete_connection", delete_connection)
        .def("gpt_get_code", gpt_get_code)
        .def("get_workflow_service_by_key", get_workflow_service_by_key)
        .def("get_experiment_service", get_experiment_service)
        .def("get_workflow_services", get_workflow_services)
        .def("get_experiment_services", get_experiment_services)
        .def("get_observability_services", get_observability_services)
        .def("get_external_services", get_external_services)
        .def("get_external_service_token", get_external_service_token)
        .def("push_files_to_git", push_files_to_git)
        .def("get_console_browser_session_cookies", get_console_browser_session_cookies)
        .def("get_model_prefixes", get_model_prefixes)
        .def("get_app_prefixes", get_app_prefixes)
        .def("get_model_prefix", get_model_prefix)
        .def("get_app_prefix", get_app_prefix)
        .def("get_models", get_models)
        .def("get_apps", get_apps)
        .def("get_model_by_prefix_and_name", get_model_by_prefix_and_name)
        .def("get_app_by_prefix_and_name", get_app_by_prefix_and_name)
        .def("create_model", create_model)
        .def("get_or_create_app", get_or_create_app)
        .def("create_model_meta_version", create_model_meta_version)
        .def("create_app_meta_version", create_app_meta_version)
        .def("get_model_deployments", get_model_deployments)
        .def("get_app_deployment_settings", get_app_deployment_settings)
        .def("get_model_token", get_model_token)
        .def("get_app_token", get_app_token)
        .def("publish_model_meta_version", publish_model_meta_version)
        .def("publish_app_meta_version", publish_app_meta_version)
        .def("get_model_by_id", get_model_by_id)
        .attr("HiddenInputParser", make_hidden_input_parser(m));
    c.bind();
}

void define_factory(nb::module_& m) {
    ClassStatement c(m, "K8sConsoleGatewayFactory");
    c.def("create", factory_create, Kind::static_method)
        .def("create_with_region", factory_create_with_region, Kind::static_method)
        .def("create_default", factory_create_default, Kind::static_method);
    c.bind();
}

}  // namespace

NVX_MODULE(k8s_console_gateway, m) {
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
