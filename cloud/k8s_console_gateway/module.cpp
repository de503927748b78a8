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

// Assembles the Python module: it imports the names the operations need, then defines the
// converter, the gateway and the factory. The operations look up classes and settings by name
// through global() when they run, so the import list and those look-ups have to agree. A call
// starts at a K8sConsoleGateway method, which uses the region, token manager and converter its
// object holds. A record in the reply is turned into an object by K8sResponseConverter, and a
// refused reply into an error OPResult by the same class.
nb::object core_logger() { return global("get_logger")(global("Log").attr("CORE")); }

// Defines the class whose instance each gateway keeps as response_converter. Most of its work can
// be replaced piece by piece: get_exception_op_result calls self.get_response_err_details, and the
// gateway calls the converter through its object. A subclass can therefore change how a refused
// reply is read and leave the logging and the choice of error code as they are.
void define_converter(nb::module_& m) {
    ClassStatement c(m, "K8sResponseConverter", {},
                     "Turns the console's JSON records into the package's records, and refused replies into error\n"
                     "results.");
    // A member given only a name and a docstring is tied to the NVX_DEF body of the same name.
    // Where the two differ, as with "_get_conn_conf_class", the body is named with _def, so
    // renaming one side means changing the other. Members marked static_method have bodies without
    // self. to_preset calls convert_conn_dict_to_preset_connection on an instance but passes just
    // the record, the region and the prefix; without the mark the instance would be taken for the
    // record.
    c.attr("logger", core_logger())
        .def("convert_pod_dict_to_cloud_machine",
             "Make a K8sCloudMachine from the console's worker record `pod` (its display name, type,\n"
             "state and container image; the image gives the configuration when `instance_config` is None).")
        .def("convert_pod_state_to_node_state", Kind::static_method,
             "Return the NodeState the console's worker state names.\n"
             "\n"
             "Raises ValueError for a state no NodeState has.")
        .def("convert_worker_node_type_dict_to_instance_type", Kind::static_method,
             "Make a CloudInstanceTypeDef of cloud \"k8s\" from the console's worker type record.\n"
             "\n"
             "Raises TypeError when cpu_cores or memory_gb is not a number.")
        .def("convert_worker_node_template_dict_to_instance_template", Kind::static_method,
             "Make an InstanceTemplate from the console's worker image record (its base64 start-up\n"
             "script decoded; a \"-gpu\" image is a GPU template).")
        .def("convert_conn_dict_to_preset_connection", Kind::static_method,
             "Make a PresetConnection from the console's connection record: its key is the tree path\n"
             "and name under `key_prefix`, its configuration validated by the connection type's class;\n"
             "editable when owned by the region's user.")
        .def("_get_conn_conf_class", "get_conn_conf_class"_def, Kind::static_method)
        .def("get_response_err_details", Kind::static_method,
             "Return (msg, details) of a refused reply: `msg` and `details` followed by the console's\n"
             "own message and details (what the request carried shown as \"***\").")
        .def("get_exception_op_result",
             "Return the error OPResult of a refused reply (logged): the console's message and\n"
             "details, UNAUTHORIZED_OPERATION for status 401, a user error for a CapacityError.")
        .def("convert_ext_svc_dict_to_external_svc",
             "Make a WorkflowService, ExperimentService or ObservabilityService from the console's\n"
             "external service record (Airflow, MLflow or Grafana); None for another type (logged).")
        .def("convert_model_prefix_dict_to_model_prefix", Kind::static_method,
             "Make a ModelPrefix from the console's record.")
        .def("convert_app_prefix_dict_to_app_prefix", Kind::static_method,
             "Make an AppPrefix from the console's record.")
        .def("convert_model_dict_to_model_meta",
             "Make a ModelMeta from the console's model record, its versions (drafts left out)\n"
             "converted.")
        .def("convert_app_dict_to_app_meta",
             "Make an AppMeta from the console's app record, its versions (drafts left out) converted.")
        .def("convert_model_version_dict_to_model_version",
             "Make a ModelMetaVersion from the console's record, with its deployment.")
        .def("convert_app_version_dict_to_app_version",
             "Make an AppMetaVersion from the console's record, with its deployment setting.")
        .def("convert_model_deployment_dict_to_model_deployment", Kind::static_method,
             "Make a ModelDeployment from the console's record.")
        .def("convert_app_deployment_setting_dict_to_app_deployment_setting", Kind::static_method,
             "Make an AppDeploymentSetting from the console's record.");
    // bind() ends the class statement once its members are listed. HiddenInputParser uses create()
    // instead, which returns the class so that the caller can choose where to put it.
    c.bind();
}

// A gateway's working state is the region, k8s_token_manager and response_converter that __init__
// sets. The URL builders need the first, the bearer header the second, and error results and
// record conversion the third. A subclass with its own __init__ has to call this one or set all
// three; otherwise its operations end in AttributeError.
void define_gateway(nb::module_& m) {
    // Where a method answers a pair, the value comes first and the OPResult second. A refused
    // get_connections gives an empty list with an error, and a refused get_connection_by_uuid
    // gives None with an error. An empty list therefore does not by itself mean that nothing is
    // saved: the OPResult tells the two cases apart.
    ClassStatement c(m, "K8sConsoleGateway", {},
                     "The REST client of one Kubernetes region's console: workers, worker types and images, the\n"
                     "cluster, passwords, saved connections, external services, code generation, git and the\n"
                     "model and app registry. Calls answer an OPResult (alone or after their value): a refused\n"
                     "reply is an error result, a failure to reach the console is raised.");
    // The logger is made once, while the class is being defined, and is shared by its instances.
    // The members from __init__ to _get_services_api_url name their bodies with _def because the
    // Python names differ from the C++ ones. core.cpp calls three of them by their Python texts:
    // send asks for _get_auth_header, api_url for _get_console_api_url and services_url for
    // _get_services_api_url. Renaming one of these here without changing it there makes every
    // request that needs it fail with AttributeError.
    c.attr("logger", core_logger())
        .def("__init__", "gateway_init"_def)
        .def("_get_auth_header", "get_auth_header"_def)
        .def("_get_console_url", "get_console_url"_def)
        .def("_get_console_api_url", "get_console_api_url"_def)
        .def("_get_services_api_url", "get_services_api_url"_def)
        .def("get_cloud_machines",
             "List the region's workers.\n"
             "\n"
             "Returns (list of K8sCloudMachine, OPResult); the list is empty when the console refuses.")
        .def("launch_node", "Start a new worker of `instance_type_def` from the image of `instance_config`'s template\n"
                            "(named \"Worker-<n>\" when the configuration has no name), shut down after\n"
                            "`auto_shut_down_minutes` when given.\n"
                            "\n"
                            "Returns (K8sCloudMachine or None, OPResult).")
        .def("terminate_node",
             "Terminate the worker `instance_id`, giving `stop_reason` (\"api_requested\" by default).\n"
             "\n"
             "Returns an OPResult.")
        .def("get_cluster_definition", "Read the region's cluster name and region name.\n"
                                       "\n"
                                       "Returns (K8sClusterDefinition or None, OPResult).")
        .def("change_password", "Change the user's password at the console.\n"
                                "\n"
                                "Returns an OPResult.")
        .def("reset_password",
             "Reset the user's password: without `temp_code` and `new_password`, ask for a reset code;\n"
             "with both, set the new password.\n"
             "\n"
             "Returns an OPResult.")
        .def("list_instance_types", "List the region's worker types.\n"
                                    "\n"
                                    "Returns (list of CloudInstanceTypeDef, OPResult).")
        .def("list_instance_templates", "List the region's worker images.\n"
                                        "\n"
                                        "Returns (list of InstanceTemplate, OPResult).")
        .def("get_new_worker_counter",
             "Return the console's next worker number; a random number from 10000 to 100000 when it\n"
             "cannot be had (logged).")
        .def("create_connection", "Save a new connection `name` with `conn_conf` under `tree_path` at the console.\n"
                                  "\n"
                                  "Returns (the new connection's uuid or None, OPResult).")
        .def("update_connection", "Replace the saved connection `conn_uuid` with `name`, `conn_conf` and `tree_path`.\n"
                                  "\n"
                                  "Returns an OPResult. Raises AssertionError without a uuid.")
        .def("get_connections", "List the connections saved at the console, under the key prefix \"Connections\".\n"
                                "\n"
                                "Returns (list of PresetConnection, OPResult).")
        .def("get_connection_by_uuid", "Read the saved connection `conn_uuid`.\n"
                                       "\n"
                                       "Returns (PresetConnection or None, OPResult).")
        .def("delete_connection", "Delete the saved connection `conn_uuid`.\n"
                                  "\n"
                                  "Returns an OPResult.")
        .def("gpt_get_code", "Ask the region's code generation service for `code_language` code doing `user_query`,\n"
                             "optionally shown `sample_data`.\n"
                             "\n"
                             "Returns (the code text or None, OPResult).")
        .def("get_workflow_service_by_key",
             "Return (the workflow service whose key is `service_key` or None, OPResult).")
        .def("get_experiment_service",
             "Return (the experiment service with key `service_key` or name `service_name`, or None,\n"
             "OPResult).\n"
             "\n"
             "Raises AssertionError when neither is given.")
        .def("get_workflow_services", "List the region's workflow services.\n"
                                      "\n"
                                      "Returns (list of WorkflowService, OPResult).")
        .def("get_experiment_services", "List the region's experiment-tracking services.\n"
                                        "\n"
                                        "Returns (list of ExperimentService, OPResult).")
        .def("get_observability_services", "List the region's observability services.\n"
                                           "\n"
                                           "Returns (list of ObservabilityService, OPResult).")
        .def("get_external_services", "List the region's external services of every supported type.\n"
                                      "\n"
                                      "Returns (list of services, OPResult).")
        .def("get_external_service_token",
             "Return (an access token for the external service `service_key` or None, OPResult).")
        .def("push_files_to_git",
             "Push the files `file_paths` into the folder `push_folder_name` of the git repository\n"
             "`git_key` (every file read before the request).\n"
             "\n"
             "Returns an OPResult.")
        .def("get_console_browser_session_cookies",
             "Log in at the console's web page with the region's e-mail and password.\n"
             "\n"
             "Returns the session's cookies as a dict, or None when the login fails (logged).")
        .def("get_model_prefixes",
             "List the model prefixes, filtered by `prefix` and `prefix_key`; with `with_write_access`\n"
             "only those the user may write to.\n"
             "\n"
             "Returns (list of ModelPrefix, OPResult).")
        .def("get_app_prefixes",
             "List the app prefixes, filtered by `prefix` and `prefix_key`; with `with_write_access`\n"
             "only those the user may write to.\n"
             "\n"
             "Returns (list of AppPrefix, OPResult).")
        .def("get_model_prefix",
             "Return the first model prefix matching `prefix` or `prefix_key`, or None (also when the\n"
             "console refuses).\n"
             "\n"
             "Raises AssertionError when neither is given.")
        .def("get_app_prefix", "Return the first app prefix matching `prefix` or `prefix_key`, or None (also when the\n"
                               "console refuses).\n"
                               "\n"
                               "Raises AssertionError when neither is given.")
        .def("get_models", "List the models, filtered by `prefix_key`, `prefix` and `model_name`.\n"
                           "\n"
                           "Returns (list of ModelMeta, OPResult).")
        .def("get_apps", "List the apps, filtered by `prefix_key`, `prefix` and `app_name`.\n"
                         "\n"
                         "Returns (list of AppMeta, OPResult).")
        .def("get_model_by_prefix_and_name", "Return (the model `model_name` under `prefix` or None, OPResult).\n"
                                             "\n"
                                             "Raises AssertionError when either is empty.")
        .def("get_app_by_prefix_and_name", "Return (the app `app_name` under `prefix` or None, OPResult).\n"
                                           "\n"
                                           "Raises AssertionError when either is empty.")
        .def("create_model", "Register the model `name` under the prefix `prefix_key`.\n"
                             "\n"
                             "Returns (the new model's id or None, OPResult).")
        .def("get_or_create_app",
             "Register the app `name` under `prefix_key` with its deployment setting (and visible\n"
             "name, description and icon when given).\n"
             "\n"
             "Returns (the app's id or None, OPResult).")
        .def("create_model_meta_version",
             "Add a version (`version` when given) of the model `model_id` for the deployment\n"
             "`deployment_key`.\n"
             "\n"
             "Returns (ModelMetaVersion or None, OPResult).")
        .def("create_app_meta_version",
             "Add a version (`version` when given) of the app `app_id` for the deployment setting\n"
             "`deployment_setting_key`.\n"
             "\n"
             "Returns (AppMetaVersion or None, OPResult).")
        .def("get_model_deployments", "List the model deployments.\n"
                                      "\n"
                                      "Returns (list of ModelDeployment, OPResult).")
        .def("get_app_deployment_settings", "List the app deployment settings.\n"
                                            "\n"
                                            "Returns (list of AppDeploymentSetting, OPResult).")
        .def("get_model_token",
             "Return (a token for reading the model `model_id`, or with `upload` for writing it, or\n"
             "None, OPResult).")
        .def("get_app_token",
             "Return (a token for reading the app `app_id`, or with `upload` for writing it, or None,\n"
             "OPResult).")
        .def("publish_model_meta_version",
             "Publish the model version `model_meta_version_id`.\n"
             "\n"
             "Returns an OPResult. Raises ValueError for an id that is not an integer or a text of\n"
             "digits.")
        .def("publish_app_meta_version",
             "Publish the app version `app_meta_version_id`.\n"
             "\n"
             "Returns an OPResult. Raises ValueError for an id that is not an integer or a text of\n"
             "digits.")
        .def("get_model_by_id", "Return (the model `model_id` or None, OPResult).\n"
                                "\n"
                                "Raises ValueError for an id that is not an integer or a text of digits.")
        .attr("HiddenInputParser", make_hidden_input_parser(m));
    // The parser class in the last entry is made before bind() runs, so it is part of the
    // gateway's namespace from the start and is reached as K8sConsoleGateway.HiddenInputParser.
    c.bind();
}

// The factory methods lead into one another. create_default reads the process scope and calls
// create; create wraps its values in a K8sConfig and a K8sRegion and calls the gateway class;
// create_with_region starts from a finished region and takes only that last step. All three end in
// gateway_init, so a gateway is set up the same way whichever is used.
void define_factory(nb::module_& m) {
    ClassStatement c(m, "K8sConsoleGatewayFactory", {}, "Makes console gateways.");
    // These are static, so they are called on the class itself, as factory_create_default does
    // with create. The bodies share one C++ namespace with the gateway's own operations, such as
    // create_connection and create_model, so the short Python names are tied by _def to bodies
    // whose names start with "factory_".
    c.def("create", "factory_create"_def, Kind::static_method,
          "Return a gateway to the console at `host_url`, signing in with the refresh token or the\n"
          "access token given.")
        .def("create_with_region", "factory_create_with_region"_def, Kind::static_method,
             "Return a gateway to the console of the K8sRegion `region`.")
        .def("create_default", "factory_create_default"_def, Kind::static_method,
             "Return a gateway to the console of the region this process runs in, with its refresh\n"
             "token.\n"
             "\n"
             "Raises SystemError when the process has no refresh token.");
    // factory_create_default finds this class under the name "K8sConsoleGatewayFactory", so
    // renaming the class means changing that look-up in core.cpp as well.
    c.bind();
}

}  // namespace

// Runs when the module is imported, names first and classes after them. An error in one of these
// steps makes the import itself fail, so a name that another module no longer offers shows up here
// and not in the middle of a console operation.
NVX_MODULE(k8s_console_gateway, m) {
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // The signature texts given to NVX_DEF use these names, for example "Tuple[Optional[str],
    // OPResult]". With them in the module, such a text can be resolved in its namespace.
    nvx::from_import(m, "typing", {"Any", "List", "Optional", "Tuple"});
    // core_logger() reads both names while the converter and the gateway are being defined, not on
    // a later call. This import therefore has to stay ahead of define_converter and
    // define_gateway.
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    // NVXConn turns a record's connection_type into a connection type, and OPResultErrorCode
    // supplies UNKNOWN and UNAUTHORIZED_OPERATION for refused replies. The operations look such
    // names up on each call, so a name replaced in this module takes effect from the next call on.
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "NVXConn", "OPResult", "OPResultErrorCode"});
    // Only the object is fetched here. Its proxies and verification flag are read by
    // proxy_settings() for each request, so a change made on the object after import applies to
    // the next request.
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    // factory_create_default takes the host URL, the user's e-mail and the refresh token from this
    // object. create and create_with_region work from their arguments alone and do not need it.
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    // gateway_init calls this class once for each gateway, with the host, the e-mail, the password
    // and both tokens of the region's configuration.
    nvx::from_import(m, "norvanecore.token_desk", {"K8sTokenManager"});
    // factory_create makes a K8sRegion, and gateway_init checks its argument against the same
    // name. A caller of create_with_region must therefore pass an instance of this very class or
    // of a subclass; an object that merely has a k8s_config does not meet the check.
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"AdditionalParams", "CloudInstanceConfig", "CloudInstanceTypeDef", "CloudMachine",
                      "InstanceTemplate", "K8sCloudMachine", "K8sRegion", "NodeState", "PresetConnection"});
    // K8sConfig is what factory_create stores as a region's k8s_config. gateway_init takes the
    // sign-in values from it, and the URL builders its host_url.
    nvx::from_import(m, "norvanecore.api_k8s", {"K8sClusterDefinition", "K8sConfig"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"ExternalServiceType", "WorkflowService", "ExperimentService", "ObservabilityService"});
    nvx::from_import(m, "norvanecore.api_k8s",
                     {"AppDeploymentSetting", "AppMeta", "AppMetaVersion", "AppPrefix", "ModelDeployment", "ModelMeta",
                      "ModelMetaVersion", "ModelPrefix"});
    // get_conn_conf_class asks this factory for the configuration class of a connection type. The
    // converter then relies on that class having model_fields and model_validate, as a pydantic
    // model has, and on its accepting a uuid.
    nvx::from_import(m, "norvanecore.api_base", {"ConnConfClassFactory"});
    // The three classes find one another by name when they are used: gateway_init looks up
    // K8sResponseConverter, and the factory looks up K8sRegion and K8sConsoleGateway. Their order
    // here therefore does not matter to those look-ups, but all three have to be defined before
    // the first gateway is made.
    define_converter(m);
    define_gateway(m);
    define_factory(m);
}
