"""The preset connections of a Kubernetes region, against the fake console: the listing order of the six
kinds (ready workers first, stably), what each kind asks, refused answers (left out, with a warning naming
the kind) and the data connection operations handed to the console gateway."""

import logging
import uuid

import pytest

from hub_nodes import remove, scripted_provider
from peers import console_services
from peers.console import API

from norvanecore.api_base import S3ConnConf
from norvanecore.cloud_spec import (
    ExperimentConnection,
    ModelsConnection,
    NodeState,
    ObservabilityConnection,
    PresetConnection,
    WorkerFileConnection,
    WorkflowsConnection,
)
from norvanecore.core_spec import OPResult
from norvanecore.preset_conn import K8sPresetConnectionProvider, PresetConnectionType
from worker_helpers import machine

CONNECTIONS = API + "conn/connection/"
EXTERNAL = API + "externalservice/externalservices/"


@pytest.fixture
def provider(k8s_region):
    """A provider of the fake console's region; its node list is node management's own, empty unless a test
    stores records (provider.nodes(*records))."""
    remove(k8s_region)
    manager = scripted_provider(k8s_region)
    made = K8sPresetConnectionProvider(k8s_region)
    made.nodes = lambda *records: manager.set_node_list(list(records))
    yield made
    remove(k8s_region)


def worker(region, name, ready, state=NodeState.RUNNING):
    record = machine(region, name=name, instance_id="wn-" + name, state=state)
    record.ready = ready
    return record


def saved(console, name, tree_path=None):
    """A data connection the console keeps; its uuid."""
    key = str(uuid.uuid4())
    console_services.of(console).connections[key] = {
        "uuid": key,
        "name": name,
        "connection_type": "S3",
        "tree_path": tree_path,
        "can_write": True,
        "conn_conf": {"conn_type": "S3", "s3_bucket": name},
        "owner_email": "ada@example.com",
    }
    return key


def paths(console):
    return [(r.method, r.path) for r in console.requests]


def warnings(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core" and r.levelname == "WARNING"]


def test_every_kind_in_its_order_with_ready_workers_first(provider, console):
    region = provider.region
    provider.nodes(
        worker(region, "a", False),
        worker(region, "b", True),
        worker(region, "c", False),
        worker(region, "gone", False, NodeState.TERMINATED),
        worker(region, "d", True),
    )
    first, second = saved(console, "orders"), saved(console, "sales")
    listing = provider.get_conn_list()
    assert [type(c) for c in listing] == [WorkerFileConnection] * 5 + [
        ModelsConnection,
        WorkflowsConnection,
        ExperimentConnection,
        ObservabilityConnection,
        PresetConnection,
        PresetConnection,
    ]
    assert [c.node_instance_id for c in listing[:5]] == ["wn-b", "wn-d", "wn-a", "wn-c", "wn-gone"]
    assert [c.key for c in listing[5:9]] == [
        "Models",
        "Workflow Services/Workflows",
        "Experiment Services/Experiments",
        "Observability Services/Dashboards",
    ]
    assert all(c.region is region for c in listing[5:9])
    assert [c.uuid for c in listing[9:]] == [first, second]
    # One copy of the node list and four console requests.
    assert paths(console) == [("GET", EXTERNAL)] * 3 + [("GET", CONNECTIONS)]
    assert [c.uuid for c in provider.get_conn_list(None)] == [c.uuid for c in listing]


@pytest.mark.parametrize(
    "kind, records, requests",
    [
        (PresetConnectionType.WN_FILE, [WorkerFileConnection], []),
        (PresetConnectionType.MODEL, [ModelsConnection], []),
        (PresetConnectionType.WORKFLOW, [WorkflowsConnection], [("GET", EXTERNAL)]),
        (PresetConnectionType.EXPERIMENT, [ExperimentConnection], [("GET", EXTERNAL)]),
        (PresetConnectionType.OBSERVABILITY, [ObservabilityConnection], [("GET", EXTERNAL)]),
        (PresetConnectionType.DATA_CONNECTION, [PresetConnection], [("GET", CONNECTIONS)]),
        (2, [], []),
        ("WN_FILE", [], []),
    ],
)
def test_one_kind_asks_only_what_that_kind_needs(provider, console, kind, records, requests):
    provider.nodes(worker(provider.region, "a", True))
    saved(console, "orders")
    listed = []
    real = provider.cloud_manager

    class Counting:
        def get_node_list(self, region):
            listed.append(region)
            return real.get_node_list(region)

    provider.cloud_manager = Counting()
    assert [type(c) for c in provider.get_conn_list(preset_conn_type=kind)] == records
    assert paths(console) == requests
    assert listed == ([provider.region] if kind is PresetConnectionType.WN_FILE else [])


def test_models_connection_is_the_region_registry(provider):
    (models,) = provider.get_conn_list(PresetConnectionType.MODEL)
    assert models.region is provider.region and models.key == "Models"
    assert models.uuid == ModelsConnection(provider.region).uuid


def test_a_service_becomes_a_connection_under_its_kind_folder(provider, console):
    console_services.of(console).external = [
        {"key": "k1", "name": "etl", "service_type": "AIRFLOW", "url": "https://etl.example", "git_key": "g"},
        {"key": "k2", "name": "nightly", "service_type": "AIRFLOW", "url": "https://nightly.example"},
    ]
    first, second = provider.get_conn_list(PresetConnectionType.WORKFLOW)
    assert (first.key, first.workflow_svc_key, first.url, first.region) == (
        "Workflow Services/etl",
        "k1",
        "https://etl.example",
        provider.region,
    )
    assert second.key == "Workflow Services/nightly"
    assert provider.get_conn_list(PresetConnectionType.WORKFLOW)[0].uuid == first.uuid


@pytest.mark.parametrize("url", ["", None])
def test_a_service_without_url_ends_the_listing(provider, console, url):
    console_services.of(console).external = [{"key": "m1", "name": "Experiments", "service_type": "MLFLOW", "url": url}]
    with pytest.raises(AssertionError):
        provider.get_conn_list()


def test_refused_services_are_left_out_with_a_warning_per_kind(provider, console, core_logs):
    provider.nodes(worker(provider.region, "a", True))
    saved(console, "orders")
    console.reply("GET", EXTERNAL, status=503, json={"msg": "Service down", "details": "maintenance"})
    listing = provider.get_conn_list()
    assert [type(c) for c in listing] == [WorkerFileConnection, ModelsConnection, PresetConnection]
    assert len(warnings(core_logs)) == 3
    for text, kind in zip(warnings(core_logs), ["workflow", "experiment", "observability"]):
        assert text.startswith(f"Could not list {kind} services: Could not get external services list.")
        assert "Service down" in text or "maintenance" in text


def test_refused_data_connections_are_left_out_with_a_warning(provider, console, core_logs):
    console.reply("GET", CONNECTIONS, status=500, json={"msg": "Broken", "details": "db"})
    listing = provider.get_conn_list()
    assert [type(c) for c in listing] == [
        ModelsConnection,
        WorkflowsConnection,
        ExperimentConnection,
        ObservabilityConnection,
    ]
    (text,) = warnings(core_logs)
    assert text.startswith("Could not list data connections: Could not get preset connections.")


def test_a_failing_request_reaches_the_caller(provider, console):
    import requests

    console.reply("GET", CONNECTIONS, drop=True)
    with pytest.raises(requests.exceptions.ConnectionError):
        provider.get_conn_list()


def test_data_connection_round_trip_through_the_console(provider, console):
    conn_uuid, outcome = provider.create("orders", S3ConnConf(s3_bucket="one"))
    assert outcome.success and uuid.UUID(conn_uuid)
    (post,) = console.requests_to(CONNECTIONS, "POST")
    form = dict(post.form)
    assert (form["name"], form["can_write"], "tree_path" in form) == ("orders", "True", False)

    found, outcome = provider.get_conn(conn_uuid)
    assert outcome.success and found.uuid == conn_uuid

    outcome = provider.update(conn_uuid, "orders", S3ConnConf(s3_bucket="two"), "/sales/", False)
    assert outcome.success
    (put,) = console.requests_to(CONNECTIONS + conn_uuid + "/", "PUT")
    assert (dict(put.form)["tree_path"], dict(put.form)["can_write"]) == ("/sales/", "False")

    assert provider.delete_conn(conn_uuid).success
    found, outcome = provider.get_conn(conn_uuid)
    assert found is None and outcome.status == "error"
    assert provider.get_conn_list(PresetConnectionType.DATA_CONNECTION) == []


class Gateway:
    """Stands in for the provider's console gateway: records each call and answers the objects it holds."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer

        return call


@pytest.mark.parametrize(
    "answer",
    [
        OPResult(success=True),
        OPResult(error=True, msg="refused"),
        (None, OPResult(error=True, msg="refused")),
        ("u-9", OPResult(success=True)),
    ],
)
@pytest.mark.parametrize(
    "call, expected",
    [
        (
            lambda p: p.create("orders", "conf"),
            ("create_connection", (), {"name": "orders", "conn_conf": "conf", "tree_path": None, "can_write": True}),
        ),
        (
            lambda p: p.create(name="orders", conn_conf="conf", tree_path="/t", can_write=False),
            ("create_connection", (), {"name": "orders", "conn_conf": "conf", "tree_path": "/t", "can_write": False}),
        ),
        (
            lambda p: p.update("u-1", "orders", "conf"),
            (
                "update_connection",
                (),
                {"conn_uuid": "u-1", "name": "orders", "conn_conf": "conf", "tree_path": None, "can_write": True},
            ),
        ),
        (lambda p: p.get_conn("u-1"), ("get_connection_by_uuid", ("u-1",), {})),
        (lambda p: p.delete_conn(conn_uuid="u-1"), ("delete_connection", ("u-1",), {})),
    ],
)
def test_data_connection_operations_hand_back_the_gateway_answer_itself(provider, answer, call, expected):
    provider._client = Gateway(answer)
    assert call(provider) is answer
    assert provider._client.calls == [expected]


# The connection list under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "service without url": """
        from norvanecore.api_k8s import K8sConfig, WorkflowService
        from norvanecore.cloud_spec import K8sRegion
        from norvanecore.core_spec import OPResult
        from norvanecore.preset_conn import K8sPresetConnectionProvider, PresetConnectionType

        class Gateway:
            def get_workflow_services(self):
                return [WorkflowService(key="k1", name="etl", url="")], OPResult(success=True)

        provider = K8sPresetConnectionProvider(K8sRegion(k8s_config=K8sConfig(host_url="http://console.example")))
        provider._client = Gateway()
        (conn,) = provider.get_conn_list(PresetConnectionType.WORKFLOW)
        print(conn.key, repr(conn.url))
    """,
}


def test_without_assertions_a_service_without_url_is_listed(optimized_checks):
    run = optimized_checks["service without url"].check()
    assert run.stdout.strip() == "Workflow Services/etl ''"
