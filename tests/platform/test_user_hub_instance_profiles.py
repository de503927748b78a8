"""AWSIAMManager's default policy lists and EC2 instance profiles in moto: the role with its trust document,
the profile, the link between them and the managed policies, call by call, and the existence test."""

import json
import os
import sys

import pytest
from botocore.exceptions import ClientError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iam_calls import manager, records, stubbed  # noqa: E402,F401

from norvanecore.user_hub import AWSIAMManager  # noqa: E402

EC2 = "arn:aws:iam::aws:policy/AmazonEC2FullAccess"
S3 = "arn:aws:iam::aws:policy/AmazonS3FullAccess"
IAM = "arn:aws:iam::aws:policy/IAMFullAccess"
TAGS = [{"Key": "Name", "Value": "norvane"}]
TRUST = (
    '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, '
    '"Action": "sts:AssumeRole"}]}'
)


@pytest.mark.parametrize(
    "operation, expected",
    [
        ("get_default_admin_policies", [EC2, S3, IAM]),
        ("get_default_user_policies", [EC2, S3, IAM]),
        ("get_default_user_instance_profile_policies", [EC2, S3]),
    ],
)
def test_default_policy_lists_are_new_lists_every_time(operation, expected):
    manager = AWSIAMManager.__new__(AWSIAMManager)
    first = getattr(manager, operation)()
    assert first == expected
    first.append("changed")
    assert getattr(manager, operation)() == expected


def setup_calls(name):
    return [
        ("CreateRole", {"RoleName": name, "AssumeRolePolicyDocument": TRUST, "Tags": TAGS}),
        ("CreateInstanceProfile", {"InstanceProfileName": name, "Tags": TAGS}),
        ("AddRoleToInstanceProfile", {"InstanceProfileName": name, "RoleName": name}),
    ]


def attached(iam, role):
    return [p["PolicyArn"] for p in iam.client.list_attached_role_policies(RoleName=role)["AttachedPolicies"]]


@pytest.mark.parametrize("policies", [[EC2, S3], []], ids=["two-policies", "none"])
def test_create_instance_profile_makes_role_profile_link_and_attachments_in_order(iam, manager, records, policies):
    name = "norvane-ec2-role-analyst1"
    assert manager.create_instance_profile(name, policies) is None
    assert manager.calls == setup_calls(name) + [
        ("AttachRolePolicy", {"RoleName": name, "PolicyArn": arn}) for arn in policies
    ]
    profile = iam.client.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == [name] and profile["Tags"] == TAGS
    role = iam.client.get_role(RoleName=name)["Role"]
    assert role["AssumeRolePolicyDocument"] == json.loads(TRUST) and role["Tags"] == TAGS
    assert attached(iam, name) == policies
    assert records() == []


def test_attaching_stops_at_the_first_refused_policy(iam, manager):
    iam.client.create_role(RoleName="r", AssumeRolePolicyDocument=TRUST)
    missing = "arn:aws:iam::aws:policy/NoSuchPolicyAnywhere"
    with pytest.raises(ClientError, match="NoSuchEntity"):
        manager.attach_policy_to_instance_profile("r", [EC2, missing, S3])
    assert [c[1]["PolicyArn"] for c in manager.calls] == [EC2, missing]
    assert attached(iam, "r") == [EC2]


def test_a_repeated_creation_is_refused_at_the_role_and_makes_nothing_more(iam, manager):
    manager.create_instance_profile("p", [EC2])
    manager.calls.clear()
    with pytest.raises(ClientError, match="EntityAlreadyExists"):
        manager.create_instance_profile("p", [S3])
    assert [c[0] for c in manager.calls] == ["CreateRole"]
    assert attached(iam, "p") == [EC2]


def test_instance_profile_exists(iam, manager, records):
    iam.client.create_instance_profile(InstanceProfileName="present")
    assert manager.instance_profile_exists("present") is True
    assert manager.instance_profile_exists("absent") is False
    assert manager.calls == [("GetInstanceProfile", {"InstanceProfileName": n}) for n in ("present", "absent")]
    assert records() == [
        ("AWSIAMManager", "DEBUG", "Instance Profile name : present already exists", False),
        ("AWSIAMManager", "DEBUG", "Instance Profile name : absent not exists", False),
    ]


def test_instance_profile_exists_lets_other_errors_through(manager, stubbed):
    stubbed.add_client_error("get_instance_profile", "AccessDenied", "not allowed", 403)
    with pytest.raises(ClientError, match="AccessDenied"):
        manager.instance_profile_exists("present")
