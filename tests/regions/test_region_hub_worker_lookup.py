"""Finding and terminating a region's workers on the fake site: names in any case or by number, the one
forced reload of a miss on a list older than 3 seconds, removal from the cache, and termination through the
real worker handles (the console receives the DELETE)."""

import pytest
from hub_nodes import remove
from worker_helpers import messages

from peers.console_workers import WORKERS, Workers


@pytest.fixture
def on_site(site_region, clock):
    """site_region (its clock stopped) with no node manager of an earlier test's region of the same key
    cached."""
    remove(site_region.get_k8s_region())
    yield site_region
    remove(site_region.get_k8s_region())


def run(site, name, instance_id=None):
    Workers.of(site.console).add_worker(
        instance_id=instance_id or "wn-" + name.lower(),
        name="pod-" + name.lower(),
        display_name=name,
        state="RUNNING",
        container_image="registry.example/worker:3.1",
        wn_type={"name": "small", "cpu_cores": 2, "memory_gb": 8},
    )


def listings(site):
    return len(site.console.requests_to(WORKERS, "GET"))


@pytest.mark.parametrize(
    "wanted, found",
    [
        (123, True),
        ("123", True),
        ("worker-123", True),
        ("WORKER-123", True),
        ("Worker-123", True),
        ("Worker-123 ", False),
        ("12", False),
        ("Worker-12", False),
    ],
)
def test_a_worker_is_found_by_name_in_any_case_or_by_number(on_site, site, wanted, found):
    run(site, "Worker-123")
    result = on_site.get_worker(wanted)
    assert (result.name if result else None) == ("Worker-123" if found else None)


def test_the_first_of_two_names_differing_in_case_wins(on_site, site):
    run(site, "Worker-7", "wn-a")
    run(site, "WORKER-7", "wn-b")
    assert on_site.get_worker("worker-7")._node.instance_id == "wn-a"


@pytest.mark.parametrize("age, refreshed", [(10, True), (3.001, True), (3, False), (1, False)])
def test_a_miss_reloads_once_when_the_list_is_older_than_3_seconds(on_site, site, clock, age, refreshed):
    assert list(on_site.worker_list) == []
    run(site, "Worker-55")
    clock.advance(age)
    found = on_site.get_worker(55)
    assert (found is not None) is refreshed
    assert listings(site) == (2 if refreshed else 1)


def test_a_lookup_of_an_absent_worker_sends_one_listing(on_site, site, clock):
    # Never loaded: the property loads, and the miss finds the list fresh.
    assert on_site.get_worker("Worker-9") is None and listings(site) == 1
    assert on_site.get_worker("Worker-9") is None and listings(site) == 1


def test_a_refused_listing_reaches_the_lookup(on_site, site):
    site.console.reply("GET", WORKERS, status=500, json={"msg": "down", "details": "maintenance"})
    with pytest.raises(ConnectionError) as raised:
        on_site.get_worker("Worker-1")
    assert str(raised.value).startswith("List workers: ")


def test_removal_from_the_cache_ignores_case(on_site, site, clock):
    run(site, "Worker-1")
    run(site, "Worker-2")
    assert len(on_site.worker_list) == 2
    loaded = on_site._Region__worker_list_last_loaded
    assert on_site.remove_worker_from_cache("WORKER-1") is None
    clock.advance(15)
    assert [w.name for w in on_site.worker_list] == ["Worker-2"]
    cached = on_site._Region__worker_list
    assert listings(site) == 1 and on_site._Region__worker_list_last_loaded == loaded
    assert cached.read_only is False
    # A name no worker has leaves the same workers.
    on_site.remove_worker_from_cache("Worker-404")
    assert [w.name for w in on_site._Region__worker_list] == ["Worker-2"]


def test_terminating_one_worker(on_site, site, sdk_logs):
    run(site, "Worker-1")
    run(site, "Worker-2")
    assert on_site.terminate_worker(1) is True
    assert Workers.of(site.console).terminated == [("wn-worker-1", "sdk_requested")]
    assert [w.name for w in on_site._Region__worker_list] == ["Worker-2"]


def test_terminating_an_unknown_worker(on_site, site, sdk_logs):
    run(site, "Worker-1")
    assert on_site.terminate_worker("Worker-404") is False
    assert "Could not locate worker: Worker-404" in messages(sdk_logs, "WARNING")
    assert Workers.of(site.console).terminated == []


@pytest.mark.parametrize(
    "names, result, line",
    [
        (["Worker-1", "Worker-2"], True, "Terminated all workers."),
        ([], False, "No worker found."),
    ],
)
@pytest.mark.parametrize("through", ["all", "flag"])
def test_terminating_all_workers(on_site, site, sdk_logs, names, result, line, through):
    for name in names:
        run(site, name)
    if through == "all":
        assert on_site.terminate_all_workers() is result
    else:
        # With the flag the name is not looked at.
        assert on_site.terminate_worker("Worker-404", all_workers=True) is result
    assert [i for i, _ in Workers.of(site.console).terminated] == ["wn-" + n.lower() for n in names]
    assert line in messages(sdk_logs, "INFO")
    assert list(on_site._Region__worker_list) == []
