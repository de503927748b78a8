"""What Python sees of user_hub: its names in order, the four classes with every member's kind and signature,
the cloud user record and its text form, the abstract identity manager refused by the interpreter, the loggers
named after the classes, and a load that takes no AWS SDK (in a fresh interpreter)."""

import abc
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ABSTRACT, FUNCTION, STATIC, A, M, check_class  # noqa: E402

from norvanecore import user_hub  # noqa: E402
from norvanecore.user_hub import AWSIAMManager, CloudUser, IAMManager, UserHub  # noqa: E402

MODULE = "norvanecore.user_hub"

INTERFACE = [
    ("create_group", "(self, group_name: 'str')"),
    ("has_group", "(self, group_name: 'str') -> 'bool'"),
    ("get_group_policy_resource_uri", "(self, group_name: 'str', policy_arn: 'str') -> 'Optional[str]'"),
    ("attach_group_policy", "(self, group_name: 'str', policy_arn: 'str')"),
    ("create_user", "(self, user_name: 'str', email: 'str') -> 'CloudUser'"),
    ("who_am_i", "(self) -> 'Tuple[Optional[CloudUser], OPResult]'"),
    ("get_user", "(self, user_name: 'str') -> 'Optional[CloudUser]'"),
    ("add_user_to_group", "(self, user_name: 'str', group_name: 'str')"),
    ("get_groups_for_user", "(self, user_name: 'str') -> 'List[str]'"),
    ("create_auth", "(self, user_name: 'str') -> 'CloudAuth'"),
    ("get_default_admin_policies", "(self) -> 'List[str]'"),
    ("get_default_user_policies", "(self) -> 'List[str]'"),
    ("get_default_user_instance_profile_policies", "(self) -> 'List[str]'"),
    ("instance_profile_exists", "(self, name: 'str') -> 'bool'"),
    ("create_instance_profile", "(self, name: 'str', policy_arn_list: 'List[str]')"),
    ("attach_policy_to_instance_profile", "(self, name: 'str', policy_arn_list: 'List[str]')"),
]
OWN = dict(INTERFACE)
REGION_AUTH = "region: 'CloudRegion', auth: 'CloudAuth'"


def test_module_names_in_order():
    names = [n for n in vars(user_hub) if not n.startswith("__")]
    assert names == [
        "json",
        "logging",
        "re",
        "ABC",
        "abstractmethod",
        "List",
        "Optional",
        "Tuple",
        "OPResult",
        "OPResultErrorCode",
        "core_settings_glbl",
        "CloudRegion",
        "CloudAuth",
        "AWSCloudAuth",
        "ObjectMetaTextUtil",
        "CoreTextUtil",
        "CloudUser",
        "IAMManager",
        "AWSIAMManager",
        "UserHub",
    ]


def test_cloud_user_shape():
    check_class(
        CloudUser,
        [
            M("__init__", FUNCTION, "(self, username: 'str', account_id: 'Optional[str]')"),
            M("__str__", FUNCTION, "(self) -> 'str'"),
        ],
        module=MODULE,
    )


def test_identity_manager_shape():
    members = [M("__init__", FUNCTION, "(self, region: 'CloudRegion', auth: 'CloudAuth')")]
    members += [
        M(name, FUNCTION if name == "attach_policy_to_instance_profile" else ABSTRACT, signature)
        for name, signature in INTERFACE
    ]
    check_class(IAMManager, members, bases=(abc.ABC,), metaclass=abc.ABCMeta, module=MODULE)
    assert IAMManager.__abstractmethods__ == frozenset(OWN) - {"attach_policy_to_instance_profile"}


def test_aws_identity_manager_shape():
    def own(*names, **changed):
        return [M(n, FUNCTION, changed.get(n, OWN[n])) for n in names]

    members = [
        A("EC2_FULL_ACCESS_POLICY_ARN", "arn:aws:iam::aws:policy/AmazonEC2FullAccess"),
        A("S3_FULL_ACCESS_POLICY_ARN", "arn:aws:iam::aws:policy/AmazonS3FullAccess"),
        A("IAM_FULL_ACCESS_POLICY_ARN", "arn:aws:iam::aws:policy/IAMFullAccess"),
        M("__init__", FUNCTION, "(self, region: 'CloudRegion', auth: 'AWSCloudAuth')"),
        M("_get_iam_client", FUNCTION, "(self) -> 'BaseClient'"),
        M("_get_sts_client", FUNCTION, "(self) -> 'BaseClient'"),
        M("_create_session", FUNCTION, "(self) -> 'Session'"),
        *own("create_group", "has_group"),
        M(
            "get_group_policy_resource_arn",
            FUNCTION,
            "(self, group_name: 'str', policy_name: 'str') -> 'Optional[str]'",
        ),
        *own(
            "get_group_policy_resource_uri",
            "attach_group_policy",
            "create_user",
            "who_am_i",
            "get_user",
            "add_user_to_group",
            "get_groups_for_user",
            "create_auth",
            create_auth="(self, user_name: 'str') -> 'AWSCloudAuth'",
        ),
        *own(
            "get_default_admin_policies",
            "get_default_user_policies",
            "get_default_user_instance_profile_policies",
            "instance_profile_exists",
            "create_instance_profile",
            "attach_policy_to_instance_profile",
        ),
        M("_create_role", FUNCTION, "(self, name: 'str')"),
        M("_create_instance_profile", FUNCTION, "(self, name: 'str')"),
        M("_add_role_to_instance_profile", FUNCTION, "(self, role_name: 'str', instance_profile_name: 'str')"),
        M("_attach_role_policy", FUNCTION, "(self, role_name: 'str', policy_arn: 'str')"),
        M("_get_user_from_aws_user_dict", STATIC, "(user_dict: 'dict') -> 'CloudUser'"),
        M("_get_user_from_aws_sts_response_dict", STATIC, "(response_dict: 'dict') -> 'Optional[CloudUser]'"),
    ]
    check_class(AWSIAMManager, members, bases=(IAMManager,), metaclass=abc.ABCMeta, module=MODULE)
    assert AWSIAMManager.__abstractmethods__ == frozenset()


def test_user_hub_shape():
    def operation(name, params, result):
        return M(name, FUNCTION, f"(self, {REGION_AUTH}{params}) -> '{result}'")

    check_class(
        UserHub,
        [
            A("NVX_USER_GROUP", "norvane-user-group"),
            A("NVX_ADMIN_GROUP", "norvane-admin-group"),
            A("NVX_GROUP_CONFIG_POLICY", "norvane-org-config-policy"),
            A("NVX_USER_INSTANCE_PROFILE_NAME_FORMAT", "norvane-ec2-role-{}"),
            M("__init__", FUNCTION, "(self)"),
            operation("_get_iam_manager", "", "IAMManager"),
            operation(
                "create_nvx_user",
                ", username: 'str', email: 'str', is_nvx_admin: 'bool' = False",
                "Tuple[Optional[CloudUser], OPResult]",
            ),
            operation("create_user_auth", ", user_name: 'str'", "Tuple[Optional[CloudAuth], OPResult]"),
            operation("who_am_i", "", "Tuple[Optional[CloudUser], OPResult]"),
            operation("get_user_org_config_resource_uri", "", "Optional[str]"),
            operation("get_my_instance_profile", "", "Optional[str]"),
        ],
        module=MODULE,
    )


@pytest.mark.parametrize(
    "account_id, text",
    [
        ("123456789012", "User - username: analyst1 , account_id: 123456789012"),
        (None, "User - username: analyst1 , account_id: None"),
        (42, "User - username: analyst1 , account_id: 42"),
    ],
)
def test_cloud_user_keeps_its_fields_and_writes_its_text_form(account_id, text):
    user = CloudUser("analyst1", account_id=account_id)
    assert user.username == "analyst1" and user.account_id is account_id
    assert str(user) == text


def test_cloud_user_is_a_plain_record():
    one, two = CloudUser("a", "1"), CloudUser("a", "1")
    assert one != two and one == one
    assert hash(one) != hash(two)
    with pytest.raises(TypeError):
        CloudUser("analyst1")
    with pytest.raises(TypeError):
        CloudUser("analyst1", "1", "extra")
    with pytest.raises(TypeError):
        CloudUser(username="analyst1", account="1")


def complete_manager(leave_out=()):
    """A class derived from IAMManager implementing every abstract operation but those left out."""
    namespace = {name: (lambda self, *args: ("own", name)) for name in OWN if name not in leave_out}
    return abc.ABCMeta("Complete", (IAMManager,), namespace)


def test_identity_manager_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        IAMManager(None, None)
    with pytest.raises(TypeError, match="get_groups_for_user"):
        complete_manager(leave_out=["get_groups_for_user"])(None, None)
    # The one concrete operation may be left out; the base's body does nothing.
    manager = complete_manager(leave_out=["attach_policy_to_instance_profile"])("region", "auth")
    assert manager.attach_policy_to_instance_profile("p", ["a"]) is None


def test_identity_manager_keeps_region_and_credentials_and_a_logger_named_after_its_class():
    manager = complete_manager()("region", "auth")
    assert (manager.region, manager.auth) == ("region", "auth")
    assert manager.logger is __import__("logging").getLogger("Complete")
    # The base bodies do nothing and answer nothing.
    for name, signature in INTERFACE:
        arguments = ["x"] * signature.count(": ")
        assert getattr(IAMManager, name)(manager, *arguments) is None, name


def test_loggers_are_the_standard_facility_s_named_after_the_class(iam):
    import logging

    from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion

    class Derived(AWSIAMManager):
        pass

    region, auth = AWSRegion(iam.region, "US East", "use1"), AWSCloudAuth(iam.key_id, iam.secret)
    assert AWSIAMManager(region, auth).logger is logging.getLogger("AWSIAMManager")
    assert Derived(region, auth).logger is logging.getLogger("Derived")
    assert UserHub().logger is logging.getLogger("UserHub")


def test_load_takes_no_aws_sdk_and_makes_nothing(run_python):
    run = run_python("""
        import sys
        import norvanecore.user_hub as u
        print("boto3" in sys.modules, "botocore" in sys.modules)
        hub = u.UserHub()
        print(sorted(vars(hub)))
    """).check()
    assert run.stdout.split("\n")[:2] == ["False False", "['logger']"]


@pytest.mark.parametrize(
    "arn, uri",
    [
        ("arn:aws:s3:::org-bucket/config/org.json", "s3://org-bucket/config/org.json"),
        ("arn:aws:s3:::org-bucket", "s3://org-bucket"),
        ("arn:aws-cn:s3:::b/k", "s3://b/k"),
        ("arn:aws:sqs:us-east-1:123456789012:queue", ValueError),
        ("s3://b/k", ValueError),
        ("['arn:aws:s3:::b/one', 'arn:aws:s3:::b/two']", ValueError),
    ],
)
def test_util_s3_arn_to_uri(arn, uri):
    from norvanecore.util import ObjectMetaTextUtil

    if uri is ValueError:
        with pytest.raises(ValueError):
            ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(arn)
    else:
        assert ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(arn) == uri


@pytest.mark.parametrize(
    "text, search, position", [("a/b/c", "/", 3), ("abc", "/", None), ("", "/", None), ("x//", "//", 1)]
)
def test_util_last_index_of(text, search, position):
    from norvanecore.util import CoreTextUtil

    assert CoreTextUtil.get_last_index_of(text, search) == position
