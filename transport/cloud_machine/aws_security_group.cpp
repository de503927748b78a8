// AWSNodeManager: the platform's security group, found by name (created in the
// custom or the default VPC when missing), and its required inbound rules,
// added when missing. Nothing that exists is changed or removed; each request
// takes a new client.
#include "node_management.hpp"

namespace nvx::cloud_machine {

namespace {

nb::dict ec2_filter(const char* name, nb::handle value) {
    nb::dict f;
    f["Name"] = name;
    nb::list values;
    values.append(value);
    f["Values"] = values;
    return f;
}

// The user's own VPC id, when both it and the subnet are set; else nothing.
std::optional<nb::object> custom_vpc(nb::handle self) {
    nb::object settings = self.attr("core_settings");
    nb::object vpc = settings.attr("network__aws_custom_vpc");
    nb::object subnet = settings.attr("network__aws_custom_subnet");
    if (truthy(vpc) && truthy(subnet)) return vpc;
    return std::nullopt;
}

nb::str not_exists(nb::handle name) { return (Text() << "Security Group : " << name << " Not Exists").done(); }

}  // namespace

NVX_DEF(aws_check_and_get_security_group_id, "str", (self)) {
    nb::object name = self.attr("norvane_security_group_name");
    nb::object group_id = self.attr("_get_security_group_id")(name);
    if (!truthy(group_id)) {
        Logger::of(self).debug((Text() << "Security Group does not exist. Creating : " << name).done());
        group_id = self.attr("_create_security_group")(name);
    }
    self.attr("_add_not_existing_inbound_rules")(group_id);
    return group_id;
}

NVX_DEF(aws_get_security_group_id, "Optional[str]", (self), (name, "str")) {
    nb::list filters;
    filters.append(ec2_filter("group-name", name));
    // Without the user's own VPC the name alone decides, across the region's VPCs.
    if (auto vpc = custom_vpc(self)) filters.append(ec2_filter("vpc-id", *vpc));
    nb::object response;
    try {
        response = self.attr("_get_client")().attr("describe_security_groups")("Filters"_a = filters);
    } catch (nb::python_error& e) {
        if (!e.matches(import_attr("botocore.exceptions", "ClientError"))) throw;
        Logger::of(self).debug(not_exists(name), exc_info(e));
        return nb::none();
    }
    if (contains(response, "SecurityGroups")) {
        nb::object groups = response[nb::str("SecurityGroups")];
        if (truthy(groups)) return groups[nb::int_(0)][nb::str("GroupId")];
    }
    Logger::of(self).debug(not_exists(name));
    return nb::none();
}

NVX_DEF(aws_create_security_group, "str", (self), (name, "str")) {
    nb::object vpc_id;
    if (auto vpc = custom_vpc(self)) vpc_id = *vpc;
    else vpc_id = self.attr("_get_default_vpc_id")();
    nb::object response = self.attr("_get_client")().attr("create_security_group")(
        "Description"_a = "Norvane AI security group", "GroupName"_a = name, "VpcId"_a = vpc_id);
    Logger::of(self).info((Text() << "Security Group : " << name << " created").done());
    return response[nb::str("GroupId")];
}

NVX_DEF(aws_get_default_vpc_id, "str", (self)) {
    nb::list filters;
    filters.append(ec2_filter("isDefault", nb::str("true")));
    nb::object response = self.attr("_get_client")().attr("describe_vpcs")("Filters"_a = filters);
    nb::object vpcs = response[nb::str("Vpcs")];
    if (!truthy(vpcs))
        raise_text(PyExc_LookupError,
                   (Text() << "No default VPC in region " << self.attr("region").attr("name")).done());
    return str(vpcs[nb::int_(0)][nb::str("VpcId")]);
}

NVX_DEF(aws_list_inbound_security_group_rules, "List[SecurityGroupRule]", (self), (security_group_id, "str")) {
    nb::handle group_id = security_group_id;
    nb::list filters;
    filters.append(ec2_filter("group-id", group_id));
    // One page: only the rules of this reply count.
    nb::object response = self.attr("_get_client")().attr("describe_security_group_rules")("Filters"_a = filters);
    nb::object rule_type = global("SecurityGroupRule");
    nb::list rules;
    for (nb::handle rule : response[nb::str("SecurityGroupRules")]) {
        if (truthy(rule[nb::str("IsEgress")])) continue;
        rules.append(rule_type(rule[nb::str("FromPort")], rule[nb::str("ToPort")], rule[nb::str("IpProtocol")]));
    }
    return rules;
}

NVX_DEF(aws_add_inbound_security_group_rules, "", (self), (security_group_id, "str"),
        (rules, "List[SecurityGroupRule]")) {
    nb::handle group_id = security_group_id;
    nb::list permissions;
    for (nb::handle rule : rules) {
        // Users reach their workers from anywhere: every rule is open to all addresses.
        nb::dict range;
        range["CidrIp"] = "0.0.0.0/0";
        range["Description"] = rule.attr("description");
        nb::list ranges;
        ranges.append(range);
        nb::dict permission;
        permission["FromPort"] = rule.attr("from_port");
        permission["IpProtocol"] = rule.attr("ip_protocol");
        permission["ToPort"] = rule.attr("to_port");
        permission["IpRanges"] = ranges;
        permissions.append(permission);
    }
    self.attr("_get_client")().attr("authorize_security_group_ingress")("GroupId"_a = group_id,
                                                                        "IpPermissions"_a = permissions);
    return nb::none();
}

NVX_DEF(aws_add_not_existing_inbound_rules, "", (self), (security_group_id, "str")) {
    nb::handle group_id = security_group_id;
    // A list, so each required rule searches all of them whatever iterable came back.
    nb::object listed = self.attr("_list_inbound_security_group_rules")(group_id);
    nb::list existing{nb::handle(listed)};
    nb::list missing;
    for (nb::handle required : global("SecurityGroupRules").attr("inbound_list")) {
        nb::handle match;
        // Equal ports and protocol; the source range and the description do not count.
        for (nb::handle rule : existing)
            if (rule.equal(required)) {
                match = rule;
                break;
            }
        if (match) {
            Logger::of(self).debug((Text() << "Inbound Rule Found : " << match).done());
        } else {
            Logger::of(self).debug((Text() << "Inbound Rule Not Found : " << required).done());
            missing.append(required);
        }
    }
    if (nb::len(missing) > 0) {
        self.attr("_add_inbound_security_group_rules")(group_id, missing);
        Logger::of(self).debug("Added not existing rules");
    } else {
        Logger::of(self).debug("All rules exists. Nothing to do");
    }
    return nb::none();
}

}  // namespace nvx::cloud_machine
