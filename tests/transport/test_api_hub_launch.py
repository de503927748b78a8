"""Launching a worker through the hub: the default machine image (GPU kind, newest first, stable on ties,
development images), the dry run, the launch that never raises, and the launch-and-wait road of a
Kubernetes worker on the fake console and the fake worker."""

from datetime import datetime

import pytest
from hub_nodes import clock, console_workers, k8s_node, k8s_region, k8s_region_port80, provider  # noqa: F401
from hub_nodes import region_of, remove, scripted_provider

from norvanecore import api_hub
from norvanecore.cloud_spec import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate, NodeState
from norvanecore.core_spec import OPResult, OPResultErrorCode
from peers.console_workers import TEMPLATES, WORKER_TYPES, WORKERS

NO_TEMPLATE = "No Default Instance template found. Please select an instance template."


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    """A refused ping (a refresh pings every running worker) is not retried."""
    from norvanecore.core_spec import CoreSpec

    monkeypatch.setattr(CoreSpec, "RETRY_AFTER_CONNECTION_REFUSED", 1)
    monkeypatch.setattr(CoreSpec, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)


def machine_type(gpu_cores=0):
    return CloudInstanceTypeDef(
        cloud="AWS",
        instance_type="t3.test",
        power=1.0,
        cpu_cores=2,
        memory_gb=8,
        gpu_cores=gpu_cores,
        local_ssd=None,
        network=None,
        instance_family_list=[],
        available_regions=[],
        discount=0.0,
    )


def console_type(name):
    from norvanecore.k8s_console_gateway import K8sResponseConverter

    return K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(
        next(t for t in WORKER_TYPES if t["name"] == name)
    )


def template(region, template_id, day, is_gpu=False):
    return InstanceTemplate(template_id, region, created_date=datetime(2026, 1, day), is_gpu=is_gpu)


def lines(logs, level):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core" and r.levelname == level]


# --- the default machine image ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "listed, is_gpu, chosen",
    [
        ([("cpu-old", 1, False), ("cpu-new", 3, False), ("gpu", 9, True)], False, "cpu-new"),
        ([("cpu-old", 1, False), ("cpu-new", 3, False), ("gpu", 9, True)], True, "gpu"),
        ([("gpu-a", 2, True), ("gpu-b", 5, True), ("cpu", 9, False)], True, "gpu-b"),
        # The same date: the one listed first.
        ([("cpu-a", 4, False), ("cpu-b", 4, False), ("cpu-c", 2, False)], False, "cpu-a"),
        ([("cpu-a", 2, False), ("cpu-b", 4, False), ("cpu-c", 4, False)], False, "cpu-b"),
        ([("cpu-a", 2, False)], True, None),
        ([], False, None),
    ],
)
def test_the_default_image(provider, core_logs, listed, is_gpu, chosen):
    region = provider.region
    provider.templates = ([template(region, i, day, gpu) for i, day, gpu in listed], OPResult(success=True))
    hub = api_hub.APIHub()
    if chosen is None:
        with pytest.raises(SystemError) as raised:
            hub._get_default_instance_template(region, None, is_gpu)
        assert str(raised.value) == NO_TEMPLATE
    else:
        assert hub._get_default_instance_template(region, None, is_gpu).instance_template_id == chosen
        assert lines(core_logs, "DEBUG")[-1] == f"Instance_template_id: {chosen} will be used..."
    assert lines(core_logs, "DEBUG")[0] == "Loading default instance templates for " + str(region)


@pytest.mark.parametrize("development, is_public", [(False, True), (True, False)])
def test_development_images_are_listed_by_the_setting(provider, monkeypatch, development, is_public):
    from norvanecore.core_settings import CoreSettings

    monkeypatch.setattr(CoreSettings, "development_settings__use_development_ami", development)
    provider.templates = ([template(provider.region, "cpu", 1)], OPResult(success=True))
    api_hub.APIHub()._get_default_instance_template(provider.region, None, False)
    assert provider.calls == [("list_instance_templates", {"is_public": is_public})]


def test_a_failed_listing_is_filtered_all_the_same(provider):
    provider.templates = ([template(provider.region, "cpu", 1)], OPResult(error=True, msg="partly listed"))
    assert api_hub.APIHub()._get_default_instance_template(provider.region, None, False).instance_template_id == "cpu"


# --- the dry run ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, image", [("small", "registry.example/worker:3.1"), ("gpu-large", "registry.example/worker-gpu:3.1")]
)
def test_a_dry_run_fills_in_the_console_image_once(console, k8s_region, kind, image):
    config = CloudInstanceConfig(name="trial")
    hub = api_hub.APIHub()
    # The Kubernetes dry run sends nothing and answers that a launch would be accepted.
    assert hub.try_launch_node(k8s_region, None, console_type(kind), config).success
    assert config.instance_template.instance_template_id == image
    assert hub.try_launch_node(k8s_region, None, console_type(kind), config).success
    assert [r.path for r in console.requests] == [TEMPLATES]


def test_a_dry_run_with_a_named_image_lists_nothing(provider, core_logs):
    named = template(provider.region, "mine", 1)
    config = CloudInstanceConfig(instance_template=named)
    provider.launched = (None, OPResult(error=True, msg="quota", error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION))
    result = api_hub.APIHub().try_launch_node(
        provider.region, None, machine_type(), config, wait_until_cloud_provider_ready=True
    )
    assert result.error and result.msg == "quota"
    [(operation, sent)] = provider.calls
    assert operation == "launch_node" and sent["dry_run"] is True and sent["instance_config"] is config
    assert sent["wait_until_cloud_provider_ready"] is True and config.instance_template is named
    assert lines(core_logs, "DEBUG") == []


def test_a_dry_run_without_an_image_raises_the_lookup_error(provider):
    config = CloudInstanceConfig()
    with pytest.raises(SystemError, match=NO_TEMPLATE):
        api_hub.APIHub().try_launch_node(provider.region, None, machine_type(gpu_cores=1), config)
    assert provider.operations() == ["list_instance_templates"]


# --- the launch ----------------------------------------------------------------------------------------------------


class Waits:
    """Stands in for the hub's readiness wait: records its keywords, answers or raises as told."""

    def __init__(self, answer=True):
        self.answer = answer
        self.calls = []

    def __call__(self, **keywords):
        self.calls.append(keywords)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def launch(provider, config=None, waits=None, **keywords):
    hub = api_hub.APIHub()
    if waits is not None:
        hub.wait_until_node_to_be_ready = waits
    config = config or CloudInstanceConfig(instance_template=template(provider.region, "named", 1))
    return hub.launch_node(provider.region, machine_type(keywords.pop("gpu_cores", 0)), config, **keywords)


@pytest.mark.parametrize("gpu_cores, chosen", [(0, "cpu"), (1, "gpu"), (4, "gpu")])
def test_a_launch_without_an_image_takes_the_default_into_the_callers_configuration(provider, gpu_cores, chosen):
    region = provider.region
    provider.templates = ([template(region, "cpu", 1), template(region, "gpu", 1, True)], OPResult(success=True))
    provider.launched = (k8s_node("wk-1", 1, NodeState.PENDING), OPResult(success=True))
    config = CloudInstanceConfig()
    machine, result = launch(provider, config, gpu_cores=gpu_cores)
    assert result.success and result.msg == "Started new Worker" and machine.instance_id == "wk-1"
    assert config.instance_template.instance_template_id == chosen
    assert provider.calls[1][1]["instance_config"] is config


def test_a_local_container_region_looks_nothing_up():
    region = region_of("container")
    provider = scripted_provider(region)
    try:
        provider.launched = (k8s_node("wk-1", 1, NodeState.PENDING), OPResult(success=True))
        config = CloudInstanceConfig()
        machine, result = api_hub.APIHub().launch_node(region, machine_type(), config)
        assert result.success and config.instance_template is None
        assert provider.operations() == ["launch_node"]
    finally:
        remove(region)


def test_the_launch_hands_its_values_on_and_keeps_the_record(provider):
    launched = k8s_node("wk-1", 1, NodeState.PENDING)
    provider.launched = (launched, OPResult(success=True))
    config = CloudInstanceConfig(instance_template=template(provider.region, "named", 1))
    waits = Waits()
    machine, result = launch(
        provider,
        config,
        waits,
        auth=None,
        username="ann",
        wait_until_cloud_provider_ready=True,
        auto_shut_down_minutes=45,
        additional_params=None,
    )
    # Without wait_until_ready: no wait, no refresh, the provider's own record.
    assert machine is launched and result.success and result.msg == "Started new Worker"
    [(operation, sent)] = provider.calls
    assert operation == "launch_node" and sent["instance_config"] is config
    assert (sent["username"], sent["wait_until_cloud_provider_ready"], sent["auto_shut_down_minutes"]) == (
        "ann",
        True,
        45,
    )
    assert "wait_until_ready" not in sent and sent["dry_run"] is False
    assert waits.calls == [] and provider.listed == 0


@pytest.mark.parametrize(
    "answer, listed, found",
    [
        (True, [k8s_node("wk-1", 1, NodeState.RUNNING)], True),
        (False, [k8s_node("wk-1", 1, NodeState.STOPPED)], True),
        (True, [], False),
    ],
)
def test_a_launch_that_waits_returns_the_refreshed_record(provider, answer, listed, found):
    provider.launched = (k8s_node("wk-1", 1, NodeState.PENDING), OPResult(success=True))
    provider.listings = [listed]
    waits = Waits(answer)
    machine, result = launch(
        provider, waits=waits, username="ann", wait_until_ready=True, wait_until_cloud_provider_ready=True
    )
    # The wait's answer does not count.
    assert result.success and result.msg == "Started new Worker"
    assert waits.calls == [
        {
            "region": provider.region,
            "auth": None,
            "instance_id": "wk-1",
            "username": "ann",
            "wait_until_cloud_provider_ready": True,
        }
    ]
    assert provider.listed == 1
    if found:
        assert machine.instance_id == "wk-1" and machine.state is listed[0].state
    else:
        assert machine is None


def test_a_refused_launch_comes_back_as_its_own_result(provider, core_logs):
    refused = OPResult(error=True, msg="Could not start a new Worker.")
    provider.launched = (k8s_node("wk-1", 1, NodeState.PENDING), refused)
    waits = Waits()
    machine, result = launch(provider, waits=waits, wait_until_ready=True)
    assert machine is None and result is refused and waits.calls == []
    assert lines(core_logs, "ERROR") == []


@pytest.mark.parametrize("case", ["no image", "provider raises", "no record", "wait times out", "wait cannot connect"])
def test_every_failure_is_one_logged_error_result(provider, core_logs, case):
    waits = Waits()
    config = None
    if case == "no image":
        config = CloudInstanceConfig()
    elif case == "provider raises":
        provider.launched = RuntimeError("console down")
    elif case == "no record":
        provider.launched = (None, OPResult(success=True))
    else:
        provider.launched = (k8s_node("wk-1", 1, NodeState.PENDING), OPResult(success=True))
        waits.answer = (
            TimeoutError("Waited for too long for the Worker to start. Timing out")
            if case == "wait times out"
            else ConnectionError("Could not connect to the Worker.")
        )
    machine, result = launch(provider, config, waits, wait_until_ready=True)
    assert machine is None and result.error
    assert result.msg.startswith("Could not start new Worker")
    [error] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == "Could not start new Worker" and error.exc_info is not None
    if case == "no image":
        assert NO_TEMPLATE in result.msgs and provider.operations() == ["list_instance_templates"]
    # A worker the provider started is left as it is.
    assert "terminate_node" not in provider.operations()


# --- the launch-and-wait road ---------------------------------------------------------------------------------------


def test_a_console_worker_is_launched_and_waited_for_until_it_answers(console, k8s_region_port80, worker_port80, clock):
    worker, k8s_region = worker_port80, k8s_region_port80
    console_workers(console).play_states("PENDING", "PENDING", "RUNNING")
    config = CloudInstanceConfig(name="road")
    machine, result = api_hub.api_hub_glbl.launch_node(k8s_region, console_type("small"), config, wait_until_ready=True)
    assert result.success and result.msg == "Started new Worker"
    assert machine.state is NodeState.RUNNING and machine.ready
    assert config.instance_template.instance_template_id == "registry.example/worker:3.1"
    # The initial 30 s, then two polls that found it pending.
    assert clock.sleeps == [30, 3, 3]
    [launched] = [r for r in console.requests if r.path == WORKERS and r.method == "POST"]
    assert dict(launched.form)["container_image"] == "registry.example/worker:3.1"
    assert {h.path for h in worker.handshakes} == {f"/wn/{machine.instance_id}/w0/"}
    assert "Ping" in worker.request_names()
