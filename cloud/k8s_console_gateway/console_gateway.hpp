// k8s_console_gateway's internal header: the module handle, the bodies of the
// three classes' members (module.cpp places them) and the one request pattern
// every console operation goes through (core.cpp).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::console_gateway {

// The module, kept by its body: operations read its names when they run.
extern nb::handle Module;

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
nb::object failure(nb::handle self, const HttpReply& reply, nb::handle msg);   // a message built from values
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// The class-wide logger of an object's class (`self.logger`, read at call time).
nb::object logger(nb::handle self_or_cls);

// ---------------------------------------------------------------------------
// Member bodies: K8sResponseConverter
// ---------------------------------------------------------------------------
nb::object convert_pod_dict_to_cloud_machine(const Args& a);                         // workers.cpp
nb::object convert_pod_state_to_node_state(const Args& a);                           // workers.cpp
nb::object convert_worker_node_type_dict_to_instance_type(const Args& a);            // workers.cpp
nb::object convert_worker_node_template_dict_to_instance_template(const Args& a);    // workers.cpp
nb::object convert_conn_dict_to_preset_connection(const Args& a);                    // connections.cpp
nb::object get_conn_conf_class(const Args& a);                                       // connections.cpp
nb::object get_response_err_details(const Args& a);                                  // errors.cpp
nb::object get_exception_op_result(const Args& a);                                   // errors.cpp
nb::object convert_ext_svc_dict_to_external_svc(const Args& a);                      // services.cpp
// The registry's converters (registry.cpp)
nb::object convert_model_prefix_dict_to_model_prefix(const Args& a);
nb::object convert_app_prefix_dict_to_app_prefix(const Args& a);
nb::object convert_model_dict_to_model_meta(const Args& a);
nb::object convert_app_dict_to_app_meta(const Args& a);
nb::object convert_model_version_dict_to_model_version(const Args& a);
nb::object convert_app_version_dict_to_app_version(const Args& a);
nb::object convert_model_deployment_dict_to_model_deployment(const Args& a);
nb::object convert_app_deployment_setting_dict_to_app_deployment_setting(const Args& a);

// ---------------------------------------------------------------------------
// Member bodies: K8sConsoleGateway
// ---------------------------------------------------------------------------
nb::object gateway_init(const Args& a);                 // core.cpp
nb::object get_auth_header(const Args& a);              // core.cpp
nb::object get_console_url(const Args& a);              // core.cpp
nb::object get_console_api_url(const Args& a);          // core.cpp
nb::object get_services_api_url(const Args& a);         // core.cpp
nb::object get_cloud_machines(const Args& a);           // workers.cpp
nb::object launch_node(const Args& a);                  // workers.cpp
nb::object terminate_node(const Args& a);               // workers.cpp
nb::object get_cluster_definition(const Args& a);       // workers.cpp
nb::object change_password(const Args& a);              // services.cpp
nb::object reset_password(const Args& a);               // services.cpp
nb::object list_instance_types(const Args& a);          // workers.cpp
nb::object list_instance_templates(const Args& a);      // workers.cpp
nb::object get_new_worker_counter(const Args& a);       // workers.cpp
nb::object create_connection(const Args& a);            // connections.cpp
nb::object update_connection(const Args& a);            // connections.cpp
nb::object get_connections(const Args& a);              // connections.cpp
nb::object get_connection_by_uuid(const Args& a);       // connections.cpp
nb::object delete_connection(const Args& a);            // connections.cpp
nb::object gpt_get_code(const Args& a);                 // services.cpp
nb::object get_workflow_service_by_key(const Args& a);  // services.cpp
nb::object get_experiment_service(const Args& a);       // services.cpp
nb::object get_workflow_services(const Args& a);        // services.cpp
nb::object get_experiment_services(const Args& a);      // services.cpp
nb::object get_observability_services(const Args& a);   // services.cpp
nb::object get_external_services(const Args& a);        // services.cpp
nb::object get_external_service_token(const Args& a);   // services.cpp
nb::object push_files_to_git(const Args& a);            // services.cpp
nb::object get_console_browser_session_cookies(const Args& a);  // services.cpp
// The model and app registry (registry.cpp)
nb::object get_model_prefixes(const Args& a);
nb::object get_app_prefixes(const Args& a);
nb::object get_model_prefix(const Args& a);
nb::object get_app_prefix(const Args& a);
nb::object get_models(const Args& a);
nb::object get_apps(const Args& a);
nb::object get_model_by_prefix_and_name(const Args& a);
nb::object get_app_by_prefix_and_name(const Args& a);
nb::object create_model(const Args& a);
nb::object get_or_create_app(const Args& a);
nb::object create_model_meta_version(const Args& a);
nb::object create_app_meta_version(const Args& a);
nb::object get_model_deployments(const Args& a);
nb::object get_app_deployment_settings(const Args& a);
nb::object get_model_token(const Args& a);
nb::object get_app_token(const Args& a);
nb::object publish_model_meta_version(const Args& a);
nb::object publish_app_meta_version(const Args& a);
nb::object get_model_by_id(const Args& a);
// The gateway's nested HTML parser class, made while the gateway's statement
// runs (services.cpp); module.cpp places it in the gateway's namespace.
nb::object make_hidden_input_parser(nb::handle module);

// ---------------------------------------------------------------------------
// Member bodies: K8sConsoleGatewayFactory (core.cpp)
// ---------------------------------------------------------------------------
nb::object factory_create(const Args& a);
nb::object factory_create_with_region(const Args& a);
nb::object factory_create_default(const Args& a);

}  // namespace nvx::console_gateway
