// The cloud user record, the identity-manager interface's constructor and
// empty operation bodies, and the helpers the managers and the facade share.
#include "user_hub.hpp"

namespace nvx::user_hub {

// Supplies the shared base under the cloud managers: the name tag put on what they create, the
// user record, and the interface's constructor with its placeholder operations. The constructor
// leaves region, auth and a logger on the instance, and the AWS manager runs it before building
// its clients, which read the region from there. The placeholder operations touch no state and
// return None, so the real work comes from the subclass that overrides them.
nb::dict name_tag() {
    nb::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = "norvane";
    return tag;
}

// The account_id may be None: the converter of IAM user replies passes None when the ARN yields no
// account number.
NVX_DEF(cu_init, "", (self), (username, "str"), (account_id, "Optional[str]")) {
    self.attr("username") = username;
    self.attr("account_id") = account_id;
    return nb::none();
}

NVX_DEF(cu_str, "str", (self)) {
    return (Text() << "User - username: " << self.attr("username") << " , account_id: " << self.attr("account_id"))
        .done();
}

NVX_DEF(iam_init, "", (self), (region, "CloudRegion"), (auth, "CloudAuth")) {
    self.attr("region") = region;
    self.attr("auth") = auth;
    // A logger of the standard facility named after the manager's own class.
    nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    // The standard getLogger returns one logger per name, so managers of the same class share its
    // level and handlers.
    self.attr("logger") = global("logging").attr("getLogger")(name);
    return nb::none();
}

NVX_DEF(base_create_group, "", (self), (group_name, "str")) { return nb::none(); }
NVX_DEF(base_has_group, "bool", (self), (group_name, "str")) { return nb::none(); }
NVX_DEF(base_get_group_policy_resource_uri, "Optional[str]", (self), (group_name, "str"), (policy_arn, "str")) {
    return nb::none();
}
NVX_DEF(base_attach_group_policy, "", (self), (group_name, "str"), (policy_arn, "str")) { return nb::none(); }
NVX_DEF(base_create_user, "CloudUser", (self), (user_name, "str"), (email, "str")) { return nb::none(); }
NVX_DEF(base_who_am_i, "Tuple[Optional[CloudUser], OPResult]", (self)) { return nb::none(); }
NVX_DEF(base_get_user, "Optional[CloudUser]", (self), (user_name, "str")) { return nb::none(); }
NVX_DEF(base_add_user_to_group, "", (self), (user_name, "str"), (group_name, "str")) { return nb::none(); }
NVX_DEF(base_get_groups_for_user, "List[str]", (self), (user_name, "str")) { return nb::none(); }
NVX_DEF(base_create_auth, "CloudAuth", (self), (user_name, "str")) { return nb::none(); }
NVX_DEF(base_get_default_admin_policies, "List[str]", (self)) { return nb::none(); }
NVX_DEF(base_get_default_user_policies, "List[str]", (self)) { return nb::none(); }
NVX_DEF(base_get_default_user_instance_profile_policies, "List[str]", (self)) { return nb::none(); }
NVX_DEF(base_instance_profile_exists, "bool", (self), (name, "str")) { return nb::none(); }
NVX_DEF(base_create_instance_profile, "", (self), (name, "str"), (policy_arn_list, "List[str]")) { return nb::none(); }
// Registered as a plain function, so a subclass without its own version inherits this body, which
// attaches nothing.
NVX_DEF(base_attach_policy_to_instance_profile, "", (self), (name, "str"), (policy_arn_list, "List[str]")) {
    return nb::none();
}

}  // namespace nvx::user_hub
