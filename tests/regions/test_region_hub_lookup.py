"""Finding one add-on or connection of a region on the fake region site: exact add-on keys, connections by
uuid or name in any case, shared names refused, and the one forced reload of a lookup that misses."""

import pytest

from peers import console_services
from peers.console_services import CONNECTIONS, EXTERNAL
from worker_helpers import messages


def connection_record(uuid, name):
    return {"uuid": uuid, "name": name, "connection_type": "S3"}


@pytest.fixture
def connections(site):
    """connections(*(uuid, name)): the saved connections the site lists from now on."""
    services = console_services.of(site.console)

    def put(*pairs):
        services.connections.clear()
        for uuid, name in pairs:
            services.connections[uuid] = connection_record(uuid, name)

    return put


def listed(site):
    return len(site.console.requests_to(CONNECTIONS, "GET"))


# --- add-ons ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, found",
    [
        ("mlflow-1", "mlflow-1"),
        ("MLflow-1", None),
        ("mlflow-1 ", None),
        ("", None),
        (None, None),
    ],
)
def test_an_addon_is_found_by_its_exact_key(site_region, key, found):
    addon = site_region.get_addon(key)
    assert (addon.key if addon else None) == found
    if addon:
        assert addon.region is site_region


def test_the_first_of_two_addons_with_one_key_is_found(site, site_region):
    services = console_services.of(site.console)
    services.external = [dict(services.external[0], name="first"), dict(services.external[0], name="second")]
    assert site_region.get_addon("airflow-1").name == "first"


def test_opening_an_addon_opens_its_address(site_region, browser, sdk_logs):
    assert site_region.open_addon(key="grafana-1") is None
    assert browser.opened == ["https://grafana.example"] and messages(sdk_logs, "WARNING") == []


def test_opening_an_unknown_addon_only_warns(site_region, browser, sdk_logs):
    assert site_region.open_addon("Grafana-1") is None
    assert browser.opened == [] and messages(sdk_logs, "WARNING") == ["Could not locate Addon Grafana-1"]


def test_opening_an_addon_without_an_address_raises(site, site_region, browser):
    services = console_services.of(site.console)
    services.external = [dict(services.external[0], url="")]
    with pytest.raises(ValueError, match=r"^Could not locate addon url\.$"):
        site_region.open_addon("airflow-1")


def test_a_refused_addon_list_reaches_the_lookup(site, site_region):
    site.console.reply("GET", EXTERNAL, status=503, json={"msg": "busy", "details": ""})
    with pytest.raises(ConnectionError, match="^Could not load Add-ons: "):
        site_region.get_addon("airflow-1")
    with pytest.raises(ConnectionError, match="^Could not load Add-ons: "):
        site_region.open_addon("airflow-1")


# --- connections -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, wanted, found",
    [
        ([("u-1", "Sales DB"), ("u-2", "Lake")], "u-2", "u-2"),
        ([("U-ABC", "Sales DB")], "u-abc", "U-ABC"),
        ([("u-1", "Sales DB"), ("u-2", "Lake")], "sales db", "u-1"),
        ([("u-1", "Sales DB")], "SALES DB", "u-1"),
        ([("u-1", "42")], 42, "u-1"),
        # a uuid wins over a name, wherever the named one stands in the (name-sorted) list
        ([("u-1", "b-target"), ("b-target", "zzz")], "b-target", "b-target"),
        ([("u-1", "aaa"), ("aaa", "zzz")], "AAA", "aaa"),
        ([("u-1", "Sales DB")], "Sales", None),
    ],
)
def test_a_connection_is_found_by_uuid_or_name_in_any_case(site_region, connections, stored, wanted, found):
    connections(*stored)
    conn = site_region.get_connection(wanted)
    assert (conn.uuid if conn else None) == found


def test_a_name_that_several_connections_share_is_refused(site_region, connections):
    connections(("u-1", "Lake"), ("u-2", "LAKE"), ("u-3", "other"))
    with pytest.raises(NameError) as refused:
        site_region.get_connection(uuid_or_name="lAkE")
    assert str(refused.value) == (
        "2 connections have the same name 'lake'. Please rename connections to avoid duplicates, or get the "
        "connection using the uuid instead of name."
    )


def test_a_uuid_match_wins_over_name_matches_seen_before_it(site_region, connections):
    connections(("zzz", "a"), ("a", "b"), ("u-3", "A"))
    assert site_region.get_connection("a").uuid == "a"


@pytest.mark.parametrize("age, reloads", [(0, False), (3.0, False), (3.001, True), (10, True)])
def test_a_miss_reloads_once_when_the_list_is_older_than_three_seconds(
    site_region, connections, clock, age, reloads, site
):
    connections(("u-1", "old"))
    site_region.connection_list
    connections(("u-1", "old"), ("u-2", "new"))
    clock.advance(age)
    conn = site_region.get_connection("new")
    assert (conn.uuid if conn else None) == ("u-2" if reloads else None)
    assert listed(site) == (2 if reloads else 1)


def test_a_miss_after_the_second_pass_ends_the_search(site_region, connections, clock, site):
    connections(("u-1", "old"))
    site_region.connection_list
    clock.advance(10)
    assert site_region.get_connection("absent") is None
    assert listed(site) == 2  # one forced reload, no third pass


def test_a_never_loaded_list_is_read_once_by_a_miss(site_region, connections, site, clock):
    connections(("u-1", "old"))
    assert site_region.get_connection("absent") is None
    assert listed(site) == 1  # the read loaded it just now: not older than three seconds


def test_a_stale_list_is_reloaded_by_the_read_and_not_forced_again(site_region, connections, clock, site):
    connections(("u-1", "old"))
    site_region.connection_list
    clock.advance(31)
    assert site_region.get_connection("absent") is None
    assert listed(site) == 2


def test_a_refused_connection_list_gives_no_match(site, site_region, clock, sdk_logs):
    site.console.reply("GET", CONNECTIONS, status=500, json={"msg": "down", "details": "d"})
    assert site_region.get_connection("anything") is None
    assert [m for m in messages(sdk_logs, "ERROR") if m.startswith("Could not load connections: ")]
