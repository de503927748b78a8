"""The cloud manager: its fields, the node manager of a region (choice by cloud text, cache by hash key,
credentials from the caller or the saved account, stateless mode), the node-list forwards, the lifecycle
forwards with their state marking, the dry-run check and the key-pair check; Kubernetes workers through the
fake console."""

import logging
import threading

import pytest

from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_machine import (
    AWSNodeManager,
    CloudKeyPairManager,
    CloudManager,
    K8sNodeManager,
    NodeManager,
    cloud_manager_glbl,
)
from norvanecore.cloud_settings import CloudSettings, CloudSettingsManager
from norvanecore.cloud_spec import (
    AWSCloudAuth,
    CloudInstanceConfig,
    CloudMachine,
    CloudRegion,
    CloudRegions,
    InstanceTemplate,
    K8sRegion,
    NodeState,
)
from norvanecore.core_settings import core_settings_glbl
from norvanecore.core_spec import OPResult, OPResultErrorCode
from norvanecore.k8s_console_gateway import K8sResponseConverter
from peers.console_workers import COUNTER, TEMPLATES, TYPES, WORKER_TYPES, WORKERS, Workers
from node_helpers import held_elsewhere, timeouts_while_held

AWS = CloudRegion("AWS", "us-east-1", "US East", "use1")
KEYS_A = AWSCloudAuth(aws_access_key_id="AKIA-A", aws_secret_access_key="secret-a")
KEYS_B = AWSCloudAuth(aws_access_key_id="AKIA-B", aws_secret_access_key="secret-b")


def k8s(host="http://c.example", **config):
    return K8sRegion(k8s_config=K8sConfig(host_url=host, **config))


@pytest.fixture
def tokens(monkeypatch):
    """An empty access-token cache, so tokens of earlier tests' managers do not answer."""
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})


@pytest.fixture
def accounts():
    """accounts(*records) saves AWS accounts in the settings for the test."""

    def save(*records):
        core_settings_glbl.cloud_config_list = [r.to_conf_dict() for r in records]

    yield save
    core_settings_glbl.cloud_config_list = []


def us_east_account(n):
    return CloudSettings(
        access_key=f"AKIA-{n}", secret_key=f"secret-{n}", user_name=f"saved{n}", cloud_region_name="us-east-1"
    )


class Recorder(NodeManager, CloudKeyPairManager):
    """A node manager that records every provider call as (operation, args, kwargs) and answers from a table
    (an exception is raised); its node list is the real one of the base class."""

    def __init__(self, region, **answers):
        super().__init__(region)
        self.calls = []
        self.answers = {
            "launch_node": (None, OPResult(success=True)),
            "list_instances": ([], OPResult(success=True)),
            "terminate_node": OPResult(msg="refused"),
            "create_key_pair": ("material", OPResult()),
            "delete_key_pair": "deleted",
            "list_instance_templates": ([], OPResult(success=True)),
            "list_instance_types": ([], OPResult(success=True)),
            "start_node": "ignored",
            "stop_node": "ignored",
            "refresh_node": "refreshed",
            **answers,
        }

    def _call(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers[name]
        if isinstance(answer, Exception):
            raise answer
        return answer

    def launch_node(self, *args, **kwargs):
        return self._call("launch_node", args, kwargs)

    def list_instances(self, *args, **kwargs):
        return self._call("list_instances", args, kwargs)

    def start_node(self, *args, **kwargs):
        return self._call("start_node", args, kwargs)

    def stop_node(self, *args, **kwargs):
        return self._call("stop_node", args, kwargs)

    def terminate_node(self, *args, **kwargs):
        return self._call("terminate_node", args, kwargs)

    def list_instance_templates(self, *args, **kwargs):
        return self._call("list_instance_templates", args, kwargs)

    def list_instance_types(self, *args, **kwargs):
        return self._call("list_instance_types", args, kwargs)

    def create_key_pair(self, *args, **kwargs):
        return self._call("create_key_pair", args, kwargs)

    def refresh_node(self, *args, **kwargs):
        return self._call("refresh_node", args, kwargs)

    def delete_key_pair(self, *args, **kwargs):
        return self._call("delete_key_pair", args, kwargs)


class Watched(CloudManager):
    """A cloud manager that records the credentials each operation hands to the node-manager choice."""

    def __init__(self):
        super().__init__()
        self.lookups = []

    def _get_node_manager(self, region, auth=None, username=None):
        self.lookups.append((auth, username))
        return super()._get_node_manager(region, auth, username)


def with_recorder(**answers):
    manager = Watched()
    recorder = Recorder(AWS, **answers)
    manager._cache_node_manager(AWS, recorder)
    return manager, recorder


def machine(region, instance_id="i-1", state=NodeState.RUNNING, ready=True, uuid="u-1"):
    node = CloudMachine(region, instance_id, None, uuid, "worker", "w.example", state=state)
    node.ready = ready
    return node


# --- construction -------------------------------------------------------------------------------------------------


def test_construction():
    manager = CloudManager()
    assert list(vars(manager)) == [
        "core_settings",
        "cloud_settings_manager",
        "_node_manager_hashset",
        "_node_manager_hashset_lock",
        "webs_gateway_pool",
        "webs_gateway_pool_lock",
        "logger",
        "is_cloud_vendor_ready",
    ]
    assert manager.core_settings is core_settings_glbl
    assert type(manager.cloud_settings_manager) is CloudSettingsManager
    assert manager._node_manager_hashset == {} and manager.webs_gateway_pool == []
    assert type(manager._node_manager_hashset_lock) is type(threading.Lock())
    assert manager._node_manager_hashset_lock is not manager.webs_gateway_pool_lock
    assert manager.logger is logging.getLogger("CloudManager") and manager.is_cloud_vendor_ready is False
    other = CloudManager()
    assert other._node_manager_hashset is not manager._node_manager_hashset
    assert other.webs_gateway_pool is not manager.webs_gateway_pool
    assert isinstance(cloud_manager_glbl, CloudManager) and cloud_manager_glbl is not manager


# --- the node manager of a region ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cloud, kind",
    [
        ("AWS", AWSNodeManager),
        ("aws", "Norvane AI Region aws is not supported"),
        ("k8s", K8sNodeManager),
        ("local", "Norvane AI Region local is not supported"),
    ],
)
def test_node_manager_by_cloud_text(cloud, kind):
    region = k8s() if cloud == "k8s" else CloudRegion(cloud, "us-east-1", "", "")
    manager = CloudManager()
    if isinstance(kind, str):
        with pytest.raises(NotImplementedError) as error:
            manager._get_node_manager(region, KEYS_A, "ann")
        assert str(error.value) == kind and manager._node_manager_hashset == {}
        return
    chosen = manager._get_node_manager(region, KEYS_A, "ann")
    assert type(chosen) is kind and chosen.region is region
    assert manager._node_manager_hashset == {region.hash_key: chosen}
    assert manager.get_node_manager(region) is chosen
    if kind is AWSNodeManager:
        assert (chosen.auth, chosen.username) == (KEYS_A, "ann")


@pytest.mark.parametrize(
    "region, auth, username",
    [
        (CloudRegion("k8s", "eu", "", ""), None, None),  # cloud k8s, but no Kubernetes region
        (AWS, None, "ann"),  # no credentials, no saved account
        (AWS, KEYS_A, None),
        (AWS, "not AWS credentials", "ann"),
    ],
)
def test_refused_choices_store_nothing(region, auth, username):
    manager = CloudManager()
    with pytest.raises(AssertionError) as error:
        manager._get_node_manager(region, auth, username)
    assert error.value.args == () and manager._node_manager_hashset == {}


def test_regions_share_a_manager_by_hash_key():
    manager = CloudManager()
    first = manager.get_node_manager(k8s())
    assert manager.get_node_manager(k8s()) is first  # another object, the same key
    assert manager.get_node_manager(k8s("http://other.example")) is not first
    assert CloudManager().get_node_manager(k8s()) is not first  # each cloud manager has its own


def test_a_stored_aws_manager_keeps_its_credentials():
    manager = CloudManager()
    first = manager._get_node_manager(AWS, KEYS_A, "ann")
    again = manager._get_node_manager(AWS, KEYS_B, "bob")
    assert again is first and (again.auth, again.username) == (KEYS_A, "ann")


def test_the_saved_account_replaces_partial_credentials(accounts):
    accounts(us_east_account(1))
    chosen = CloudManager()._get_node_manager(AWS, KEYS_A, None)
    assert chosen.username == "saved1"
    assert chosen.auth is not KEYS_A and chosen.auth._aws_access_key_id == "AKIA-1"


def test_a_later_saved_account_lets_the_choice_succeed(accounts):
    manager = CloudManager()
    with pytest.raises(AssertionError):
        manager.get_node_list(AWS)
    accounts(us_east_account(2))
    assert manager.get_node_list(AWS) == []
    assert manager.get_node_manager(AWS).username == "saved2"


def test_operations_without_a_region():
    manager = CloudManager()
    for call in (
        lambda: manager.get_ready_node_next_in_line(None),
        lambda: manager.find_node_by_instance_id("i-1", None),
    ):
        with pytest.raises(AssertionError):
            call()
    with pytest.raises(AttributeError):
        manager.find_node_by_uuid("u-1", None)
    assert manager._get_cached_node_manager(None) is None and manager._node_manager_hashset == {}


def test_the_cache_lock_held_elsewhere_times_out():
    manager = CloudManager()
    region = k8s()
    calls = {
        "lookup": lambda: manager._get_cached_node_manager(region),
        "store": lambda: manager._cache_node_manager(region, "manager"),
        "choice": lambda: manager.get_node_list(region),
    }
    with held_elsewhere(manager._node_manager_hashset_lock, 0.5):
        assert manager._get_cached_node_manager(None) is None  # no region: the lock is not taken
    outcomes = timeouts_while_held(manager._node_manager_hashset_lock, calls)
    assert set(outcomes) == set(calls)
    assert all(args == () and 2.9 <= waited < 6 for args, waited in outcomes.values())
    assert manager._node_manager_hashset == {}


STATELESS = """
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_machine import cloud_manager_glbl as manager
    from norvanecore.cloud_spec import CloudMachine, K8sRegion
    region = K8sRegion(k8s_config=K8sConfig(host_url="http://c.example"))
    manager.set_node(CloudMachine(region, "wn-1", None, "u-1", "w", "w.example"))
    print([n.instance_id for n in manager.get_node_list(region)],
          manager.get_node_manager(region) is manager.get_node_manager(region),
          list(manager._node_manager_hashset) == [region.hash_key])
"""


@pytest.mark.parametrize(
    "value, printed",
    [
        ("TRUE", "[] False True"),
        ("false", "['wn-1'] True True"),
        (None, "['wn-1'] True True"),
    ],
)
def test_stateless_mode_keeps_no_node_list(run_python, value, printed):
    assert run_python(STATELESS, env={"NVX_CORE_STATELESS": value}).check().stdout.strip() == printed


# --- node lists ---------------------------------------------------------------------------------------------------


def test_node_lists_through_the_region_manager():
    manager = CloudManager()
    region = k8s()
    node = machine(region, uuid="u-7")
    assert manager.set_node(node) is None  # creates the region's manager first
    [stored] = manager.get_node_list(region)
    assert stored is not node and stored.instance_id == "i-1"
    stored.state = NodeState.STOPPED
    assert manager.find_node_by_instance_id("i-1", region).state is NodeState.RUNNING
    assert manager.find_node_by_uuid("u-7", region).instance_id == "i-1"
    assert manager.find_node_by_uuid("u-unknown", region) is None
    assert manager.get_ready_node_next_in_line(region).instance_id == "i-1"
    assert manager.get_node_manager(region).get_node_list()[0].uuid == "u-7"


@pytest.mark.parametrize(
    "region, error",
    [
        (CloudRegion("local", "local", "", ""), None),  # a local machine: no node list to keep
        (CloudRegion("local", "container", "", ""), None),
        (CloudRegion("gcp", "eu", "", ""), "Norvane AI Region gcp is not supported"),
        (CloudRegion("Local", "local", "", ""), "Norvane AI Region Local is not supported"),
    ],
)
def test_set_node_of_a_machine_without_a_node_manager(region, error):
    manager = CloudManager()
    node = machine(region)
    if error is None:
        assert manager.set_node(node) is None
    else:
        with pytest.raises(NotImplementedError) as raised:
            manager.set_node(node)
        assert str(raised.value) == error
    assert manager._node_manager_hashset == {}


def test_refreshes_go_to_the_region_manager():
    manager, recorder = with_recorder(list_instances=([machine(AWS, state=NodeState.STOPPED)], OPResult(success=True)))
    result = manager.refresh_node_list(region=AWS, auth=KEYS_B, username="bob")
    assert result.success and manager.lookups == [(KEYS_B, "bob")]
    assert [n.state for n in manager.get_node_list(AWS)] == [NodeState.STOPPED]
    node = machine(AWS, instance_id="i-9")
    assert manager.refresh_node(node) == "refreshed" and recorder.calls[-1] == ("refresh_node", (node,), {})


# --- lifecycle forwards -------------------------------------------------------------------------------------------

TYPE, CONFIG, PARAMS = object(), object(), object()
NO_WAIT = {"wait_until_cloud_provider_ready": False}


@pytest.mark.parametrize(
    "operation, args, lookup, call",
    [
        (
            "launch_node",
            (KEYS_A, TYPE, CONFIG),
            (None, None),
            (
                "launch_node",
                (),
                {
                    "auth": KEYS_A,
                    "instance_type_def": TYPE,
                    "instance_config": CONFIG,
                    "username": None,
                    **NO_WAIT,
                    "auto_shut_down_minutes": None,
                    "additional_params": None,
                },
            ),
        ),
        (
            "launch_node",
            (KEYS_A, TYPE, CONFIG, "ann", True, 30, PARAMS),
            (None, None),
            (
                "launch_node",
                (),
                {
                    "auth": KEYS_A,
                    "instance_type_def": TYPE,
                    "instance_config": CONFIG,
                    "username": "ann",
                    "wait_until_cloud_provider_ready": True,
                    "auto_shut_down_minutes": 30,
                    "additional_params": PARAMS,
                },
            ),
        ),
        ("list_instances", (), (None, None), ("list_instances", (), {})),
        ("list_instances", (KEYS_A, "ann"), (KEYS_A, "ann"), ("list_instances", (), {})),
        (
            "start_node",
            (KEYS_A, "i-1"),
            (KEYS_A, None),
            ("start_node", (), {"instance_id": "i-1", **NO_WAIT, "reboot": False}),
        ),
        (
            "start_node",
            (KEYS_A, "i-1", True, True),
            (KEYS_A, None),
            ("start_node", (), {"instance_id": "i-1", "wait_until_cloud_provider_ready": True, "reboot": True}),
        ),
        ("stop_node", (KEYS_A, "i-1"), (KEYS_A, None), ("stop_node", (), {"instance_id": "i-1"})),
        (
            "terminate_node",
            (KEYS_A, "i-1"),
            (KEYS_A, None),
            ("terminate_node", (), {"instance_id": "i-1", "stop_reason": None}),
        ),
        (
            "terminate_node",
            (KEYS_A, "i-1", "done"),
            (KEYS_A, None),
            ("terminate_node", (), {"instance_id": "i-1", "stop_reason": "done"}),
        ),
        ("create_key_pair", (KEYS_A, "kp", "ann"), (KEYS_A, "ann"), ("create_key_pair", ("kp", "ann"), {})),
        ("delete_key_pair", (KEYS_A, "kp"), (KEYS_A, None), ("delete_key_pair", ("kp",), {})),
        ("list_current_instance_templates", (), (None, None), ("list_instance_templates", (), {"is_public": True})),
        (
            "list_current_instance_templates",
            (KEYS_A, False),
            (KEYS_A, None),
            ("list_instance_templates", (), {"is_public": False}),
        ),
        ("list_instance_types", (), (None, None), ("list_instance_types", (), {})),
        (
            "try_launching_node",
            (KEYS_A, TYPE, CONFIG, True),
            (None, None),
            (
                "launch_node",
                (),
                {
                    "auth": KEYS_A,
                    "instance_type_def": TYPE,
                    "instance_config": CONFIG,
                    "username": "dry_run",
                    "dry_run": True,
                    "wait_until_cloud_provider_ready": True,
                },
            ),
        ),
    ],
)
def test_forwards(operation, args, lookup, call):
    manager, recorder = with_recorder()
    result = getattr(manager, operation)(AWS, *args)
    assert manager.lookups == [lookup] and recorder.calls == [call]
    answer = recorder.answers[call[0]]
    if operation in ("start_node", "stop_node"):
        assert result is None
    elif operation == "try_launching_node":
        assert result is answer[1]
    else:
        assert result is answer


@pytest.mark.parametrize(
    "answer, expected",
    [
        (OPResult(msg="would have", error_code=OPResultErrorCode.DRY_RUN_OPERATION), "plain success"),
        (OPResult(msg="no", error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), "as it came"),
        (OPResult(msg="no"), "as it came"),
        (OPResult(success=True, msg="launched"), "as it came"),
    ],
)
def test_the_dry_run_check(answer, expected):
    manager, _ = with_recorder(launch_node=(machine(AWS), answer))
    result = manager.try_launching_node(AWS, KEYS_A, TYPE, CONFIG)
    if expected == "as it came":
        assert result is answer
    else:
        assert result is not answer and result.success
        assert (result.error, result.msg, result.details, result.error_code) == (False, None, None, None)


@pytest.mark.parametrize(
    "operation, args, answer, state",
    [
        ("start_node", (), "ignored", NodeState.STARTING),
        ("stop_node", (), "ignored", NodeState.STOPPING),
        ("terminate_node", (), OPResult(success=True), NodeState.SHUTTING_DOWN),
        ("terminate_node", ("done",), OPResult(msg="refused"), NodeState.RUNNING),
    ],
)
def test_the_new_state_is_marked(operation, args, answer, state):
    manager, recorder = with_recorder(**{operation: answer})
    manager.set_node(machine(AWS, "i-0", ready=True))
    manager.set_node(machine(AWS, "i-1", ready=True))
    getattr(manager, operation)(AWS, KEYS_A, "i-1", *args)
    nodes = manager.get_node_list(AWS)
    assert [(n.instance_id, n.state, n.ready) for n in nodes] == [
        ("i-0", NodeState.RUNNING, True),
        ("i-1", state, state is NodeState.RUNNING),
    ]


@pytest.mark.parametrize("operation", ["start_node", "stop_node", "terminate_node"])
def test_unknown_instances_and_provider_failures_leave_the_list(operation):
    manager, recorder = with_recorder(**{operation: OPResult(success=True)})
    manager.set_node(machine(AWS, "i-1"))
    assert getattr(manager, operation)(AWS, KEYS_A, "i-unknown") in (None, recorder.answers[operation])
    recorder.answers[operation] = RuntimeError("provider down")
    with pytest.raises(RuntimeError, match="provider down"):
        getattr(manager, operation)(AWS, KEYS_A, "i-1")
    assert len(recorder.calls) == 2
    assert [(n.instance_id, n.state, n.ready) for n in manager.get_node_list(AWS)] == [("i-1", NodeState.RUNNING, True)]


@pytest.mark.parametrize(
    "operation, args, message",
    [
        ("create_key_pair", ("kp", "ann"), "Creating key pair is only supported for Norvane AI regions"),
        ("delete_key_pair", ("kp",), "Deleting key pair is only supported for Norvane AI regions"),
    ],
)
def test_key_pairs_need_a_key_pair_manager(console, tokens, operation, args, message):
    region = k8s(console.url, access_token=console.issue_access("ada", lifetime=10**6))
    with pytest.raises(AssertionError) as error:
        getattr(CloudManager(), operation)(region, None, *args)
    assert str(error.value) == message and console.requests == []


# --- Kubernetes workers through the fake console ------------------------------------------------------------------


def test_kubernetes_workers_through_the_console(console, tokens):
    region = k8s(console.url, access_token=console.issue_access("ada", lifetime=10**6))
    manager = CloudManager()
    small = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
    template = InstanceTemplate(instance_template_id="registry.example/worker:3.1", region=region)

    def sent():
        paths = [(r.method, r.path) for r in console.requests]
        console.requests.clear()
        return paths

    assert manager.try_launching_node(region, None, small, CloudInstanceConfig(instance_template=template)).success
    assert sent() == []
    node, result = manager.launch_node(
        region, None, small, CloudInstanceConfig(instance_template=template), username="ann"
    )
    assert result.success and node.state is NodeState.PENDING and sent() == [("GET", COUNTER), ("POST", WORKERS)]
    assert manager.get_node_list(region) == []
    listed, result = manager.list_instances(region)
    assert result.success and [m.instance_id for m in listed] == [node.instance_id]
    assert manager.refresh_node_list(region).success and sent() == [("GET", WORKERS), ("GET", WORKERS)]
    assert [(n.instance_id, n.state) for n in manager.get_node_list(region)] == [(node.instance_id, NodeState.PENDING)]

    assert manager.start_node(region, None, node.instance_id) is None and sent() == []
    assert manager.find_node_by_instance_id(node.instance_id, region).state is NodeState.STARTING
    assert manager.stop_node(region, None, node.instance_id) is None and sent() == []
    assert manager.terminate_node(region, None, node.instance_id, stop_reason="done").success
    assert sent() == [("DELETE", f"{WORKERS}{node.instance_id}/")]
    workers = next(g for g in console.groups if isinstance(g, Workers))
    assert workers.terminated == [(node.instance_id, "done")]
    assert manager.find_node_by_instance_id(node.instance_id, region).state is NodeState.SHUTTING_DOWN
    refused = manager.terminate_node(region, None, node.instance_id)
    assert refused.error and manager.find_node_by_instance_id(node.instance_id, region).state is NodeState.SHUTTING_DOWN

    types, result = manager.list_instance_types(region)
    assert result.success and [t.instance_type for t in types] == [t["name"] for t in WORKER_TYPES]
    templates, result = manager.list_current_instance_templates(region, None, False)
    assert result.success and len(templates) == 2
    assert sent()[-2:] == [("GET", TYPES), ("GET", TEMPLATES)]


# --- AWS workers against moto, through the EC2 front --------------------------------------------------------------


@pytest.fixture
def aws(ec2_front):
    import boto3
    from norvanecore.cloud_spec import AWSRegion
    from peers.fixtures import EC2_ACCESS_KEY_ID, EC2_REGION, EC2_SECRET_ACCESS_KEY

    region = AWSRegion(EC2_REGION, "US East (N. Virginia)", "use1")
    auth = AWSCloudAuth(EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY)
    return region, auth, ec2_front, boto3.client("ec2", region_name=EC2_REGION)


def test_aws_workers_through_moto(aws):
    region, auth, front, ec2 = aws
    tags = [
        {"Key": "norvane_uuid", "Value": "u-1"},
        {"Key": "Name", "Value": "w"},
        {"Key": "norvane_username", "Value": "ann"},
    ]
    [instance] = ec2.run_instances(
        ImageId="ami-12c6146b",
        MinCount=1,
        MaxCount=1,
        InstanceType="t3.micro",
        TagSpecifications=[{"ResourceType": "instance", "Tags": tags}],
    )["Instances"]
    instance_id = instance["InstanceId"]
    manager = CloudManager()
    start = len(front.calls)
    listed, result = manager.list_instances(region, auth, "ann")
    assert result.success and [(m.instance_id, m.uuid) for m in listed] == [(instance_id, "u-1")]
    manager.set_node(listed[0])
    assert manager.get_node_manager(region).username == "ann"

    def state():
        node = manager.find_node_by_instance_id(instance_id, region)
        return node.state, node.ready

    manager.stop_node(region, auth, instance_id)
    assert state() == (NodeState.STOPPING, False)
    manager.start_node(region, auth, instance_id)
    assert state() == (NodeState.STARTING, False)
    manager.start_node(region, auth, instance_id, reboot=True)
    assert manager.terminate_node(region, auth, instance_id, stop_reason="done").success
    assert state() == (NodeState.SHUTTING_DOWN, False)
    actions = front.actions()[start:]
    for action in ("DescribeInstances", "StopInstances", "StartInstances", "RebootInstances", "TerminateInstances"):
        assert action in actions
    assert ec2.describe_instances(InstanceIds=[instance_id])["Reservations"][0]["Instances"][0]["State"]["Name"] in (
        "shutting-down",
        "terminated",
    )


def test_aws_launches_through_moto(aws):
    from norvanecore.cloud_spec import CloudInstances

    region, auth, front, ec2 = aws
    kind = next(d for d in CloudInstances.instance_type_list if d.instance_type == "t3.micro")
    config = CloudInstanceConfig(
        disk_size=30,
        key_pair_name="ann-key",
        name="worker one",
        instance_template=InstanceTemplate("ami-12c6146b", region),
    )
    manager = CloudManager()
    with pytest.raises(AssertionError):  # a launch hands no credentials to the choice
        manager.try_launching_node(region, auth, kind, config)
    assert manager.list_instances(region, auth, "ann")[0] == []  # the region's manager, for user ann
    trial = manager.try_launching_node(region, auth, kind, config)
    assert trial.success and (trial.msg, trial.error_code) == (None, None)
    assert ec2.describe_instances()["Reservations"] == []
    node, result = manager.launch_node(region, auth, kind, config, username="ann")
    assert result.success and node.uuid == config.uuid
    runs = front.params("RunInstances")
    assert [r.get("DryRun") for r in runs] == ["true", "false"]
    tags = [{k: v for k, v in r.items() if k.startswith("TagSpecification.1.Tag.")} for r in runs]
    assert tags[0]["TagSpecification.1.Tag.3.Value"] == "dry_run" and tags[1]["TagSpecification.1.Tag.3.Value"] == "ann"
    [reservation] = ec2.describe_instances()["Reservations"]
    assert [i["InstanceId"] for i in reservation["Instances"]] == [node.instance_id]
