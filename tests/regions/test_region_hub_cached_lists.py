"""A region's time-cached lists on the fake region site: when each list goes back to the console (never
loaded, strictly older than its period, an explicit reload), what a refusal or a failing console does to the
list and its time (raise, log, nothing), copies against the cached list sorted in place, the workers made
from the console's machines, and the connection and image orders."""

from types import SimpleNamespace

import pytest
import requests

from norvanecore.region_hub import Region
from norvanecore.util import NvxList
from norvanecore.worker_hub import Worker

from peers import console_services
from peers.console_registry import (
    APP_DEPLOYMENTS,
    APP_PREFIXES,
    APPS,
    MODEL_DEPLOYMENTS,
    MODEL_PREFIXES,
    MODELS,
    Registry,
)
from peers.console_services import CONNECTIONS, EXTERNAL
from peers.console_workers import TEMPLATES, TYPES, WORKERS, Workers
from worker_helpers import messages

REFUSAL = {"msg": "Console is down", "details": "maintenance"}


def worker_record(n):
    return {
        "instance_id": f"wn-{n}",
        "name": f"pod-{n}",
        "state": "RUNNING",
        "container_image": "img",
        "wn_type": {"name": "small", "cpu_cores": 2, "memory_gb": 8},
    }


def connection_record(uuid, name):
    return {"uuid": uuid, "name": name, "connection_type": "S3"}


def seed(site):
    """Something in every list of the site (sizes, images and add-ons have the site's defaults)."""
    workers = Workers.of(site.console)
    for n in (1, 2):
        workers.add_worker(**worker_record(n))
    registry = next(g for g in site.console.groups if isinstance(g, Registry))
    prefix = {"key": "pk", "prefix": "team"}
    registry.add(MODEL_PREFIXES, **prefix)
    registry.add(APP_PREFIXES, **prefix)
    registry.add(MODEL_DEPLOYMENTS, key="md", name="model deployment")
    registry.add(APP_DEPLOYMENTS, key="ad", name="app deployment")
    registry.add(MODELS, id=1, name="churn", model_prefix=prefix)
    registry.add(APPS, id=2, name="board", app_prefix=prefix)
    services = console_services.of(site.console)
    for uuid, name in (("u-1", "beta"), ("u-2", "Alpha")):
        services.connections[uuid] = connection_record(uuid, name)


# (property, reload method, the console path it reads, its period in seconds, how a refusal shows)
RAISES, LOGS, SILENT = "raises", "logs", "silent"
LISTS = [
    ("worker_list", "reload_worker_list", WORKERS, 15, (RAISES, "List workers: ")),
    ("model_prefix_list", "reload_model_prefix_list", MODEL_PREFIXES, 30, (LOGS, "Could not load model prefixes: ")),
    ("model_list", "reload_model_list", MODELS, 15, (LOGS, "Could not load models: ")),
    ("app_list", "reload_app_list", APPS, 15, (LOGS, "Could not load apps: ")),
    ("app_prefix_list", "reload_app_prefix_list", APP_PREFIXES, 30, (LOGS, "Could not load app prefixes: ")),
    (
        "model_deployment_list",
        "reload_model_deployment_list",
        MODEL_DEPLOYMENTS,
        30,
        (LOGS, "Could not load model deployment list: "),
    ),
    (
        "app_deployment_setting_list",
        "reload_app_deployment_setting_list",
        APP_DEPLOYMENTS,
        30,
        (LOGS, "Could not load app deployment setting list: "),
    ),
    ("addon_list", "reload_addon_list", EXTERNAL, 30, (RAISES, "Could not load Add-ons: ")),
    ("connection_list", "reload_connection_list", CONNECTIONS, 30, (LOGS, "Could not load connections: ")),
    ("worker_size_list", "reload_worker_size_list", TYPES, 30, (RAISES, "Could not load Worker Sizes: ")),
    ("worker_image_list", "reload_worker_image_list", TEMPLATES, 30, (RAISES, "Could not load Worker Images: ")),
]
IDS = [row[0] for row in LISTS]
SORTED_IN_PLACE = {"connection_list", "worker_image_list"}
# Loaded time stored before the console is asked: a refused or failing load still counts as fresh.
TIME_FIRST = {
    "model_prefix_list",
    "model_list",
    "app_list",
    "app_prefix_list",
    "model_deployment_list",
    "app_deployment_setting_list",
    "connection_list",
}


def asked(site, path):
    return len(site.console.requests_to(path, "GET"))


def cached(region, name):
    return getattr(region, f"_Region__{name}")


def loaded_at(region, name):
    return getattr(region, f"_Region__{name}_last_loaded")


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_a_read_goes_to_the_console_when_never_loaded_or_strictly_older_than_the_period(
    site, site_region, clock, name, reload, path, period, refusal
):
    seed(site)
    first = getattr(site_region, name)
    assert asked(site, path) == 1 and loaded_at(site_region, name) == clock.at and len(first) > 0
    clock.advance(period)
    getattr(site_region, name)
    assert asked(site, path) == 1
    clock.advance(0.001)
    getattr(site_region, name)
    assert asked(site, path) == 2 and loaded_at(site_region, name) == clock.at
    getattr(site_region, reload)()
    assert asked(site, path) == 3


# What each reload says at debug level before it asks its source.
RELOAD_TEXTS = {
    "worker_list": "Refreshing workers...",
    "model_prefix_list": "Reloading model prefixes...",
    "model_list": "Refreshing models.",
    "app_list": "Refreshing apps.",
    "app_prefix_list": "Refreshing app prefixes.",
    "model_deployment_list": "Reloading model deployments...",
    "app_deployment_setting_list": "Reloading app deployment settings...",
    "addon_list": "Refreshing Add-ons...",
    "connection_list": "Reloading connections...",
    "worker_size_list": "Refreshing Worker Sizes...",
    "worker_image_list": "Refreshing Worker Images...",
}


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_each_reload_logs_its_own_debug_line_also_when_the_console_fails(
    site, site_region, sdk_logs, name, reload, path, period, refusal
):
    getattr(site_region, reload)()
    site.console.reply("GET", path, drop=True)
    with pytest.raises(requests.exceptions.RequestException):
        getattr(site_region, reload)()
    assert messages(sdk_logs, "DEBUG") == [RELOAD_TEXTS[name]] * 2


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_what_a_read_hands_out(site, site_region, clock, name, reload, path, period, refusal):
    seed(site)
    one, two = getattr(site_region, name), getattr(site_region, name)
    inside = cached(site_region, name)
    assert type(one) is NvxList and one.read_only and two.read_only
    assert [id(x) for x in one] == [id(x) for x in two] == [id(x) for x in inside]
    if name in SORTED_IN_PLACE:
        assert one is two is inside
    else:
        assert one is not two and inside is not one and inside is not two and not inside.read_only


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_a_refusal(site, site_region, clock, sdk_logs, name, reload, path, period, refusal):
    seed(site)
    before = getattr(site_region, name)
    kept, loaded = cached(site_region, name), loaded_at(site_region, name)
    site.console.reply("GET", path, status=500, json=REFUSAL)
    clock.advance(period + 1)
    how, prefix = refusal
    if how == RAISES:
        with pytest.raises(ConnectionError) as failure:
            getattr(site_region, name)
        assert str(failure.value).startswith(prefix) and "Console is down" in str(failure.value)
        assert cached(site_region, name) is kept and loaded_at(site_region, name) == loaded
        with pytest.raises(ConnectionError):
            getattr(site_region, name)
        assert asked(site, path) == 3  # the time stayed, so the next read asks again
    else:
        after = getattr(site_region, name)
        assert [id(x) for x in after] == [id(x) for x in before] and cached(site_region, name) is kept
        assert loaded_at(site_region, name) == clock.at
        [line] = [m for m in messages(sdk_logs, "ERROR") if m.startswith(prefix)]
        assert "Console is down" in line and "maintenance" in line
        getattr(site_region, name)
        assert asked(site, path) == 2  # renewed time: served from the cache for the period


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_the_refusal_text_is_the_prefix_and_the_results_messages(
    site, site_region, sdk_logs, name, reload, path, period, refusal
):
    how, prefix = refusal
    site.console.reply("GET", path, status=500, json=REFUSAL)
    if name in ("worker_size_list", "worker_image_list"):
        from norvanecore.cloud_machine import cloud_manager_glbl

        source = {"worker_size_list": "list_instance_types", "worker_image_list": "list_current_instance_templates"}[
            name
        ]
        expected = getattr(cloud_manager_glbl, source)(site_region.get_k8s_region())[1].msgs
    else:
        source = {
            "worker_list": "get_cloud_machines",
            "addon_list": "get_external_services",
            "connection_list": "get_connections",
            "model_prefix_list": "get_model_prefixes",
            "model_list": "get_models",
            "app_list": "get_apps",
            "app_prefix_list": "get_app_prefixes",
            "model_deployment_list": "get_model_deployments",
            "app_deployment_setting_list": "get_app_deployment_settings",
        }[name]
        expected = getattr(site_region._console_client, source)()[1].msgs
    if how == RAISES:
        with pytest.raises(ConnectionError) as failure:
            getattr(site_region, reload)()
        assert str(failure.value) == prefix + expected
    else:
        assert getattr(site_region, reload)() is None
        assert messages(sdk_logs, "ERROR") == [prefix + expected]


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_a_failing_console_passes_its_exception_on(site, site_region, clock, name, reload, path, period, refusal):
    site.console.reply("GET", path, drop=True)
    with pytest.raises(requests.exceptions.RequestException):
        getattr(site_region, name)
    assert cached(site_region, name) == [] and type(cached(site_region, name)) is NvxList
    assert loaded_at(site_region, name) == (clock.at if name in TIME_FIRST else None)


@pytest.mark.parametrize("name, reload, path, period, refusal", LISTS, ids=IDS)
def test_an_empty_answer_is_a_loaded_empty_list(site, site_region, clock, name, reload, path, period, refusal):
    site.console.reply("GET", path, json=[])
    assert getattr(site_region, name) == [] and loaded_at(site_region, name) == clock.at
    clock.advance(period)
    getattr(site_region, name)
    assert asked(site, path) == 1


# --- what the lists hold --------------------------------------------------------------------------------------


def test_every_worker_reload_makes_new_handles_of_this_region(site, site_region):
    seed(site)
    first = site_region.worker_list
    site_region.reload_worker_list()
    second = site_region.worker_list
    assert all(type(w) is Worker and w.region is site_region for w in first + second)
    assert [w.name for w in first] == [w.name for w in second] == ["pod-1", "pod-2"]
    assert not {id(w) for w in first} & {id(w) for w in second}
    assert [w._node.instance_id for w in second] == ["wn-1", "wn-2"]


def test_the_records_of_each_list(site, site_region):
    seed(site)
    assert [a.key for a in site_region.addon_list] == ["airflow-1", "mlflow-1", "grafana-1"]
    assert all(a.region is site_region for a in site_region.addon_list)
    assert [s.name for s in site_region.worker_size_list] == ["small", "gpu-large"]
    assert [c.uuid for c in site_region.connection_list] == ["u-2", "u-1"]
    assert [m.name for m in site_region.model_list] == ["churn"]
    assert [p.key for p in site_region.app_prefix_list] == ["pk"]


def test_connections_are_listed_by_lower_cased_name(site, site_region):
    services = console_services.of(site.console)
    for uuid, name in (("u-1", "beta"), ("u-2", "Alpha"), ("u-3", "gamma")):
        services.connections[uuid] = connection_record(uuid, name)
    assert [c.name for c in site_region.connection_list] == ["Alpha", "beta", "gamma"]


def test_images_are_listed_by_order_highest_first_odd_orders_as_minus_one(site, site_region):
    orders = [5, 10, 0, -3, "x", 2.5, "7", 1, None]
    site.console.reply(
        "GET",
        TEMPLATES,
        json=[
            {"url": f"img-{n}", "order": order, "version": "1", "min_app_version": "1", "rec_app_version": "1"}
            for n, order in enumerate(orders)
        ],
    )
    listed = site_region.worker_image_list
    # stable: the three images counting as -1 keep the console's order
    assert [w.order for w in listed] == [10, "7", 5, 1, 0, "x", 2.5, None, -3]
    assert listed[0].url == "img-1"


@pytest.mark.parametrize(
    "order, key",
    [
        (None, -1),
        (0, 0),
        (12, 12),
        (-3, -3),
        (True, 1),
        (3.0, 3),
        ("7", 7),
        (" 8 ", 8),
        (10**20, 10**20),
        # no whole number: counted as an image without an order, so the list still reads
        ("x", -1),
        ("2.5", -1),
        (2.5, -1),
        (float("nan"), -1),
        (float("inf"), -1),
        (object(), -1),
        ([1], -1),
    ],
)
def test_the_image_sort_key(order, key):
    assert Region._Region__worker_image_list_sort_key(SimpleNamespace(order=order)) == key


@pytest.mark.parametrize("name, key", [("Alpha", "alpha"), ("ÉTÉ", "été"), (None, "none"), (42, "42")])
def test_the_connection_sort_key(name, key):
    assert Region._Region__conn_list_sort_key(SimpleNamespace(name=name)) == key


def test_a_failing_connection_record_leaves_those_made_before_it(site, site_region, monkeypatch):
    from norvanecore import region_hub

    services = console_services.of(site.console)
    for uuid in ("u-1", "u-2", "u-3"):
        services.connections[uuid] = connection_record(uuid, "n" + uuid)
    made, real = [], region_hub.Connection

    def connection(preset):
        if len(made) == 2:
            raise ValueError("bad record")
        made.append(preset)
        return real(preset)

    monkeypatch.setattr(region_hub, "Connection", connection)
    with pytest.raises(ValueError, match="^bad record$"):
        site_region.reload_connection_list()
    assert [c.uuid for c in cached(site_region, "connection_list")] == ["u-1", "u-2"]


def test_a_failing_size_record_keeps_the_old_list(site, site_region, monkeypatch):
    from norvanecore import region_hub

    before = site_region.worker_size_list
    kept, loaded = cached(site_region, "worker_size_list"), loaded_at(site_region, "worker_size_list")

    def size(record):
        raise ValueError("bad size")

    monkeypatch.setattr(region_hub, "WorkerSize", size)
    with pytest.raises(ValueError):
        site_region.reload_worker_size_list()
    assert cached(site_region, "worker_size_list") is kept and loaded_at(site_region, "worker_size_list") == loaded
    assert len(before) == 2
