"""Getting a worker from a region on the fake site: the default size and image from the console's lists,
configurations (none, empty, JSON text or file, the "cloud_" keys, launch parameters), the launch through the
real API hub with its exact keywords and the console's counter, the wait, and the reuse of running workers."""

import base64
import binascii
import json

import pytest
from hub_nodes import Clock, remove
from worker_helpers import messages

from norvanecore import api_hub, region_hub
from norvanecore.cloud_spec import AdditionalParams, K8sCloudMachine, LocalCloudMachine
from peers.console_workers import COUNTER, TEMPLATES, TYPES, WORKERS, Workers

SIZE_MISSING = "No worker configuration provided, and could not retrieve default worker sizes"
IMAGE_MISSING = "No worker configuration provided, and could not retrieve default worker images"
NO_DEFAULT = (
    "Could not retrieve the default cloud worker size since no size was set as default. Will default to first one."
)
NEW = "No workers found, creating a new one."


def size(name, default=False, memory=8):
    return {"name": name, "cpu_cores": 2, "memory_gb": memory, "default": default}


def image(url, order):
    return {"url": url, "version": "3.1", "min_app_version": "3.0", "rec_app_version": "3.1", "order": order}


class HubSpy:
    """The region module's API hub: records the keywords of each launch and wait (a positional argument
    fails) and passes them to the real hub; `ready`, when set, answers the wait without waiting."""

    def __init__(self, real):
        self.real = real
        self.launches = []
        self.waits = []
        self.ready = None

    def launch_node(self, **keywords):
        self.launches.append(keywords)
        return self.real.launch_node(**keywords)

    def wait_until_node_to_be_ready(self, **keywords):
        self.waits.append(keywords)
        if self.ready is None:
            return self.real.wait_until_node_to_be_ready(**keywords)
        return self.ready


@pytest.fixture
def hub(monkeypatch):
    spy = HubSpy(region_hub.api_hub_glbl)
    monkeypatch.setattr(region_hub, "api_hub_glbl", spy)
    return spy


@pytest.fixture
def hub_time(fake_clock):
    """The API hub's clock: its waits only pretend to sleep."""
    return fake_clock(api_hub, Clock)


@pytest.fixture
def catalogue(site):
    """catalogue(sizes=None, images=None): the worker types and templates the fake console lists."""

    def put(sizes=None, images=None):
        workers = Workers.of(site.console)
        if sizes is not None:
            workers.types = sizes
        if images is not None:
            workers.templates = images

    return put


@pytest.fixture
def on_site(site_region):
    """site_region with no node manager of an earlier test's region of the same key cached."""
    remove(site_region.get_k8s_region())
    yield site_region
    remove(site_region.get_k8s_region())


def sent(site, path, method="GET"):
    return site.console.requests_to(path, method)


def launched_form(site):
    [post] = sent(site, WORKERS, "POST")
    form = dict(post.form)
    return form["worker_node_type"], form["container_image"], form["display_name"]


def console_worker(site, name, memory=8, state="RUNNING", instance_id=None):
    Workers.of(site.console).add_worker(
        instance_id=instance_id or "wn-" + name.lower(),
        name="pod-" + name.lower(),
        display_name=name,
        state=state,
        container_image="registry.example/worker:3.1",
        wn_type=size("small", memory=memory),
    )


# --- default size and image --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sizes, chosen, warned",
    [
        ([size("small"), size("large", default=True), size("huge", default=True)], "large", False),
        ([size("small", default=True), size("large")], "small", False),
        ([size("small"), size("large")], "small", True),
    ],
)
def test_the_default_size_is_the_first_marked_else_the_first(on_site, catalogue, sdk_logs, sizes, chosen, warned):
    catalogue(sizes=sizes)
    assert on_site.get_default_worker_size() == chosen
    assert (NO_DEFAULT in messages(sdk_logs, "WARNING")) is warned


@pytest.mark.parametrize(
    "images, chosen",
    [
        ([image("two", 2), image("none", None), image("five", 5)], "five"),
        ([image("first", 3), image("second", 3)], "first"),
        ([image("none", None), image("minus", -2)], "none"),
    ],
)
def test_the_default_image_is_the_one_of_highest_order(on_site, catalogue, images, chosen):
    catalogue(images=images)
    assert on_site.get_default_worker_image() == chosen


@pytest.mark.parametrize(
    "sizes, images, message, templates_read",
    [
        ([], [image("x", 1)], SIZE_MISSING, False),
        ([size("small", default=True)], [], IMAGE_MISSING, True),
    ],
)
def test_empty_lists_refuse_the_defaults(on_site, site, catalogue, hub, sizes, images, message, templates_read):
    catalogue(sizes=sizes, images=images)
    with pytest.raises(SystemError) as raised:
        on_site.create_worker(wait_until_ready=False)
    assert str(raised.value) == message
    # When the size fails, the image list is not even asked for.
    assert bool(sent(site, TEMPLATES)) is templates_read
    assert hub.launches == [] and sent(site, COUNTER) == []


# --- configurations ----------------------------------------------------------------------------------------

LAUNCH_KEYWORDS = {"region", "instance_type_def", "instance_config", "additional_params"}


@pytest.mark.parametrize(
    "config, launched, lines",
    [
        # No configuration: the defaults, announced in one line.
        (
            None,
            ("small", "registry.example/worker:3.1"),
            ["Using the default worker size 'small' and image 'registry.example/worker:3.1'."],
        ),
        # An empty one: each default on its own line, the size first.
        (
            {},
            ("small", "registry.example/worker:3.1"),
            ["Using the default worker size 'small'.", "Using the default worker image 'registry.example/worker:3.1'."],
        ),
        ({"worker_size": "gpu-large", "worker_image": "img:1"}, ("gpu-large", "img:1"), []),
        # A present "cloud_" twin wins at the launch; the plain key is still filled with the default.
        (
            {"cloud_worker_size": "gpu-large", "worker_image": "img:1"},
            ("gpu-large", "img:1"),
            ["Using the default worker size 'small'."],
        ),
        (
            {"worker_size": "small", "cloud_worker_size": "gpu-large", "worker_image": "a", "cloud_worker_image": "b"},
            ("gpu-large", "b"),
            [],
        ),
        ({"worker_size": "small", "worker_image": "img:1", "region_key": "ignored"}, ("small", "img:1"), []),
    ],
)
def test_configurations_launch_their_size_and_image(on_site, site, hub, sdk_logs, every_log, config, launched, lines):
    worker = on_site.create_worker(config, wait_until_ready=False)
    assert launched_form(site)[:2] == launched
    [keywords] = hub.launches
    assert set(keywords) == LAUNCH_KEYWORDS and keywords["additional_params"] is None
    assert keywords["region"] is on_site.get_k8s_region()
    assert keywords["instance_type_def"].instance_type == launched[0]
    assert keywords["instance_config"].instance_template.instance_template_id == launched[1]
    assert [m for m in messages(sdk_logs, "INFO") if m.startswith("Using the default")] == lines
    assert isinstance(worker._node, K8sCloudMachine) and worker.region is on_site
    assert hub.waits == []
    assert not any(r.getMessage().startswith("New worker additional params") for r in every_log.records)
    if config is not None:
        # Completed in place.
        assert "worker_size" in config and "worker_image" in config


def test_a_present_cloud_twin_wins_even_when_empty(on_site, hub):
    with pytest.raises(SystemError):
        # The console knows no empty size and refuses the launch.
        on_site._launch_new_k8s_node({"worker_size": "small", "cloud_worker_size": "", "worker_image": "img:1"})
    assert hub.launches[0]["instance_type_def"].instance_type == ""


@pytest.mark.parametrize("form", ["text", "file"])
def test_a_configuration_as_json_text_or_file(on_site, site, hub, tmp_path, form):
    text = json.dumps({"worker_size": "gpu-large", "worker_image": "img:2"})
    if form == "file":
        path = tmp_path / "worker.json"
        path.write_text(text)
        text = str(path)
    on_site.create_worker(text, wait_until_ready=False)
    assert launched_form(site)[:2] == ("gpu-large", "img:2")


def test_the_worker_is_named_from_the_counter_and_the_launch_logged(on_site, site, hub, sdk_logs):
    worker = on_site.create_worker({"worker_size": "small", "worker_image": "img:1"}, wait_until_ready=False)
    # The fake console's counter hands out 1001 first.
    assert launched_form(site)[2] == "Worker-1001" == worker.name
    assert hub.launches[0]["instance_config"].name == "Worker-1001"
    # The K8sRegion's text: its configuration's user (none: the gateway is made without one) and host.
    region_text = str(on_site.get_k8s_region())
    assert region_text.endswith("@" + on_site.host_dns)
    info = messages(sdk_logs, "INFO")
    assert info.index("Starting Worker-1001 on region: " + region_text) < info.index(
        f"Started Worker-1001 on region: {region_text}. Will wait until it is ready."
    )


def test_a_refused_counter_still_names_the_worker(on_site, site, hub):
    site.console.reply("GET", COUNTER, status=500, json={"msg": "down"})
    worker = on_site.create_worker({"worker_size": "small", "worker_image": "img:1"}, wait_until_ready=False)
    prefix, number = worker.name.split("-")
    assert prefix == "Worker" and 10000 <= int(number) <= 100000


def encoded(value: bytes) -> str:
    return base64.b64encode(value).decode("ascii")


def test_launch_parameters_are_base64_of_utf8_json(on_site, site, hub, every_log):
    params = {"MODE": "früh", "count": 3}
    text = encoded(json.dumps(params, ensure_ascii=False).encode("utf-8"))
    # Characters outside the alphabet (line breaks) are skipped.
    text = text[:4] + "\n" + text[4:]
    on_site.create_worker(
        {"worker_size": "small", "worker_image": "img:1", "additional_params": text}, wait_until_ready=False
    )
    sent_params = hub.launches[0]["additional_params"]
    assert isinstance(sent_params, AdditionalParams)
    assert {k: sent_params.to_dict()[k] for k in params} == params
    debug = [r.getMessage() for r in every_log.records if r.levelname == "DEBUG" and r.name == "norvane.core.sdk"]
    assert any(m.startswith("New worker additional params:\n{") and "'MODE': 'früh'" in m for m in debug)


@pytest.mark.parametrize(
    "value, error",
    [
        ("YWJj" + "Z", binascii.Error),  # wrong padding
        (encoded(b"\xff\xfe{}"), UnicodeDecodeError),
        (encoded(b"{not json"), json.JSONDecodeError),
    ],
)
def test_bad_launch_parameters_fail_after_the_counter(on_site, site, hub, value, error):
    with pytest.raises(error):
        on_site.create_worker(
            {"worker_size": "small", "worker_image": "img:1", "additional_params": value}, wait_until_ready=False
        )
    assert len(sent(site, COUNTER)) == 1
    assert hub.launches == [] and on_site._Region__worker_list == []


@pytest.mark.parametrize(
    "config, message",
    [
        ({"worker_image": "img:1"}, "No worker_size located in Worker config"),
        ({"cloud_worker_size": "small"}, "No worker_image located in Worker config"),
        ({}, "No worker_size located in Worker config"),
    ],
)
def test_a_launch_needs_a_size_and_an_image(on_site, site, hub, config, message):
    with pytest.raises(AssertionError) as raised:
        on_site._launch_new_k8s_node(config, False)
    assert str(raised.value) == message
    assert sent(site, COUNTER) == [] and hub.launches == []


# The launch checks under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "size and image": """
        from norvanecore.region_hub import Region
        try:
            Region("http://127.0.0.1:9")._launch_new_k8s_node({"worker_image": "x"}, False)
        except KeyError as e:
            print("KeyError", e)
    """,
}


def test_the_size_and_image_checks_are_dropped_under_O(optimized_checks):
    run = optimized_checks["size and image"].check()
    assert run.stdout.strip() == "KeyError 'worker_size'"


def test_a_refused_launch_raises_and_caches_nothing(on_site, site, hub):
    with pytest.raises(SystemError) as raised:
        on_site.create_worker({"worker_size": "no-such-size", "worker_image": "img:1"}, wait_until_ready=False)
    text = str(raised.value)
    assert text.startswith("Could not launch kubernetes Worker 'Worker-1001': ") and " - " in text
    assert on_site._Region__worker_list == []


def test_a_refusal_without_details_reads_none(on_site, monkeypatch):
    from norvanecore.core_spec import OPResult

    class Refusing:
        def launch_node(self, **keywords):
            return None, OPResult(error=True, msg="No capacity")

    monkeypatch.setattr(region_hub, "api_hub_glbl", Refusing())
    with pytest.raises(SystemError) as raised:
        on_site._launch_new_k8s_node({"worker_size": "small", "worker_image": "img:1"}, wait_until_ready=False)
    assert str(raised.value) == "Could not launch kubernetes Worker 'Worker-1001': No capacity - None"


# --- the cache and the wait --------------------------------------------------------------------------------


def test_a_new_worker_joins_the_cached_list(on_site, site, hub, clock):
    before = on_site.worker_list
    loaded = on_site._Region__worker_list_last_loaded
    worker = on_site.create_worker({"worker_size": "small", "worker_image": "img:1"}, wait_until_ready=False)
    clock.advance(15)
    after = on_site.worker_list
    assert list(before) == [] and after[-1] is worker
    assert on_site._Region__worker_list_last_loaded == loaded and len(sent(site, WORKERS)) == 1


def test_a_worker_that_does_not_get_ready_is_left_running(on_site, site, hub, hub_time, every_log):
    Workers.of(site.console).play_states("PENDING", "FAILED")
    with pytest.raises(SystemError) as raised:
        on_site.create_worker({"worker_size": "small", "worker_image": "img:1"})
    assert str(raised.value) == "Worker-1001 did not get ready. Please try again later."
    [wait] = hub.waits
    assert set(wait) == {"region", "instance_id", "initial_wait_secs"} and wait["initial_wait_secs"] == 3
    assert hub_time.sleeps[0] == 3
    assert on_site._Region__worker_list == [] and Workers.of(site.console).terminated == []
    # The wait itself saw the failed state (no listing error answered as "not ready").
    assert "Could not reach node." not in [r.getMessage() for r in every_log.records]


@pytest.fixture
def port80_region(region_site_port80, settings_home):
    from norvanecore.region_hub import Region

    refresh = region_site_port80.console.add_user("ada@example.com", "pw-ada", "ada")
    region = Region(url=region_site_port80.port80_url, email="ada@example.com", username="ada", refresh_token=refresh)
    remove(region.get_k8s_region())
    yield region
    remove(region.get_k8s_region())


def test_a_new_worker_is_waited_for_until_it_answers(
    port80_region, region_site_port80, worker, hub, hub_time, sdk_logs
):
    Workers.of(region_site_port80.console).play_states("PENDING", "RUNNING")
    created = port80_region.create_worker()
    [wait] = hub.waits
    assert wait == {
        "region": port80_region.get_k8s_region(),
        "instance_id": created._node.instance_id,
        "initial_wait_secs": 3,
    }
    assert hub_time.sleeps[0] == 3
    assert "Worker-1001 is ready." in messages(sdk_logs, "INFO")
    assert {h.path for h in worker.handshakes} == {f"/wn/{created._node.instance_id}/w0/"}
    assert port80_region._Region__worker_list[-1] is created


# --- reuse ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "running, chosen, line",
    [
        ([("Worker-1", 16)], "Worker-1", "Re-using existing Worker-1."),
        (
            [("Worker-1", 16), ("Worker-2", 32), ("Worker-3", 32)],
            "Worker-2",
            "Re-using existing Worker-2 (has the largest memory of running).",
        ),
        # A first worker without a figure is never replaced.
        ([("Worker-1", 0), ("Worker-2", 32)], "Worker-1", "Re-using existing Worker-1."),
        # Nor does one without a figure replace another.
        ([("Worker-1", 8), ("Worker-2", 0), ("Worker-3", 8)], "Worker-1", "Re-using existing Worker-1."),
        # Terminating workers do not count.
        ([("Worker-1", 64, "TERMINATING"), ("Worker-2", 8)], "Worker-2", "Re-using existing Worker-2."),
    ],
)
def test_running_workers_are_reused(on_site, site, hub, sdk_logs, running, chosen, line):
    for name, memory, *state in running:
        console_worker(site, name, memory, *state)
    assert on_site.get_or_create_worker().name == chosen
    assert line in messages(sdk_logs, "INFO")
    assert hub.launches == []


@pytest.mark.parametrize(
    "config, running, launched",
    [
        # Every listed worker terminating: a new one with the defaults.
        (None, [("Worker-1", 64, "TERMINATING")], ("small", "registry.example/worker:3.1")),
        (None, [], ("small", "registry.example/worker:3.1")),
        # A configuration always gets a new worker, running ones or not.
        ({"worker_size": "gpu-large", "worker_image": "img:9"}, [("Worker-1", 64)], ("gpu-large", "img:9")),
    ],
)
def test_a_new_worker_is_created_and_waited_for(on_site, site, hub, sdk_logs, config, running, launched):
    hub.ready = True
    for name, memory, *state in running:
        console_worker(site, name, memory, *state)
    worker = on_site.get_or_create_worker(config, "ignored", extra="ignored")
    assert launched_form(site)[:2] == launched and worker.name == "Worker-1001"
    assert NEW in messages(sdk_logs, "INFO") and len(hub.waits) == 1
    # With a configuration the running workers are not even listed.
    assert bool(sent(site, WORKERS)) is (config is None)


@pytest.fixture
def on_a_worker(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-self")


def test_on_a_worker_the_local_worker_is_returned(on_site, site, hub, sdk_logs, on_a_worker):
    console_worker(site, "Worker-1", 64)
    local = on_site.get_or_create_worker()
    assert isinstance(local._node, LocalCloudMachine) and local._node.region is on_site.get_k8s_region()
    assert local.region is on_site
    assert "Code running on a worker, returning self." in messages(sdk_logs, "INFO")
    assert sent(site, WORKERS) == [] and on_site._Region__worker_list == []
    # A configuration still creates a worker.
    hub.ready = True
    assert on_site.get_or_create_worker({"worker_size": "small", "worker_image": "img:1"}).name == "Worker-1001"


def test_the_local_worker_outside_a_worker_is_refused(on_site):
    with pytest.raises(SystemError) as raised:
        on_site.get_local_worker("ignored", extra=1)
    assert str(raised.value) == (
        "Your code is not running on a Norvane AI Worker. Please run on a Worker, or "
        "create and connect to a remote Worker."
    )
