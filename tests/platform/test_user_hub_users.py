"""AWSIAMManager's users in moto: creation with the platform's tags, look-up, group membership over every page
of the list, access keys, the two reply converters, and the caller's identity with its failures told apart
(an SSO profile without a token, a refused SSO token, STS refusing through a fake, other errors)."""

import datetime
import os
import sys

import pytest
from botocore.exceptions import ClientError, SSOTokenLoadError, UnauthorizedSSOTokenError
from botocore.stub import Stubber

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iam_calls import manager, records, stubbed  # noqa: E402,F401

from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion  # noqa: E402
from norvanecore.core_spec import OPResultErrorCode  # noqa: E402
from norvanecore.user_hub import AWSIAMManager, CloudUser  # noqa: E402

WHEN = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
CHECK = "An error occurred. Please check your credentials and try again"


def fields(user):
    assert type(user) is CloudUser
    return user.username, user.account_id


def test_create_user_tags_it_name_then_email_and_returns_it(iam, manager, records):
    user = manager.create_user("analyst1", "analyst1@example.com")
    tags = [{"Key": "Name", "Value": "norvane"}, {"Key": "Email", "Value": "analyst1@example.com"}]
    assert manager.calls == [("CreateUser", {"UserName": "analyst1", "Tags": tags})]
    assert fields(user) == ("analyst1", iam.account)
    assert iam.client.list_user_tags(UserName="analyst1")["Tags"] == tags
    assert records() == [("AWSIAMManager", "DEBUG", "AWS user analyst1 created", False)]


def test_create_user_lets_iam_errors_through_without_logging(iam, manager, records):
    iam.client.create_user(UserName="analyst1")
    with pytest.raises(ClientError, match="EntityAlreadyExists"):
        manager.create_user("analyst1", "a@example.com")
    assert records() == []


def test_get_user_of_an_existing_and_of_a_missing_user(iam, manager, records):
    iam.client.create_user(UserName="analyst1")
    assert fields(manager.get_user("analyst1")) == ("analyst1", iam.account)
    assert manager.get_user("nobody") is None
    assert manager.calls == [("GetUser", {"UserName": "analyst1"}), ("GetUser", {"UserName": "nobody"})]
    assert records() == [
        ("AWSIAMManager", "DEBUG", "AWS user analyst1 exists", False),
        ("AWSIAMManager", "ERROR", "AWS user nobody not exists", True),
    ]


def test_get_user_lets_other_errors_through(manager, stubbed):
    stubbed.add_client_error("get_user", "AccessDenied", "not allowed", 403)
    with pytest.raises(ClientError, match="AccessDenied"):
        manager.get_user("analyst1")


def test_add_user_to_group(iam, manager, records):
    iam.client.create_user(UserName="analyst1")
    iam.client.create_group(GroupName="users")
    assert manager.add_user_to_group("analyst1", "users") is None
    assert manager.calls == [("AddUserToGroup", {"UserName": "analyst1", "GroupName": "users"})]
    assert [g["GroupName"] for g in iam.client.list_groups_for_user(UserName="analyst1")["Groups"]] == ["users"]
    assert records() == [("AWSIAMManager", "DEBUG", "AWS user analyst1 added to group : users", False)]
    with pytest.raises(ClientError, match="NoSuchEntity"):
        manager.add_user_to_group("analyst1", "missing")


def test_groups_for_user_in_reply_order_none_or_absent_user(iam, manager, records):
    iam.client.create_user(UserName="analyst1")
    iam.client.create_user(UserName="lonely")
    for group in ("zeta", "alpha", "mid"):
        iam.client.create_group(GroupName=group)
        iam.client.add_user_to_group(UserName="analyst1", GroupName=group)
    in_reply = [g["GroupName"] for g in iam.client.list_groups_for_user(UserName="analyst1")["Groups"]]
    assert manager.get_groups_for_user("analyst1") == in_reply and sorted(in_reply) == ["alpha", "mid", "zeta"]
    assert manager.get_groups_for_user("lonely") == []
    assert records() == []
    assert manager.get_groups_for_user("nobody") == []
    assert records() == [("AWSIAMManager", "WARNING", "Exception occurred while getting groups of user : nobody", True)]
    assert manager.calls == [("ListGroupsForUser", {"UserName": name}) for name in ("analyst1", "lonely", "nobody")]


def group_entry(name):
    return {
        "Path": "/",
        "GroupName": name,
        "GroupId": "AGPA" + name.upper().ljust(17, "X")[:17],
        "Arn": f"arn:aws:iam::123456789012:group/{name}",
        "CreateDate": WHEN,
    }


def test_groups_for_user_follow_every_page_and_keep_what_came_before_a_failure(manager, stubbed, records):
    stubbed.add_response(
        "list_groups_for_user",
        {"Groups": [group_entry("g1"), group_entry("g2")], "IsTruncated": True, "Marker": "m2"},
        {"UserName": "analyst1"},
    )
    stubbed.add_response(
        "list_groups_for_user",
        {"Groups": [group_entry("g3")], "IsTruncated": False},
        {"UserName": "analyst1", "Marker": "m2"},
    )
    assert manager.get_groups_for_user("analyst1") == ["g1", "g2", "g3"]
    stubbed.add_response(
        "list_groups_for_user",
        {"Groups": [group_entry("g1")], "IsTruncated": True, "Marker": "m2"},
        {"UserName": "analyst1"},
    )
    stubbed.add_client_error("list_groups_for_user", "Throttling", "slow down", 400)
    assert manager.get_groups_for_user("analyst1") == ["g1"]
    assert [r[1] for r in records()] == ["WARNING"]


def test_create_auth_returns_a_new_access_key_and_logs_no_secret(iam, manager, records, all_logs):
    iam.client.create_user(UserName="analyst1")
    auth = manager.create_auth("analyst1")
    assert manager.calls == [("CreateAccessKey", {"UserName": "analyst1"})]
    keys = iam.client.list_access_keys(UserName="analyst1")["AccessKeyMetadata"]
    assert type(auth) is AWSCloudAuth and [k["AccessKeyId"] for k in keys] == [auth.aws_access_key_id]
    assert auth.aws_secret_access_key and auth.aws_session_token is None and auth.aws_profile is None
    assert records() == [
        ("AWSIAMManager", "DEBUG", "Creating AWS Access key ID for user : analyst1", False),
        ("AWSIAMManager", "DEBUG", "AWS Access key ID created for user : analyst1", False),
    ]
    assert auth.aws_secret_access_key not in all_logs.text
    assert auth.aws_secret_access_key not in repr(vars(manager))
    with pytest.raises(ClientError, match="NoSuchEntity"):
        manager.create_auth("nobody")


# ---------------------------------------------------------------------------
# Converters
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"UserName": "analyst1", "Arn": "arn:aws:iam::123456789012:user/analyst1"}, ("analyst1", "123456789012")),
        ({"UserName": "analyst1", "Arn": "arn:aws:iam::42:user/a:arn:aws:iam::7:x"}, ("analyst1", "42")),
        ({"UserName": "analyst1", "Arn": "arn:aws-cn:iam::123456789012:user/analyst1"}, ("analyst1", None)),
        ({"UserName": "analyst1", "Arn": "arn:aws:iam::abc:user/analyst1"}, ("analyst1", None)),
        ({"UserName": 7, "Arn": 8}, ("7", None)),
    ],
)
def test_user_from_an_iam_user_record(record, expected):
    assert fields(AWSIAMManager._get_user_from_aws_user_dict(record)) == expected


@pytest.mark.parametrize(
    "arn, expected",
    [
        ("arn:aws:sts::123456789012:assumed-role/admin-role/analyst1", "analyst1"),
        ("arn:aws:iam::123456789012:user/dev/analyst2", "analyst2"),
        ("arn:aws:iam::123456789012:user/", ""),
        ("arn:aws:iam::123456789012:root", None),
    ],
)
def test_user_from_a_caller_identity_reply(arn, expected):
    user = AWSIAMManager._get_user_from_aws_sts_response_dict({"Account": 123456789012, "Arn": arn})
    assert (fields(user) if user else None) == (None if expected is None else (expected, "123456789012"))


@pytest.mark.parametrize(
    "converter, record",
    [
        ("_get_user_from_aws_user_dict", {"Arn": "arn:aws:iam::1:user/a"}),
        ("_get_user_from_aws_sts_response_dict", {"Arn": "arn:aws:iam::1:user/a"}),
        ("_get_user_from_aws_sts_response_dict", {"Account": "1"}),
    ],
)
def test_converters_let_a_missing_field_through(converter, record):
    with pytest.raises(KeyError):
        getattr(AWSIAMManager, converter)(record)


# ---------------------------------------------------------------------------
# The caller's identity
# ---------------------------------------------------------------------------


def result_fields(result):
    return result.success, result.msg, result.error_code


def test_who_am_i_names_the_caller(iam, manager, records):
    user, result = manager.who_am_i()
    assert fields(user) == ("moto", iam.account)  # moto's caller identity: user/moto
    assert result.success and result.error_code is None
    assert manager.calls == [("GetCallerIdentity", {})]
    assert records() == []


def test_who_am_i_of_an_identity_without_a_name_succeeds_without_a_user(manager):
    with Stubber(manager.sts_client) as stub:
        stub.add_response(
            "get_caller_identity",
            {"Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root", "UserId": "123456789012"},
            {},
        )
        user, result = manager.who_am_i()
    assert user is None and result.success


@pytest.mark.parametrize("profile", ["sso-no-cache", "sso-cached"])
def test_who_am_i_of_an_sso_profile_without_a_usable_token(aws_profiles, profile, records):
    # Without a cached token the SDK cannot load one; a cached token is refused by the (fake) portal.
    manager = AWSIAMManager(AWSRegion("us-east-1", "US East (N. Virginia)", "use1"), AWSCloudAuth(aws_profile=profile))
    user, result = manager.who_am_i()
    assert user is None
    assert result_fields(result) == (False, "UnauthorizedSSOTokenError occurred.", OPResultErrorCode.SSO_ERROR)
    assert records() == [("AWSIAMManager", "ERROR", "UnauthorizedSSOTokenError occurred.", True)]
    assert len(aws_profiles.sso.requests) == (1 if profile == "sso-cached" else 0)


@pytest.mark.parametrize(
    "code, message, expected",
    [
        (
            "AccessDenied",
            "User: arn:aws:iam::1:user/a is not authorized",
            "User: arn:aws:iam::1:user/a is not authorized",
        ),
        (
            "InvalidClientTokenId",
            "The security token included in the request is invalid",
            "Provided security credentials did not work",
        ),
    ],
)
def test_who_am_i_refused_by_sts(sts_refusing, manager, records, code, message, expected):
    sts_refusing.refuse(code, message)
    user, result = manager.who_am_i()
    assert user is None
    assert result_fields(result) == (False, expected, OPResultErrorCode.ACCESS_DENIED)
    # The log carries the fixed text; the AWS message goes only into the result.
    assert records() == [("AWSIAMManager", "ERROR", "Provided security credentials did not work", True)]
    assert [r.action for r in sts_refusing.requests] == ["GetCallerIdentity"]


class SSOAndClient(SSOTokenLoadError, ClientError):
    """Both kinds at once: the SSO handler comes first."""

    def __init__(self):
        SSOTokenLoadError.__init__(self, error_msg="expired")
        self.response = {"Error": {"Code": "AccessDenied", "Message": "from the SSO record"}}


def sso_with(response):
    error = UnauthorizedSSOTokenError()
    error.response = response
    return error


@pytest.mark.parametrize(
    "error, expected",
    [
        (
            sso_with({"Error": {"Code": "Expired", "Message": "token expired"}}),
            (False, "token expired", OPResultErrorCode.SSO_ERROR),
        ),
        (
            sso_with({"Error": {"Message": "no code"}}),
            (False, "UnauthorizedSSOTokenError occurred.", OPResultErrorCode.SSO_ERROR),
        ),
        (SSOAndClient(), (False, "from the SSO record", OPResultErrorCode.SSO_ERROR)),
        (
            ClientError({"Error": {"Code": "AccessDenied"}}, "GetCallerIdentity"),
            (False, "Provided security credentials did not work", OPResultErrorCode.ACCESS_DENIED),
        ),
        (
            ClientError({}, "GetCallerIdentity"),
            (False, "Provided security credentials did not work", OPResultErrorCode.ACCESS_DENIED),
        ),
    ],
    ids=["sso-with-record", "sso-record-without-code", "sso-and-client", "denied-without-message", "no-error"],
)
def test_who_am_i_reads_the_error_record_of_the_failure(manager, monkeypatch, error, expected):
    def refuse():
        raise error

    monkeypatch.setattr(manager.sts_client, "get_caller_identity", refuse)
    user, result = manager.who_am_i()
    assert user is None and result_fields(result) == expected


@pytest.mark.parametrize(
    "reply, shown",
    [
        ({"Arn": "arn:aws:iam::1:user/a"}, "KeyError occurred: 'Account'"),
        ({"Account": "1"}, "KeyError occurred: 'Arn'"),
    ],
)
def test_who_am_i_of_any_other_failure_gives_the_error_result_of_the_exception(manager, records, reply, shown):
    with Stubber(manager.sts_client) as stub:
        stub.add_response("get_caller_identity", reply, {})
        user, result = manager.who_am_i()
    assert user is None
    assert result_fields(result) == (False, f"{CHECK}\n\n{shown}", None)
    assert result.details.startswith(f"{shown}\n\n")
    assert records() == [("AWSIAMManager", "ERROR", CHECK, True)]
