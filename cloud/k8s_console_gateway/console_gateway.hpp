// k8s_console_gateway's internal header: the module handle, the bodies of the
// three classes' members (module.cpp places them) and the one request pattern
// every console operation goes through (core.cpp).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::console_gateway {

// ---------------------------------------------------------------------------
// The request pattern (core.cpp)
// ---------------------------------------------------------------------------

// The settings' (proxies, verify) pair, read anew for every request.
RequestsProxies proxy_settings();

// Form fields in the order added; a None value leaves its field out.
class Form {
public:
    Form& add(const char* name, nb::handle value);
    nb::list fields() const { return fields_; }

private:
    nb::list fields_;
};

// One console request. `url` comes from a URL builder (api_url, services_url,
// or self's builders), with identifiers and queries appended through
// path_segment / query_value.
struct Call {
    const char* method = "GET";
    nb::object url;
    nb::object form = nb::none();     // Form::fields(): sent form-encoded, on any method (GET too)
    nb::object files = nb::none();    // multipart parts as requests takes them; with `form`, its fields go first
    nb::object timeout = nb::none();  // seconds (read by the caller at call time); None: 5
};

// Sends `call` with the gateway's bearer header (self._get_auth_header(), asked
// after the settings are read, so a header failure sends nothing), the
// settings' proxies and verification flag unchanged and one time-out. Catches
// nothing: transport errors, time-outs and the header's failure reach the caller.
HttpReply send(nb::handle self, const Call& call);
// The same with settings the operation has already read (and logged).
HttpReply send(nb::handle self, const Call& call, const RequestsProxies& settings);

// Success is a status below 400; a redirect to another origin, left unfollowed, is a refusal.
inline bool good(const HttpReply& reply) { return reply.ok(); }

// self._get_console_api_url(path) / self._get_services_api_url(path), through
// the object so an override is honoured.
nb::object api_url(nb::handle self, const char* path);
nb::object services_url(nb::handle self, const char* path);

// Percent-encoded texts for what a caller splices into a URL: one path segment
// ("/", "?", "#", "%" ... escaped; letters, digits and "-_.~" unchanged; an
// empty, "." or ".." identifier refused with ValueError, since the path would
// name another endpoint) and one query value ("&", "=", "+", blanks ... escaped).
nb::object path_segment(nb::handle identifier);
nb::object query_value(nb::handle value);

// Results.
// self.response_converter.get_exception_op_result(reply, msg=msg)
nb::object failure(nb::handle self, const HttpReply& reply, const char* msg);
nb::object failure(nb::handle self, const HttpReply& reply, nb::handle msg);  // a message built from values
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// ---------------------------------------------------------------------------
// Member bodies: K8sResponseConverter
// ---------------------------------------------------------------------------
extern const Def convert_pod_dict_to_cloud_machine;                       // workers.cpp
extern const Def convert_pod_state_to_node_state;                         // workers.cpp
extern const Def convert_worker_node_type_dict_to_instance_type;          // workers.cpp
extern const Def convert_worker_node_template_dict_to_instance_template;  // workers.cpp
extern const Def convert_conn_dict_to_preset_connection;                  // connections.cpp
extern const Def get_conn_conf_class;                                     // connections.cpp
extern const Def get_response_err_details;                                // errors.cpp
extern const Def get_exception_op_result;                                 // errors.cpp
extern const Def convert_ext_svc_dict_to_external_svc;                    // services.cpp
// The registry's converters (registry.cpp)
extern const Def convert_model_prefix_dict_to_model_prefix;
extern const Def convert_app_prefix_dict_to_app_prefix;
extern const Def convert_model_dict_to_model_meta;
extern const Def convert_app_dict_to_app_meta;
extern const Def convert_model_version_dict_to_model_version;
extern const Def convert_app_version_dict_to_app_version;
extern const Def convert_model_deployment_dict_to_model_deployment;
extern const Def convert_app_deployment_setting_dict_to_app_deployment_setting;

// ---------------------------------------------------------------------------
// Member bodies: K8sConsoleGateway
// ---------------------------------------------------------------------------
extern const Def gateway_init;                         // core.cpp
extern const Def get_auth_header;                      // core.cpp
extern const Def get_console_url;                      // core.cpp
extern const Def get_console_api_url;                  // core.cpp
extern const Def get_services_api_url;                 // core.cpp
extern const Def get_cloud_machines;                   // workers.cpp
extern const Def launch_node;                          // workers.cpp
extern const Def terminate_node;                       // workers.cpp
extern const Def get_cluster_definition;               // workers.cpp
extern const Def change_password;                      // services.cpp
extern const Def reset_password;                       // services.cpp
extern const Def list_instance_types;                  // workers.cpp
extern const Def list_instance_templates;              // workers.cpp
extern const Def get_new_worker_counter;               // workers.cpp
extern const Def create_connection;                    // connections.cpp
extern const Def update_connection;                    // connections.cpp
extern const Def get_connections;                      // connections.cpp
extern const Def get_connection_by_uuid;               // connections.cpp
extern const Def delete_connection;                    // connections.cpp
extern const Def gpt_get_code;                         // services.cpp
extern const Def get_workflow_service_by_key;          // services.cpp
extern const Def get_experiment_service;               // services.cpp
extern const Def get_workflow_services;                // services.cpp
extern const Def get_experiment_services;              // services.cpp
extern const Def get_observability_services;           // services.cpp
extern const Def get_external_services;                // services.cpp
extern const Def get_external_service_token;           // services.cpp
extern const Def push_files_to_git;                    // services.cpp
extern const Def get_console_browser_session_cookies;  // services.cpp
// The model and app registry (registry.cpp)
extern const Def get_model_prefixes;
extern const Def get_app_prefixes;
extern const Def get_model_prefix;
extern const Def get_app_prefix;
extern const Def get_models;
extern const Def get_apps;
extern const Def get_model_by_prefix_and_name;
extern const Def get_app_by_prefix_and_name;
extern const Def create_model;
extern const Def get_or_create_app;
extern const Def create_model_meta_version;
extern const Def create_app_meta_version;
extern const Def get_model_deployments;
extern const Def get_app_deployment_settings;
extern const Def get_model_token;
extern const Def get_app_token;
extern const Def publish_model_meta_version;
extern const Def publish_app_meta_version;
extern const Def get_model_by_id;
// The gateway's nested HTML parser class, made while the gateway's statement
// runs (services.cpp); module.cpp places it in the gateway's namespace.
nb::object make_hidden_input_parser(nb::handle module);

// ---------------------------------------------------------------------------
// Member bodies: K8sConsoleGatewayFactory (core.cpp)
// ---------------------------------------------------------------------------
extern const Def factory_create;
extern const Def factory_create_with_region;
extern const Def factory_create_default;

}  // namespace nvx::console_gateway
