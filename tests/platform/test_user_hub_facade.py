"""UserHub end to end in moto: a platform user provisioned with its group, the group's policies, its tags,
access keys that identify it and its instance profile; the organisation configuration location; the failure
conventions of each operation, for an unsupported cloud and wrong credentials too."""

import json
import logging
import os
import sys

import pytest
from botocore.exceptions import ClientError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iam_calls import record_calls, records, region  # noqa: E402,F401

from norvanecore import user_hub  # noqa: E402
from norvanecore.cloud_spec import AWSCloudAuth, CloudRegion, LocalCloudAuth  # noqa: E402
from norvanecore.core_spec import OPResult  # noqa: E402
from norvanecore.user_hub import AWSIAMManager, CloudUser, UserHub  # noqa: E402

EC2 = "arn:aws:iam::aws:policy/AmazonEC2FullAccess"
S3 = "arn:aws:iam::aws:policy/AmazonS3FullAccess"
IAM = "arn:aws:iam::aws:policy/IAMFullAccess"
CHECK = "An error occurred. Please check your credentials and try again"
USERS, ADMINS = "norvane-user-group", "norvane-admin-group"


@pytest.fixture
def made(monkeypatch):
    """The identity managers UserHub makes, each recording its IAM and STS calls in `calls`."""
    managers = []

    class Recording(AWSIAMManager):
        def __init__(self, region, auth):
            super().__init__(region, auth)
            self.calls = []
            record_calls(self.iam_client, self.calls)
            record_calls(self.sts_client, self.calls)
            managers.append(self)

    monkeypatch.setattr(user_hub, "AWSIAMManager", Recording)
    return managers


@pytest.fixture
def hub():
    return UserHub()


def keys(iam):
    return AWSCloudAuth(iam.key_id, iam.secret)


def group_names(iam, user):
    return [g["GroupName"] for g in iam.client.list_groups_for_user(UserName=user)["Groups"]]


def attached(iam, group):
    return [p["PolicyArn"] for p in iam.client.list_attached_group_policies(GroupName=group)["AttachedPolicies"]]


def hub_lines(records):
    return [(level, message) for name, level, message, _ in records() if name == "UserHub"]


def test_provisioning_a_user_end_to_end(iam, hub, records):
    user, result = hub.create_nvx_user(region(iam), keys(iam), "analyst1", "analyst1@example.com")
    assert type(user) is CloudUser and (user.username, user.account_id) == ("analyst1", iam.account)
    assert result.success
    assert [g["GroupName"] for g in iam.client.list_groups()["Groups"]] == [USERS]
    assert attached(iam, USERS) == [EC2, S3, IAM]
    assert group_names(iam, "analyst1") == [USERS]
    assert iam.client.list_user_tags(UserName="analyst1")["Tags"] == [
        {"Key": "Name", "Value": "norvane"},
        {"Key": "Email", "Value": "analyst1@example.com"},
    ]
    assert hub_lines(records) == [
        ("INFO", "Creating new user started"),
        ("DEBUG", f"Checking group: {USERS} if exists"),
        ("DEBUG", f"group: {USERS} will be created"),
        ("DEBUG", "Creating user : analyst1"),
        ("INFO", "Creating new user finished"),
    ]


def test_an_administrator_goes_into_the_existing_administrators_group_only(iam, hub, made):
    iam.client.create_group(GroupName=ADMINS)
    iam.client.attach_group_policy(GroupName=ADMINS, PolicyArn=EC2)
    user, result = hub.create_nvx_user(region(iam), keys(iam), "boss", "boss@example.com", is_nvx_admin=True)
    assert result.success and user.username == "boss"
    [manager] = made
    actions = [name for name, _ in manager.calls]
    assert "CreateGroup" not in actions
    assert [p["PolicyArn"] for name, p in manager.calls if name == "AttachGroupPolicy"] == [EC2, S3, IAM]
    assert {p["GroupName"] for name, p in manager.calls if "GroupName" in p} == {ADMINS}
    assert [g["GroupName"] for g in iam.client.list_groups()["Groups"]] == [ADMINS]
    assert group_names(iam, "boss") == [ADMINS]


@pytest.mark.parametrize(
    "is_nvx_admin, taken, group, policies",
    [
        (False, ["user"], USERS, [EC2]),
        (True, ["user", "admin"], ADMINS, [S3]),  # the users' list is taken, then replaced
    ],
)
def test_the_users_group_and_list_are_replaced_for_an_administrator(
    iam, hub, monkeypatch, is_nvx_admin, taken, group, policies
):
    asked = []

    class Lists(AWSIAMManager):
        def get_default_user_policies(self):
            asked.append("user")
            return [EC2]

        def get_default_admin_policies(self):
            asked.append("admin")
            return [S3]

    monkeypatch.setattr(user_hub, "AWSIAMManager", Lists)
    user, result = hub.create_nvx_user(region(iam), keys(iam), "analyst1", "a@example.com", is_nvx_admin)
    assert result.success and asked == taken
    assert attached(iam, group) == policies and group_names(iam, "analyst1") == [group]


def test_an_existing_user_is_not_created_again_but_still_added(iam, hub, made):
    iam.client.create_user(UserName="analyst1")
    first, result = hub.create_nvx_user(region(iam), keys(iam), "analyst1", "new@example.com")
    assert result.success and (first.username, first.account_id) == ("analyst1", iam.account)
    again, result = hub.create_nvx_user(region(iam), keys(iam), "analyst1", "new@example.com")
    assert result.success
    for manager in made:
        assert "CreateUser" not in [name for name, _ in manager.calls]
        assert [name for name, _ in manager.calls].count("AddUserToGroup") == 1
    assert [name for name, _ in made[1].calls].count("CreateGroup") == 0
    assert group_names(iam, "analyst1") == [USERS]
    assert iam.client.list_user_tags(UserName="analyst1")["Tags"] == []


def test_a_failure_midway_keeps_what_was_made_and_comes_back_as_the_error_result(iam, hub, records, monkeypatch):
    class Refusing(AWSIAMManager):
        def add_user_to_group(self, user_name, group_name):
            raise ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "AddUserToGroup")

    monkeypatch.setattr(user_hub, "AWSIAMManager", Refusing)
    user, result = hub.create_nvx_user(region(iam), keys(iam), "analyst1", "a@example.com")
    assert user is None and not result.success and result.error_code is None
    assert result.msg.startswith(CHECK + "\n\nClientError occurred: ") and "Traceback" in result.details
    assert [g["GroupName"] for g in iam.client.list_groups()["Groups"]] == [USERS]
    assert iam.client.get_user(UserName="analyst1")["User"]["UserName"] == "analyst1"
    assert hub_lines(records)[-1] == ("ERROR", CHECK)
    assert [r for r in records() if r[0] == "UserHub" and r[1] == "ERROR"][0][3]


K8S = CloudRegion("k8s", "eu", "Cluster (eu)", "eu")
UNSUPPORTED = "Norvane AI Region k8s is not supported"


def test_an_unsupported_cloud(hub, records):
    auth = AWSCloudAuth("AKIAUNUSEDKEY0000001", "unused")
    with pytest.raises(NotImplementedError, match=f"^{UNSUPPORTED}$"):
        hub.create_nvx_user(K8S, auth, "analyst1", "a@example.com")
    assert records() == []
    made, result = hub.create_user_auth(K8S, auth, "analyst1")
    assert made is None and result.msg == f"{CHECK}\n\nNotImplementedError occurred: {UNSUPPORTED}"
    for operation in (hub.who_am_i, hub.get_user_org_config_resource_uri):
        with pytest.raises(NotImplementedError, match=f"^{UNSUPPORTED}$"):
            operation(K8S, auth)
    with pytest.raises(SystemError, match="^Could not get instance profile name$") as raised:
        hub.get_my_instance_profile(K8S, auth)
    assert type(raised.value.__cause__) is NotImplementedError


def test_aws_region_with_credentials_of_another_kind(iam, hub):
    auth = LocalCloudAuth()
    with pytest.raises(AssertionError) as raised:
        hub.create_nvx_user(region(iam), auth, "analyst1", "a@example.com")
    assert raised.value.args == (LocalCloudAuth,)
    made, result = hub.create_user_auth(region(iam), auth, "analyst1")
    assert made is None and result.msg.startswith(f"{CHECK}\n\nAssertionError occurred: ")
    with pytest.raises(AssertionError):
        hub.who_am_i(region(iam), auth)
    with pytest.raises(SystemError) as raised:
        hub.get_my_instance_profile(region(iam), auth)
    assert type(raised.value.__cause__) is AssertionError
    assert iam.client.list_users()["Users"] == []


def provisioned(iam, hub, *groups):
    """analyst1 in the given groups, and its own access keys."""
    iam.client.create_user(UserName="analyst1")
    for group in groups:
        iam.client.create_group(GroupName=group)
        iam.client.add_user_to_group(UserName="analyst1", GroupName=group)
    auth, result = hub.create_user_auth(region(iam), keys(iam), "analyst1")
    assert result.success
    return auth


def test_access_keys_made_for_a_user_identify_it(iam, hub):
    auth = provisioned(iam, hub)
    assert type(auth) is AWSCloudAuth
    assert [k["AccessKeyId"] for k in iam.client.list_access_keys(UserName="analyst1")["AccessKeyMetadata"]] == [
        auth.aws_access_key_id
    ]
    user, result = hub.who_am_i(region(iam), auth)
    assert result.success and (user.username, user.account_id) == ("analyst1", iam.account)


def test_who_am_i_hands_the_manager_s_pair_back_unchanged(iam, hub, monkeypatch):
    answer = ("anything", "at all")
    monkeypatch.setattr(user_hub, "AWSIAMManager", type("Fixed", (AWSIAMManager,), {"who_am_i": lambda self: answer}))
    assert hub.who_am_i(region(iam), keys(iam)) is answer


def config_policy(iam):
    document = {
        "Version": "2012-10-17",
        "Statement": [
            {"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::org-bucket/org/config.json"}
        ],
    }
    arn = iam.client.create_policy(PolicyName="norvane-org-config-policy", PolicyDocument=json.dumps(document))[
        "Policy"
    ]["Arn"]
    if USERS not in [g["GroupName"] for g in iam.client.list_groups()["Groups"]]:
        iam.client.create_group(GroupName=USERS)
    iam.client.attach_group_policy(GroupName=USERS, PolicyArn=arn)


@pytest.mark.parametrize("groups", [[USERS], [ADMINS], ["other", ADMINS]])
def test_organisation_configuration_of_a_member_of_either_group(iam, hub, records, groups):
    auth = provisioned(iam, hub, *groups)
    config_policy(iam)
    assert hub.get_user_org_config_resource_uri(region(iam), auth) == "s3://org-bucket/org/config.json"
    assert hub_lines(records)[-1] == ("DEBUG", "Getting user org config resource address ")


def test_organisation_configuration_of_a_caller_in_neither_group(iam, hub, records):
    auth = provisioned(iam, hub, "other")
    config_policy(iam)
    assert hub.get_user_org_config_resource_uri(region(iam), auth) is None
    assert hub_lines(records)[-1] == (
        "WARNING",
        f"User: analyst1 is not included in group : {USERS} or {ADMINS}. No Organization config to use",
    )


def test_organisation_configuration_when_the_identity_call_fails(sts_refusing, iam, hub):
    with pytest.raises(EnvironmentError) as raised:
        hub.get_user_org_config_resource_uri(region(iam), keys(iam))
    assert (
        str(raised.value) == "Unable to get user org config.\nUser is not authorized to perform: sts:GetCallerIdentity"
    )


@pytest.fixture
def nameless(monkeypatch):
    """Managers whose identity call succeeds without a user."""
    monkeypatch.setattr(
        user_hub,
        "AWSIAMManager",
        type("Nameless", (AWSIAMManager,), {"who_am_i": lambda self: (None, OPResult(success=True))}),
    )


def test_an_identity_without_a_user(iam, hub, records, nameless):
    assert hub.get_user_org_config_resource_uri(region(iam), keys(iam)) is None
    # "User: ", the empty name, then " is not included ...".
    assert hub_lines(records)[-1] == (
        "WARNING",
        f"User:  is not included in group : {USERS} or {ADMINS}. No Organization config to use",
    )
    with pytest.raises(SystemError, match="^Could not get instance profile name$") as raised:
        hub.get_my_instance_profile(region(iam), keys(iam))
    assert type(raised.value.__cause__) is AssertionError


def test_the_caller_s_instance_profile_is_made_then_found(iam, hub, made, records):
    auth = provisioned(iam, hub)
    assert hub.get_my_instance_profile(region(iam), auth) == "norvane-ec2-role-analyst1"
    profile = iam.client.get_instance_profile(InstanceProfileName="norvane-ec2-role-analyst1")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["norvane-ec2-role-analyst1"]
    role_policies = iam.client.list_attached_role_policies(RoleName="norvane-ec2-role-analyst1")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in role_policies] == [EC2, S3]
    assert hub.get_my_instance_profile(region(iam), auth) == "norvane-ec2-role-analyst1"
    second = [name for name, _ in made[-1].calls]
    assert second == ["GetCallerIdentity", "GetInstanceProfile", "AttachRolePolicy", "AttachRolePolicy"]
    assert hub_lines(records)[-1] == ("DEBUG", "Getting user instance profile name")


def test_the_caller_s_instance_profile_when_the_identity_call_fails(sts_refusing, iam, hub, records):
    assert hub.get_my_instance_profile(region(iam), keys(iam)) is None
    assert hub_lines(records)[-1] == (
        "WARNING",
        "Unable to get user. message : User is not authorized to perform: sts:GetCallerIdentity",
    )
    assert iam.client.list_instance_profiles()["InstanceProfiles"] == []


def test_operations_reach_the_manager_through_the_hub_s_own_choice(iam, monkeypatch):
    chosen = []

    class Hub(UserHub):
        def _get_iam_manager(self, region, auth):
            chosen.append(region.name)
            return super()._get_iam_manager(region, auth)

    Hub().who_am_i(region(iam), keys(iam))
    assert chosen == [iam.region] and logging.getLogger("UserHub") is Hub().logger


MAKES = {
    "facade": "UserHub()._get_iam_manager(region, LocalCloudAuth())",
    "manager": "AWSIAMManager(region, LocalCloudAuth())",
}
# The credentials checks under -O, all run in one child (optimized_checks).
OPTIMIZED_CHECKS = {
    "left out": """
        from norvanecore.cloud_spec import AWSRegion, LocalCloudAuth
        from norvanecore.user_hub import UserHub
        try:
            UserHub()._get_iam_manager(AWSRegion("us-east-1", "US East", "use1"), LocalCloudAuth())
        except Exception as e:
            print(type(e).__name__, "aws_profile" in str(e))
    """,
    **{
        f"never asked {kind}": f"""
        import norvanecore.user_hub as uh
        from norvanecore.cloud_spec import AWSRegion, LocalCloudAuth
        from norvanecore.user_hub import AWSIAMManager, UserHub
        asked = []
        class Recording(type):
            def __instancecheck__(cls, obj):
                asked.append(cls.__name__)
                return True
        uh.AWSCloudAuth = Recording("AWSCloudAuth", (), {{}})
        region = AWSRegion("us-east-1", "US East", "use1")
        try:
            {make}
        except AttributeError:
            print("asked", asked)
    """
        for kind, make in MAKES.items()
    },
}


def test_the_credentials_checks_are_assertions_left_out_under_optimisation(optimized_checks):
    # Without the checks, local credentials reach the session, which finds no AWS profile on them.
    run = optimized_checks["left out"].check()
    assert run.stdout.split() == ["AttributeError", "True"]


@pytest.mark.parametrize("kind", MAKES, ids=list(MAKES))
def test_without_assertions_the_credentials_class_is_never_asked(optimized_checks, kind):
    run = optimized_checks[f"never asked {kind}"].check()
    assert run.stdout.split() == ["asked", "[]"]
