"""The region registry over settings of the test's own: the listing, key matching (in full or by host, schemes
removed anywhere, case kept), the default region and the remembered current region."""

import pytest

from norvanecore.region_hub import Region, regions

from signin_helpers import config, lines, settings  # noqa: F401  (fixture)

STORED = [("http://h1", "ada"), ("https://h1", "bob"), ("http://h2:8443", "ada")]
NO_DEFAULT = "No region key provided and the default cannot be located. Please consider reconfiguring"


def not_found(key):
    return (
        f"Could not locate region: {key}. Please verify. If the problem persists, try logging out from all "
        "regions and re-login to reset region configuration."
    )


@pytest.fixture
def three(settings):
    settings.save_k8s_config_list([config(url, user, refresh_token=f"refresh-{user}") for url, user in STORED])
    return settings


def test_an_empty_registry(settings, sdk_logs):
    listed = regions.get_region_list()
    assert listed == [] and type(listed).__name__ == "NvxList" and listed.read_only is True
    with pytest.raises(ConnectionError):
        regions.get_region("ada@h1")
    assert regions.set_default_region("ada@h1") is False
    assert lines(sdk_logs) == [("ERROR", "Could not locate region: ada@h1")]


def test_the_list_is_built_anew_from_the_settings_in_their_order(three):
    first, second = regions.get_region_list(), regions.get_region_list()
    assert [r.key for r in first] == ["ada@h1", "bob@h1", "ada@h2:8443"]
    assert first.read_only is True and first is not second and first[0] is not second[0]
    region = first[1]
    assert type(region) is Region
    assert (region.url, region.email, region.username, region.refresh_token, region._access_token) == (
        "https://h1",
        "bob@example.com",
        "bob",
        "refresh-bob",
        None,
    )


@pytest.mark.parametrize("missing", [None, ""])
def test_a_record_without_refresh_token_is_left_out_with_a_warning_each_time(settings, sdk_logs, missing):
    settings.save_k8s_config_list([config("http://h1", "ada", refresh_token=missing), config("http://h1", "bob")])
    for _ in range(2):
        assert [r.key for r in regions.get_region_list()] == ["bob@h1"]
    with pytest.raises(ConnectionError):
        regions.get_region("ada@h1")
    assert regions.set_default_region("ada@h1") is False
    warning = ("WARNING", "Could not locate refresh token for region: ada@h1")
    assert lines(sdk_logs) == [warning, warning, warning, warning, ("ERROR", "Could not locate region: ada@h1")]


MATCHES = [
    ("ada@h1", "ada@h1", "ada@h1"),
    ("bob@h1", "bob@h1", "bob@h1"),
    ("https://ada@h1", "ada@h1", "ada@h1"),
    ("ada@http://h1", "ada@h1", "ada@h1"),
    ("h1", "h1", "ada@h1"),  # the host alone: the first user stored on it
    ("https://h1", "h1", "ada@h1"),
    ("xhttp://h1", "xh1", None),  # removed anywhere, nothing else removed
    ("h2:8443", "h2:8443", "ada@h2:8443"),
    ("http://h2:8443", "h2:8443", "ada@h2:8443"),
    ("h2", "h2", None),  # the port belongs to the host
    ("cy@h1", "cy@h1", None),  # a full key never matches by host alone
    ("@h1", "@h1", None),
    ("Ada@h1", "Ada@h1", None),  # case counts
    ("H1", "H1", None),
]


@pytest.mark.parametrize("given, normalised, found", MATCHES)
def test_get_region_matches_keys_in_full_or_by_host(three, given, normalised, found):
    if found is None:
        with pytest.raises(ConnectionError) as raised:
            regions.get_region(given)
        assert str(raised.value) == not_found(normalised)
    else:
        assert regions.get_region(given).key == found


@pytest.mark.parametrize("given, normalised, found", MATCHES)
def test_set_default_region_stores_the_full_key_of_the_match(three, sdk_logs, given, normalised, found):
    before = regions.get_region("ada@h1")
    assert regions.set_default_region(given) is (found is not None)
    if found is None:
        assert three.k8s__default_region_key == "ada@h2:8443"
        assert lines(sdk_logs) == [("ERROR", "Could not locate region: " + normalised)]
    else:
        assert three.k8s__default_region_key == found
    assert regions.current_region() is before  # the default changes, the current region does not


def test_the_remembered_region_is_handed_out_itself(three, monkeypatch):
    found = regions.get_region("h1")
    assert regions.current_region() is found and regions.get_region() is found

    # Other tokens in the settings for the same key: the remembered object, with its own, comes back.
    three.save_k8s_config_list([config("http://h1", "ada", refresh_token="refresh-new")])
    again = regions.get_region("ada@h1")
    assert again is found and again.refresh_token == "refresh-ada"

    # Without a key nothing is read at all, whatever the default says now.
    three.k8s__default_region_key = "bob@h1"
    monkeypatch.setattr(type(three), "get_k8s_config_list", lambda self: pytest.fail("settings read"))
    assert regions.get_region() is found and regions.get_region("", "ignored", foo=1) is found
    assert regions.current_region() is found


def test_another_key_replaces_the_remembered_region_and_a_failed_lookup_keeps_it(three):
    ada = regions.get_region("ada@h1")
    bob = regions.get_region("bob@h1", "ignored", foo=1)
    assert bob is not ada and regions.current_region() is bob
    with pytest.raises(ConnectionError):
        regions.get_region("cy@h1")
    assert regions.current_region() is bob


def test_without_key_the_default_region_is_found_and_remembered(three):
    default = regions.current_region()
    assert default.key == "ada@h2:8443" and regions._regions__last_region is default
    assert regions.get_default_region("ignored", foo=1) is default


@pytest.mark.parametrize("operation", ["get_region", "get_default_region", "current_region"])
def test_no_key_no_default_and_nothing_remembered(settings, operation):
    with pytest.raises(SystemError) as raised:
        getattr(regions, operation)()
    assert str(raised.value) == NO_DEFAULT


def test_a_default_key_naming_no_stored_region(three):
    three.k8s__default_region_key = "cy@h9"
    with pytest.raises(ConnectionError) as raised:
        regions.current_region()
    assert str(raised.value) == not_found("cy@h9")
    assert regions._regions__last_region is None


def test_get_default_region_without_default_key_returns_the_remembered_one(settings):
    settings.save_k8s_config_list([config("http://h1", "ada")])
    settings.k8s__default_region_key = ""
    remembered = regions.get_region("ada@h1")
    assert regions.get_default_region() is remembered


def test_signing_out_leaves_the_remembered_region(three):
    remembered = regions.get_region("bob@h1")
    regions.logout(all_regions=True)
    assert regions.current_region() is remembered and remembered.refresh_token == "refresh-bob"
