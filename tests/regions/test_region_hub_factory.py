"""The region factory on the fake region site: a worker configuration (dictionary, JSON text or file) to the
current region, a region of its own credentials, or a signed-in region found by its key; its refusals; and
the worker shortcuts of regions, which pass the caller's configuration on unchanged."""

import json

import pytest

from norvanecore.region_hub import Region, regions
from worker_helpers import messages

NO_URL = "No url located in worker configuration. Will use current or default region."


@pytest.fixture
def two_users(site, signed_in):
    """ada then bob signed in on the site (bob, saved last, is the default region)."""
    return signed_in("ada@example.com"), signed_in("bob@example.com")


def remembered():
    return regions._regions__last_region


@pytest.mark.parametrize("worker_config", [None, {}, ""])
def test_no_configuration_gives_the_current_region(two_users, worker_config):
    region = regions.region_factory(worker_config)
    assert region.key == two_users[1].key


def test_a_configuration_without_an_address_gives_the_current_region(site, two_users, sdk_logs):
    # Its credentials are not used.
    config = {"email": "carol@example.com", "refresh_token": "refresh-carol"}
    assert regions.region_factory(config).key == two_users[1].key
    assert NO_URL in messages(sdk_logs, "DEBUG")


@pytest.mark.parametrize(
    "make",
    [
        lambda config, path: config,
        lambda config, path: json.dumps(config),
        lambda config, path: path.write_text(json.dumps(config)) and str(path),
    ],
)
@pytest.mark.parametrize(
    "fields, user",
    [
        ({"username": "ada"}, "ada"),
        ({"username": "ada", "email": "not-an-address"}, "ada"),  # the e-mail is then not tested
        ({"email": "ada@example.com"}, "ada"),
        ({"email": "ada@x@y", "username": ""}, "ada"),
        ({}, "ada"),  # the first user on that host
    ],
)
def test_a_signed_in_region_is_found_by_its_key(site, two_users, tmp_path, make, fields, user):
    config = make(dict(fields, url=site.url), tmp_path / "worker.json")
    region = regions.region_factory(config)
    assert region.key == f"{user}@{site.url.split('://')[1]}"
    assert remembered() is region


@pytest.mark.parametrize(
    "address",
    [
        {"url": "{url}", "service_url": "http://elsewhere.example"},  # url wins
        {"service_url": "{url}"},
    ],
)
def test_the_address_is_url_else_service_url(site, two_users, address):
    config = {name: value.format(url=site.url) for name, value in address.items()}
    assert regions.region_factory(dict(config, username="ada")).key == two_users[0].key


def test_a_key_that_names_no_signed_in_region(site, two_users):
    with pytest.raises(ConnectionError):
        regions.region_factory({"url": site.url, "username": "carol"})


@pytest.mark.parametrize(
    "fields, username",
    [
        ({"email": "dan@example.com"}, "dan"),
        ({"email": "dan@example.com", "username": "daniel"}, "daniel"),
        ({"email": "dan@example.com", "username": None}, "None"),  # a JSON null is the text "None"
    ],
)
def test_a_refresh_token_gives_a_region_of_its_own(site, settings_home, fields, username):
    config = dict(fields, url=site.url, refresh_token="refresh-dan")
    first, second = regions.region_factory(config), regions.region_factory(config)
    assert type(first) is Region and first is not second
    assert (first.url, first.email, first.username, first.refresh_token) == (
        site.url,
        "dan@example.com",
        username,
        "refresh-dan",
    )
    # Not remembered, not saved, nothing asked of the console.
    assert remembered() is None
    from norvanecore.core_settings import core_settings_glbl

    assert core_settings_glbl.get_k8s_config_list() == []
    assert site.console.requests == []


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ({"email": ""}, AssertionError, "No email located"),
        ({"email": "", "refresh_token": "r"}, AssertionError, "No email located"),
        ({"email": "dan.example.com"}, ValueError, "Invalid email dan.example.com"),
        ({"email": "dan.example.com", "username": ""}, ValueError, "Invalid email dan.example.com"),
        ({"refresh_token": "r"}, ValueError, "If a refresh token is provided, email must also be provided."),
        (
            {"refresh_token": "r", "username": "dan"},
            ValueError,
            "If a refresh token is provided, email must also be provided.",
        ),
        ({"refresh_token": "r", "email": "@example.com"}, AssertionError, "No username located"),
    ],
)
def test_configurations_the_factory_refuses(site, settings_home, fields, error, message):
    with pytest.raises(error) as caught:
        regions.region_factory(dict(fields, url=site.url))
    assert str(caught.value) == message


def test_the_factory_takes_one_argument(settings_home):
    with pytest.raises(TypeError):
        regions.region_factory({}, "more")
    with pytest.raises(TypeError):
        regions.region_factory(worker_config={}, more=1)


# ---------------------------------------------------------------------------------------------------------
# The worker shortcuts
# ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def forwarded(monkeypatch):
    """Region's worker operations replaced by recorders: each call is kept as (name, region, arguments)."""
    calls = []

    def recorder(name):
        def operation(self, *args, **kwargs):
            calls.append((name, self, args, kwargs))
            return name + " result"

        return operation

    for name in ("create_worker", "get_or_create_worker", "get_local_worker"):
        monkeypatch.setattr(Region, name, recorder(name))
    return calls


@pytest.mark.parametrize("name", ["create_worker", "get_or_create_worker"])
@pytest.mark.parametrize("make", [lambda c: c, json.dumps])
def test_a_shortcut_passes_the_callers_configuration_to_the_factorys_region(site, two_users, forwarded, name, make):
    config = make({"url": site.url, "username": "ada", "worker_size": "large"})
    assert getattr(regions, name)(config, "ignored", extra=True) == name + " result"
    [(called, region, args, kwargs)] = forwarded
    assert called == name and region.key == two_users[0].key
    assert args == (config,) and args[0] is config and kwargs == {}


@pytest.mark.parametrize("name", ["create_worker", "get_or_create_worker"])
def test_a_shortcut_without_configuration_uses_the_current_region(two_users, forwarded, name):
    getattr(regions, name)()
    [(_, region, args, _)] = forwarded
    assert region.key == two_users[1].key and args == (None,)


def test_the_local_worker_comes_from_the_current_region(two_users, forwarded):
    assert regions.get_local_worker("ignored", extra=1) == "get_local_worker result"
    [(_, region, args, kwargs)] = forwarded
    assert region.key == two_users[1].key and (args, kwargs) == ((), {})


# The factory's checks under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "factory": """
        from norvanecore.region_hub import regions

        for config in ({"url": "http://console.example", "email": "", "username": "dan", "refresh_token": "r"},
                       {"url": "http://console.example", "email": "@example.com", "refresh_token": "r"}):
            try:
                region = regions.region_factory(config)
                print("region", repr(region.username))
            except Exception as e:
                print(type(e).__name__, str(e))
    """,
}


def test_the_factorys_assertions_are_skipped_under_optimisation(optimized_checks):
    run = optimized_checks["factory"].check()
    assert run.stdout.splitlines() == [
        "ValueError If a refresh token is provided, email must also be provided.",
        "region ''",
    ]
