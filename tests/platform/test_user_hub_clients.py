"""AWSIAMManager's construction: the credentials check, the settings object, a session from a named profile
or from keys, and the IAM and STS clients made with the region, the settings' proxies and TLS verification."""

import types

import boto3.session
import pytest

from norvanecore import user_hub
from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion, LocalCloudAuth
from norvanecore.core_settings import core_settings_glbl
from norvanecore.user_hub import AWSIAMManager


def region(name="us-east-1"):
    return AWSRegion(name, "US East (N. Virginia)", "use1")


@pytest.fixture
def client_calls(monkeypatch):
    """Every Session.client call as made: (service, keyword arguments)."""
    calls = []
    original = boto3.session.Session.client

    def client(self, service, **kwargs):
        calls.append((service, kwargs))
        return original(self, service, **kwargs)

    monkeypatch.setattr(boto3.session.Session, "client", client)
    return calls


def settings(proxy_enabled=False, bypass=False, proxies=("http://proxy:3128", "https://proxy:3128")):
    return types.SimpleNamespace(
        proxy_enabled=proxy_enabled, network__bypass_ssl_verification=bypass, get_proxy_conf_tuple=lambda: proxies
    )


@pytest.mark.parametrize("auth", [None, LocalCloudAuth(), "AKIA-as-text"], ids=["none", "local", "text"])
def test_construction_refuses_credentials_that_are_not_aws_ones_before_any_session(auth, monkeypatch):
    monkeypatch.setattr(AWSIAMManager, "_create_session", lambda self: pytest.fail("no session"))
    with pytest.raises(AssertionError) as raised:
        AWSIAMManager(region(), auth)
    assert raised.value.args == ()


def test_construction_keeps_its_fields_in_order_and_opens_both_clients(iam, client_calls):
    where, auth = region(), AWSCloudAuth(iam.key_id, iam.secret)
    manager = AWSIAMManager(where, auth)
    assert list(vars(manager)) == ["region", "auth", "logger", "core_settings", "iam_client", "sts_client"]
    assert manager.region is where and manager.auth is auth and manager.core_settings is core_settings_glbl
    assert [service for service, _ in client_calls] == ["iam", "sts"]
    assert manager.iam_client.meta.service_model.service_name == "iam"
    assert manager.sts_client.get_caller_identity()["Account"] == iam.account


@pytest.mark.parametrize("proxy_enabled, bypass", [(False, False), (False, True), (True, False), (True, True)])
def test_clients_carry_the_region_the_settings_proxies_and_verification(
    iam, client_calls, monkeypatch, proxy_enabled, bypass
):
    monkeypatch.setattr(user_hub, "core_settings_glbl", settings(proxy_enabled, bypass))
    manager = AWSIAMManager(region("eu-central-1"), AWSCloudAuth(iam.key_id, iam.secret))
    assert len(client_calls) == 2
    for service, kwargs in client_calls:
        assert sorted(kwargs) == ["config", "region_name", "verify"]
        assert kwargs["region_name"] == "eu-central-1" and kwargs["verify"] is (not bypass)
        if proxy_enabled:
            assert kwargs["config"].proxies == {"http": "http://proxy:3128", "https": "https://proxy:3128"}
        else:
            assert kwargs["config"] is None
    assert manager.sts_client.meta.region_name == "eu-central-1"


def test_an_unreadable_proxy_set_up_still_makes_clients_with_absent_proxies(iam, client_calls, monkeypatch):
    monkeypatch.setattr(user_hub, "core_settings_glbl", settings(True, proxies=(None, None)))
    AWSIAMManager(region(), AWSCloudAuth(iam.key_id, iam.secret))
    assert [kwargs["config"].proxies for _, kwargs in client_calls] == [{"http": None, "https": None}] * 2


class Watched(AWSCloudAuth):
    """AWS credentials that count the readings of their keys."""

    reads = 0

    @property
    def aws_access_key_id(self):
        Watched.reads += 1
        return super().aws_access_key_id


def session_key(manager):
    return manager._create_session().get_credentials().access_key


@pytest.mark.parametrize(
    "profile, expected",
    [
        ("static", "AKIASTATICKEY0000001"),  # the profile's keys, not the record's
        ("", "AKIARECORDKEY0000009"),  # an empty profile is no profile
        (None, "AKIARECORDKEY0000009"),
    ],
)
def test_session_from_a_named_profile_or_from_the_keys(aws_profiles, profile, expected):
    Watched.reads = 0
    auth = Watched("AKIARECORDKEY0000009", "record-secret", "record-token", aws_profile=profile)
    manager = AWSIAMManager(region(), auth)
    assert session_key(manager) == expected
    # With a profile the record's keys are never read.
    assert Watched.reads == (0 if profile else 3)


def test_session_from_keys_keeps_the_session_token(iam):
    manager = AWSIAMManager(region(), AWSCloudAuth(iam.key_id, iam.secret, "session-token-1"))
    credentials = manager._create_session().get_credentials()
    assert (credentials.access_key, credentials.secret_key, credentials.token) == (
        iam.key_id,
        iam.secret,
        "session-token-1",
    )


def test_an_sdk_error_while_a_client_is_made_leaves_the_constructor_unchanged(aws_profiles):
    from botocore.exceptions import ProfileNotFound

    with pytest.raises(ProfileNotFound):
        AWSIAMManager(region(), AWSCloudAuth(aws_profile="no-such-profile"))
