// user_hub's internal header: the module handle, the helpers the identity
// managers and the facade share, and the bodies of the four classes' members
// (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

#include <functional>

namespace nvx::user_hub {

// The `__class__` cell of AWSIAMManager, whose constructor runs the base's.
extern ClassCell AWSIAMManagerClass;

// Shared helpers (iam_interface.cpp).
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }
// {"Key": "Name", "Value": "norvane"}: the tag of every user, role and instance profile made here.
nb::dict name_tag();
inline nb::object iam(nb::handle self) { return self.attr("iam_client"); }
// Walks every page of an IAM list call (groups.cpp): `list(**arguments)`, then
// with the reply's "Marker" while the reply is truncated, signals checked
// between pages; `visit` sees each entry of reply[items] in order, and true
// from it ends the walk (the result: whether it did). IAM cuts lists at 100
// entries: a list read from its first page alone misses what lies beyond.
bool walk_pages(nb::handle list, nb::handle arguments, const char* items, const std::function<bool(nb::handle)>& visit);

// ---------------------------------------------------------------------------
// CloudUser and the IAMManager interface (iam_interface.cpp)
// ---------------------------------------------------------------------------
extern const Def cu_init;
extern const Def cu_str;
extern const Def iam_init;
// The interface operations: each does nothing and returns None.
extern const Def base_create_group;
extern const Def base_has_group;
extern const Def base_get_group_policy_resource_uri;
extern const Def base_attach_group_policy;
extern const Def base_create_user;
extern const Def base_who_am_i;
extern const Def base_get_user;
extern const Def base_add_user_to_group;
extern const Def base_get_groups_for_user;
extern const Def base_create_auth;
extern const Def base_get_default_admin_policies;
extern const Def base_get_default_user_policies;
extern const Def base_get_default_user_instance_profile_policies;
extern const Def base_instance_profile_exists;
extern const Def base_create_instance_profile;
extern const Def base_attach_policy_to_instance_profile;

// ---------------------------------------------------------------------------
// AWSIAMManager
// ---------------------------------------------------------------------------
// iam_clients.cpp
extern const Def aws_init;
extern const Def aws_get_iam_client;
extern const Def aws_get_sts_client;
extern const Def aws_create_session;
// groups.cpp
extern const Def aws_create_group;
extern const Def aws_has_group;
extern const Def aws_get_group_policy_resource_arn;
extern const Def aws_get_group_policy_resource_uri;
extern const Def aws_attach_group_policy;
// users.cpp
extern const Def aws_create_user;
extern const Def aws_who_am_i;
extern const Def aws_get_user;
extern const Def aws_add_user_to_group;
extern const Def aws_get_groups_for_user;
extern const Def aws_create_auth;
extern const Def aws_user_from_user_dict;  // static
extern const Def aws_user_from_sts_dict;   // static
// instance_profiles.cpp
extern const Def aws_get_default_admin_policies;
extern const Def aws_get_default_user_policies;
extern const Def aws_get_default_user_instance_profile_policies;
extern const Def aws_instance_profile_exists;
extern const Def aws_create_instance_profile;
extern const Def aws_attach_policy_to_instance_profile;
extern const Def aws_private_create_role;
extern const Def aws_private_create_instance_profile;
extern const Def aws_private_add_role_to_instance_profile;
extern const Def aws_private_attach_role_policy;

// ---------------------------------------------------------------------------
// UserHub (facade.cpp)
// ---------------------------------------------------------------------------
extern const Def hub_init;
extern const Def hub_get_iam_manager;
extern const Def hub_create_nvx_user;
extern const Def hub_create_user_auth;
extern const Def hub_who_am_i;
extern const Def hub_get_user_org_config_resource_uri;
extern const Def hub_get_my_instance_profile;

}  // namespace nvx::user_hub
