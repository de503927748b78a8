"""Signing out (by key, by host, of all regions, of one region object) and the default-region flag, on settings
of the test's own: what is removed, what is logged, and what the default becomes."""

import pytest

from norvanecore.region_hub import Region, regions

from signin_helpers import config, keys, lines, settings  # noqa: F401  (fixture)
from worker_helpers import messages

# ada and bob on h1 (bob's record through https), ada on h2 with a port: the default is the last saved.
STORED = [("http://h1", "ada"), ("https://h1", "bob"), ("http://h2:8443", "ada")]


@pytest.fixture
def three(settings):
    settings.save_k8s_config_list([config(url, user) for url, user in STORED])
    return settings


NONE_FOUND = ("INFO", "No regions found to logout from.")


@pytest.mark.parametrize(
    "args, kwargs, left, line",
    [
        (("ada@h1",), {}, ["bob@h1", "ada@h2:8443"], ("INFO", "Logged out from region: ada@h1")),
        (("https://ada@h1",), {}, ["bob@h1", "ada@h2:8443"], ("INFO", "Logged out from region: ada@h1")),
        (("ada@https://h1",), {}, ["bob@h1", "ada@h2:8443"], ("INFO", "Logged out from region: ada@h1")),
        (("h1",), {}, ["ada@h2:8443"], ("INFO", "Logged out from regions: ada@h1, bob@h1")),
        (("http://h1",), {}, ["ada@h2:8443"], ("INFO", "Logged out from regions: ada@h1, bob@h1")),
        (("@h1",), {}, ["ada@h2:8443"], ("INFO", "Logged out from regions: ada@h1, bob@h1")),
        (("h2:8443",), {}, ["ada@h1", "bob@h1"], ("INFO", "Logged out from region: ada@h2:8443")),
        (("h2",), {}, None, NONE_FOUND),
        (("Ada@h1",), {}, None, NONE_FOUND),
        (("ada@H1",), {}, None, NONE_FOUND),
        (("cy@h1",), {}, None, NONE_FOUND),
        ((), {"all_regions": True}, [], ("INFO", "Logged out from all 3 regions.")),
        (("ada@h1", True), {}, [], ("INFO", "Logged out from all 3 regions.")),
        (
            (),
            {},
            None,
            (
                "ERROR",
                "Please provide a region key to logout from, or set all regions parameter to true to "
                "logout from all regions.",
            ),
        ),
        (
            ("", False),
            {},
            None,
            (
                "ERROR",
                "Please provide a region key to logout from, or set all regions parameter to "
                "true to logout from all regions.",
            ),
        ),
        (
            ("ada@h1", False, "a third"),
            {"foo": 1},
            ["bob@h1", "ada@h2:8443"],
            ("INFO", "Logged out from region: ada@h1"),
        ),
    ],
)
def test_logout_by_key_host_or_all(three, sdk_logs, args, kwargs, left, line):
    before = keys(three)
    assert regions.logout(*args, **kwargs) is None
    assert keys(three) == (before if left is None else left)
    assert lines(sdk_logs) == [line]


@pytest.mark.parametrize(
    "count, line",
    [
        (0, "No regions found to logout from."),
        (1, "Logged out from 1 region."),
        (2, "Logged out from all 2 regions."),
    ],
)
def test_logging_out_of_all_regions_counts_them(settings, sdk_logs, count, line):
    if count:
        settings.save_k8s_config_list([config(url, user) for url, user in STORED[:count]])
    regions.logout(all_regions=True)
    assert keys(settings) == [] and messages(sdk_logs, "INFO") == [line]


def test_a_key_with_two_at_signs_is_refused_before_anything_is_saved(three, monkeypatch):
    saves = []
    monkeypatch.setattr(type(three), "save_k8s_config_list", lambda self, configs: saves.append(configs))
    with pytest.raises(ValueError):
        regions.logout("ada@bob@h1")
    assert saves == []


def test_the_default_follows_the_last_remaining_region(three):
    assert three.k8s__default_region_key == "ada@h2:8443"
    regions.logout("ada@h2:8443")
    assert three.k8s__default_region_key == "bob@h1"
    regions.logout(all_regions=True)
    assert three.k8s__default_region_key == "bob@h1"  # names a region no longer stored


def test_region_logout_removes_its_own_records_once(settings, sdk_logs):
    # ada signed in on h1 with two e-mail addresses: both records are hers.
    settings.save_k8s_config_list(
        [config("http://h1", "ada", "a1@x"), config("http://h1", "bob"), config("https://h1", "ada", "a2@x")]
    )
    region = Region("http://h1", "a1@x", "ada", "refresh-x")

    region.logout()
    assert keys(settings) == ["bob@h1"] and region.refresh_token == ""
    region.logout()
    assert region.refresh_token == ""
    assert lines(sdk_logs) == [
        ("INFO", "Logged out from region: ada@h1."),
        ("WARNING", "Could not logout from region: ada@h1."),
    ]


def test_region_logout_of_an_unknown_region_keeps_its_token(three, sdk_logs):
    region = Region("http://h1", "cy@example.com", "cy", "refresh-cy")
    region.logout()
    assert region.refresh_token == "refresh-cy" and len(keys(three)) == 3
    assert lines(sdk_logs) == [("WARNING", "Could not logout from region: cy@h1.")]


def test_set_default_stores_the_key_of_any_region(three, sdk_logs):
    region = Region("https://elsewhere:9000", None, "cy", None)
    assert region.set_default() is None
    assert three.k8s__default_region_key == "cy@elsewhere:9000"
    assert Region("http://elsewhere:9000", "other@x", "cy").is_default
    assert lines(sdk_logs) == [("INFO", "Changed default region to: cy@elsewhere:9000")]
