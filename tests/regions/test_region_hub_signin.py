"""Signing in to a region on the fake console: the facade's refusal to be instantiated, the worker test, what
sign-in sends, stores and raises, and the region's two token accessors."""
import os

import pytest

from norvanecore.region_hub import Region, regions

from signin_helpers import settings, written  # noqa: F401  (fixture)
from worker_helpers import messages

AUTH = "/console/api/auth/"
REFRESH = "/console/api/auth/refresh/"
CLUSTER = "/console/api/central/clusterdefinition/"
EMAIL = "ada@example.com"
PASSWORD = "pw of ada"


@pytest.fixture
def site(site, settings):
    """The fake site with the user ada (password PASSWORD); `site.refresh` is the refresh token it keeps for her,
    `site.host` the site's URL without its scheme."""
    site.refresh = site.add_user(EMAIL, PASSWORD, "ada")
    site.host = site.url.replace("http://", "")
    return site


def paths(console):
    return [(r.method, r.path) for r in console.requests]


def stored(settings):
    return settings.get_k8s_config_list()


# --- the facade itself --------------------------------------------------------------------------------------

def test_the_facade_cannot_be_instantiated_and_names_the_class_asked_for():
    class Derived(regions):
        pass

    for cls in (regions, Derived):
        name = cls.__name__
        with pytest.raises(SystemError) as raised:
            cls()
        assert str(raised.value) == (f"{name} class cannot be instantiated. Please call methods directly, e.g. "
                                     f"{name}.some_method()")


@pytest.mark.parametrize("instance_id, on_worker", [(None, False), ("", True), ("wn-7", True)])
def test_running_on_a_worker_is_a_set_instance_id(monkeypatch, instance_id, on_worker):
    if instance_id is None:
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    else:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", instance_id)
    assert regions.running_on_a_worker() is on_worker


# --- sign-in ------------------------------------------------------------------------------------------------

def test_password_sign_in_stores_the_region_and_makes_it_the_default(site, settings, sdk_logs):
    region = regions.login(site.url, EMAIL, PASSWORD)

    assert type(region) is Region
    assert (region.url, region.email, region.username, region.refresh_token) == (site.url, EMAIL, "ada", site.refresh)
    assert region.key == "ada@" + site.host
    assert region._access_token is None   # the region's own gateway fetches one when it needs it
    assert paths(site) == [("POST", AUTH), ("GET", CLUSTER)]
    assert site.requests[0].form == [("email", EMAIL), ("password", PASSWORD)]
    assert messages(sdk_logs, "INFO") == ["Logged in to region: ada@" + site.host]

    [record] = stored(settings)
    assert (record.host_url, record.email, record.username, record.refresh_token) == (site.url, EMAIL, "ada",
                                                                                      site.refresh)
    assert (record.region_name, record.cluster_name) == ("eu-fake-1", "fake-cluster")
    assert record.key == region.key and settings.k8s__default_region_key == region.key
    assert record.password_in_plain_text is None
    assert region.is_default


def test_sign_in_over_https_keys_the_region_by_the_url_without_scheme(console_tls, site, settings, monkeypatch,
                                                                       sdk_logs):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", site.ca_file)
    region = regions.login(site.tls_url, EMAIL, PASSWORD)

    host = site.tls_url.replace("https://", "")
    assert host.startswith("localhost:") and region.key == "ada@" + host
    assert [r.key for r in stored(settings)] == [region.key] and settings.k8s__default_region_key == region.key
    assert messages(sdk_logs, "INFO") == ["Logged in to region: ada@" + host]


def test_refresh_token_sign_in_posts_the_token(site, settings):
    region = regions.login(site.url, EMAIL, refresh_token=site.refresh)

    assert paths(site) == [("POST", REFRESH), ("GET", CLUSTER)]
    assert site.requests[0].form == [("refresh", site.refresh)]
    assert (region.username, region.refresh_token) == ("ada", site.refresh)
    assert [r.key for r in stored(settings)] == [region.key]


@pytest.mark.parametrize("by_password, save_password, kept", [
    (True, True, PASSWORD),
    (True, False, None),
    (False, True, None),     # sign-in by refresh token: no password to keep
])
def test_a_password_is_kept_only_when_asked_for_and_never_in_clear(site, settings, settings_home, by_password,
                                                                    save_password, kept):
    credentials = {"password": PASSWORD} if by_password else {"refresh_token": site.refresh}
    regions.login(site.url, EMAIL, save_password=save_password, **credentials)

    [record] = stored(settings)
    assert record.password_in_plain_text == kept
    assert PASSWORD not in written(settings_home)


def test_without_save_config_the_settings_stay_untouched(site, settings):
    region = regions.login(site.url, EMAIL, PASSWORD, save_password=True, save_config=False)

    assert region.key == "ada@" + site.host
    assert stored(settings) == [] and settings.k8s__default_region_key == ""
    assert not os.path.exists(settings.get_config_file_path())


def test_a_repeated_sign_in_replaces_the_record_in_its_place(site, settings):
    site.add_user("bob@example.com", "pw of bob", "bob")
    regions.login(site.url, EMAIL, PASSWORD, save_password=True)
    regions.login(site.url, "bob@example.com", "pw of bob")
    regions.login(site.url, EMAIL, refresh_token=site.refresh)

    records = stored(settings)
    assert [r.key for r in records] == ["ada@" + site.host, "bob@" + site.host]
    assert records[0].password_in_plain_text is None   # the second sign-in's values
    assert settings.k8s__default_region_key == "bob@" + site.host


def test_an_answer_without_username_is_saved_before_the_check_fails(site, settings):
    site.reply("POST", AUTH, json={"refresh": "refresh-x", "access": site.issue_access("ada")})

    with pytest.raises(AssertionError) as raised:
        regions.login(site.url, EMAIL, PASSWORD)

    assert str(raised.value) == "Could not locate username for region: None@" + site.host
    [record] = stored(settings)
    assert (record.username, record.refresh_token) == (None, "refresh-x")
    assert settings.k8s__default_region_key == "None@" + site.host


def test_a_refused_cluster_definition_stores_nothing(site, settings):
    site.reply("GET", CLUSTER, status=500, json={"msg": "cluster down", "details": "no etcd"})

    with pytest.raises(ConnectionError) as raised:
        regions.login(site.url, EMAIL, PASSWORD, save_password=True)

    text = str(raised.value)
    assert text.startswith("Could not connect to Norvane AI region. Could not get kubernetes cluster metadata.")
    assert "\nDetails: " in text
    assert stored(settings) == [] and not os.path.exists(settings.get_config_file_path())


def test_an_empty_cluster_definition_fails_before_anything_is_stored(site, settings, monkeypatch):
    from norvanecore.core_spec import OPResult
    from norvanecore.k8s_console_gateway import K8sConsoleGateway

    monkeypatch.setattr(K8sConsoleGateway, "get_cluster_definition", lambda self: (None, OPResult(success=True)))
    with pytest.raises(AssertionError, match="^Could not locate K8s cluster definition$"):
        regions.login(site.url, EMAIL, PASSWORD)
    assert stored(settings) == []


@pytest.mark.parametrize("credentials, error, text", [
    ({}, AssertionError, "If no password is provided, refresh token must be"),
    ({"password": "wrong"}, "UnauthorizedError", "Unable to get access token for ada@example.com. \nDetails: "),
    ({"refresh_token": "refresh-unknown"}, "UnauthorizedError", "Unable to get access token for ada@example.com."),
])
def test_the_token_managers_refusals_reach_the_caller(site, settings, credentials, error, text):
    from norvanecore import util

    error = getattr(util, error) if isinstance(error, str) else error
    with pytest.raises(error) as raised:
        regions.login(site.url, EMAIL, **credentials)
    assert str(raised.value).startswith(text)
    assert stored(settings) == [] and ("GET", CLUSTER) not in paths(site)


def test_further_arguments_are_ignored(site, settings):
    region = regions.login(site.url, EMAIL, PASSWORD, None, False, None, True, "an eighth", foo="bar")
    assert region.key == "ada@" + site.host and len(stored(settings)) == 1


def test_signed_in_regions_are_listed_made_default_and_found(site, settings):
    site.add_user("bob@example.com", "pw of bob", "bob")
    ada = regions.login(site.url, EMAIL, PASSWORD)
    regions.login(site.url, "bob@example.com", "pw of bob")

    assert [r.key for r in regions.get_region_list()] == [ada.key, "bob@" + site.host]
    assert regions.get_default_region().key == "bob@" + site.host
    assert regions.set_default_region(site.url.replace("127.0.0.1", "ada@127.0.0.1")) is True
    assert settings.k8s__default_region_key == ada.key
    found = regions.get_region(ada.key)
    assert found == ada and regions.current_region() is found


# --- the region's tokens ------------------------------------------------------------------------------------

def test_refresh_and_access_token_signs_in_again_on_every_call(site, settings):
    region = regions.login(site.url, EMAIL, PASSWORD)
    before = len(site.requests)

    pairs = [region.get_refresh_and_access_token() for _ in range(2)]

    assert paths(site)[before:] == [("POST", REFRESH), ("POST", REFRESH)]
    assert [refresh for refresh, _ in pairs] == [site.refresh, site.refresh]
    first, second = (access for _, access in pairs)
    assert first != second
    assert all(type(pair) is tuple for pair in pairs)


def test_access_token_is_held_while_it_stays_valid(site, settings):
    region = Region(site.url, EMAIL, "ada", site.refresh)

    token = region.get_access_token()
    assert region.get_access_token() == token
    assert paths(site) == [("POST", REFRESH)]
    assert isinstance(token, str) and token.count(".") == 2
