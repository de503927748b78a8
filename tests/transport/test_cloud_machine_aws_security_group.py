"""AWSNodeManager's security group against moto through the EC2 front: the lookup by name (and the user's
own VPC), the creation in the right VPC, and the reconciliation of the required inbound rules, which only
ever adds what is missing."""

import logging

import boto3
import botocore.exceptions
import pytest

GROUP = "norvane-security-group"
HTTPS = {"port": 443, "description": "Secure Http 443"}
SSH = {"port": 22, "description": "SSH Access"}


def default_vpc():
    return boto3.client("ec2").describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]


def make_group(vpc=None, name=GROUP):
    return boto3.client("ec2").create_security_group(
        Description="made by hand", GroupName=name, VpcId=vpc or default_vpc()
    )["GroupId"]


def open_port(group, from_port, to_port=None, cidr="0.0.0.0/0", description="by hand", egress=False):
    permission = {
        "IpProtocol": "tcp",
        "FromPort": from_port,
        "ToPort": to_port or from_port,
        "IpRanges": [{"CidrIp": cidr, "Description": description}],
    }
    ec2 = boto3.client("ec2")
    if egress:
        ec2.authorize_security_group_egress(GroupId=group, IpPermissions=[permission])
    else:
        ec2.authorize_security_group_ingress(GroupId=group, IpPermissions=[permission])


def authorized(group, *rules):
    """The fields of one AuthorizeSecurityGroupIngress request opening `rules` to everyone, in order."""
    fields = {"GroupId": group}
    for n, rule in enumerate(rules, 1):
        fields.update(
            {
                f"IpPermissions.{n}.FromPort": str(rule["port"]),
                f"IpPermissions.{n}.IpProtocol": "tcp",
                f"IpPermissions.{n}.ToPort": str(rule["port"]),
                f"IpPermissions.{n}.IpRanges.1.CidrIp": "0.0.0.0/0",
                f"IpPermissions.{n}.IpRanges.1.Description": rule["description"],
            }
        )
    return fields


def calls_since(front, mark):
    return front.calls[mark:]


def debug_lines(logs):
    return [r.getMessage() for r in logs.records if r.levelno == logging.DEBUG]


RULE_TEXT = "SecurityGroupRule : from_port : {0} , to_port: {0} , ip_protocol : tcp , description: {1}"


@pytest.mark.parametrize(
    "existing, added",
    [
        ([], [HTTPS, SSH]),
        ([dict(from_port=443), dict(from_port=22)], []),
        ([dict(from_port=22)], [HTTPS]),
        # Another source range or description still counts as present.
        ([dict(from_port=443), dict(from_port=22, cidr="203.0.113.7/32", description="office")], []),
        # An outbound rule does not count.
        ([dict(from_port=443, egress=True), dict(from_port=22)], [HTTPS]),
        # A range covering 443 and 22 is neither of them.
        ([dict(from_port=0, to_port=65535)], [HTTPS, SSH]),
    ],
    ids=["none", "both", "22-only", "22-from-one-address", "egress-443", "0-65535"],
)
def test_existing_group_gets_only_the_missing_required_rules(aws_node_manager, core_logs, existing, added):
    front = aws_node_manager.front
    group = make_group()
    for rule in existing:
        open_port(group, **rule)
    mark = len(front.calls)

    assert aws_node_manager._check_and_get_security_group_id() == group

    sent = calls_since(front, mark)
    assert [c.action for c in sent] == ["DescribeSecurityGroups", "DescribeSecurityGroupRules"] + (
        ["AuthorizeSecurityGroupIngress"] if added else []
    )
    # By name alone, the group's rules by its id.
    assert sent[0].params == {"Filter.1.Name": "group-name", "Filter.1.Value.1": GROUP}
    assert sent[1].params == {"Filter.1.Name": "group-id", "Filter.1.Value.1": group}
    if added:
        assert sent[2].params == authorized(group, *added)
    lines = debug_lines(core_logs)
    for rule in (HTTPS, SSH):
        if rule in added:
            assert "Inbound Rule Not Found : " + RULE_TEXT.format(rule["port"], rule["description"]) in lines
        else:
            # The rule found is shown as read back: without a description.
            assert "Inbound Rule Found : " + RULE_TEXT.format(rule["port"], None) in lines
    assert lines[-1] == ("Added not existing rules" if added else "All rules exists. Nothing to do")
    # Nothing that existed was changed or removed.
    inbound = [
        r
        for r in boto3.client("ec2").describe_security_group_rules(Filters=[{"Name": "group-id", "Values": [group]}])[
            "SecurityGroupRules"
        ]
        if not r["IsEgress"]
    ]
    assert len(inbound) == len([r for r in existing if not r.get("egress")]) + len(added)


def test_missing_group_is_created_in_the_default_vpc_with_both_rules(aws_node_manager, core_logs):
    front = aws_node_manager.front
    vpc = default_vpc()
    mark = len(front.calls)

    group = aws_node_manager._check_and_get_security_group_id()

    sent = calls_since(front, mark)
    assert [c.action for c in sent] == [
        "DescribeSecurityGroups",
        "DescribeVpcs",
        "CreateSecurityGroup",
        "DescribeSecurityGroupRules",
        "AuthorizeSecurityGroupIngress",
    ]
    assert sent[1].params == {"Filter.1.Name": "isDefault", "Filter.1.Value.1": "true"}
    # The query protocol's name of the description field.
    assert sent[2].params == {"GroupDescription": "Norvane AI security group", "GroupName": GROUP, "VpcId": vpc}
    assert sent[4].params == authorized(group, HTTPS, SSH)
    [made] = boto3.client("ec2").describe_security_groups(GroupIds=[group])["SecurityGroups"]
    assert (made["GroupName"], made["VpcId"]) == (GROUP, vpc)
    lines = debug_lines(core_logs)
    assert lines.index(f"Security Group : {GROUP} Not Exists") < lines.index(
        f"Security Group does not exist. Creating : {GROUP}"
    )
    assert [r.getMessage() for r in core_logs.records if r.levelno == logging.INFO] == [
        f"Security Group : {GROUP} created"
    ]


@pytest.mark.parametrize("with_subnet", [False, True], ids=["vpc-without-subnet", "vpc-and-subnet"])
def test_users_own_vpc_is_used_only_with_its_subnet(aws_node_manager, settings_values, with_subnet):
    front = aws_node_manager.front
    ec2 = boto3.client("ec2")
    vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.1.0/24")["Subnet"]["SubnetId"]
    settings_values(network__aws_custom_vpc=vpc, network__aws_custom_subnet=subnet if with_subnet else "")
    expected_vpc = vpc if with_subnet else default_vpc()
    mark = len(front.calls)

    group = aws_node_manager._check_and_get_security_group_id()

    sent = calls_since(front, mark)
    lookup = {"Filter.1.Name": "group-name", "Filter.1.Value.1": GROUP}
    if with_subnet:
        lookup.update({"Filter.2.Name": "vpc-id", "Filter.2.Value.1": vpc})
    assert sent[0].params == lookup
    assert ("DescribeVpcs" in [c.action for c in sent]) is not with_subnet
    assert front.params("CreateSecurityGroup")[-1]["VpcId"] == expected_vpc
    [made] = ec2.describe_security_groups(GroupIds=[group])["SecurityGroups"]
    assert made["VpcId"] == expected_vpc


def test_a_group_of_the_name_in_another_vpc_is_found_without_the_users_own_vpc(aws_node_manager):
    vpc = boto3.client("ec2").create_vpc(CidrBlock="10.40.0.0/16")["Vpc"]["VpcId"]
    group = make_group(vpc)
    mark = len(aws_node_manager.front.calls)
    assert aws_node_manager._check_and_get_security_group_id() == group
    assert "CreateSecurityGroup" not in aws_node_manager.front.actions()[mark:]


def test_a_refused_lookup_counts_as_missing_and_the_group_is_created(aws_node_manager, core_logs):
    front = aws_node_manager.front
    front.fail("DescribeSecurityGroups", "UnauthorizedOperation", "No looking")
    group = aws_node_manager._check_and_get_security_group_id()
    assert group.startswith("sg-")
    assert front.actions() == [
        "DescribeSecurityGroups",
        "DescribeVpcs",
        "CreateSecurityGroup",
        "DescribeSecurityGroupRules",
        "AuthorizeSecurityGroupIngress",
    ]
    [record] = [r for r in core_logs.records if r.getMessage() == f"Security Group : {GROUP} Not Exists"]
    assert record.levelno == logging.DEBUG and isinstance(record.exc_info[1], botocore.exceptions.ClientError)


@pytest.mark.parametrize(
    "action", ["CreateSecurityGroup", "DescribeSecurityGroupRules", "AuthorizeSecurityGroupIngress"]
)
def test_other_refusals_reach_the_caller(aws_node_manager, action):
    aws_node_manager.front.fail(action, "UnauthorizedOperation", "Not allowed")
    with pytest.raises(botocore.exceptions.ClientError, match="Not allowed"):
        aws_node_manager._check_and_get_security_group_id()


def test_the_group_name_is_read_through_the_instance(aws_node_manager):
    aws_node_manager.norvane_security_group_name = "team-workers"
    group = aws_node_manager._check_and_get_security_group_id()
    [made] = boto3.client("ec2").describe_security_groups(GroupIds=[group])["SecurityGroups"]
    assert made["GroupName"] == "team-workers"


class NoDefaultVpc:
    """An EC2 client stand-in for a region whose default VPC was deleted (moto always has one)."""

    def describe_vpcs(self, **fields):
        return {"Vpcs": []}


def test_a_region_without_a_default_vpc_fails_the_lookup(aws_node_manager):
    aws_node_manager._get_client = NoDefaultVpc
    with pytest.raises(LookupError, match="^No default VPC in region us-east-1$"):
        aws_node_manager._get_default_vpc_id()
