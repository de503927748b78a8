// cloud_machine: node management. The body (NVX_MODULE_ONCE) imports what the
// operations read, then makes the five classes with every member in its place
// (the abstract operations marked with abstractmethod, so the interpreter refuses
// incomplete classes itself), the process-wide EC2 client lock between the
// key-pair role and the AWS node manager, and the process's cloud manager last.
// The bodies live in node_list.cpp (node list and refresh), provider_contract.cpp,
// aws_*.cpp, k8s_node_manager.cpp (one console-gateway call per operation; a dry
// run sends nothing) and cloud_manager.cpp, named by class (nm_, aws_, k8s_, cm_).
//
// The node-list, cache and pool locks are plain threading.Lock fields taken
// through nvx::LockGuard, each held only while its list or map is touched, never
// across a provider or worker call and never nested; the refresh by ping holds no
// lock while it lists or pings. In stateless mode the node-manager lookup never
// answers, so node lists do not last. boto3, botocore and dateutil are imported
// by the operations; _get_client builds the SDK configuration (retries
// max_attempts 1, mode standard, the settings' proxies) and takes the module lock
// only around making the session and the client; no endpoint is given, so
// AWS_ENDPOINT_URL applies. Every AWS operation takes its own client from
// self._get_client().
#include "node_management.hpp"

namespace nvx::cloud_machine {

ClassCell AWSNodeManagerClass;
ClassCell K8sNodeManagerClass;

namespace {

// The seven provider operations, as NodeManager declares them; `kind` is
// abstract on the base and function on the kinds that implement them.
struct ProviderBodies {
    DefName launch_node, list_instances, start_node, stop_node, terminate_node, list_instance_templates,
        list_instance_types;
};

// The provider operations' docstrings, shared by the interface and the AWS kind that
// defines its own bodies.
constexpr const char* kLaunchNodeDoc =
    "Launch one worker machine of type ``instance_type_def`` with the settings ``instance_config``.\n"
    "\n"
    "``username`` is the platform user; ``auth`` credentials for a kind that takes them per call;\n"
    "``dry_run`` only checks that the launch would be allowed; ``wait_until_cloud_provider_ready``\n"
    "returns once the provider reports the machine ready. Returns (CloudMachine or None, OPResult).";
constexpr const char* kListInstancesDoc =
    "List the region's machines as the provider knows them; return (list of CloudMachine or None,\n"
    "OPResult).";
constexpr const char* kStartNodeDoc = "Start the stopped machine ``instance_id`` (restart it with ``reboot``).";
constexpr const char* kStopNodeDoc = "Stop the machine ``instance_id``.";
constexpr const char* kTerminateNodeDoc =
    "End the machine ``instance_id`` for good; ``stop_reason`` is free text. Returns an OPResult.";
constexpr const char* kListInstanceTemplatesDoc =
    "List the machine images workers of the region can be launched from (public ones with\n"
    "``is_public``); return (list of InstanceTemplate, OPResult).";
constexpr const char* kCreateKeyPairDoc =
    "Create the key pair ``key_pair_name`` for the platform user ``username``; return\n"
    "(private key text or None, OPResult).";
constexpr const char* kDeleteKeyPairDoc = "Delete the provider's key pair ``key_pair_name``.";
constexpr const char* kListInstanceTypesDoc =
    "List the machine types workers of the region can have; return (list of CloudInstanceTypeDef,\n"
    "OPResult).";

void provider_operations(ClassStatement& c, const ProviderBodies& b, Kind kind) {
    c.def("launch_node", b.launch_node, kind, kLaunchNodeDoc)
        .def("list_instances", b.list_instances, kind, kListInstancesDoc)
        .def("start_node", b.start_node, kind, kStartNodeDoc)
        .def("stop_node", b.stop_node, kind, kStopNodeDoc)
        .def("terminate_node", b.terminate_node, kind, kTerminateNodeDoc)
        .def("list_instance_templates", b.list_instance_templates, kind, kListInstanceTemplatesDoc)
        .def("list_instance_types", b.list_instance_types, kind, kListInstanceTypesDoc);
}

void define_node_manager(nb::module_& m) {
    ClassStatement c(m, "NodeManager", {global("ABC")},
                     "The worker machines of one region, as one kind of provider knows them, kept in a guarded list.\n"
                     "\n"
                     "NodeManager(region); the kinds are AWSNodeManager and K8sNodeManager. The list holds copies:\n"
                     "what it returns are deep copies of the stored records.");
    c.def("__init__", "nm_init"_def)
        .def("get_node_list", "nm_get_node_list"_def,
             "Return a deep copy of the node list (empty when none is stored).")
        .def("set_node_list", "nm_set_node_list"_def, "Replace the node list with a deep copy of ``node_list``.")
        .def("set_node", "nm_set_node"_def,
             "Store a deep copy of ``node`` in place of the record with its instance id, or append it.")
        .def("find_node_by_instance_id", "nm_find_node_by_instance_id"_def,
             "Return a copy of the first record with this ``instance_id``, or None.")
        .def("find_node_by_uuid", "nm_find_node_by_uuid"_def,
             "Return a copy of the first record with this ``uuid``, or None.")
        .def("get_ready_node_next_in_line", "nm_get_ready_node_next_in_line"_def,
             "Return a copy of the first record whose ``ready`` flag is set, or None.")
        .def("change_node_state", "nm_change_node_state"_def,
             "Set the state (and the ``ready`` flag) of the record with this ``instance_id``.")
        .def("refresh_node", "nm_refresh_node"_def,
             "Ping the worker ``node`` and store the refreshed record; return an OPResult.")
        .def("refresh_node_list", "nm_refresh_node_list"_def,
             "List the region's machines from the provider, ping the running ones and replace the node\n"
             "list; return the OPResult of the listing.");
    provider_operations(c,
                        {"base_launch_node"_def, "base_list_instances"_def, "base_start_node"_def, "base_stop_node"_def,
                         "base_terminate_node"_def, "base_list_instance_templates"_def, "base_list_instance_types"_def},
                        Kind::abstract);
    c.bind();
}

void define_key_pair_manager(nb::module_& m) {
    ClassStatement c(m, "CloudKeyPairManager", {global("ABC")},
                     "A provider that makes and deletes key pairs for the ssh login to its workers.");
    c.def("create_key_pair", "base_create_key_pair"_def, Kind::abstract, kCreateKeyPairDoc)
        .def("delete_key_pair", "base_delete_key_pair"_def, Kind::abstract, kDeleteKeyPairDoc);
    c.bind();
}

void define_aws_node_manager(nb::module_& m) {
    ClassStatement c(m, "AWSNodeManager", {global("NodeManager"), global("CloudKeyPairManager")},
                     "The node manager of an AWS region: EC2 instances, images and key pairs.\n"
                     "\n"
                     "AWSNodeManager(region, auth, username).");
    c.cell(AWSNodeManagerClass)
        .attr("norvane_security_group_name", nb::str("norvane-security-group"))
        .def("__init__", "aws_init"_def)
        .def("_create_session", "aws_create_session"_def, Kind::static_method)
        .def("_get_client", "aws_get_client"_def)
        .def("list_instance_templates", "aws_list_instance_templates"_def, kListInstanceTemplatesDoc)
        .def("launch_node", "aws_launch_node"_def, kLaunchNodeDoc)
        .def("list_instances", "aws_list_instances"_def, kListInstancesDoc)
        .def("start_node", "aws_start_node"_def, kStartNodeDoc)
        .def("stop_node", "aws_stop_node"_def, kStopNodeDoc)
        .def("terminate_node", "aws_terminate_node"_def, kTerminateNodeDoc)
        .def("list_instance_types", "aws_list_instance_types"_def, kListInstanceTypesDoc)
        .def("create_key_pair", "aws_create_key_pair"_def, kCreateKeyPairDoc)
        .def("delete_key_pair", "aws_delete_key_pair"_def, kDeleteKeyPairDoc)
        .def("_check_and_get_security_group_id", "aws_check_and_get_security_group_id"_def)
        .def("_get_security_group_id", "aws_get_security_group_id"_def)
        .def("_create_security_group", "aws_create_security_group"_def)
        .def("_get_default_vpc_id", "aws_get_default_vpc_id"_def)
        .def("_list_inbound_security_group_rules", "aws_list_inbound_security_group_rules"_def)
        .def("_add_inbound_security_group_rules", "aws_add_inbound_security_group_rules"_def)
        .def("_add_not_existing_inbound_rules", "aws_add_not_existing_inbound_rules"_def);
    c.bind();
}

void define_k8s_node_manager(nb::module_& m) {
    ClassStatement c(m, "K8sNodeManager", {global("NodeManager")},
                     "The node manager of a Kubernetes region, through the region's console.\n"
                     "\n"
                     "K8sNodeManager(region).");
    c.cell(K8sNodeManagerClass).def("__init__", "k8s_init"_def);
    provider_operations(c,
                        {"k8s_launch_node"_def, "k8s_list_instances"_def, "k8s_start_node"_def, "k8s_stop_node"_def,
                         "k8s_terminate_node"_def, "k8s_list_instance_templates"_def, "k8s_list_instance_types"_def},
                        Kind::function);
    c.bind();
}

void define_cloud_manager(nb::module_& m) {
    ClassStatement c(m, "CloudManager", {},
                     "The node managers of every region, the pool of ready worker processes and the worker lifecycle.\n"
                     "\n"
                     "CloudManager() takes no arguments; the module's ``cloud_manager_glbl`` is the one in use. Each\n"
                     "operation finds (or makes and keeps) the node manager of the region it is given.");
    c.def("__init__", "cm_init"_def)
        // node managers and node lists
        .def("get_node_list", "cm_get_node_list"_def, "Return a deep copy of the node list of ``region``.")
        .def("set_node", "cm_set_node"_def, "Store a copy of ``node`` in the node list of its region.")
        .def("get_node_manager", "cm_get_node_manager"_def, "Return the node manager of ``region``.")
        .def("get_ready_node_next_in_line", "cm_get_ready_node_next_in_line"_def,
             "Return a copy of the first ready node of ``region`` (which must be given), or None.")
        .def("find_node_by_instance_id", "cm_find_node_by_instance_id"_def,
             "Return a copy of the node ``instance_id`` of ``region`` (which must be given), or None.")
        .def("find_node_by_uuid", "cm_find_node_by_uuid"_def,
             "Return a copy of the node ``uuid`` of ``region``, or None.")
        .def("refresh_node", "cm_refresh_node"_def,
             "Ping the worker ``node`` and store the refreshed record; return an OPResult.")
        .def("refresh_node_list", "cm_refresh_node_list"_def,
             "Reload the machines of ``region`` from the provider and ping the running ones; return an\n"
             "OPResult. ``auth`` and ``username`` are used when the region's node manager is made.")
        .def("_get_node_manager", "cm_private_get_node_manager"_def)
        .def("_get_cached_node_manager", "cm_private_get_cached_node_manager"_def)
        .def("_cache_node_manager", "cm_private_cache_node_manager"_def)
        // pool of ready worker processes
        .def("add_to_webs_gateway_pool", "cm_add_to_webs_gateway_pool"_def,
             "Put a ready worker process's WebSocketClient at the end of the pool.")
        .def("get_from_webs_gateway_pool", "cm_get_from_webs_gateway_pool"_def,
             "Take the first pooled client of the worker ``node_uuid`` out of the pool; None when there is none.")
        .def("flush_webs_gateway_pool", "cm_flush_webs_gateway_pool"_def,
             "Remove the pooled clients of the worker ``node_uuid`` (all of them with ``flush_all``); return the\n"
             "process ids removed by worker.")
        // worker lifecycle, key pairs, templates and sizes
        .def("launch_node", "cm_launch_node"_def,
             "Launch a worker in ``region`` (see NodeManager.launch_node); return (CloudMachine or None,\n"
             "OPResult).")
        .def("try_launching_node", "cm_try_launching_node"_def,
             "Check with a dry run that such a launch would be allowed; return an OPResult.")
        .def("list_instances", "cm_list_instances"_def,
             "Return (list of CloudMachine or None, OPResult): the machines of ``region``.")
        .def("start_node", "cm_start_node"_def,
             "Start (or with ``reboot`` restart) the machine ``instance_id`` and mark it STARTING.")
        .def("stop_node", "cm_stop_node"_def, "Stop the machine ``instance_id`` and mark it STOPPING.")
        .def("terminate_node", "cm_terminate_node"_def,
             "Terminate the machine ``instance_id``; mark it SHUTTING_DOWN on success. Returns the OPResult.")
        .def("create_key_pair", "cm_create_key_pair"_def,
             "Create a key pair at the region's provider; return (private key text or None, OPResult).\n"
             "\n"
             "Raises AssertionError when the region's provider makes no key pairs.")
        .def("delete_key_pair", "cm_delete_key_pair"_def,
             "Delete a key pair at the region's provider.\n"
             "\n"
             "Raises AssertionError when the region's provider makes no key pairs.")
        .def("list_current_instance_templates", "cm_list_current_instance_templates"_def,
             "Return (list of InstanceTemplate, OPResult): the machine images of ``region``.")
        .def("list_instance_types", "cm_list_instance_types"_def,
             "Return (list of CloudInstanceTypeDef, OPResult): the machine types of ``region``.");
    c.bind();
}

}  // namespace

}  // namespace nvx::cloud_machine

NVX_MODULE_ONCE(cloud_machine, m) {
    using namespace nvx::cloud_machine;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("logging") = nvx::import_module("logging");
    m.attr("threading") = nvx::import_module("threading");
    nvx::from_import(m, "abc", {"ABC", "abstractmethod"});
    nvx::from_import(m, "copy", {"deepcopy"});
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple", "TYPE_CHECKING"});
    nvx::from_import(m, "norvanecore.api_def", {"PingRequest"});
    nvx::from_import(m, "norvanecore.cloud_settings", {"CloudSettingsManager"});
    nvx::from_import(m, "norvanecore.cloud_spec",
                     {"CloudInstanceTypeDef", "CloudRegion", "CloudInstanceConfig", "CloudInstances", "CloudAuth",
                      "AWSCloudAuth", "CloudMachine", "AWSCloudMachine", "NodeState", "SecurityGroupRule",
                      "SecurityGroupRules", "InstanceTemplate", "K8sRegion", "AdditionalParams"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "OPResultErrorCode", "CoreSpec"});
    nvx::from_import(m, "norvanecore.k8s_console_gateway", {"K8sConsoleGateway"});
    nvx::from_import(m, "norvanecore.util", {"ObjectMetaTextUtil"});
    nvx::from_import(m, "norvanecore.webs_gateway", {"WebSocketClient"});
    // The AWS SDK's Session and BaseClient are named in annotation texts only:
    // nothing of the SDK is imported here.
    define_node_manager(m);
    define_key_pair_manager(m);
    m.attr("aws_node_manager_client_lock") = m.attr("threading").attr("Lock")();
    define_aws_node_manager(m);
    define_k8s_node_manager(m);
    define_cloud_manager(m);
    m.attr("cloud_manager_glbl") = m.attr("CloudManager")();
}
