"""AWSIAMManager's groups in moto: creation, the exact-name test over every page of the list, managed policies
attached, and the configuration address held as the resource of a group's managed or inline policy."""

import datetime
import json
import os
import sys

import pytest
from botocore.exceptions import ClientError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iam_calls import manager, records, stubbed  # noqa: E402,F401

from norvanecore import user_hub  # noqa: E402

S3_POLICY = "arn:aws:iam::aws:policy/AmazonS3FullAccess"
WHEN = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


def group_entry(name):
    return {
        "Path": "/",
        "GroupName": name,
        "GroupId": "AGPA" + name.upper().ljust(17, "X")[:17],
        "Arn": f"arn:aws:iam::123456789012:group/{name}",
        "CreateDate": WHEN,
    }


def page(key, entries, marker=None):
    reply = {key: entries, "IsTruncated": marker is not None}
    if marker is not None:
        reply["Marker"] = marker
    return reply


def config_policy(iam, name="org-config", resource="arn:aws:s3:::org-bucket/config/org.json"):
    document = {
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": resource}],
    }
    return iam.client.create_policy(PolicyName=name, PolicyDocument=json.dumps(document))["Policy"]["Arn"]


def test_create_group_makes_one_call_and_logs_it(iam, manager, records):
    assert manager.create_group("analysts") is None
    assert manager.calls == [("CreateGroup", {"GroupName": "analysts"})]
    assert [g["GroupName"] for g in iam.client.list_groups()["Groups"]] == ["analysts"]
    assert records() == [("AWSIAMManager", "DEBUG", "AWS Group Created analysts", False)]


@pytest.mark.parametrize(
    "name, found, line",
    [
        ("analysts", True, "AWS Group analysts exists"),
        ("Analysts", False, "AWS Group Analysts not exists"),  # letter case counts
        ("analyst", False, "AWS Group analyst not exists"),
    ],
)
def test_has_group_compares_names_exactly(iam, manager, records, name, found, line):
    iam.client.create_group(GroupName="analysts")
    iam.client.create_group(GroupName="admins")
    assert manager.has_group(name) is found
    assert manager.calls == [("ListGroups", {})]
    assert records() == [("AWSIAMManager", "DEBUG", line, False)]


def test_has_group_reads_every_page_until_it_finds_the_group(manager, stubbed):
    # IAM returns at most 100 groups a page: a group on a later page exists as well.
    stubbed.add_response("list_groups", page("Groups", [group_entry(f"g{i}") for i in range(3)], "page-2"), {})
    stubbed.add_response("list_groups", page("Groups", [group_entry("g3")], "page-3"), {"Marker": "page-2"})
    stubbed.add_response(
        "list_groups", page("Groups", [group_entry("target"), group_entry("after")], "page-4"), {"Marker": "page-3"}
    )
    assert manager.has_group("target") is True


def test_has_group_stops_at_the_page_holding_the_group_and_answers_false_after_the_last(manager, stubbed):
    stubbed.add_response("list_groups", page("Groups", [group_entry("target")], "page-2"), {})
    assert manager.has_group("target") is True
    stubbed.add_response("list_groups", page("Groups", [group_entry("a")], "page-2"), {})
    stubbed.add_response("list_groups", page("Groups", [group_entry("b")]), {"Marker": "page-2"})
    assert manager.has_group("target") is False


def test_attach_group_policy_attaches_a_managed_policy(iam, manager, records):
    iam.client.create_group(GroupName="analysts")
    assert manager.attach_group_policy("analysts", S3_POLICY) is None
    assert manager.calls == [("AttachGroupPolicy", {"GroupName": "analysts", "PolicyArn": S3_POLICY})]
    attached = iam.client.list_attached_group_policies(GroupName="analysts")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in attached] == [S3_POLICY]
    assert records() == [
        ("AWSIAMManager", "DEBUG", f"AWS Group policy attached. Group: analysts - Policy : {S3_POLICY}", False)
    ]


@pytest.mark.parametrize(
    "operation, arguments, code",
    [
        ("create_group", ("taken",), "EntityAlreadyExists"),
        ("attach_group_policy", ("missing", S3_POLICY), "NoSuchEntity"),
        ("attach_group_policy", ("taken", "arn:aws:iam::aws:policy/NoSuchPolicy"), "NoSuchEntity"),
    ],
)
def test_group_operations_let_iam_errors_through_without_logging(iam, manager, records, operation, arguments, code):
    iam.client.create_group(GroupName="taken")
    with pytest.raises(ClientError) as raised:
        getattr(manager, operation)(*arguments)
    assert raised.value.response["Error"]["Code"] == code
    assert records() == []


def test_has_group_lets_a_refused_list_through(manager, stubbed, records):
    stubbed.add_client_error("list_groups", "AccessDenied", "not allowed", 403)
    with pytest.raises(ClientError):
        manager.has_group("analysts")
    assert records() == []


# ---------------------------------------------------------------------------
# The address held as the resource of a group's policy
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("by_name", [False, True], ids=["by-arn", "by-name"])
def test_resource_uri_of_an_attached_managed_policy(iam, manager, records, by_name):
    arn = config_policy(iam)
    iam.client.create_group(GroupName="users")
    iam.client.attach_group_policy(GroupName="users", PolicyArn=S3_POLICY)
    iam.client.attach_group_policy(GroupName="users", PolicyArn=arn)
    asked = "org-config" if by_name else arn
    assert manager.get_group_policy_resource_uri("users", asked) == "s3://org-bucket/config/org.json"
    # The ARN found in the list, not the name asked with, reads the policy's default version.
    assert manager.calls == [
        ("ListAttachedGroupPolicies", {"GroupName": "users"}),
        ("GetPolicy", {"PolicyArn": arn}),
        ("GetPolicyVersion", {"PolicyArn": arn, "VersionId": "v1"}),
    ]
    assert records() == [("AWSIAMManager", "DEBUG", f"AWS Group : users  Policy: {asked} exists", False)]


def test_resource_uri_of_a_policy_not_attached_is_absent_without_a_warning(iam, manager, records):
    config_policy(iam)
    iam.client.create_group(GroupName="users")
    iam.client.attach_group_policy(GroupName="users", PolicyArn=S3_POLICY)
    assert manager.get_group_policy_resource_uri("users", "org-config") is None
    assert [c[0] for c in manager.calls] == ["ListAttachedGroupPolicies"]
    assert records() == [("AWSIAMManager", "DEBUG", "AWS Group : users  Policy: org-config NOT exists", False)]


WARNING = "Exception while getting group policy. group_name: users , policy_name : org-config"


def test_resource_uri_of_a_missing_group_is_absent_with_the_warning(iam, manager, records):
    assert manager.get_group_policy_resource_uri("users", "org-config") is None
    assert records() == [("AWSIAMManager", "WARNING", WARNING, True)]


def test_resource_uri_first_matching_entry_wins_and_its_arn_is_compared_first(manager, stubbed):
    asked = "norvane-org-config-policy"
    entries = [
        {"PolicyName": "other", "PolicyArn": "arn:aws:iam::1:policy/a"},
        {"PolicyName": asked, "PolicyArn": "arn:aws:iam::1:policy/by-name"},
        {"PolicyName": "x", "PolicyArn": asked},
    ]
    stubbed.add_response("list_attached_group_policies", page("AttachedPolicies", entries), {"GroupName": "users"})
    stubbed.add_response(
        "get_policy", {"Policy": {"DefaultVersionId": "v3"}}, {"PolicyArn": "arn:aws:iam::1:policy/by-name"}
    )
    stubbed.add_response(
        "get_policy_version",
        {"PolicyVersion": {"Document": json.dumps({"Statement": [{"Resource": "arn:aws:s3:::b/k"}]})}},
        {"PolicyArn": "arn:aws:iam::1:policy/by-name", "VersionId": "v3"},
    )
    assert manager.get_group_policy_resource_uri("users", asked) == "s3://b/k"


def test_resource_uri_finds_a_policy_attached_beyond_the_first_page(manager, stubbed):
    first = [{"PolicyName": f"p{i}", "PolicyArn": f"arn:aws:iam::1:policy/p{i}"} for i in range(2)]
    wanted = "arn:aws:iam::1:policy/org-config"
    stubbed.add_response("list_attached_group_policies", page("AttachedPolicies", first, "m-2"), {"GroupName": "users"})
    stubbed.add_response(
        "list_attached_group_policies",
        page("AttachedPolicies", [{"PolicyName": "org-config", "PolicyArn": wanted}]),
        {"GroupName": "users", "Marker": "m-2"},
    )
    stubbed.add_response("get_policy", {"Policy": {"DefaultVersionId": "v1"}}, {"PolicyArn": wanted})
    stubbed.add_response(
        "get_policy_version",
        {"PolicyVersion": {"Document": json.dumps({"Statement": [{"Resource": "arn:aws:s3:::c/d"}]})}},
        {"PolicyArn": wanted, "VersionId": "v1"},
    )
    assert manager.get_group_policy_resource_uri("users", "org-config") == "s3://c/d"


def test_resource_uri_hands_a_list_of_resources_to_the_converter_as_its_text(iam, manager, monkeypatch):
    seen = []

    class Converter:
        @staticmethod
        def convert_s3_arn_to_s3_uri(text):
            seen.append(text)
            return ("converted", text)

    monkeypatch.setattr(user_hub, "ObjectMetaTextUtil", Converter)
    resources = ["arn:aws:s3:::b/one", "arn:aws:s3:::b/two"]
    arn = config_policy(iam, resource=resources)
    iam.client.create_group(GroupName="users")
    iam.client.attach_group_policy(GroupName="users", PolicyArn=arn)
    assert manager.get_group_policy_resource_uri("users", arn) == ("converted", str(resources))
    assert seen == [str(resources)]


@pytest.mark.parametrize(
    "resource", ["arn:aws:sqs:us-east-1:123456789012:queue", ["arn:aws:s3:::b/one", "arn:aws:s3:::b/two"]]
)
def test_resource_uri_that_is_no_s3_arn_is_absent_with_the_warning(iam, manager, records, resource):
    arn = config_policy(iam, resource=resource)
    iam.client.create_group(GroupName="users")
    iam.client.attach_group_policy(GroupName="users", PolicyArn=arn)
    assert manager.get_group_policy_resource_uri("users", "org-config") is None
    assert records()[-1] == ("AWSIAMManager", "WARNING", WARNING, True)


def test_resource_uri_whose_policy_cannot_be_read_is_absent_with_the_warning(manager, stubbed, records):
    entries = [{"PolicyName": "org-config", "PolicyArn": "arn:aws:iam::1:policy/org-config"}]
    stubbed.add_response("list_attached_group_policies", page("AttachedPolicies", entries), {"GroupName": "users"})
    stubbed.add_client_error("get_policy", "AccessDenied", "not allowed", 403)
    assert manager.get_group_policy_resource_uri("users", "org-config") is None
    assert [r[1] for r in records()] == ["DEBUG", "WARNING"] and records()[1][2:] == (WARNING, True)


@pytest.mark.parametrize(
    "statement, expected",
    [
        ({"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/inline"}, "arn:aws:s3:::b/inline"),
        (
            {"Effect": "Allow", "Action": "s3:GetObject", "Resource": ["arn:aws:s3:::b/x", "arn:aws:s3:::b/y"]},
            ["arn:aws:s3:::b/x", "arn:aws:s3:::b/y"],
        ),
        # A statement list is not the inline shape read here.
        ([{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/inline"}], None),
    ],
)
def test_resource_arn_of_an_inline_group_policy(iam, manager, records, statement, expected):
    iam.client.create_group(GroupName="users")
    iam.client.put_group_policy(
        GroupName="users",
        PolicyName="inline",
        PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": statement}),
    )
    assert manager.get_group_policy_resource_arn("users", "inline") == expected
    assert manager.calls == [("GetGroupPolicy", {"GroupName": "users", "PolicyName": "inline"})]
    warning = (
        "AWSIAMManager",
        "WARNING",
        "Exception while getting group policy. group_name: users , policy_name : inline",
        True,
    )
    assert records() == ([] if expected is not None else [warning])


def test_resource_arn_of_a_missing_inline_policy_is_absent_with_the_warning(iam, manager, records):
    iam.client.create_group(GroupName="users")
    assert manager.get_group_policy_resource_arn("users", "inline") is None
    assert [r[1] for r in records()] == ["WARNING"]
