// user_hub's internal header: the module handle, the helpers the identity
// managers and the facade share, and the bodies of the four classes' members
// (module.cpp places them; a[0] is self for every instance operation).
#pragma once

#include "nvx/nvx.hpp"

#include <functional>

namespace nvx::user_hub {

// The module, kept by its body: operations read its names when they run, so a
// replaced name (a recording AWSIAMManager, a patched util class) takes effect.
extern nb::handle Module;

// The `__class__` cell of AWSIAMManager, whose constructor runs the base's.
extern ClassCell AWSIAMManagerClass;

// Shared helpers (iam_interface.cpp).
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }
// self.logger.<level>(text), and with exc_info=True while `e` is the exception being handled.
void log(nb::handle self, const char* level, nb::handle text);
void log_with_traceback(nb::handle self, const char* level, nb::handle text, nb::python_error& e);
// {"Key": "Name", "Value": "norvane"}: the tag of every user, role and instance profile made here.
nb::dict name_tag();
inline nb::object iam(nb::handle self) { return self.attr("iam_client"); }
// Walks every page of an IAM list call (groups.cpp): `list(**arguments)`, then
// with the reply's "Marker" while the reply is truncated, signals checked
// between pages; `visit` sees each entry of reply[items] in order, and true
// from it ends the walk (the result: whether it did). IAM cuts lists at 100
// entries: a list read from its first page alone misses what lies beyond.
bool walk_pages(nb::handle list, nb::handle arguments, const char* items,
                const std::function<bool(nb::handle)>& visit);

// ---------------------------------------------------------------------------
// CloudUser and the IAMManager interface (iam_interface.cpp)
// ---------------------------------------------------------------------------
nb::object cu_init(const Args& a);          // (self, username, account_id)
nb::object cu_str(const Args& a);           // (self)
nb::object iam_init(const Args& a);         // (self, region, auth)
nb::object iam_base_body(const Args& a);    // every interface operation: nothing, None

// ---------------------------------------------------------------------------
// AWSIAMManager
// ---------------------------------------------------------------------------
// iam_clients.cpp
nb::object aws_init(const Args& a);                  // (self, region, auth)
nb::object aws_get_iam_client(const Args& a);        // (self)
nb::object aws_get_sts_client(const Args& a);        // (self)
nb::object aws_create_session(const Args& a);        // (self)
// groups.cpp
nb::object aws_create_group(const Args& a);                    // (self, group_name)
nb::object aws_has_group(const Args& a);                       // (self, group_name)
nb::object aws_get_group_policy_resource_arn(const Args& a);   // (self, group_name, policy_name)
nb::object aws_get_group_policy_resource_uri(const Args& a);   // (self, group_name, policy_arn)
nb::object aws_attach_group_policy(const Args& a);             // (self, group_name, policy_arn)
// users.cpp
nb::object aws_create_user(const Args& a);           // (self, user_name, email)
nb::object aws_who_am_i(const Args& a);              // (self)
nb::object aws_get_user(const Args& a);              // (self, user_name)
nb::object aws_add_user_to_group(const Args& a);     // (self, user_name, group_name)
nb::object aws_get_groups_for_user(const Args& a);   // (self, user_name)
nb::object aws_create_auth(const Args& a);           // (self, user_name)
nb::object aws_user_from_user_dict(const Args& a);   // static (user_dict)
nb::object aws_user_from_sts_dict(const Args& a);    // static (response_dict)
// instance_profiles.cpp
nb::object aws_get_default_admin_policies(const Args& a);                   // (self)
nb::object aws_get_default_user_policies(const Args& a);                    // (self)
nb::object aws_get_default_user_instance_profile_policies(const Args& a);   // (self)
nb::object aws_instance_profile_exists(const Args& a);                      // (self, name)
nb::object aws_create_instance_profile(const Args& a);                      // (self, name, policy_arn_list)
nb::object aws_attach_policy_to_instance_profile(const Args& a);            // (self, name, policy_arn_list)
nb::object aws_private_create_role(const Args& a);                          // (self, name)
nb::object aws_private_create_instance_profile(const Args& a);              // (self, name)
nb::object aws_private_add_role_to_instance_profile(const Args& a);         // (self, role_name, instance_profile_name)
nb::object aws_private_attach_role_policy(const Args& a);                   // (self, role_name, policy_arn)

// ---------------------------------------------------------------------------
// UserHub (facade.cpp)
// ---------------------------------------------------------------------------
nb::object hub_init(const Args& a);                              // (self)
nb::object hub_get_iam_manager(const Args& a);                   // (self, region, auth)
nb::object hub_create_nvx_user(const Args& a);                   // (self, region, auth, username, email, is_nvx_admin)
nb::object hub_create_user_auth(const Args& a);                  // (self, region, auth, user_name)
nb::object hub_who_am_i(const Args& a);                          // (self, region, auth)
nb::object hub_get_user_org_config_resource_uri(const Args& a);  // (self, region, auth)
nb::object hub_get_my_instance_profile(const Args& a);           // (self, region, auth)

}  // namespace nvx::user_hub
