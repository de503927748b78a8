// cloud_machine's internal header: the module handle, the locks the node
// managers and the cloud manager guard their memory with, a few shared
// helpers, and the bodies of the five classes' members, grouped by class
// (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::cloud_machine {

// The `__class__` cells of the classes whose constructors reach the next
// constructor of their resolution order (super().__init__).
extern ClassCell AWSNodeManagerClass;
extern ClassCell K8sNodeManagerClass;

// Locks: instance fields hold plain threading.Lock() objects (new_lock());
// C++ takes them with LockGuard(lock) (3 s, then TimeoutError without a
// message); Python code holds them with `with lock:`.
nb::object new_lock();

// ---------------------------------------------------------------------------
// Shared helpers (node_list.cpp)
// ---------------------------------------------------------------------------
nb::object deep_copy(nb::handle o);  // deepcopy(o), the module's name
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// EC2 tags (aws_setup.cpp): {"Key": key, "Value": value}, and the TagSpecifications
// argument that tags one new resource of the given type.
nb::dict ec2_tag(const char* key, nb::handle value);
nb::list ec2_tagging(const char* resource_type, nb::handle tags);

// ---------------------------------------------------------------------------
// NodeManager: the guarded node list and the refresh by ping (node_list.cpp)
// ---------------------------------------------------------------------------
extern const Def nm_init;
extern const Def nm_get_node_list;
extern const Def nm_set_node_list;
extern const Def nm_set_node;
extern const Def nm_find_node_by_instance_id;
extern const Def nm_find_node_by_uuid;
extern const Def nm_get_ready_node_next_in_line;
extern const Def nm_change_node_state;
extern const Def nm_refresh_node;
extern const Def nm_refresh_node_list;

// launch_node's parameters, shared by the base declaration and the two kinds
// that override it with the same signature.
#define NVX_LAUNCH_NODE(name)                                                                                          \
    NVX_DEF(name, "Tuple[Optional[CloudMachine], OPResult]", (self), (instance_type_def, "CloudInstanceTypeDef"),      \
            (instance_config, "CloudInstanceConfig"), (auth, "Optional[CloudAuth]", nvx::none_value),                  \
            (username, "Optional[str]", nvx::none_value), (dry_run, "", false),                                        \
            (wait_until_cloud_provider_ready, "", false), (auto_shut_down_minutes, "int | None", nvx::none_value),     \
            (additional_params, "Optional[AdditionalParams]", nvx::none_value))

// The abstract operations of NodeManager and CloudKeyPairManager, whose bodies
// do nothing and return None (provider_contract.cpp).
extern const Def base_launch_node;
extern const Def base_list_instances;
extern const Def base_start_node;
extern const Def base_stop_node;
extern const Def base_terminate_node;
extern const Def base_list_instance_templates;
extern const Def base_list_instance_types;
extern const Def base_create_key_pair;
extern const Def base_delete_key_pair;

// ---------------------------------------------------------------------------
// AWSNodeManager
// ---------------------------------------------------------------------------
// aws_setup.cpp
extern const Def aws_init;
extern const Def aws_create_session;  // static
extern const Def aws_get_client;
extern const Def aws_list_instance_templates;
// aws_launch.cpp
extern const Def aws_launch_node;
// aws_instances.cpp
extern const Def aws_list_instances;
extern const Def aws_start_node;
extern const Def aws_stop_node;
extern const Def aws_terminate_node;
extern const Def aws_list_instance_types;
// aws_key_pairs.cpp
extern const Def aws_create_key_pair;
extern const Def aws_delete_key_pair;
// aws_security_group.cpp
extern const Def aws_check_and_get_security_group_id;
extern const Def aws_get_security_group_id;
extern const Def aws_create_security_group;
extern const Def aws_get_default_vpc_id;
extern const Def aws_list_inbound_security_group_rules;
extern const Def aws_add_inbound_security_group_rules;
extern const Def aws_add_not_existing_inbound_rules;

// ---------------------------------------------------------------------------
// K8sNodeManager (k8s_node_manager.cpp)
// ---------------------------------------------------------------------------
extern const Def k8s_init;
extern const Def k8s_launch_node;
extern const Def k8s_list_instances;
extern const Def k8s_start_node;
extern const Def k8s_stop_node;
extern const Def k8s_terminate_node;
extern const Def k8s_list_instance_templates;
extern const Def k8s_list_instance_types;

// ---------------------------------------------------------------------------
// CloudManager (cloud_manager.cpp)
// ---------------------------------------------------------------------------
extern const Def cm_init;
// node managers and node lists
extern const Def cm_get_node_list;
extern const Def cm_set_node;
extern const Def cm_get_node_manager;
extern const Def cm_get_ready_node_next_in_line;
extern const Def cm_find_node_by_instance_id;
extern const Def cm_find_node_by_uuid;
extern const Def cm_refresh_node;
extern const Def cm_refresh_node_list;
extern const Def cm_private_get_node_manager;         // _get_node_manager
extern const Def cm_private_get_cached_node_manager;  // _get_cached_node_manager
extern const Def cm_private_cache_node_manager;       // _cache_node_manager
// pool of ready worker processes
extern const Def cm_add_to_webs_gateway_pool;
extern const Def cm_get_from_webs_gateway_pool;
extern const Def cm_flush_webs_gateway_pool;
// worker lifecycle, key pairs, templates and sizes
extern const Def cm_launch_node;
extern const Def cm_try_launching_node;
extern const Def cm_list_instances;
extern const Def cm_start_node;
extern const Def cm_stop_node;
extern const Def cm_terminate_node;
extern const Def cm_create_key_pair;
extern const Def cm_delete_key_pair;
extern const Def cm_list_current_instance_templates;
extern const Def cm_list_instance_types;

}  // namespace nvx::cloud_machine
