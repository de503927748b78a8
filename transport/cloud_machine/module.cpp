// cloud_machine: node management. The body imports what the operations read,
// then makes the five classes with every member in its place, the process-wide
// EC2 client lock between the key-pair role and the AWS node manager, and the
// process's cloud manager last. The bodies live in node_list.cpp (node list and
// refresh), provider_contract.cpp, aws_*.cpp, k8s_node_manager.cpp and
// cloud_manager.cpp.
#include "node_management.hpp"

namespace nvx::cloud_machine {

nb::handle Module;
ClassCell AWSNodeManagerClass;
ClassCell K8sNodeManagerClass;

namespace {

nb::object no() { return nb::bool_(false); }
nb::object yes() { return nb::bool_(true); }

// launch_node's parameters and annotations, shared by the base declaration
// and the two kinds that override it with the same signature.
#define NVX_LAUNCH_PARAMS                                                                                 \
    {req("self"), req("instance_type_def"), req("instance_config"), opt_none("auth"), opt_none("username"), \
     opt("dry_run", no()), opt("wait_until_cloud_provider_ready", no()), opt_none("auto_shut_down_minutes"), \
     opt_none("additional_params")}
#define NVX_LAUNCH_DECLARED                                                                                 \
    {{"instance_type_def", "CloudInstanceTypeDef"},                                                         \
     {"instance_config", "CloudInstanceConfig"},                                                            \
     {"auth", "Optional[CloudAuth]"},                                                                       \
     {"username", "Optional[str]"},                                                                         \
     {"auto_shut_down_minutes", "int | None"},                                                              \
     {"additional_params", "Optional[AdditionalParams]"},                                                   \
     {"return", "Tuple[Optional[CloudMachine], OPResult]"}}

// The seven provider operations, as NodeManager declares them; `kind` is
// abstract on the base and function on the kinds that implement them.
struct ProviderBodies {
    Body launch_node, list_instances, start_node, stop_node, terminate_node, list_instance_templates,
        list_instance_types;
};

void provider_operations(ClassStatement& c, const ProviderBodies& b, Kind kind) {
    c.def("launch_node", NVX_LAUNCH_PARAMS, NVX_LAUNCH_DECLARED, b.launch_node, kind)
        .def("list_instances", {req("self")}, {{"return", "Tuple[Optional[List[CloudMachine]], OPResult]"}},
             b.list_instances, kind)
        .def("start_node",
             {req("self"), req("instance_id"), opt("wait_until_cloud_provider_ready", no()), opt("reboot", no())},
             {{"instance_id", "str"}}, b.start_node, kind)
        .def("stop_node", {req("self"), req("instance_id")}, {{"instance_id", "str"}}, b.stop_node, kind)
        .def("terminate_node", {req("self"), req("instance_id"), opt_none("stop_reason")},
             {{"instance_id", "str"}, {"stop_reason", "Optional[str]"}, {"return", "OPResult"}}, b.terminate_node,
             kind)
        .def("list_instance_templates", {req("self"), opt("is_public", yes())},
             {{"is_public", "bool"}, {"return", "Tuple[List[InstanceTemplate], OPResult]"}},
             b.list_instance_templates, kind)
        .def("list_instance_types", {req("self")}, {{"return", "Tuple[List[CloudInstanceTypeDef], OPResult]"}},
             b.list_instance_types, kind);
}

void define_node_manager(nb::module_& m) {
    ClassStatement c(m, "NodeManager", {global("ABC")});
    c.def("__init__", {req("self"), req("region")}, {{"region", "CloudRegion"}, {"return", "None"}}, &nm_init)
        .def("get_node_list", {req("self")}, {{"return", "List[CloudMachine]"}}, &nm_get_node_list)
        .def("set_node_list", {req("self"), req("node_list")}, {{"node_list", "List[CloudMachine]"}},
             &nm_set_node_list)
        .def("set_node", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &nm_set_node)
        .def("find_node_by_instance_id", {req("self"), req("instance_id")},
             {{"instance_id", "str"}, {"return", "Optional[CloudMachine]"}}, &nm_find_node_by_instance_id)
        .def("find_node_by_uuid", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "Optional[CloudMachine]"}},
             &nm_find_node_by_uuid)
        .def("get_ready_node_next_in_line", {req("self")}, {{"return", "Optional[CloudMachine]"}},
             &nm_get_ready_node_next_in_line)
        .def("change_node_state", {req("self"), req("instance_id"), req("node_state"), opt("ready", no())},
             {{"instance_id", "str"}, {"node_state", "NodeState"}, {"ready", "bool"}}, &nm_change_node_state)
        .def("refresh_node", {req("self"), req("node")}, {{"node", "CloudMachine"}, {"return", "OPResult"}},
             &nm_refresh_node)
        .def("refresh_node_list", {req("self")}, {{"return", "OPResult"}}, &nm_refresh_node_list);
    provider_operations(c,
                        {&provider_base_body, &provider_base_body, &provider_base_body, &provider_base_body,
                         &provider_base_body, &provider_base_body, &provider_base_body},
                        Kind::abstract);
    c.bind();
}

void define_key_pair_manager(nb::module_& m) {
    ClassStatement c(m, "CloudKeyPairManager", {global("ABC")});
    c.def("create_key_pair", {req("self"), req("key_pair_name"), req("username")},
          {{"key_pair_name", "str"}, {"username", "Optional[str]"}, {"return", "Tuple[Optional[str], OPResult]"}},
          &provider_base_body, Kind::abstract)
        .def("delete_key_pair", {req("self"), req("key_pair_name")}, {{"key_pair_name", "str"}}, &provider_base_body,
             Kind::abstract);
    c.bind();
}

void define_aws_node_manager(nb::module_& m) {
    ClassStatement c(m, "AWSNodeManager", {global("NodeManager"), global("CloudKeyPairManager")});
    c.cell(AWSNodeManagerClass)
        .attr("norvane_security_group_name", nb::str("norvane-security-group"))
        .def("__init__", {req("self"), req("region"), req("auth"), req("username")},
             {{"region", "CloudRegion"}, {"auth", "AWSCloudAuth"}, {"username", "str"}}, &aws_init)
        .def("_create_session", {req("auth")}, {{"auth", "AWSCloudAuth"}, {"return", "Session"}}, &aws_create_session,
             Kind::static_method)
        .def("_get_client", {req("self")}, {{"return", "BaseClient"}}, &aws_get_client)
        .def("list_instance_templates", {req("self"), opt("is_public", yes())},
             {{"is_public", "bool"}, {"return", "Tuple[List[InstanceTemplate], OPResult]"}},
             &aws_list_instance_templates)
        .def("launch_node", NVX_LAUNCH_PARAMS, NVX_LAUNCH_DECLARED, &aws_launch_node)
        .def("list_instances", {req("self")}, {{"return", "Tuple[Optional[List[CloudMachine]], OPResult]"}},
             &aws_list_instances)
        .def("start_node",
             {req("self"), req("instance_id"), opt("wait_until_cloud_provider_ready", no()), opt("reboot", no())},
             {{"instance_id", "str"}}, &aws_start_node)
        .def("stop_node", {req("self"), req("instance_id")}, {{"instance_id", "str"}}, &aws_stop_node)
        .def("terminate_node", {req("self"), req("instance_id"), opt_none("stop_reason")},
             {{"instance_id", "str"}, {"stop_reason", "Optional[str]"}, {"return", "OPResult"}}, &aws_terminate_node)
        .def("list_instance_types", {req("self")}, {{"return", "Tuple[List[CloudInstanceTypeDef], OPResult]"}},
             &aws_list_instance_types)
        .def("create_key_pair", {req("self"), req("key_pair_name"), opt_none("username")},
             {{"key_pair_name", "str"}, {"username", "Optional[str]"}, {"return", "Tuple[Optional[str], OPResult]"}},
             &aws_create_key_pair)
        .def("delete_key_pair", {req("self"), req("key_pair_name")}, {{"key_pair_name", "str"}}, &aws_delete_key_pair)
        .def("_check_and_get_security_group_id", {req("self")}, {{"return", "str"}},
             &aws_check_and_get_security_group_id)
        .def("_get_security_group_id", {req("self"), req("name")}, {{"name", "str"}, {"return", "Optional[str]"}},
             &aws_get_security_group_id)
        .def("_create_security_group", {req("self"), req("name")}, {{"name", "str"}, {"return", "str"}},
             &aws_create_security_group)
        .def("_get_default_vpc_id", {req("self")}, {{"return", "str"}}, &aws_get_default_vpc_id)
        .def("_list_inbound_security_group_rules", {req("self"), req("security_group_id")},
             {{"security_group_id", "str"}, {"return", "List[SecurityGroupRule]"}},
             &aws_list_inbound_security_group_rules)
        .def("_add_inbound_security_group_rules", {req("self"), req("security_group_id"), req("rules")},
             {{"security_group_id", "str"}, {"rules", "List[SecurityGroupRule]"}},
             &aws_add_inbound_security_group_rules)
        .def("_add_not_existing_inbound_rules", {req("self"), req("security_group_id")},
             {{"security_group_id", "str"}}, &aws_add_not_existing_inbound_rules);
    c.bind();
}

void define_k8s_node_manager(nb::module_& m) {
    ClassStatement c(m, "K8sNodeManager", {global("NodeManager")});
    c.cell(K8sNodeManagerClass)
        .def("__init__", {req("self"), req("region")}, {{"region", "K8sRegion"}}, &k8s_init);
    provider_operations(c,
                        {&k8s_launch_node, &k8s_list_instances, &k8s_start_node, &k8s_stop_node, &k8s_terminate_node,
                         &k8s_list_instance_templates, &k8s_list_instance_types},
                        Kind::function);
    c.bind();
}

void define_cloud_manager(nb::module_& m) {
    ClassStatement c(m, "CloudManager");
    c.def("__init__", {req("self")}, {}, &cm_init)
        // node managers and node lists
        .def("get_node_list", {req("self"), req("region")}, {{"region", "CloudRegion"}, {"return", "List[CloudMachine]"}},
             &cm_get_node_list)
        .def("set_node", {req("self"), req("node")}, {{"node", "CloudMachine"}}, &cm_set_node)
        .def("get_node_manager", {req("self"), req("region")}, {{"region", "CloudRegion"}, {"return", "NodeManager"}},
             &cm_get_node_manager)
        .def("get_ready_node_next_in_line", {req("self"), req("region")},
             {{"region", "CloudRegion"}, {"return", "Optional[CloudMachine]"}}, &cm_get_ready_node_next_in_line)
        .def("find_node_by_instance_id", {req("self"), req("instance_id"), req("region")},
             {{"instance_id", "str"}, {"region", "CloudRegion"}, {"return", "Optional[CloudMachine]"}},
             &cm_find_node_by_instance_id)
        .def("find_node_by_uuid", {req("self"), req("uuid"), req("region")},
             {{"uuid", "str"}, {"region", "CloudRegion"}, {"return", "Optional[CloudMachine]"}}, &cm_find_node_by_uuid)
        .def("refresh_node", {req("self"), req("node")}, {{"node", "CloudMachine"}, {"return", "OPResult"}},
             &cm_refresh_node)
        .def("refresh_node_list", {req("self"), req("region"), opt_none("auth"), opt_none("username")},
             {{"region", "CloudRegion"}, {"auth", "Optional[CloudAuth]"}, {"username", "Optional[str]"},
              {"return", "OPResult"}},
             &cm_refresh_node_list)
        .def("_get_node_manager", {req("self"), req("region"), opt_none("auth"), opt_none("username")},
             {{"region", "CloudRegion"}, {"auth", "Optional[CloudAuth]"}, {"username", "Optional[str]"},
              {"return", "NodeManager"}},
             &cm_private_get_node_manager)
        .def("_get_cached_node_manager", {req("self"), req("region")},
             {{"region", "Optional[CloudRegion]"}, {"return", "Optional[NodeManager]"}},
             &cm_private_get_cached_node_manager)
        .def("_cache_node_manager", {req("self"), req("region"), req("node_manager")},
             {{"region", "CloudRegion"}, {"node_manager", "NodeManager"}}, &cm_private_cache_node_manager)
        // pool of ready worker processes
        .def("add_to_webs_gateway_pool", {req("self"), req("webs_gateway")}, {{"webs_gateway", "WebSocketClient"}},
             &cm_add_to_webs_gateway_pool)
        .def("get_from_webs_gateway_pool", {req("self"), req("node_uuid")},
             {{"node_uuid", "str"}, {"return", "Optional[WebSocketClient]"}}, &cm_get_from_webs_gateway_pool)
        .def("flush_webs_gateway_pool", {req("self"), req("node_uuid"), opt("flush_all", no())},
             {{"node_uuid", "Optional[str]"}, {"flush_all", "bool"}, {"return", "List[int]"}},
             &cm_flush_webs_gateway_pool)
        // worker lifecycle, key pairs, templates and sizes
        .def("launch_node",
             {req("self"), req("region"), req("auth"), req("instance_type_def"), req("instance_config"),
              opt_none("username"), opt("wait_until_cloud_provider_ready", no()), opt_none("auto_shut_down_minutes"),
              opt_none("additional_params")},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"instance_type_def", "CloudInstanceTypeDef"},
              {"instance_config", "CloudInstanceConfig"},
              {"username", "Optional[str]"},
              {"wait_until_cloud_provider_ready", "bool"},
              {"auto_shut_down_minutes", "Optional[int]"},
              {"additional_params", "Optional[AdditionalParams]"},
              {"return", "Tuple[Optional[CloudMachine], OPResult]"}},
             &cm_launch_node)
        .def("try_launching_node",
             {req("self"), req("region"), req("auth"), req("instance_type_def"), req("instance_config"),
              opt("wait_until_cloud_provider_ready", no())},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"instance_type_def", "CloudInstanceTypeDef"},
              {"instance_config", "CloudInstanceConfig"},
              {"wait_until_cloud_provider_ready", "bool"},
              {"return", "OPResult"}},
             &cm_try_launching_node)
        .def("list_instances", {req("self"), req("region"), opt_none("auth"), opt_none("username")},
             {{"region", "CloudRegion"}, {"auth", "Optional[CloudAuth]"}, {"username", "Optional[str]"},
              {"return", "Tuple[Optional[List[CloudMachine]], OPResult]"}},
             &cm_list_instances)
        .def("start_node",
             {req("self"), req("region"), req("auth"), req("instance_id"), opt("wait_until_cloud_provider_ready", no()),
              opt("reboot", no())},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"instance_id", "str"},
              {"wait_until_cloud_provider_ready", "bool"},
              {"reboot", "bool"}},
             &cm_start_node)
        .def("stop_node", {req("self"), req("region"), req("auth"), req("instance_id")},
             {{"region", "CloudRegion"}, {"auth", "Optional[CloudAuth]"}, {"instance_id", "str"}}, &cm_stop_node)
        .def("terminate_node", {req("self"), req("region"), req("auth"), req("instance_id"), opt_none("stop_reason")},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"instance_id", "str"},
              {"stop_reason", "Optional[str]"},
              {"return", "OPResult"}},
             &cm_terminate_node)
        .def("create_key_pair", {req("self"), req("region"), req("auth"), req("key_pair_name"), req("username")},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"key_pair_name", "str"},
              {"username", "Optional[str]"},
              {"return", "Tuple[Optional[str], OPResult]"}},
             &cm_create_key_pair)
        .def("delete_key_pair", {req("self"), req("region"), req("auth"), req("key_pair_name")},
             {{"region", "CloudRegion"}, {"auth", "Optional[CloudAuth]"}, {"key_pair_name", "str"}},
             &cm_delete_key_pair)
        .def("list_current_instance_templates",
             {req("self"), req("region"), opt_none("auth"), opt("is_public", yes())},
             {{"region", "CloudRegion"},
              {"auth", "Optional[CloudAuth]"},
              {"is_public", "bool"},
              {"return", "Tuple[List[InstanceTemplate], OPResult]"}},
             &cm_list_current_instance_templates)
        .def("list_instance_types", {req("self"), req("region")},
             {{"region", "CloudRegion"}, {"return", "Tuple[List[CloudInstanceTypeDef], OPResult]"}},
             &cm_list_instance_types);
    c.bind();
}

}  // namespace

}  // namespace nvx::cloud_machine

NVX_MODULE_ONCE(cloud_machine, m) {
    using namespace nvx::cloud_machine;
    Module = m;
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
