"""The Kubernetes node manager against the fake console: launch, list, refresh and terminate through the
region's console gateway, start and stop that do nothing, and a dry run that launches nothing."""

import pytest
from node_helpers import aws_node

from norvanecore import cloud_machine as cm
from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_spec import (
    AdditionalParams,
    CloudInstanceConfig,
    CloudRegion,
    InstanceTemplate,
    K8sRegion,
    NodeState,
)
from norvanecore.core_spec import OPResultErrorCode
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sResponseConverter
from peers.console_workers import TEMPLATES, TYPES, WORKER_TEMPLATES, WORKER_TYPES, WORKERS, Workers


@pytest.fixture
def manager(console, monkeypatch):
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    token = console.issue_access("ada", lifetime=10**6)
    region = K8sRegion(k8s_config=K8sConfig(host_url=console.url, access_token=token))
    return cm.K8sNodeManager(region)


@pytest.fixture
def small():
    return K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])


def config(region, name="w"):
    template = InstanceTemplate(instance_template_id="registry.example/worker:3.1", region=region)
    return CloudInstanceConfig(instance_template=template, name=name)


def launches(console):
    return [r.form for r in console.requests_to(WORKERS, "POST")]


def test_a_manager_of_its_region_sends_nothing_when_made(console, manager):
    assert isinstance(manager, cm.NodeManager) and not isinstance(manager, cm.CloudKeyPairManager)
    assert isinstance(manager.console_client, K8sConsoleGateway)
    assert manager.console_client.region is manager.region and manager.get_node_list() == []
    assert console.requests == []


def test_a_region_of_another_kind_is_refused():
    with pytest.raises(AssertionError):
        cm.K8sNodeManager(CloudRegion("AWS", "us-east-1", "US East", "Virginia"))


def test_workers_are_launched_listed_refreshed_and_terminated(console, manager, small):
    params = AdditionalParams({"a": 1})
    plain = manager.launch_node(small, config(manager.region), auto_shut_down_minutes=30, additional_params=params)
    with_extras = manager.launch_node(
        small,
        config(manager.region),
        auth="ignored",
        username="ann",
        wait_until_cloud_provider_ready=True,
        auto_shut_down_minutes=30,
        additional_params=params,
    )
    first, second = launches(console)
    assert first == second and ("auto_shut_down_minutes", "30") in first
    (machine, result), (other, _) = plain, with_extras
    assert result.success and machine.state is NodeState.PENDING
    assert manager.get_node_list() == []

    listed, listing = manager.list_instances()
    assert listing.success and [m.instance_id for m in listed] == [machine.instance_id, other.instance_id]
    assert manager.refresh_node_list().success
    assert [(m.instance_id, m.state, m.ready) for m in manager.get_node_list()] == [
        (machine.instance_id, NodeState.PENDING, False),
        (other.instance_id, NodeState.PENDING, False),
    ]

    assert manager.terminate_node(machine.instance_id, stop_reason="done").success
    assert manager.terminate_node(other.instance_id).success
    workers = next(g for g in console.groups if isinstance(g, Workers))
    assert workers.terminated == [(machine.instance_id, "done"), (other.instance_id, "api_requested")]


def test_a_refused_launch_and_listing_come_back_unchanged(console, manager):
    unknown = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(
        {"name": "huge", "cpu_cores": 64, "memory_gb": 512}
    )
    machine, result = manager.launch_node(unknown, config(manager.region))
    assert machine is None and result.error
    console.reply("GET", WORKERS, status=500, json={"msg": "down"})
    listed, listing = manager.list_instances()
    assert listed == [] and listing.error


def test_a_dry_run_launches_nothing(console, manager, small):
    machine, result = manager.launch_node(small, config(manager.region), username="dry_run", dry_run=True)
    assert machine is None and result.error and result.error_code is OPResultErrorCode.DRY_RUN_OPERATION
    assert console.requests == []


def test_start_and_stop_do_nothing(console, manager):
    manager.set_node_list([aws_node("wk-1")])
    assert manager.start_node("wk-1", wait_until_cloud_provider_ready=True, reboot=True) is None
    assert manager.stop_node("wk-1") is None
    assert console.requests == []
    [node] = manager.get_node_list()
    assert node.state is NodeState.RUNNING


def test_templates_and_types_come_from_the_console(console, manager):
    public, result = manager.list_instance_templates()
    private, _ = manager.list_instance_templates(is_public=False)
    assert result.success and [t.instance_template_id for t in public] == [t["url"] for t in WORKER_TEMPLATES]
    assert [t.instance_template_id for t in private] == [t.instance_template_id for t in public]
    types, result = manager.list_instance_types()
    assert result.success and [t.instance_type for t in types] == [t["name"] for t in WORKER_TYPES]
    assert [r.path for r in console.requests] == [TEMPLATES, TEMPLATES, TYPES]
