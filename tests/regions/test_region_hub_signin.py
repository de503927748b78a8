"""Signing in to a region on the fake region site: what sign-in sends, stores, logs and raises, and the signed-in
region listed, made the default and found."""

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
    site.refresh = site.console.add_user(EMAIL, PASSWORD, "ada")
    site.host = site.url.replace("http://", "")
    return site


def paths(site):
    return [(r.method, r.path) for r in site.console.requests]


def stored(settings):
    return settings.get_k8s_config_list()


def settings_file(settings):
    """The settings file's text, None while there is none."""
    path = settings.get_config_file_path()
    return open(path).read() if os.path.exists(path) else None


def test_password_sign_in_stores_the_region_and_makes_it_the_default(site, settings, sdk_logs):
    region = regions.login(site.url, EMAIL, PASSWORD)

    assert type(region) is Region
    assert (region.url, region.email, region.username, region.refresh_token) == (site.url, EMAIL, "ada", site.refresh)
    assert region.key == "ada@" + site.host
    assert region._access_token is None  # the region's own gateway fetches one when it needs it
    assert paths(site) == [("POST", AUTH), ("GET", CLUSTER)]
    assert site.console.requests[0].form == [("email", EMAIL), ("password", PASSWORD)]
    assert messages(sdk_logs, "INFO") == ["Logged in to region: ada@" + site.host]

    [record] = stored(settings)
    assert (record.host_url, record.email, record.username, record.refresh_token) == (
        site.url,
        EMAIL,
        "ada",
        site.refresh,
    )
    assert (record.region_name, record.cluster_name) == ("eu-fake-1", "fake-cluster")
    assert record.key == region.key and settings.k8s__default_region_key == region.key
    assert record.password_in_plain_text is None
    assert region.is_default


def test_sign_in_over_https_keys_the_region_by_the_url_without_scheme(
    console_tls, site, settings, monkeypatch, sdk_logs
):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", console_tls.ca_file)
    region = regions.login(console_tls.tls_url, EMAIL, PASSWORD)

    host = console_tls.tls_url.replace("https://", "")
    assert host.startswith("localhost:") and region.key == "ada@" + host
    assert [r.key for r in stored(settings)] == [region.key] and settings.k8s__default_region_key == region.key
    assert messages(sdk_logs, "INFO") == ["Logged in to region: ada@" + host]


def test_sign_in_with_the_address_as_a_browser_shows_it(site, settings):
    url = site.url + "/"
    region = regions.login(url, EMAIL, PASSWORD)

    assert paths(site) == [("POST", AUTH), ("GET", CLUSTER)]
    # The address and what is keyed and stored by it stay as given.
    assert region.url == url and region.key == "ada@" + site.host + "/"
    [record] = stored(settings)
    assert (record.host_url, record.key, record.cluster_name) == (url, region.key, "fake-cluster")


def test_refresh_token_sign_in_posts_the_token(site, settings):
    region = regions.login(site.url, EMAIL, refresh_token=site.refresh)

    assert paths(site) == [("POST", REFRESH), ("GET", CLUSTER)]
    assert site.console.requests[0].form == [("refresh", site.refresh)]
    assert (region.username, region.refresh_token) == ("ada", site.refresh)
    assert [r.key for r in stored(settings)] == [region.key]


@pytest.mark.parametrize(
    "by_password, save_password, kept",
    [
        (True, True, PASSWORD),
        (True, False, None),
        (False, True, None),  # sign-in by refresh token: no password to keep
    ],
)
def test_a_password_is_kept_only_when_asked_for_and_never_in_clear(
    site, settings, settings_home, by_password, save_password, kept
):
    credentials = {"password": PASSWORD} if by_password else {"refresh_token": site.refresh}
    regions.login(site.url, EMAIL, save_password=save_password, **credentials)

    [record] = stored(settings)
    assert record.password_in_plain_text == kept
    assert PASSWORD not in written(settings_home)


def test_without_save_config_the_settings_stay_untouched(site, settings):
    before = settings_file(settings)
    region = regions.login(site.url, EMAIL, PASSWORD, save_password=True, save_config=False)

    assert region.key == "ada@" + site.host
    assert stored(settings) == [] and settings.k8s__default_region_key == ""
    assert settings_file(settings) == before


def test_a_repeated_sign_in_replaces_the_record_in_its_place(site, settings):
    site.console.add_user("bob@example.com", "pw of bob", "bob")
    regions.login(site.url, EMAIL, PASSWORD, save_password=True)
    regions.login(site.url, "bob@example.com", "pw of bob")
    regions.login(site.url, EMAIL, refresh_token=site.refresh)

    records = stored(settings)
    assert [r.key for r in records] == ["ada@" + site.host, "bob@" + site.host]
    assert records[0].password_in_plain_text is None  # the second sign-in's values
    assert settings.k8s__default_region_key == "bob@" + site.host


def test_an_answer_without_username_is_saved_before_the_check_fails(site, settings):
    site.console.reply("POST", AUTH, json={"refresh": "refresh-x", "access": site.console.issue_access("ada")})

    with pytest.raises(AssertionError) as raised:
        regions.login(site.url, EMAIL, PASSWORD)

    assert str(raised.value) == "Could not locate username for region: None@" + site.host
    [record] = stored(settings)
    assert (record.username, record.refresh_token) == (None, "refresh-x")
    assert settings.k8s__default_region_key == "None@" + site.host


def test_under_optimisation_the_username_check_is_skipped(site, settings, settings_home, run_python):
    site.console.reply("POST", AUTH, json={"refresh": "refresh-x", "access": site.console.issue_access("ada")})
    run = run_python(
        f"""
        from norvanecore.region_hub import regions
        region = regions.login({site.url!r}, {EMAIL!r}, "any")
        print(region.key)
    """,
        home=settings_home,
        flags=("-O",),
    ).check()
    assert run.stdout.splitlines()[-1] == "None@" + site.host


def test_a_refused_cluster_definition_stores_nothing(site, settings):
    site.console.reply("GET", CLUSTER, status=500, json={"msg": "cluster down", "details": "no etcd"})
    before = settings_file(settings)

    with pytest.raises(ConnectionError) as raised:
        regions.login(site.url, EMAIL, PASSWORD, save_password=True)

    text = str(raised.value)
    assert text.startswith("Could not connect to Norvane AI region. Could not get kubernetes cluster metadata.")
    assert "\nDetails: " in text
    assert stored(settings) == [] and settings_file(settings) == before


def test_an_empty_cluster_definition_fails_before_anything_is_stored(site, settings, monkeypatch):
    from norvanecore.core_spec import OPResult
    from norvanecore.k8s_console_gateway import K8sConsoleGateway

    monkeypatch.setattr(K8sConsoleGateway, "get_cluster_definition", lambda self: (None, OPResult(success=True)))
    with pytest.raises(AssertionError, match="^Could not locate K8s cluster definition$"):
        regions.login(site.url, EMAIL, PASSWORD)
    assert stored(settings) == []


@pytest.mark.parametrize(
    "credentials, error, text",
    [
        ({}, AssertionError, "If no password is provided, refresh token must be"),
        ({"password": "wrong"}, "UnauthorizedError", "Unable to get access token for ada@example.com. \nDetails: "),
        ({"refresh_token": "refresh-unknown"}, "UnauthorizedError", "Unable to get access token for ada@example.com."),
    ],
)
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
    site.console.add_user("bob@example.com", "pw of bob", "bob")
    ada = regions.login(site.url, EMAIL, PASSWORD)
    regions.login(site.url, "bob@example.com", "pw of bob")

    assert [r.key for r in regions.get_region_list()] == [ada.key, "bob@" + site.host]
    assert regions.get_default_region().key == "bob@" + site.host
    assert regions.set_default_region(site.url.replace("127.0.0.1", "ada@127.0.0.1")) is True
    assert settings.k8s__default_region_key == ada.key
    found = regions.get_region(ada.key)
    assert found == ada and regions.current_region() is found


@pytest.mark.parametrize("address", ["{host}", "ftp://{host}", "//{host}", "", "localhost:8080/console"])
def test_an_address_without_http_or_https_is_refused_before_any_request(site, settings, address):
    url = address.format(host=site.host)
    with pytest.raises(ValueError, match=r"^The region URL must begin with http:// or https:// .*, not " + repr(url)):
        regions.login(url, EMAIL, PASSWORD)
    assert paths(site) == [] and stored(settings) == []


def test_the_scheme_is_read_in_any_case(site):
    region = regions.login(site.url.replace("http://", "HTTP://"), EMAIL, PASSWORD)
    assert region.username == "ada"
