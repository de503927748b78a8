"""A region's model and app API session tokens on the fake region site: the id read from the metadata the host
serves for an API URL (the model's with the region's refresh token, the app's without one), then the console's
token for that id; the refusals on each side; and the addresses the refresh token may go to."""

import pytest

from norvanecore import region_hub
from norvanecore.region_hub import Region
from peers.console_registry import APP_AUTH, APPS, MODEL_AUTH, MODELS, Registry
from peers.hosting import Reply

NO_MODEL_ID = (
    "Could not locate model id to get api access token. Please retry, or explicitly provide an API access token"
)
MODEL_API = "/pre/m1/v3/predict"
APP_API = "/pre/app1/api/v2/"


@pytest.fixture
def registry(site):
    """The site's registry with model 17 and app 7."""
    kept = next(g for g in site.console.groups if isinstance(g, Registry))
    kept.add(MODELS, id=17, name="m1", model_prefix={"key": "pk", "prefix": "pre"}, model_versions=[])
    kept.add(APPS, id=7, name="app1", app_prefix={"key": "ak", "prefix": "pre"}, app_versions=[])
    return kept


def token_requests(site, path):
    return [dict(r.form or []) for r in site.console.requests_to(path)]


def errors(sdk_logs):
    return [r.getMessage() for r in sdk_logs.records if r.levelname == "ERROR" and r.name == "norvane.core.sdk"]


# ---------------------------------------------------------------------------------------------------------
# Model tokens
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("status", [200, 503])
@pytest.mark.parametrize("for_upload, sent", [(False, "False"), (True, "True")])
def test_a_model_token_for_the_id_the_metadata_names(site, site_region, registry, status, for_upload, sent):
    # An answer with an error status still serves when its headers name the model.
    site.hosting.script("GET", MODEL_API, Reply(status, {}, [("x-nvx-model-id", "17")]))
    token = site_region.get_model_api_session_token(site.url + MODEL_API, for_upload)
    [read] = site.hosting.requests
    assert read.header("Authorization") == "Bearer " + site_region.refresh_token
    assert registry.tokens == [(MODEL_AUTH, "17", sent, token)]
    assert token.startswith("model-token-")


@pytest.mark.parametrize("headers", [[], [("x-nvx-model-id", "0")], [("x-nvx-model-id", "seventeen")]])
def test_metadata_without_a_model_id_asks_the_console_nothing(site, site_region, registry, headers):
    site.hosting.script("GET", MODEL_API, Reply(200, {}, headers))
    with pytest.raises(ValueError) as caught:
        site_region.get_model_api_session_token(site.url + MODEL_API)
    assert str(caught.value) == NO_MODEL_ID
    assert token_requests(site, MODEL_AUTH) == []


def test_a_refused_model_token_is_logged_and_none(site, site_region, registry, sdk_logs):
    site.hosting.script("GET", MODEL_API, Reply(200, {}, [("x-nvx-model-id", "99")]))
    assert site_region.get_model_api_session_token(site.url + MODEL_API) is None
    assert token_requests(site, MODEL_AUTH) == [{"model_id": "99", "upload": "False"}]
    assert errors(sdk_logs) == [
        "Could not get model api session token.\nCould not get model auth token\nUnknown model\nDetails: 99"
    ]


@pytest.mark.parametrize("refresh_token", [None, ""])
def test_a_region_without_a_refresh_token_reads_nothing(site, site_region, refresh_token):
    site_region.refresh_token = refresh_token
    with pytest.raises(AssertionError) as caught:
        site_region.get_model_api_session_token(site.url + MODEL_API)
    assert str(caught.value) == "Could not get refresh token"
    assert site.hosting.requests == [] and site.console.requests == []


def test_an_empty_api_url_leaves_the_address_to_the_gateway(site, site_region):
    with pytest.raises(AssertionError) as caught:
        site_region.get_model_api_session_token("")
    assert str(caught.value) == "no model prefix provided"


class MetadataReads:
    """ModelHostGateway in the region module's place: records the URLs it is asked to read and answers with
    header metadata that names no model (so an accepted URL ends in the missing-id ValueError)."""

    def __init__(self):
        self.urls = []
        outer = self

        class Gateway:
            def get_model_config(self, host_url, token, model_api_url=None, **rest):
                outer.urls.append(model_api_url)
                return None, None, None

        self.Gateway = Gateway


@pytest.fixture
def reads(monkeypatch):
    recorder = MetadataReads()
    monkeypatch.setattr(region_hub, "ModelHostGateway", recorder.Gateway)
    return recorder


def value_error(region_url, api_url):
    """The text of the ValueError that a model token for api_url raises on a region of region_url."""
    region = Region(url=region_url, email="ada@example.com", username="ada", refresh_token="refresh-ada")
    with pytest.raises(ValueError) as caught:
        region.get_model_api_session_token(api_url)
    return str(caught.value)


# The refresh token goes with the metadata read, so the URL must be an address of the region: its scheme,
# host (any case) and port, a default port counting as given.
@pytest.mark.parametrize(
    "region_url, api_url",
    [
        ("http://console.example", "http://console.example/api/m1/predict"),
        ("http://console.example", "http://CONSOLE.Example/api/m1/predict"),
        ("http://console.example", "http://console.example:80/api"),
        ("https://console.example", "https://console.example:443/api"),
        ("https://console.example:443/", "https://console.example/api"),
        ("HTTPS://Console.example", "https://console.example/api"),
        ("http://console.example:8000", "http://console.example:8000/pre/m1/v1/?a=1"),
        ("http://[::1]:8000", "http://[::1]:8000/api"),
    ],
)
def test_an_address_of_the_region_is_read(settings_home, reads, region_url, api_url):
    assert value_error(region_url, api_url) == NO_MODEL_ID
    assert reads.urls == [api_url]


@pytest.mark.parametrize(
    "region_url, api_url",
    [
        ("http://console.example", "https://console.example/api"),
        ("https://console.example", "http://console.example/api"),
        ("http://console.example", "http://console.example:8080/api"),
        ("http://console.example:8000", "http://console.example/api"),
        ("https://console.example", "https://console.example:80/api"),
        ("http://console.example", "http://elsewhere.example/api"),
        ("http://console.example", "http://console.example.elsewhere.example/api"),
        ("http://console.example", "http://console.example@elsewhere.example/api"),
        ("http://console.example", "http://ada:pw@console.example/api"),
        ("http://console.example", "http://elsewhere.example\\@console.example/api"),
        ("http://console.example", "/api/m1/predict"),
        ("http://console.example", "console.example/api"),
        ("http://console.example", "ftp://console.example/api"),
        ("console.example", "console.example/api"),
    ],
)
def test_any_other_address_is_refused_before_any_request(settings_home, reads, region_url, api_url):
    assert f" is not an address of the region {region_url} " in value_error(region_url, api_url)
    assert reads.urls == []


@pytest.mark.parametrize(
    "region_url, api_url, shown",
    [
        (
            "http://console.example",
            "http://ada:pw-secret@console.example:8080/api?a=1",
            "'http://***@console.example:8080/api?a=1' is not an address of the region http://console.example",
        ),
        (
            "http://console.example",
            "http://tok-secret@elsewhere.example/api",
            "'http://***@elsewhere.example/api' is not an address of the region http://console.example",
        ),
        (
            "http://console.example",
            "http://elsewhere.example/api",
            "'http://elsewhere.example/api' is not an address of the region http://console.example",
        ),
        (
            "http://ada:pw-secret@console.example",
            "http://elsewhere.example/api",
            "'http://elsewhere.example/api' is not an address of the region http://***@console.example",
        ),
    ],
)
def test_a_refused_address_is_shown_without_its_user_part(settings_home, reads, region_url, api_url, shown):
    assert value_error(region_url, api_url) == (
        f"api_url {shown} (scheme, host and port): the region's refresh token is sent only there"
    )


def test_a_refused_address_never_reaches_the_site(site, site_region, registry):
    elsewhere = site.url.replace("127.0.0.1", "localhost")
    with pytest.raises(ValueError):
        site_region.get_model_api_session_token(elsewhere + MODEL_API)
    assert site.hosting.requests == [] and site.console.requests == []


def test_no_token_reaches_a_log(site, site_region, registry, every_log):
    # Issued and refused model and app tokens, debug lines included: the refresh token and the session tokens
    # are never written out.
    site.hosting.script("GET", MODEL_API, Reply(200, {}, [("x-nvx-model-id", "17")]))
    issued = [
        site_region.get_model_api_session_token(site.url + MODEL_API),
        site_region.get_app_api_session_token(app_id=7),
    ]
    site.hosting.script("GET", MODEL_API, Reply(200, {}, [("x-nvx-model-id", "99")]))
    assert site_region.get_model_api_session_token(site.url + MODEL_API) is None
    with pytest.raises(ConnectionError):
        site_region.get_app_api_session_token(app_id=9)
    secrets = [site_region.refresh_token, *issued]
    texts = [r.getMessage() for r in every_log.records]
    assert any(r.levelname == "DEBUG" for r in every_log.records)
    assert [t for t in texts if any(secret in t for secret in secrets)] == []


# ---------------------------------------------------------------------------------------------------------
# App tokens
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("app_id", ["7", 7])
@pytest.mark.parametrize("for_upload, sent", [(False, "False"), (True, "True")])
def test_an_app_token_for_the_id_the_metadata_names(site, site_region, registry, app_id, for_upload, sent):
    site.hosting.script("GET", APP_API, Reply(200, {"app_id": app_id}), query="nvx_sys_task=meta")
    token = site_region.get_app_api_session_token(site.url + APP_API, for_upload=for_upload)
    [read] = site.hosting.requests
    assert read.header("Authorization") is None  # the app host gets no token of the region
    assert registry.tokens == [(APP_AUTH, "7", sent, token)]
    assert token.startswith("app-token-")


@pytest.mark.parametrize("api_url", [None, "http://elsewhere.example/api/"])
def test_a_given_app_id_reads_no_metadata(site, site_region, registry, api_url):
    token = site_region.get_app_api_session_token(api_url, 7)
    assert site.hosting.requests == []
    assert registry.tokens == [(APP_AUTH, "7", "False", token)]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "One of app_id or api_url must be provided"),
        ({"api_url": ""}, "Could not locate app_id"),
    ],
)
def test_app_arguments_that_name_no_app(site, site_region, kwargs, message):
    with pytest.raises(AssertionError) as caught:
        site_region.get_app_api_session_token(**kwargs)
    assert str(caught.value) == message
    assert site.hosting.requests == [] and site.console.requests == []


@pytest.mark.parametrize(
    "reply, error, message",
    [
        (Reply(200, {"name": "app1"}), AssertionError, "Could not get app_id part of app meta"),
        (Reply(200, {"app_id": "seven"}), ValueError, "invalid literal for int() with base 10: 'seven'"),
        (Reply(200, {"app_id": None}), TypeError, None),
    ],
)
def test_app_metadata_without_a_usable_id(site, site_region, registry, reply, error, message):
    site.hosting.script("GET", APP_API, reply, query="nvx_sys_task=meta")
    with pytest.raises(error) as caught:
        site_region.get_app_api_session_token(site.url + APP_API)
    if message is not None:
        assert str(caught.value) == message
    assert token_requests(site, APP_AUTH) == []


def test_a_refused_app_metadata_read(site, site_region, registry):
    site.hosting.script("GET", APP_API, Reply(503, {"msg": "host down", "details": "later"}), query="nvx_sys_task=meta")
    with pytest.raises(ConnectionError) as caught:
        site_region.get_app_api_session_token(site.url + APP_API)
    assert str(caught.value).startswith("Could not locate app meta information: ")
    assert "host down" in str(caught.value)
    assert token_requests(site, APP_AUTH) == []


def test_a_refused_app_token_is_logged_once_and_raised(site, site_region, registry, sdk_logs):
    with pytest.raises(ConnectionError) as caught:
        site_region.get_app_api_session_token(app_id=9)
    msgs = "Could not get app auth token.\nUnknown app\nDetails: 9"
    assert errors(sdk_logs) == [msgs]
    assert str(caught.value) == "Could not get token: " + msgs


# The app token checks under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "app assertions": """
        from norvanecore.core_spec import OPResult
        from norvanecore import region_hub

        class Console:
            def get_app_token(self, app_id, upload):
                print("asked for", app_id)
                return "tok", OPResult(success=True)

        class Gateway:
            def get_app_config(self, api_url):
                return {}, {"name": "app1"}, OPResult(success=True)

        region_hub.AppHostGateway = Gateway
        region = region_hub.Region(url="http://console.example", refresh_token="r")
        region._console_client = Console()
        print(region.get_app_api_session_token())
        try:
            region.get_app_api_session_token("http://console.example/pre/app1/api/v1/")
        except KeyError as e:
            print("KeyError", e)
    """,
}


def test_the_app_assertions_are_skipped_under_optimisation(optimized_checks):
    # Without the checks the console is asked for app None, and metadata without an id is indexed directly.
    run = optimized_checks["app assertions"].check()
    assert run.stdout.splitlines() == ["asked for None", "tok", "KeyError 'app_id'"]
