"""Cloud accounts (CloudSettings) and their manager, on the real settings file of the session."""

import logging

import pytest

from norvanecore import cloud_settings as cm
from norvanecore import cloud_spec as cs
from norvanecore.api_k8s import K8sConfig
from norvanecore.core_settings import core_settings_glbl
from norvanecore.util import SSOError
from shapes import FUNCTION, PROPERTY, STATIC, M, check_class

Settings, Manager = cm.CloudSettings, cm.CloudSettingsManager
OPT = "'Optional[str]' = None"


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            Settings,
            [
                M(
                    "__init__",
                    FUNCTION,
                    f"(self, cloud: 'str' = 'AWS', profile: {OPT}, account_id: {OPT}, user_name: {OPT}, "
                    f"access_key: {OPT}, secret_key: {OPT}, cloud_region_name: {OPT}, "
                    f"instance_profile_name: {OPT}, mfa_device: {OPT})",
                ),
                M("is_ready", PROPERTY, "(self) -> 'bool'"),
                M("set_cloud_settings_cloud_region", FUNCTION, "(self)"),
                M("to_conf_dict", FUNCTION, "(self) -> 'dict'"),
                M("from_conf_dict", STATIC, "(config_dict: 'Optional[dict]') -> \"Optional['CloudSettings']\""),
                M("_CloudSettings__key", FUNCTION, "(self)"),
                M("__hash__", FUNCTION, "(self) -> 'int'"),
                M("unique_id", PROPERTY, "(self) -> 'str'"),
                M("__eq__", FUNCTION, "(self, other) -> 'bool'"),
            ],
        ),
        (
            Manager,
            [
                M("__init__", FUNCTION, "(self)"),
                M("_startup", FUNCTION, "(self)"),
                M("_startup_with", FUNCTION, "(self, cloud_settings: 'CloudSettings')"),
                M("from_profile", FUNCTION, "(self, profile: 'str') -> 'CloudSettings'"),
                M("get_default_cloud_settings", FUNCTION, "(self) -> 'Optional[CloudSettings]'"),
                M("get_cloud_settings", FUNCTION, "(self, region: 'CloudRegion') -> 'Optional[CloudSettings]'"),
                M("get_cloud_config_list", FUNCTION, "(self) -> 'List[CloudSettings]'"),
                M(
                    "set_cloud_config_list",
                    FUNCTION,
                    "(self, cloud_settings_list: 'List[CloudSettings]', default_index: 'Optional[int]' = None)",
                ),
                M("delete_cloud_config", FUNCTION, "(self, cloud_settings: 'CloudSettings') -> 'bool'"),
            ],
        ),
    ],
)
def test_class_shapes(cls, members):
    check_class(cls, members, module="norvanecore.cloud_settings")


@pytest.fixture
def k8s_region():
    """One Kubernetes region "eu" in the settings file and the available list."""
    core_settings_glbl.save_k8s_config_list(
        [K8sConfig(host_url="https://eu.example", email="e", username="e", region_name="eu", cluster_name="c")]
    )
    cs.CloudRegions.reset_region_list()
    yield cs.CloudRegions.find("k8s", "eu")
    core_settings_glbl.save_k8s_config_list([])
    cs.CloudRegions.reset_region_list()


@pytest.mark.parametrize(
    "kwargs, auth, ready",
    [
        ({"profile": "dev"}, {"aws_profile": "dev", "_aws_access_key_id": None}, False),
        (
            {"profile": "dev", "access_key": "A", "secret_key": "S"},
            {"aws_profile": "dev", "_aws_access_key_id": None},
            False,
        ),
        (
            {"profile": "", "access_key": "A", "secret_key": "S"},
            {"aws_profile": None, "_aws_access_key_id": "A", "_aws_secret_access_key": "S"},
            True,
        ),
        ({"access_key": "", "secret_key": ""}, {"aws_profile": None, "_aws_access_key_id": ""}, True),
    ],
)
def test_credentials_of_a_record(kwargs, auth, ready):
    record = Settings(**kwargs)
    assert type(record.cloud_auth) is cs.AWSCloudAuth and record.is_ready is ready
    assert {k: getattr(record.cloud_auth, k) for k in auth} == auth
    assert (record.cloud, record.cloud_region_name, record.cloud_region) == ("AWS", None, None)
    assert (record.access_key, record.secret_key) == (kwargs.get("access_key"), kwargs.get("secret_key"))
    record.cloud_auth = None
    assert record.is_ready is True


@pytest.mark.parametrize("kwargs", [{}, {"access_key": "A"}, {"secret_key": "S"}, {"profile": "", "access_key": "A"}])
def test_records_without_usable_credentials(kwargs):
    with pytest.raises(OSError, match="^AWS local profile or NVX profile is not valid$"):
        Settings(**kwargs)


@pytest.mark.parametrize(
    "cloud, name, kind, region_name",
    [
        ("AWS", "us-east-1", cs.AWSRegion, "us-east-1"),  # the AWS table, where no account could find a region
        ("aws", "EU-WEST-1", cs.AWSRegion, "eu-west-1"),
        ("local", "anything", cs.LocalRegion, "local"),
        ("K8S", "EU", cs.K8sRegion, "eu"),  # the available list comes first
    ],
)
def test_region_names_resolve_for_every_cloud(k8s_region, cloud, name, kind, region_name):
    record = Settings(cloud=cloud, profile="p", cloud_region_name=name)
    assert type(record.cloud_region) is kind and record.cloud_region.name == region_name
    if kind is cs.K8sRegion:
        assert record.cloud_region is k8s_region


@pytest.mark.parametrize("cloud, name", [("AWS", "mars-1"), ("k8s", "us-east-1"), ("gcp", "eu")])
def test_unknown_region_names_fail_before_the_credentials(k8s_region, cloud, name):
    with pytest.raises(SystemError, match=f"^Could not find {cloud} {name}$"):
        Settings(cloud=cloud, cloud_region_name=name)


def test_region_is_resolved_again_on_request():
    record = Settings(profile="p", cloud_region_name="us-east-1")
    region = record.cloud_region
    record.cloud_region_name = None
    record.set_cloud_settings_cloud_region()
    assert record.cloud_region is region
    record.cloud_region_name = "nowhere"
    with pytest.raises(SystemError):
        record.set_cloud_settings_cloud_region()
    assert record.cloud_region is region


FULL = dict(
    cloud="AWS",
    profile="p",
    account_id="1",
    user_name="u",
    access_key="A",
    secret_key="S",
    cloud_region_name="us-east-1",
    instance_profile_name="ip",
    mfa_device="mfa",
)


@pytest.mark.parametrize(
    "record, conf",
    [
        (Settings(profile="dev"), {"cloud": "AWS", "profile": "dev"}),
        (
            Settings(**FULL),
            {
                "cloud": "AWS",
                "cloud_region": "us-east-1",
                "profile": "p",
                "account_id": "1",
                "user_name": "u",
                "access_key": "A",
                "secret_key": "S",
                "instance_profile_name": "ip",
                "mfa_device": "mfa",
            },
        ),
        (Settings(cloud="", access_key="", secret_key="", user_name=""), {}),
    ],
)
def test_settings_dictionaries(record, conf):
    d = record.to_conf_dict()
    assert d == conf and list(d) == list(conf)


@pytest.mark.parametrize(
    "conf, fields",
    [
        ({"profile": "dev"}, {"cloud": "AWS", "profile": "dev", "cloud_region_name": None}),
        ({"cloud": "", "profile": "dev"}, {"cloud": ""}),
        ({"profile": "dev", "cloud_region_name": "us-east-1"}, {"cloud_region_name": None, "cloud_region": None}),
        (
            {"access_key": 7, "secret_key": None, "account_id": 12},
            {"access_key": "7", "secret_key": "None", "account_id": "12", "profile": None},
        ),
    ],
)
def test_records_from_settings_dictionaries(conf, fields):
    record = Settings.from_conf_dict(conf)
    assert {k: getattr(record, k) for k in fields} == fields


def test_reading_back():
    assert Settings.from_conf_dict(None) is None
    with pytest.raises(OSError):
        Settings.from_conf_dict({})
    record = Settings(**FULL)
    back = Settings.from_conf_dict(record.to_conf_dict())
    assert back == record and back.unique_id == record.unique_id and back.cloud_region == record.cloud_region
    empty_user = Settings(**dict(FULL, user_name=""))
    assert Settings.from_conf_dict(empty_user.to_conf_dict()) != empty_user
    with pytest.raises(OSError):
        Settings.from_conf_dict(Settings(access_key="", secret_key="").to_conf_dict())


@pytest.mark.parametrize(
    "change, equal",
    [
        ({"access_key": "B", "secret_key": "T", "instance_profile_name": None, "mfa_device": "other"}, True),
        ({"profile": "q"}, False),
        ({"account_id": "2"}, False),
        ({"user_name": "U"}, False),
        ({"cloud_region_name": "eu-west-1"}, False),
        ({"cloud": "aws"}, False),
        ({"user_name": None}, False),
        ({"user_name": ""}, False),
    ],
)
def test_identity(change, equal):
    first, second = Settings(**FULL), Settings(**dict(FULL, **change))
    assert (first == second) is equal and (first != second) is not equal
    assert (hash(first) == hash(second)) is equal and (first.unique_id == second.unique_id) is equal
    assert first.unique_id == str(hash(first)) and first._CloudSettings__key() == ("AWS", "us-east-1", "p", "1", "u")
    assert len({first, second}) == (1 if equal else 2)


def test_comparing_with_another_kind_fails():
    record = Settings(profile="p")
    for compare in (lambda: record == "p", lambda: record != None):  # noqa: E711
        with pytest.raises(AttributeError, match="^'other' must be type of CloudSettings$"):
            compare()


# The manager, on the settings file


def account(n, region="us-east-1", **kwargs):
    return Settings(access_key=f"A{n}", secret_key=f"S{n}", user_name=f"user{n}", cloud_region_name=region, **kwargs)


@pytest.fixture
def stored():
    """stored(accounts, default) writes accounts and the default index to the settings file."""

    def write(accounts, default=None):
        core_settings_glbl.cloud_config_list = [a.to_conf_dict() for a in accounts]
        if default is not None:
            core_settings_glbl.cloud__default_config_index = default

    yield write
    core_settings_glbl.cloud_config_list = []
    core_settings_glbl.cloud__default_config_index = -1


def users(manager):
    return [a.user_name for a in manager.get_cloud_config_list()]


def test_manager_without_accounts(stored):
    stored([], -1)
    manager = Manager()
    assert (manager.core_settings, manager.logger) == (core_settings_glbl, logging.getLogger("norvane.core"))
    assert manager.get_cloud_config_list() == [] and manager.get_default_cloud_settings() is None
    assert manager.get_cloud_settings(cs.CloudRegions.get_aws_regions()[0]) is None
    assert manager.delete_cloud_config(account(1)) is False


def test_accounts_of_a_region(stored):
    stored([account(1, "eu-west-1"), account(2), account(3)], 2)
    manager = Manager()
    assert users(manager) == ["user1", "user2", "user3"]
    us_east = cs.CloudRegions.get_aws_regions()[0]
    assert manager.get_cloud_settings(us_east).user_name == "user2"
    assert manager.get_cloud_settings(cs.CloudRegion("AWS", "US-EAST-1", "", "")) is None
    assert manager.get_default_cloud_settings().user_name == "user3"


@pytest.mark.parametrize(
    "accounts, default, delete, remaining, index",
    [
        (3, 1, 0, ["user2", "user3"], 0),  # before the default: it moves down with its account
        (3, 2, 0, ["user2", "user3"], 1),
        (3, 1, 1, ["user1", "user3"], 0),  # the default itself: the first remaining one
        (3, 1, 2, ["user1", "user2"], 1),  # after the default: unchanged
        (1, 0, 0, [], -1),  # the only account
        (3, -1, 0, ["user2", "user3"], -1),  # no default
    ],
)
def test_deleting_accounts_keeps_the_default(stored, accounts, default, delete, remaining, index):
    made = [account(n) for n in range(1, accounts + 1)]
    stored(made, default)
    manager = Manager()
    before = manager.get_default_cloud_settings()
    assert manager.delete_cloud_config(made[delete]) is True
    assert users(manager) == remaining and core_settings_glbl.cloud__default_config_index == index
    after = manager.get_default_cloud_settings()
    if before is not None and before != made[delete]:
        assert after == before


def test_deleting_an_account_stored_twice_removes_the_first(stored):
    stored([account(1), account(2), account(1)], 2)
    manager = Manager()
    assert manager.delete_cloud_config(account(1)) is True
    assert users(manager) == ["user2", "user1"] and core_settings_glbl.cloud__default_config_index == 1
    with pytest.raises(AssertionError, match="^You must provide a cloud settings to delete$"):
        manager.delete_cloud_config(None)


def test_replacing_the_list(stored):
    stored([account(1)], 0)
    manager = Manager()
    manager.set_cloud_config_list([account(2), account(3)])
    assert users(manager) == ["user2", "user3"] and core_settings_glbl.cloud__default_config_index == 0
    core_settings_glbl.cloud__default_config_index = 1
    manager.set_cloud_config_list([account(4)], 0)
    assert users(manager) == ["user4"] and core_settings_glbl.cloud__default_config_index == 0


@pytest.mark.parametrize("default", [-1, 1, 5])
def test_no_default_account(stored, default):
    stored([account(1)])
    core_settings_glbl._save_value("cloud", "default_config", default)
    assert Manager().get_default_cloud_settings() is None


def test_an_unreadable_account(stored, core_logs):
    stored([account(1), account(2)], 0)
    core_settings_glbl.cloud_config_list = core_settings_glbl.cloud_config_list + [
        {"cloud": "AWS", "cloud_region": "mars-1", "profile": "p"}
    ]
    manager = Manager()
    assert manager.get_default_cloud_settings().user_name == "user1"
    with pytest.raises(SystemError, match="^Could not find AWS mars-1$"):
        manager.get_cloud_settings(cs.CloudRegions.get_aws_regions()[0])
    core_settings_glbl.cloud__default_config_index = 2
    core_logs.clear()
    assert manager.get_default_cloud_settings() is None
    [record] = [r for r in core_logs.records if r.getMessage() == "Could not get default cloud settings"]
    assert record.levelno == logging.WARNING and record.exc_info[0] is SystemError


class FakeAuth:
    """Credentials whose preparation fails as `failure` says (a class attribute set by the test)."""

    failure = None
    prepared = []

    def __init__(self, aws_access_key_id=None, aws_secret_access_key=None, aws_session_token=None, aws_profile=None):
        self.aws_profile = aws_profile

    @property
    def is_ready(self):
        return False

    def get_ready(self):
        FakeAuth.prepared.append(self.aws_profile)
        if FakeAuth.failure:
            raise FakeAuth.failure


@pytest.fixture
def fake_auth(monkeypatch):
    monkeypatch.setattr(cm, "AWSCloudAuth", FakeAuth)
    FakeAuth.prepared = []
    yield FakeAuth
    FakeAuth.failure = None


@pytest.mark.parametrize(
    "failure, message, level",
    [
        (None, None, None),
        (SSOError("expired"), "SSO Login feature is disabled.", logging.WARNING),
        (RuntimeError("broken"), "Could not startup CloudSettingsManager", logging.ERROR),
    ],
)
def test_startup_prepares_the_default_account(stored, fake_auth, core_logs, failure, message, level):
    stored([Settings(profile="one"), Settings(profile="two")], 1)
    fake_auth.failure = failure
    core_logs.clear()
    Manager()
    assert fake_auth.prepared == ["two"]
    records = [
        (r.getMessage(), r.levelno, r.exc_info is not None and r.exc_info[0] is not None)
        for r in core_logs.records
        if r.name == "norvane.core"
    ]
    assert records == ([] if message is None else [(message, level, level == logging.ERROR)])


def test_accounts_from_a_profile(stored, fake_auth, core_logs):
    stored([])
    manager = Manager()
    fake_auth.failure = SSOError("no token")
    record = manager.from_profile("sso")
    assert record.profile == "sso" and record.is_ready is False and fake_auth.prepared == ["sso"]
    assert "SSO Login feature is disabled." in [r.getMessage() for r in core_logs.records]
    assert manager.get_cloud_config_list() == []
    fake_auth.failure = ValueError("bad profile")
    with pytest.raises(ValueError, match="bad profile"):
        manager.from_profile("other")
    with pytest.raises(OSError):
        manager.from_profile("")


@pytest.mark.parametrize(
    "profile, key, warned",
    [
        ("static", "AKIASTATICKEY0000001", False),
        ("sso-no-cache", None, True),  # botocore's token-load error, forgiven as single sign-on
        ("sso-cached", None, True),  # the portal refuses the cached token
    ],
)
def test_accounts_from_real_profiles(stored, aws_profiles, core_logs, profile, key, warned):
    stored([])
    record = Manager().from_profile(profile)
    assert record.cloud_auth._aws_access_key_id == key and record.is_ready is (key is not None)
    assert ("SSO Login feature is disabled." in [r.getMessage() for r in core_logs.records]) is warned
