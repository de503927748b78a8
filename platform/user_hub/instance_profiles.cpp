// AWSIAMManager: the default managed-policy lists, and EC2 instance profiles
// with a role of the same name that the EC2 service may assume.
#include "user_hub.hpp"

namespace nvx::user_hub {

namespace {

// The service principal under which AWS lets EC2 assume a role.
constexpr const char* ec2_service_principal = "ec2.amazonaws.com";

// A new list of the class's policy ARNs, read from the class at each call.
nb::list policies(nb::handle self, std::initializer_list<const char*> constants) {
    nb::list out;
    for (const char* name : constants) out.append(self.attr(name));
    return out;
}

nb::list one_name_tag() {
    nb::list tags;
    tags.append(name_tag());
    return tags;
}

// {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": <EC2>},
// "Action": "sts:AssumeRole"}]} as json.dumps writes it.
nb::str trust_document() {
    nb::dict principal;
    principal["Service"] = ec2_service_principal;
    nb::dict statement;
    statement["Effect"] = "Allow";
    statement["Principal"] = principal;
    statement["Action"] = "sts:AssumeRole";
    nb::list statements;
    statements.append(statement);
    nb::dict document;
    document["Version"] = "2012-10-17";
    document["Statement"] = statements;
    return text(json_dumps(document));
}

}  // namespace

NVX_DEF(aws_get_default_admin_policies, "List[str]", (self)) {
    return policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"});
}

NVX_DEF(aws_get_default_user_policies, "List[str]", (self)) {
    // The administrators' three: users manage their own instance profile (IAM full access).
    return policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"});
}

NVX_DEF(aws_get_default_user_instance_profile_policies, "List[str]", (self)) {
    return policies(self, {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN"});
}

NVX_DEF(aws_instance_profile_exists, "bool", (self), (name, "str")) {
    nb::object client = iam(self);
    try {
        client.attr("get_instance_profile")("InstanceProfileName"_a = name);
    } catch (nb::python_error& e) {
        if (!is_instance(e.value(), client.attr("exceptions").attr("NoSuchEntityException"))) throw;
        Logger::of(self).debug((Text() << "Instance Profile name : " << name << " not exists").done());
        return nb::bool_(false);
    }
    Logger::of(self).debug((Text() << "Instance Profile name : " << name << " already exists").done());
    return nb::bool_(true);
}

NVX_DEF(aws_create_instance_profile, "", (self), (name, "str"), (policy_arn_list, "List[str]")) {
    self.attr("_create_role")(name);
    self.attr("_create_instance_profile")(name);
    self.attr("_add_role_to_instance_profile")(name, name);
    self.attr("attach_policy_to_instance_profile")(name, policy_arn_list);
    return nb::none();
}

NVX_DEF(aws_attach_policy_to_instance_profile, "", (self), (name, "str"), (policy_arn_list, "List[str]")) {
    nb::object attach = self.attr("_attach_role_policy");
    for (nb::handle arn : policy_arn_list) {
        check_signals();
        attach(name, arn);
    }
    return nb::none();
}

NVX_DEF(aws_private_create_role, "", (self), (name, "str")) {
    iam(self).attr("create_role")("RoleName"_a = name, "AssumeRolePolicyDocument"_a = trust_document(),
                                  "Tags"_a = one_name_tag());
    return nb::none();
}

NVX_DEF(aws_private_create_instance_profile, "", (self), (name, "str")) {
    iam(self).attr("create_instance_profile")("InstanceProfileName"_a = name, "Tags"_a = one_name_tag());
    return nb::none();
}

NVX_DEF(aws_private_add_role_to_instance_profile, "", (self), (role_name, "str"), (instance_profile_name, "str")) {
    iam(self).attr("add_role_to_instance_profile")("InstanceProfileName"_a = instance_profile_name,
                                                   "RoleName"_a = role_name);
    return nb::none();
}

NVX_DEF(aws_private_attach_role_policy, "", (self), (role_name, "str"), (policy_arn, "str")) {
    iam(self).attr("attach_role_policy")("RoleName"_a = role_name, "PolicyArn"_a = policy_arn);
    return nb::none();
}

}  // namespace nvx::user_hub
