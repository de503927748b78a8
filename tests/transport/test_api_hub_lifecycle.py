"""Whole-worker operations of the hub: start, stop and terminate through the cloud manager (a scripted
provider, the fake console, and moto through the EC2 front for AWS, with the worker's credential folder),
and the service restart and the replication sent to a process of the fake worker."""

import time
import uuid

import boto3
import botocore.exceptions
import pytest
from hub_nodes import console_workers, k8s_node, k8s_region, provider, region_of, remove  # noqa: F401
from hub_nodes import scripted_provider
from node_helpers import aws_node

from norvanecore import api_hub
from norvanecore.cloud_spec import NodeState
from norvanecore.core_spec import OPResult

KEY_TEXT = "-----BEGIN RSA PRIVATE KEY-----\nsecret-key-text\n-----END RSA PRIVATE KEY-----\n"


def lines(logs, level):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core" and r.levelname == level]


@pytest.fixture
def instances_dir(tmp_path, monkeypatch):
    """The settings' folder of worker credential folders, under the test's own folder."""
    from norvanecore import util
    from norvanecore.core_settings import CoreSettings

    folder = tmp_path / "instances"
    monkeypatch.setattr(CoreSettings, "get_instances_dir", lambda self: str(folder))
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: False))
    return folder


def credential_folder(instances_dir, uuid, tmp_path):
    """A worker's credential folder as a launch leaves it (certificates and its key-pair copy)."""
    from norvanecore.instance_files_desk import InstanceFilesManager

    key = tmp_path / (uuid + "-key.pem")
    key.write_text(KEY_TEXT)
    InstanceFilesManager().save_certificates(uuid, "root-ca", "app-user", str(key))
    return instances_dir / uuid


# --- start and stop -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keywords, word",
    [
        ({}, "start"),
        ({"reboot": True}, "reboot"),
        ({"wait_until_cloud_provider_ready": True}, "start"),
    ],
)
def test_start_hands_its_flags_on_and_marks_the_worker_starting(provider, core_logs, keywords, word):
    provider.set_node(k8s_node("wk-1", 1, NodeState.STOPPED))
    assert api_hub.APIHub().start_node(provider.region, None, "wk-1", **keywords) is None
    expected = {"instance_id": "wk-1", "wait_until_cloud_provider_ready": False, "reboot": False}
    expected.update(keywords)
    assert provider.calls == [("start_node", expected)]
    assert provider.find_node_by_instance_id("wk-1").state is NodeState.STARTING
    assert lines(core_logs, "DEBUG")[0] == word + " Worker operation started"


def test_stop_marks_the_worker_stopping(provider, core_logs):
    provider.set_node(k8s_node("wk-1", 1, NodeState.RUNNING))
    assert api_hub.APIHub().stop_node(provider.region, None, "wk-1") is None
    assert provider.calls == [("stop_node", {"instance_id": "wk-1"})]
    assert provider.find_node_by_instance_id("wk-1").state is NodeState.STOPPING
    assert lines(core_logs, "DEBUG")[0] == "Stopping Worker started"


# --- terminate ------------------------------------------------------------------------------------------------


@pytest.fixture
def aws_region(aws_node_manager):
    """The AWS node manager of the EC2 front, cached for its region in cloud_manager_glbl."""
    from norvanecore.cloud_machine import cloud_manager_glbl

    cloud_manager_glbl._cache_node_manager(aws_node_manager.region, aws_node_manager)
    yield aws_node_manager
    remove(aws_node_manager.region)


def test_start_and_stop_let_the_providers_errors_through(aws_region):
    hub = api_hub.APIHub()
    for call in (hub.start_node, hub.stop_node):
        with pytest.raises(botocore.exceptions.ClientError):
            call(aws_region.region, None, "i-0123456789abcdef0")


def moto_instance():
    [instance] = boto3.client("ec2").run_instances(
        ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType="m5.large"
    )["Instances"]
    return instance["InstanceId"]


def test_an_aws_termination_removes_the_credential_folder(aws_region, instances_dir, tmp_path, core_logs):
    instance_id = moto_instance()
    node = aws_node(instance_id, uuid="u-term")
    aws_region.set_node(node)
    folder = credential_folder(instances_dir, "u-term", tmp_path)
    mark = len(aws_region.front.calls)
    # No credentials at hand: the region's node manager has its own.
    result = api_hub.APIHub().terminate_node(aws_region.region, None, instance_id, stop_reason="done")
    assert result.success
    assert [c.action for c in aws_region.front.calls[mark:]] == ["TerminateInstances"]
    assert not folder.exists()
    assert aws_region.find_node_by_instance_id(instance_id).state is NodeState.SHUTTING_DOWN
    assert lines(core_logs, "DEBUG")[0] == "Terminating Worker started instance_id = " + instance_id


def test_an_aws_worker_the_client_does_not_know_is_not_terminated(aws_region, instances_dir, tmp_path, core_logs):
    instance_id = moto_instance()
    folder = credential_folder(instances_dir, "uuid-" + instance_id, tmp_path)
    mark = len(aws_region.front.calls)
    result = api_hub.APIHub().terminate_node(aws_region.region, None, instance_id)
    message = f"Could not find Worker with instance {instance_id} to terminate"
    assert result.warning and not result.error and result.msg == message
    assert lines(core_logs, "WARNING") == [message]
    assert aws_region.front.calls[mark:] == [] and folder.exists()


def test_a_refused_aws_termination_keeps_the_credential_folder(aws_region, instances_dir, tmp_path):
    instance_id = moto_instance()
    aws_region.set_node(aws_node(instance_id, uuid="u-kept"))
    folder = credential_folder(instances_dir, "u-kept", tmp_path)
    aws_region.front.fail("TerminateInstances", "UnauthorizedOperation")
    with pytest.raises(botocore.exceptions.ClientError):
        api_hub.APIHub().terminate_node(aws_region.region, None, instance_id)
    assert folder.exists()


@pytest.mark.parametrize("terminated", [OPResult(success=True), OPResult(error=True, msg="refused")])
def test_a_termination_outside_aws_deletes_no_folder(instances_dir, tmp_path, terminated):
    region = region_of("local")
    provider = scripted_provider(region)
    try:
        provider.set_node(k8s_node("wk-1", 1, NodeState.RUNNING, dns_address="127.0.0.1"))
        folder = credential_folder(instances_dir, "uuid-wk-1", tmp_path)
        provider.terminated = terminated
        assert api_hub.APIHub().terminate_node(region, None, "wk-1", "why") is terminated
        assert provider.calls == [("terminate_node", {"instance_id": "wk-1", "stop_reason": "why"})]
        assert folder.exists()
    finally:
        remove(region)


@pytest.mark.parametrize("known", [True, False])
def test_a_kubernetes_termination_asks_the_console_without_a_lookup(console, k8s_region, core_logs, known):
    workers = console_workers(console)
    if known:
        workers.add_worker(
            instance_id="wk-5",
            name="pod-5",
            state="RUNNING",
            container_image="img",
            wn_type={"name": "small", "cpu_cores": 2, "memory_gb": 8},
        )
    result = api_hub.APIHub().terminate_node(k8s_region, None, "wk-5", stop_reason="no longer needed")
    assert result.success is known and result.error is not known
    if known:
        assert workers.terminated == [("wk-5", "nolongerneeded")]
    else:
        assert result.msg.startswith("Could not terminate Worker.")
    assert lines(core_logs, "WARNING") == []


# --- the service restart and the replication ------------------------------------------------------------------


@pytest.fixture
def target(worker, monkeypatch):
    """A worker record on the fake worker's TLS port, where every process path is served. After the test the
    pool's refill (a thread that makes one more process) is waited for and its spare process dropped."""
    from norvanecore.cloud_machine import cloud_manager_glbl
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    node = k8s_node("wk-" + uuid.uuid4().hex[:8], worker.tls_port, NodeState.RUNNING)
    yield node
    if worker.calls("CreateProcess"):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(
            c.node.uuid == node.uuid for c in list(cloud_manager_glbl.webs_gateway_pool)
        ):
            time.sleep(0.01)
    cloud_manager_glbl.flush_webs_gateway_pool(node.uuid)


@pytest.mark.parametrize("reason", [None, "new settings"])
def test_the_restart_goes_to_a_new_process_of_the_worker(worker, target, reason):
    hub = api_hub.APIHub()
    result = hub.restart_node_svc(target, reason) if reason else hub.restart_node_svc(target)
    assert result.success
    [call] = worker.calls("RestartNodeSvc")
    assert call.process_id == worker.created[0] and call.path == f"/wn/{target.instance_id}/w{call.process_id}/"
    assert call.fields == {"restart_reason_to_log": reason}


def test_a_restart_without_a_process_is_an_assertion_failure(worker, target):
    from peers.worker import error_message

    worker.reply([error_message("No room for another process")], match="CreateProcess")
    with pytest.raises(AssertionError) as raised:
        api_hub.APIHub().restart_node_svc(target, "why")
    assert str(raised.value) == "" and worker.calls("RestartNodeSvc") == []


def test_a_refused_restart_comes_back_as_the_exchanges_result(worker, target):
    worker.refuse("RestartNodeSvc", "Restart not allowed")
    result = api_hub.APIHub().restart_node_svc(target)
    assert result.error and result.msg == "Restart not allowed"


@pytest.fixture
def source(instances_dir, tmp_path):
    """A worker record whose credential folder holds its key-pair copy."""
    node = k8s_node("wk-source", 1, NodeState.RUNNING, dns_address="source.example")
    credential_folder(instances_dir, node.uuid, tmp_path)
    return node


@pytest.mark.parametrize("refused", [False, True])
def test_the_replication_hands_the_source_to_a_process_of_the_target(worker, target, source, core_logs, refused):
    from peers.worker import error_message

    if refused:
        # The target makes no new process: the request goes to its process 0.
        worker.reply([error_message("No room for another process")], match="CreateProcess")
    result = api_hub.APIHub().replicate_node(source, target)
    assert result.success
    [call] = worker.calls("ReplicateNode")
    assert call.process_id == (0 if refused else worker.created[0])
    assert call.path == f"/wn/{target.instance_id}/w{call.process_id}/"
    assert call.fields == {
        "source_node_name": "worker-wk-source",
        "source_node_dns": "source.example",
        "source_node_pem_data": KEY_TEXT,
    }
    # The key text is in no log record.
    assert core_logs.records and not any("secret-key-text" in r.getMessage() for r in core_logs.records)


def test_a_source_without_its_key_pair_is_not_replicated(worker, target, instances_dir):
    from norvanecore.cloud_machine import cloud_manager_glbl

    spare = api_hub.APIHub.api_get_webs_gateway(target, 5)
    cloud_manager_glbl.add_to_webs_gateway_pool(spare)
    result = api_hub.APIHub().replicate_node(k8s_node("wk-lost", 1, NodeState.RUNNING), target)
    assert result.error and result.msg == "Unable to find source Worker pem data. Replication aborted."
    # Nothing was sent and the target's spare process is still pooled.
    assert worker.calls() == [] and spare in cloud_manager_glbl.webs_gateway_pool
