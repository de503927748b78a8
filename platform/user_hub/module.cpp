// user_hub: cloud users in AWS IAM. The body imports what the operations read,
// then makes the four classes with every member in its place: the user record,
// the abstract identity manager, its AWS implementation and the provisioning
// facade. The AWS SDK is loaded by the operations, not here. The bodies live in
// iam_interface.cpp, iam_clients.cpp, groups.cpp, users.cpp,
// instance_profiles.cpp and facade.cpp.
//
// Its loggers are the standard facility's, named after the classes. Each
// operation makes its own session and clients; every IAM list is read to its last
// page.
#include "user_hub.hpp"

namespace nvx::user_hub {

// Assembles the Python module out of bodies registered elsewhere by name. The module entry fills
// the namespace with standard and platform names, then runs four define functions, each of which
// opens a class statement, adds attributes and methods, and binds it. The interface and its AWS
// implementation pass through the same four registration helpers, each with its own table of
// bodies, so names and docstrings of the shared operations are written once and cannot drift
// apart. Order matters, because a class's base is looked up in the module when the class is
// defined.
ClassCell AWSIAMManagerClass;

namespace {

// The interface operations, as IAMManager declares them and AWSIAMManager
// implements them, in the interface's order.
struct Bodies {
    // The fields share one type and both tables fill them by position, so the compiler does not
    // notice two swapped entries: exchanging the first two would bind the has_group body under the
    // name create_group. A new operation needs a field here, an entry at the same position in both
    // tables, and a def in one of the helpers below.
    DefName create_group, has_group, get_group_policy_resource_uri, attach_group_policy, create_user, who_am_i,
        get_user, add_user_to_group, get_groups_for_user, create_auth, get_default_admin_policies,
        get_default_user_policies, get_default_user_instance_profile_policies, instance_profile_exists,
        create_instance_profile, attach_policy_to_instance_profile;
};

// The kind is the only thing besides the bodies that differs between the two classes: abstract for
// the interface, function for the AWS manager. This pair stands apart from the next helper because
// the AWS class places a method of its own between them.
void group_ops(ClassStatement& c, const Bodies& b, Kind kind) {
    c.def("create_group", b.create_group, kind, "Create the group ``group_name``.")
        .def("has_group", b.has_group, kind, "Tell whether a group named exactly ``group_name`` exists.");
}

// Registers the second part of the group operations. The docstrings serve both classes, so they
// have to hold for the interface as well as for the AWS bodies.
void uri_and_attach(ClassStatement& c, const Bodies& b, Kind kind) {
    c.def("get_group_policy_resource_uri", b.get_group_policy_resource_uri, kind,
          "Return the object-storage URI held as the resource of the policy ``policy_arn`` of the group\n"
          "``group_name``; None when the policy is not attached or cannot be read.")
        .def("attach_group_policy", b.attach_group_policy, kind,
             "Attach the managed policy ``policy_arn`` to the group ``group_name``.");
}

// who_am_i is the operation here whose contract returns a pair instead of raising on a failed
// identity call; a new implementation has to keep that, since its callers are told to look at the
// OPResult.
void user_ops(ClassStatement& c, const Bodies& b, Kind kind) {
    c.def("create_user", b.create_user, kind,
          "Create the user ``user_name``, tagged with ``email``, and return its CloudUser.")
        .def("who_am_i", b.who_am_i, kind,
             "Return (CloudUser or None, OPResult): the identity the manager's credentials belong to.\n"
             "\n"
             "A failed identity call gives None and an error result, not an exception.")
        .def("get_user", b.get_user, kind, "Return the CloudUser named ``user_name``, or None when there is none.")
        .def("add_user_to_group", b.add_user_to_group, kind, "Add the user ``user_name`` to the group ``group_name``.")
        .def("get_groups_for_user", b.get_groups_for_user, kind,
             "Return the names of the groups of the user ``user_name``.")
        .def("create_auth", b.create_auth, kind,
             "Create and return new credentials (a CloudAuth) of the user ``user_name``.");
}

// The extra parameter `last` applies to attach_policy_to_instance_profile alone, so that the
// interface can leave it concrete while the other five take `kind`.
void profile_ops(ClassStatement& c, const Bodies& b, Kind kind, Kind last) {
    c.def("get_default_admin_policies", b.get_default_admin_policies, kind,
          "Return the ARNs of the managed policies the administrators' group receives.")
        .def("get_default_user_policies", b.get_default_user_policies, kind,
             "Return the ARNs of the managed policies the users' group receives.")
        .def("get_default_user_instance_profile_policies", b.get_default_user_instance_profile_policies, kind,
             "Return the ARNs of the managed policies a user's machine instance profile\n"
             "receives.")
        .def("instance_profile_exists", b.instance_profile_exists, kind,
             "Tell whether an instance profile named ``name`` exists.")
        .def("create_instance_profile", b.create_instance_profile, kind,
             "Create the instance profile ``name`` with the managed policies of ``policy_arn_list``.")
        .def("attach_policy_to_instance_profile", b.attach_policy_to_instance_profile, last,
             "Apply the managed policies of ``policy_arn_list`` to the existing instance profile\n"
             "``name``.");
}

void define_cloud_user(nb::module_& m) {
    // The empty base list makes this a plain class. Both converters of AWS replies create it by
    // looking up the name CloudUser when they run, so the name must stay as it is.
    ClassStatement c(m, "CloudUser", {},
                     "A user of a cloud account's identity manager: CloudUser(username, account_id).");
    c.def("__init__", "cu_init"_def).def("__str__", "cu_str"_def);
    c.bind();
}

void define_iam_manager(nb::module_& m) {
    // The entries follow the field order of Bodies exactly; each string is the first argument of
    // an NVX_DEF in iam_interface.cpp.
    const Bodies b{"base_create_group"_def,
                   "base_has_group"_def,
                   "base_get_group_policy_resource_uri"_def,
                   "base_attach_group_policy"_def,
                   "base_create_user"_def,
                   "base_who_am_i"_def,
                   "base_get_user"_def,
                   "base_add_user_to_group"_def,
                   "base_get_groups_for_user"_def,
                   "base_create_auth"_def,
                   "base_get_default_admin_policies"_def,
                   "base_get_default_user_policies"_def,
                   "base_get_default_user_instance_profile_policies"_def,
                   "base_instance_profile_exists"_def,
                   "base_create_instance_profile"_def,
                   "base_attach_policy_to_instance_profile"_def};
    // With ABC as base, Python refuses to instantiate the class, or a subclass, while an abstract
    // operation has no override. Adding an abstract operation therefore stops every manager from
    // being constructed until it implements it.
    ClassStatement c(m, "IAMManager", {global("ABC")},
                     "The identity manager of a cloud account: groups, users, access keys and instance profiles.\n"
                     "\n"
                     "IAMManager(region, auth); AWSIAMManager is the AWS kind.");
    // The constructor is concrete because subclasses run it: the AWS one calls it through super
    // before doing its own work.
    c.def("__init__", "iam_init"_def);
    group_ops(c, b, Kind::abstract);
    uri_and_attach(c, b, Kind::abstract);
    user_ops(c, b, Kind::abstract);
    // attach_policy_to_instance_profile stays concrete: the base declares it with the same empty body.
    profile_ops(c, b, Kind::abstract, Kind::function);
    c.bind();
}

void define_aws_iam_manager(nb::module_& m) {
    // Same positions as in the interface's table, with the bodies that call AWS. The group bodies
    // come from groups.cpp, the user bodies from users.cpp and the policy and profile bodies from
    // instance_profiles.cpp.
    const Bodies b{"aws_create_group"_def,
                   "aws_has_group"_def,
                   "aws_get_group_policy_resource_uri"_def,
                   "aws_attach_group_policy"_def,
                   "aws_create_user"_def,
                   "aws_who_am_i"_def,
                   "aws_get_user"_def,
                   "aws_add_user_to_group"_def,
                   "aws_get_groups_for_user"_def,
                   "aws_create_auth"_def,
                   "aws_get_default_admin_policies"_def,
                   "aws_get_default_user_policies"_def,
                   "aws_get_default_user_instance_profile_policies"_def,
                   "aws_instance_profile_exists"_def,
                   "aws_create_instance_profile"_def,
                   "aws_attach_policy_to_instance_profile"_def};
    // The base is fetched by name from the module, so define_iam_manager has to run first.
    ClassStatement c(m, "AWSIAMManager", {global("IAMManager")},
                     "The identity manager of an AWS account (IAM and STS): AWSIAMManager(region, auth).");
    // The cell ties the C++ constructor to this class: aws_init calls super through it, and
    // without it could not find the base constructor. The three ARNs are read through `self`
    // whenever a default policy list is built, so a subclass that redefines one changes its own
    // lists. The client getters and _create_session are likewise called through `self`, which
    // makes each of them a point to override.
    c.cell(AWSIAMManagerClass)
        .attr("EC2_FULL_ACCESS_POLICY_ARN", nb::str("arn:aws:iam::aws:policy/AmazonEC2FullAccess"))
        .attr("S3_FULL_ACCESS_POLICY_ARN", nb::str("arn:aws:iam::aws:policy/AmazonS3FullAccess"))
        .attr("IAM_FULL_ACCESS_POLICY_ARN", nb::str("arn:aws:iam::aws:policy/IAMFullAccess"))
        .def("__init__", "aws_init"_def)
        .def("_get_iam_client", "aws_get_iam_client"_def)
        .def("_get_sts_client", "aws_get_sts_client"_def)
        .def("_create_session", "aws_create_session"_def);
    group_ops(c, b, Kind::function);
    // Exists on the AWS class only and is not part of the interface, so it is defined directly
    // instead of through Bodies.
    c.def("get_group_policy_resource_arn", "aws_get_group_policy_resource_arn"_def,
          "Return the object-storage address held as the resource of an inline policy of a group, or None.");
    uri_and_attach(c, b, Kind::function);
    user_ops(c, b, Kind::function);
    // Both kinds are function here, as the AWS manager has a working body for the last operation
    // too.
    profile_ops(c, b, Kind::function, Kind::function);
    // The create and attach operations call these four steps through `self` by exactly these
    // names: role, profile, role into profile, then one policy attachment per ARN. The two
    // converters take only the reply dictionary, so they must stay static; as ordinary methods
    // they would receive the manager in its place.
    c.def("_create_role", "aws_private_create_role"_def)
        .def("_create_instance_profile", "aws_private_create_instance_profile"_def)
        .def("_add_role_to_instance_profile", "aws_private_add_role_to_instance_profile"_def)
        .def("_attach_role_policy", "aws_private_attach_role_policy"_def)
        .def("_get_user_from_aws_user_dict", "aws_user_from_user_dict"_def, Kind::static_method)
        .def("_get_user_from_aws_sts_response_dict", "aws_user_from_sts_dict"_def, Kind::static_method);
    c.bind();
}

void define_user_hub(nb::module_& m) {
    ClassStatement c(m, "UserHub", {},
                     "Provisions platform users in a cloud account and tells who the caller is.\n"
                     "\n"
                     "UserHub() takes no arguments; each operation takes the CloudRegion and the CloudAuth to use.");
    // The first three values are complete names, while the instance-profile one is a pattern with
    // a single {} field: filled with "dev1" it gives "norvane-ec2-role-dev1".
    c.attr("NVX_USER_GROUP", nb::str("norvane-user-group"))
        .attr("NVX_ADMIN_GROUP", nb::str("norvane-admin-group"))
        .attr("NVX_GROUP_CONFIG_POLICY", nb::str("norvane-org-config-policy"))
        .attr("NVX_USER_INSTANCE_PROFILE_NAME_FORMAT", nb::str("norvane-ec2-role-{}"))
        .def("__init__", "hub_init"_def)
        .def("_get_iam_manager", "hub_get_iam_manager"_def)
        .def("create_nvx_user", "hub_create_nvx_user"_def,
             "Provision the platform user ``username`` (``email``): the user, its group (the administrators'\n"
             "with ``is_nvx_admin``) and the group's policies, made where missing. Returns (CloudUser or None,\n"
             "OPResult).")
        .def("create_user_auth", "hub_create_user_auth"_def,
             "Create new credentials of the user ``user_name``; return (CloudAuth or None, OPResult).")
        .def("who_am_i", "hub_who_am_i"_def,
             "Return (CloudUser or None, OPResult): the identity the credentials ``auth`` belong to.")
        .def("get_user_org_config_resource_uri", "hub_get_user_org_config_resource_uri"_def,
             "Return the location of the organisation's configuration, or None when the caller is in neither\n"
             "platform group. Raises EnvironmentError when the caller's identity cannot be read.")
        .def("get_my_instance_profile", "hub_get_my_instance_profile"_def,
             "Return the name of the caller's machine instance profile, made or updated with the default\n"
             "policies; None when the caller's identity cannot be read.");
    c.bind();
}

}  // namespace

}  // namespace nvx::user_hub

// Runs once when the module is first imported; an exception from any import below makes the whole
// import fail.
NVX_MODULE(user_hub, m) {
    using namespace nvx::user_hub;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    // These become module attributes because bodies find them by name at run time: the interface's
    // constructor reads `logging` and the IAM user converter reads `re`.
    m.attr("json") = nvx::import_module("json");
    m.attr("logging") = nvx::import_module("logging");
    m.attr("re") = nvx::import_module("re");
    // ABC has to be present before define_iam_manager runs, which looks it up as the base class.
    nvx::from_import(m, "abc", {"ABC", "abstractmethod"});
    // The signatures given to NVX_DEF spell their types with these names, as in
    // "Tuple[Optional[CloudUser], OPResult]".
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple"});
    // The identity call builds its failure results from these two and picks the code by attribute
    // name, so SSO_ERROR and ACCESS_DENIED must exist on OPResultErrorCode.
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "OPResultErrorCode"});
    // Each AWS manager takes this settings object at construction, and its values are read when a
    // client is made.
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    // AWSCloudAuth is used twice: the AWS constructor checks its `auth` argument against it, and
    // create_auth returns new keys as one.
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudRegion", "CloudAuth", "AWSCloudAuth"});
    // CoreTextUtil finds the last slash of the caller's ARN when an STS reply is converted.
    nvx::from_import(m, "norvanecore.util", {"ObjectMetaTextUtil", "CoreTextUtil"});
    // Only the second and third calls depend on each other's order, through the base class;
    // CloudUser is looked up by the operations when they run.
    define_cloud_user(m);
    define_iam_manager(m);
    define_aws_iam_manager(m);
    define_user_hub(m);
}
