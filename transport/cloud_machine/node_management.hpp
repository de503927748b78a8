// cloud_machine's internal header: the module handle, the locks the node
// managers and the cloud manager guard their memory with, a few shared
// helpers, and the bodies of the five classes' members, grouped by class
// (module.cpp places them; a[0] is self for every instance operation).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::cloud_machine {

// The module, kept by its body: operations read its names when they run.
extern nb::handle Module;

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
nb::object deep_copy(nb::handle o);                    // deepcopy(o), the module's name
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }

// EC2 tags (aws_setup.cpp): {"Key": key, "Value": value}, and the TagSpecifications
// argument that tags one new resource of the given type.
nb::dict ec2_tag(const char* key, nb::handle value);
nb::list ec2_tagging(const char* resource_type, nb::handle tags);

// ---------------------------------------------------------------------------
// NodeManager: the guarded node list and the refresh by ping (node_list.cpp)
// ---------------------------------------------------------------------------
nb::object nm_init(const Args& a);                         // (self, region)
nb::object nm_get_node_list(const Args& a);                // (self)
nb::object nm_set_node_list(const Args& a);                // (self, node_list)
nb::object nm_set_node(const Args& a);                     // (self, node)
nb::object nm_find_node_by_instance_id(const Args& a);     // (self, instance_id)
nb::object nm_find_node_by_uuid(const Args& a);            // (self, uuid)
nb::object nm_get_ready_node_next_in_line(const Args& a);  // (self)
nb::object nm_change_node_state(const Args& a);            // (self, instance_id, node_state, ready)
nb::object nm_refresh_node(const Args& a);                 // (self, node)
nb::object nm_refresh_node_list(const Args& a);            // (self)

// The abstract operations of NodeManager and CloudKeyPairManager: one body
// that does nothing and returns None (provider_contract.cpp).
nb::object provider_base_body(const Args& a);

// ---------------------------------------------------------------------------
// AWSNodeManager
// ---------------------------------------------------------------------------
// aws_setup.cpp
nb::object aws_init(const Args& a);                        // (self, region, auth, username)
nb::object aws_create_session(const Args& a);              // static (auth)
nb::object aws_get_client(const Args& a);                  // (self)
nb::object aws_list_instance_templates(const Args& a);     // (self, is_public)
// aws_launch.cpp
nb::object aws_launch_node(const Args& a);                 // (self, instance_type_def, instance_config, auth,
                                                           //  username, dry_run, wait_until_cloud_provider_ready,
                                                           //  auto_shut_down_minutes, additional_params)
// aws_instances.cpp
nb::object aws_list_instances(const Args& a);              // (self)
nb::object aws_start_node(const Args& a);                  // (self, instance_id, wait_until_cloud_provider_ready, reboot)
nb::object aws_stop_node(const Args& a);                   // (self, instance_id)
nb::object aws_terminate_node(const Args& a);              // (self, instance_id, stop_reason)
nb::object aws_list_instance_types(const Args& a);         // (self)
// aws_key_pairs.cpp
nb::object aws_create_key_pair(const Args& a);             // (self, key_pair_name, username)
nb::object aws_delete_key_pair(const Args& a);             // (self, key_pair_name)
// aws_security_group.cpp
nb::object aws_check_and_get_security_group_id(const Args& a);   // (self)
nb::object aws_get_security_group_id(const Args& a);             // (self, name)
nb::object aws_create_security_group(const Args& a);             // (self, name)
nb::object aws_get_default_vpc_id(const Args& a);                // (self)
nb::object aws_list_inbound_security_group_rules(const Args& a); // (self, security_group_id)
nb::object aws_add_inbound_security_group_rules(const Args& a);  // (self, security_group_id, rules)
nb::object aws_add_not_existing_inbound_rules(const Args& a);    // (self, security_group_id)

// ---------------------------------------------------------------------------
// K8sNodeManager (k8s_node_manager.cpp)
// ---------------------------------------------------------------------------
nb::object k8s_init(const Args& a);                        // (self, region)
nb::object k8s_launch_node(const Args& a);                 // as aws_launch_node
nb::object k8s_list_instances(const Args& a);              // (self)
nb::object k8s_start_node(const Args& a);                  // (self, instance_id, wait_until_cloud_provider_ready, reboot)
nb::object k8s_stop_node(const Args& a);                   // (self, instance_id)
nb::object k8s_terminate_node(const Args& a);              // (self, instance_id, stop_reason)
nb::object k8s_list_instance_templates(const Args& a);     // (self, is_public)
nb::object k8s_list_instance_types(const Args& a);         // (self)

// ---------------------------------------------------------------------------
// CloudManager (cloud_manager.cpp)
// ---------------------------------------------------------------------------
nb::object cm_init(const Args& a);                                 // (self)
// node managers and node lists
nb::object cm_get_node_list(const Args& a);                        // (self, region)
nb::object cm_set_node(const Args& a);                             // (self, node)
nb::object cm_get_node_manager(const Args& a);                     // (self, region)
nb::object cm_get_ready_node_next_in_line(const Args& a);          // (self, region)
nb::object cm_find_node_by_instance_id(const Args& a);             // (self, instance_id, region)
nb::object cm_find_node_by_uuid(const Args& a);                    // (self, uuid, region)
nb::object cm_refresh_node(const Args& a);                         // (self, node)
nb::object cm_refresh_node_list(const Args& a);                    // (self, region, auth, username)
nb::object cm_private_get_node_manager(const Args& a);             // _get_node_manager(self, region, auth, username)
nb::object cm_private_get_cached_node_manager(const Args& a);      // _get_cached_node_manager(self, region)
nb::object cm_private_cache_node_manager(const Args& a);           // _cache_node_manager(self, region, node_manager)
// pool of ready worker processes
nb::object cm_add_to_webs_gateway_pool(const Args& a);             // (self, webs_gateway)
nb::object cm_get_from_webs_gateway_pool(const Args& a);           // (self, node_uuid)
nb::object cm_flush_webs_gateway_pool(const Args& a);              // (self, node_uuid, flush_all)
// worker lifecycle, key pairs, templates and sizes
nb::object cm_launch_node(const Args& a);          // (self, region, auth, instance_type_def, instance_config, username,
                                                   //  wait_until_cloud_provider_ready, auto_shut_down_minutes, additional_params)
nb::object cm_try_launching_node(const Args& a);   // (self, region, auth, instance_type_def, instance_config,
                                                   //  wait_until_cloud_provider_ready)
nb::object cm_list_instances(const Args& a);       // (self, region, auth, username)
nb::object cm_start_node(const Args& a);           // (self, region, auth, instance_id, wait_until_cloud_provider_ready, reboot)
nb::object cm_stop_node(const Args& a);            // (self, region, auth, instance_id)
nb::object cm_terminate_node(const Args& a);       // (self, region, auth, instance_id, stop_reason)
nb::object cm_create_key_pair(const Args& a);      // (self, region, auth, key_pair_name, username)
nb::object cm_delete_key_pair(const Args& a);      // (self, region, auth, key_pair_name)
nb::object cm_list_current_instance_templates(const Args& a);  // (self, region, auth, is_public)
nb::object cm_list_instance_types(const Args& a);  // (self, region)

}  // namespace nvx::cloud_machine
