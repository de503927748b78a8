"""Workers, worker sizes and images, the worker counter and the cluster definition: the converters' tables,
and the wire forms on the fake console's records."""

import base64
import binascii
import datetime
import json
import logging
import types

import pytest

from norvanecore import k8s_console_gateway as gateway_module
from norvanecore.api_k8s import K8sClusterDefinition, K8sConfig
from norvanecore.cloud_spec import (
    AdditionalParams,
    CloudInstanceConfig,
    InstanceTemplate,
    K8sCloudMachine,
    K8sRegion,
    NodeState,
)
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sResponseConverter
from peers.console import FORM_TYPE
from peers.console_workers import CLUSTER, COUNTER, TEMPLATES, TYPES, WORKER_TYPES, WORKERS, Workers

pytestmark = pytest.mark.usefixtures("fresh_token_cache")
C = K8sResponseConverter


def gateway_for(console, **config):
    config.setdefault("access_token", console.issue_access("ada", lifetime=10**6))
    return K8sConsoleGateway(K8sRegion(k8s_config=K8sConfig(host_url=console.url, **config)))


def workers_of(console) -> Workers:
    return next(g for g in console.groups if isinstance(g, Workers))


def region(ssl=False):
    return K8sRegion(k8s_config=K8sConfig(host_url="http://c.example", ssl=ssl))


# --- worker types ------------------------------------------------------------------------------------------------

BASE_TYPE = {"name": "small", "cpu_cores": 2, "memory_gb": 8}


@pytest.mark.parametrize(
    "extra, field, value",
    [
        ({}, "gpu_cores", 0.0),
        ({"gpus": 2}, "gpu_cores", 2),
        ({"cpu_cores": "4"}, "cpu_cores", 4.0),
        ({"memory_gb": "7.5"}, "memory_gb", 7.5),
        ({"cpu_cores": 3}, "cpu_cores", 3),
        ({}, "default", False),
        ({"default": True}, "default", True),
        ({"default": "TrUe"}, "default", True),
        ({"default": "yes"}, "default", False),
        ({"default": 1}, "default", False),
        ({"default": None}, "default", False),
        ({}, "distributed", False),
        ({"distributed": "true"}, "distributed", True),
        ({"distributed": False}, "distributed", False),
    ],
)
def test_worker_type_conversion(extra, field, value):
    t = C.convert_worker_node_type_dict_to_instance_type({**BASE_TYPE, **extra})
    assert getattr(t, field) == value and type(getattr(t, field)) is type(value)
    assert (
        t.cloud,
        t.instance_type,
        t.power,
        t.local_ssd,
        t.network,
        t.instance_family_list,
        t.available_regions,
        t.discount,
        t.development_instance,
    ) == ("k8s", "small", 0.0, None, None, [], [], 0.0, False)
    assert type(t.power) is float and type(t.discount) is float


@pytest.mark.parametrize(
    "change, error",
    [
        ({"memory_gb": None}, TypeError),
        ({"cpu_cores": "many"}, ValueError),
        ({"cpu_cores": True}, TypeError),
        ({"cpu_cores": [4]}, TypeError),
    ],
)
def test_worker_type_values_that_are_not_numbers_fail(change, error):
    with pytest.raises(error):
        C.convert_worker_node_type_dict_to_instance_type({**BASE_TYPE, **change})


@pytest.mark.parametrize("missing", ["name", "cpu_cores", "memory_gb"])
def test_worker_type_required_keys(missing):
    with pytest.raises(KeyError):
        C.convert_worker_node_type_dict_to_instance_type({k: v for k, v in BASE_TYPE.items() if k != missing})


# --- worker templates --------------------------------------------------------------------------------------------

BASE_TEMPLATE = {"url": "repo/worker:1.2", "version": "1.2", "min_app_version": "1.0", "rec_app_version": "1.1"}


@pytest.mark.parametrize(
    "extra, field, value",
    [
        ({}, "name", "repo/worker"),
        ({"url": "repo/worker"}, "name", "repo/worker"),
        ({"url": "repo:worker:1.2:rc"}, "name", "repo"),
        ({"name": "Worker 1.2"}, "name", "Worker 1.2"),
        ({"name": 12}, "name", "12"),
        ({"name": ""}, "name", "repo/worker:1.2"),  # the record falls back to the image for an empty name
        ({"url": 42}, "instance_template_id", "42"),
        ({}, "is_gpu", False),
        ({"url": "repo/worker-gpu:1.2"}, "is_gpu", True),
        ({"url": "repo/worker-GPU:1.2"}, "is_gpu", False),
        ({}, "order", -1000000),
        ({"order": 3}, "order", 3),
        ({}, "description", ""),
        ({"description": "Standard"}, "description", "Standard"),
        ({}, "startup_script", ""),
        ({"startup_script_b64": ""}, "startup_script", ""),
        ({"startup_script_b64": "ZWNobyBo\nw6k="}, "startup_script", "echo h\u00e9"),
        ({"version": 3}, "version", 3),
        ({"min_app_version": None}, "min_app_version", None),
    ],
)
def test_worker_template_conversion(extra, field, value):
    r = region()
    before = datetime.datetime.now()
    t = C.convert_worker_node_template_dict_to_instance_template({**BASE_TEMPLATE, **extra}, r)
    assert type(t) is InstanceTemplate and t.region is r
    assert getattr(t, field) == value
    assert before <= t.created_date <= datetime.datetime.now() and t.created_date.tzinfo is None


@pytest.mark.parametrize(
    "change, error",
    [
        ({"startup_script_b64": "a"}, binascii.Error),
        ({"startup_script_b64": base64.b64encode(b"\xff\xfe").decode()}, UnicodeDecodeError),
    ],
)
def test_worker_template_bad_start_up_scripts(change, error):
    with pytest.raises(error):
        C.convert_worker_node_template_dict_to_instance_template({**BASE_TEMPLATE, **change}, region())


@pytest.mark.parametrize("missing", ["url", "version", "min_app_version", "rec_app_version"])
def test_worker_template_required_keys(missing):
    with pytest.raises(KeyError):
        C.convert_worker_node_template_dict_to_instance_template(
            {k: v for k, v in BASE_TEMPLATE.items() if k != missing}, region()
        )


# --- states and worker records -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, state",
    [
        ("UNKNOWN", NodeState.UNKNOWN),
        ("PENDING", NodeState.PENDING),
        ("RUNNING", NodeState.RUNNING),
        ("TERMINATING", NodeState.SHUTTING_DOWN),
        ("CAPACITY_NOT_AVAILABLE", NodeState.CAPACITY_NOT_AVAILABLE),
        ("FAILED", NodeState.FAILED),
        (None, NodeState.STARTING),
    ],
)
def test_state_conversion(text, state):
    assert C.convert_pod_state_to_node_state(text) is state


@pytest.mark.parametrize("text", ["Running", "STARTING", "TERMINATED", ""])
def test_states_outside_the_table_fail(text):
    with pytest.raises(ValueError) as caught:
        C.convert_pod_state_to_node_state(text)
    assert str(caught.value) == f"K8s state {text} is not a valid Worker state"


def pod(**changes):
    record = {
        "name": "pod-1",
        "instance_id": "wn-1",
        "state": "RUNNING",
        "container_image": "repo/worker:1.2",
        "wn_type": {"name": "small", "cpu_cores": 2, "memory_gb": 8},
    }
    record.update(changes)
    return {k: v for k, v in record.items() if v is not ...}


@pytest.mark.parametrize(
    "record, field, value",
    [
        (pod(), "name", "pod-1"),
        (pod(display_name="My worker"), "name", "My worker"),
        (pod(display_name=None), "name", None),
        (pod(instance_id=17), "instance_id", "17"),
        (pod(instance_id=17), "uuid", "17"),
        (pod(state="TERMINATING"), "state", NodeState.SHUTTING_DOWN),
        (pod(), "dns_address", "c.example"),
        (pod(), "instance_profile_name", None),
        (pod(), "key_pair_name", None),
    ],
)
def test_worker_record_conversion(record, field, value):
    r, tokens = region(), object()
    m = C().convert_pod_dict_to_cloud_machine(record, 80, r, tokens)
    assert type(m) is K8sCloudMachine and getattr(m, field) == value
    assert (m.region, m.port, m.token_desk, m.additional_params) == (r, 80, tokens, None)
    assert m.instance_type_def.instance_type == "small" and m.instance_type_def.default is False


def test_worker_record_conversion_writes_the_default_flag_into_the_record():
    record = pod()
    config = C().convert_pod_dict_to_cloud_machine(record, 443, region(), None).instance_config
    assert record["wn_type"]["default"] is False
    assert (config.name, config.instance_template.instance_template_id) == (None, "repo/worker:1.2")
    kept = pod(wn_type={"name": "small", "cpu_cores": 2, "memory_gb": 8, "default": "TRUE"})
    assert C().convert_pod_dict_to_cloud_machine(kept, 443, region(), None).instance_type_def.default is True
    assert kept["wn_type"]["default"] == "TRUE"


def test_a_given_configuration_replaces_the_image_of_the_record():
    config, params = CloudInstanceConfig(), AdditionalParams({"k": "v"})
    m = C().convert_pod_dict_to_cloud_machine(pod(container_image=...), 80, region(), None, config, params)
    assert m.instance_config is config and m.additional_params is params


@pytest.mark.parametrize(
    "record, error",
    [
        (pod(name=...), KeyError),
        (pod(wn_type=...), KeyError),
        (pod(state=...), KeyError),
        (pod(instance_id=...), AssertionError),
        (pod(container_image=...), AssertionError),
        (pod(state="Running"), ValueError),
    ],
)
def test_worker_record_failures(record, error):
    with pytest.raises(error):
        C().convert_pod_dict_to_cloud_machine(record, 80, region(), None)


# --- workers on the console --------------------------------------------------------------------------------------


@pytest.mark.parametrize("ssl, port", [(True, 443), (False, 80)])
def test_listing(console, ssl, port):
    gw = gateway_for(console, ssl=ssl)
    assert gw.get_cloud_machines()[0] == [] and gw.get_cloud_machines()[1].success
    workers_of(console).add_worker(**pod(additional_params_dict={"k": "v"}))
    workers_of(console).add_worker(**pod(instance_id=2, display_name="Second"))
    machines, result = gw.get_cloud_machines()
    assert result.success
    assert [(m.instance_id, m.name, m.port, m.state) for m in machines] == [
        ("wn-1", "pod-1", port, NodeState.RUNNING),
        ("2", "Second", port, NodeState.RUNNING),
    ]
    assert machines[0].additional_params.to_dict()["k"] == "v" and machines[1].additional_params is None
    assert all(m.token_desk is gw.k8s_token_manager and m.region is gw.region for m in machines)
    assert [(r.method, r.target, r.body) for r in console.requests] == [("GET", WORKERS, b"")] * 3


def test_one_bad_record_fails_the_whole_listing(console):
    workers_of(console).add_worker(**pod())
    workers_of(console).add_worker(**pod(state="Running"))
    with pytest.raises(ValueError):
        gateway_for(console).get_cloud_machines()


@pytest.mark.parametrize(
    "body, msg",
    [
        ({"json": {"msg": "down", "details": "d"}}, "Could not list Workers\ndown"),
        ({"body": b"oops"}, "Connection error 500"),
    ],
)
def test_refused_listing(console, body, msg):
    console.reply("GET", WORKERS, status=500, **body)
    machines, result = gateway_for(console).get_cloud_machines()
    assert machines == [] and result.error and result.msg == msg


def launch_config(name=None, image="registry.example/worker:3.1"):
    template = InstanceTemplate(instance_template_id=image, region=region()) if image else None
    return CloudInstanceConfig(instance_template=template, name=name)


def test_launch_names_the_worker_and_round_trips(console):
    gw = gateway_for(console)
    small = C.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
    config = launch_config()
    machine, result = gw.launch_node(small, config)
    assert result.success and config.name == "Worker-1001"
    counter, launch = console.requests
    assert (counter.method, counter.path) == ("GET", COUNTER)
    assert (launch.method, launch.target, launch.content_type) == ("POST", WORKERS, FORM_TYPE)
    assert launch.form == [
        ("container_image", "registry.example/worker:3.1"),
        ("display_name", "Worker-1001"),
        ("worker_node_type", "small"),
    ]
    assert launch.header("Authorization") == "Bearer " + gw.region.k8s_config.access_token
    assert machine.state is NodeState.PENDING and machine.name == "Worker-1001"
    assert machine.instance_config is config and machine.additional_params is None
    assert [m.instance_id for m in gw.get_cloud_machines()[0]] == [machine.instance_id]
    assert gw.terminate_node(machine.instance_id, "user asked").success
    assert workers_of(console).terminated == [(machine.instance_id, "userasked")]
    assert gw.get_cloud_machines()[0] == []


@pytest.mark.parametrize("minutes, field", [(None, None), (0, None), (30, "30")])
def test_launch_form_fields(console, minutes, field):
    small = C.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
    params = AdditionalParams({"b": 1, "a": "\u00e9", "nested": {"x": [1, None]}})
    gateway_for(console).launch_node(small, launch_config(name=""), minutes, params)
    [launch] = console.requests  # a name, even empty, asks for no number
    names = [n for n, _ in launch.form]
    assert names == ["container_image", "display_name", "worker_node_type"] + (
        ["auto_shut_down_minutes"] if field else []
    ) + ["additional_params"]
    form = dict(launch.form)
    assert form["display_name"] == "" and form.get("auto_shut_down_minutes") == field
    wire = form["additional_params"]
    assert wire == base64.b64encode(json.dumps(params.to_dict()).encode()).decode()
    assert json.loads(base64.b64decode(wire).decode("utf-8")) == params.to_dict()
    assert "\\u00e9" in base64.b64decode(wire).decode("ascii")


def test_launch_without_an_image_template_sends_nothing(console):
    config = launch_config(image=None)
    with pytest.raises(AssertionError):
        gateway_for(console).launch_node(C.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0]), config)
    assert config.name == "Worker-1001" and [r.path for r in console.requests] == [COUNTER]


def test_refused_launch(console):
    unknown = C.convert_worker_node_type_dict_to_instance_type({"name": "huge", "cpu_cores": 64, "memory_gb": 512})
    machine, result = gateway_for(console).launch_node(unknown, launch_config(name="w"))
    assert (
        machine is None and result.error and result.msg == "Could not start a new Worker.\nUnknown worker type or image"
    )


def test_launch_debug_line_holds_no_credential(console, settings_proxy_at, core_logs):
    settings_proxy_at(console.port)
    params = AdditionalParams({"secret": "s3cr3t"})
    small = C.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
    machine, result = gateway_for(console).launch_node(small, launch_config(name="w"), None, params)
    assert result.success
    wire = dict(console.requests[0].form)["additional_params"]
    lines = [r.getMessage() for r in core_logs.records if r.levelno == logging.DEBUG]
    [line] = [t for t in lines if t.startswith("Launching worker with api: ")]
    assert line.startswith("Launching worker with api: " + console.url + WORKERS + " \nrequest: ")
    assert f"127.0.0.1:{console.port}" in line and " verify: True" in line
    for secret in ("proxy-user", "proxy pw", "proxy%20pw", wire, "s3cr3t"):
        assert secret not in line
    assert "Launching worker api response is ok" in lines


@pytest.mark.parametrize(
    "address, shown",
    [
        # requests takes an address without a scheme as http://; a "#" or "/" typed into the password unescaped
        ("john.doe:s3cr3t@proxy.corp:3128", "proxy.corp:3128"),
        ("http://john:s3#cr3t@proxy.corp:3128", "http://proxy.corp:3128"),
        ("http://john:s3/cr3t@proxy.corp:3128", "http://proxy.corp:3128"),
        ("socks5h://john:s3cr3t@proxy.corp:1080", "socks5h://proxy.corp:1080"),
        ("http://proxy.corp:3128", "http://proxy.corp:3128"),
    ],
)
def test_launch_debug_line_strips_credentials_of_any_proxy_form(console, monkeypatch, core_logs, address, shown):
    # Only the https entry holds the address, so the launch to the plain-http console goes out directly.
    settings = types.SimpleNamespace(get_requests_proxy_settings=lambda: ({"http": None, "https": address}, True))
    monkeypatch.setattr(gateway_module, "core_settings_glbl", settings)
    small = C.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
    assert gateway_for(console).launch_node(small, launch_config(name="w"))[1].success
    [line] = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Launching worker with api: ")]
    assert line.endswith(f" \nproxies: {{'http': 'None', 'https': '{shown}'}} verify: True")
    assert "john" not in line and "s3" not in line


@pytest.mark.parametrize("reason, sent", [(None, "api_requested"), ("", "api_requested"), (" a b ", "ab")])
def test_terminate_reasons(console, reason, sent):
    gw = gateway_for(console)
    workers_of(console).add_worker(**pod())
    assert gw.terminate_node("wn-1", reason).success
    assert workers_of(console).terminated == [("wn-1", sent)]
    [request] = console.requests
    assert (request.method, request.body) == ("DELETE", b"")


def test_terminating_an_unknown_worker(console):
    result = gateway_for(console).terminate_node("nope")
    assert result.error and result.msg == "Could not terminate Worker.\nWorker not found"
    assert result.details == "No worker with id nope"


# --- sizes, images, counter, cluster -----------------------------------------------------------------------------


def test_sizes_and_images_from_the_console(console):
    gw = gateway_for(console)
    sizes, result = gw.list_instance_types()
    assert result.success and [
        (s.instance_type, s.cpu_cores, s.default, s.distributed, s.gpu_cores) for s in sizes
    ] == [("small", 2, True, False, 0.0), ("gpu-large", 16.0, False, True, 1)]
    images, result = gw.list_instance_templates()
    assert result.success and [(i.name, i.is_gpu, i.startup_script, i.region) for i in images] == [
        ("Worker 3.1", False, "echo hello\n", gw.region),
        ("registry.example/worker-gpu", True, "", gw.region),
    ]
    assert [(r.method, r.target) for r in console.requests] == [("GET", TYPES), ("GET", TEMPLATES)]


@pytest.mark.parametrize(
    "operation, path, msg",
    [
        ("list_instance_types", TYPES, "Could not get Worker types."),
        ("list_instance_templates", TEMPLATES, "Could not get current available Worker versions. "),
    ],
)
@pytest.mark.parametrize("status, body, success", [(200, [], True), (403, {"msg": "no"}, False)])
def test_size_and_image_lists_on_empty_and_refused_replies(console, operation, path, msg, status, body, success):
    console.reply("GET", path, status=status, json=body)
    values, result = getattr(gateway_for(console), operation)()
    assert values == [] and result.success is success
    if not success:
        assert result.msg == msg + "\nno"


def test_a_size_without_a_required_key_fails_the_list(console):
    console.reply("GET", TYPES, json=[{"name": "small", "cpu_cores": 2}])
    with pytest.raises(KeyError):
        gateway_for(console).list_instance_types()


def test_counter_increases_on_the_console(console):
    gw = gateway_for(console)
    assert [gw.get_new_worker_counter() for _ in range(3)] == [1001, 1002, 1003]


@pytest.mark.parametrize(
    "reply", [{"json": {"new_counter": 17}}, {"json": {"new_counter": "17"}}, {"json": {"new_counter": 17.9}}]
)
def test_counter_values(console, reply):
    console.reply("GET", COUNTER, **reply)
    assert gateway_for(console).get_new_worker_counter() == 17


@pytest.mark.parametrize(
    "reply, warning, with_exc",
    [
        ({"json": {"counter": 17}}, "new_counter not found ins response while getting new worker counter", False),
        ({"status": 500, "body": b"busy"}, "Issue getting new worker counter: busy", False),
        ({"json": {"new_counter": "x"}}, "Issue getting new worker counter", True),
        ({"drop": True}, "Issue getting new worker counter", True),
        ({"body": b"<html>"}, "Issue getting new worker counter", True),
    ],
)
def test_counter_falls_back_to_a_random_number(console, core_logs, reply, warning, with_exc):
    console.reply("GET", COUNTER, **reply)
    core_logs.clear()
    number = gateway_for(console).get_new_worker_counter()
    assert type(number) is int and 10000 <= number <= 100000
    [record] = [r for r in core_logs.records if r.levelno >= logging.WARNING]
    assert (record.levelno, record.getMessage(), bool(record.exc_info)) == (logging.WARNING, warning, with_exc)


def test_counter_without_a_token_falls_back_too(console):
    gw = gateway_for(console, access_token=None)
    assert 10000 <= gw.get_new_worker_counter() <= 100000 and console.requests == []


@pytest.mark.parametrize(
    "body, name, region_name",
    [
        ({"NAME": "c1", "REGION_NAME": "r1", "OTHER": 1}, "c1", "r1"),
        ({"NAME": "c1"}, "c1", K8sClusterDefinition().region_name),
        ({}, K8sClusterDefinition().name, K8sClusterDefinition().region_name),
    ],
)
def test_cluster_definition(console, body, name, region_name):
    console.reply("GET", CLUSTER, json=body)
    definition, result = gateway_for(console).get_cluster_definition()
    assert result.success and (definition.name, definition.region_name) == (name, region_name)


def test_cluster_definition_from_the_fake_console(console):
    definition, result = gateway_for(console).get_cluster_definition()
    assert (definition.name, definition.region_name) == ("fake-cluster", "eu-fake-1")
    assert [(r.method, r.target) for r in console.requests] == [("GET", CLUSTER)]


def test_refused_cluster_definition(console):
    console.reply("GET", CLUSTER, status=500, json={"msg": "down"})
    definition, result = gateway_for(console).get_cluster_definition()
    assert definition is None and result.msg == "Could not get kubernetes cluster metadata.\ndown"


@pytest.mark.parametrize("reply, token", [({"drop": True}, True), ({"body": b"<html>"}, True), ({}, None)])
def test_cluster_definition_failures_become_results(console, core_logs, reply, token):
    console.reply("GET", CLUSTER, json={}, **reply)
    gw = gateway_for(console, **({} if token else {"access_token": None}))
    host = console.url.split("//")[1]  # the host DNS name keeps the port
    core_logs.clear()
    definition, result = gw.get_cluster_definition()
    assert definition is None and result.error
    assert result.msg == "Could not load Norvane AI service information for " + host
    assert "occurred: " in result.details
    errors = [r for r in core_logs.records if r.getMessage() == "Could not load k8s details for " + host]
    assert len(errors) == 1 and errors[0].levelno == logging.ERROR and errors[0].exc_info


def test_cluster_definition_fails_only_when_the_url_cannot_be_built(console):
    gw = gateway_for(console)
    gw.region.k8s_config.host_url = None
    with pytest.raises(TypeError):
        gw.get_cluster_definition()
