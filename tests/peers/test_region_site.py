"""The region site answers the console's paths as the console and every other path as the hosts, on one origin;
on port 80 it shares the address with the fake worker."""

import pytest
import requests
from websockets.sync.client import connect

from peers.console_registry import MODEL_AUTH, MODELS, Registry
from peers.console_workers import COUNTER
from peers.hosting import NOT_SCRIPTED, Reply, Stream
from peers.wire_client import exchange_typed


def bearer(console):
    return {"Authorization": "Bearer " + console.issue_access("ada")}


@pytest.mark.parametrize(
    "path, served_by",
    [
        ("/console/api/workernode/worker-counter/", "console"),
        ("/authx/accounts/login/", "console"),
        ("/services/api/ml/gpt/", "console"),
        ("/pfx/churn/v3/", "hosting"),
        ("/api/churn/predict", "hosting"),
        ("/console/", "hosting"),  # only the API below it is the console's
    ],
)
def test_each_path_goes_to_one_half_and_is_recorded_there(region_site, console, hosting, path, served_by):
    requests.get(region_site.url + path, headers=bearer(console), timeout=5)
    assert [r.path for r in (console if served_by == "console" else hosting).requests] == [path]
    assert (hosting if served_by == "console" else console).requests == []


def test_a_sign_in_then_console_and_host_requests_share_the_origin(region_site, console, hosting):
    console.add_user("ada@example.com", "pw-1", username="ada")
    tokens = requests.post(
        region_site.url + "/console/api/auth/", timeout=5, data={"email": "ada@example.com", "password": "pw-1"}
    ).json()
    assert tokens["username"] == "ada" and tokens["refresh"].startswith("refresh-")
    headers = {"Authorization": "Bearer " + tokens["access"]}
    assert requests.get(region_site.url + COUNTER, headers=headers, timeout=5).json() == {"new_counter": 1001}
    registry = next(g for g in console.groups if isinstance(g, Registry))
    registry.add(MODELS, id=12, name="churn", model_prefix={"key": "k", "prefix": "p"})
    # A token request carries its fields as a form body on a GET.
    reply = requests.get(
        region_site.url + MODEL_AUTH, headers=headers, data={"model_id": "12", "upload": "True"}, timeout=5
    )
    assert reply.status_code == 200 and registry.tokens[0][:3] == (MODEL_AUTH, "12", "True")
    hosting.script("POST", "/p/churn/v1/", Reply(503), Reply(200, {"ok": True}))
    answers = [
        requests.post(region_site.url + "/p/churn/v1/", headers=headers, files={"f": b"x"}, timeout=5) for _ in range(3)
    ]
    assert [a.status_code for a in answers] == [503, 200, 200]
    assert [p.name for p in hosting.requests_to("/p/churn/v1/")[0].parts] == ["f"]
    assert [r.path for r in console.requests] == ["/console/api/auth/", COUNTER, MODEL_AUTH]


def test_the_console_half_checks_tokens_and_the_host_half_does_not(region_site, console, hosting):
    assert requests.get(region_site.url + COUNTER, timeout=5).status_code == 401
    unscripted = requests.get(region_site.url + "/p/m/v1/", timeout=5)
    assert (unscripted.status_code, unscripted.content) == (404, NOT_SCRIPTED)


def test_a_host_stream_passes_through(region_site, hosting):
    hosting.script("GET", "/api/a/stream", Stream(["one", "two"]))
    with requests.get(region_site.url + "/api/a/stream", stream=True, timeout=5) as reply:
        assert list(reply.iter_lines()) == [b"one", b"two"]


def test_on_port_80_the_worker_and_the_site_share_the_address(region_site_port80, console, worker):
    assert region_site_port80.port80_url == "http://127.0.0.1"
    reply = requests.get(region_site_port80.port80_url + COUNTER, headers=bearer(console), timeout=5)
    assert reply.json() == {"new_counter": 1001}
    # Several requests on one kept-alive connection stay with the site.
    with requests.Session() as session:
        assert [
            session.get("http://127.0.0.1" + COUNTER, headers=bearer(console), timeout=5).status_code for _ in range(3)
        ] == [200] * 3
    with connect("ws://127.0.0.1/wn/wn-1/w0/", compression=None, open_timeout=5) as ws:
        footer, _ = exchange_typed(ws, "Ping")
    assert footer["OP_RESULT"] == "success"
    assert [h.path for h in worker.handshakes] == ["/wn/wn-1/w0/"]
    assert [r.path for r in console.requests] == [COUNTER] * 4


def test_on_port_80_a_refused_handshake_reaches_the_client(region_site_port80, worker):
    from websockets.exceptions import InvalidStatus

    worker.refuse_first = 1
    with pytest.raises(InvalidStatus) as refused:
        connect("ws://127.0.0.1/w0/", compression=None, open_timeout=5)
    assert refused.value.response.status_code == 503


def test_worker_types_templates_and_cluster_are_replaced_per_test_and_reset(region_site, console):
    from peers.console_workers import CLUSTER, TEMPLATES, TYPES, WORKER_TEMPLATES, WORKER_TYPES, WORKERS, Workers

    workers = Workers.of(console)
    workers.types = [{"name": "tiny", "cpu_cores": 1, "memory_gb": 1}]
    workers.templates = [{"url": "img:1", "order": "first"}]
    workers.cluster_definition = {"NAME": "other"}
    get = lambda path: requests.get(region_site.url + path, headers=bearer(console), timeout=5)  # noqa: E731
    assert (get(TYPES).json(), get(TEMPLATES).json(), get(CLUSTER).json()) == (
        workers.types,
        workers.templates,
        {"NAME": "other"},
    )
    launch = lambda kind: (
        requests.post(
            region_site.url + WORKERS,
            headers=bearer(console),
            timeout=5,  # noqa: E731
            data={"worker_node_type": kind, "container_image": "img:1"},
        ).status_code
    )
    assert (launch("tiny"), launch("small")) == (201, 400)
    console.reset()
    assert (get(TYPES).json(), get(TEMPLATES).json()) == (WORKER_TYPES, WORKER_TEMPLATES)


def test_a_closed_front_door_stops_listening_and_ends_its_relays(region_site):
    import socket
    import threading

    from peers.region_site import FrontDoor

    door = FrontDoor(0, region_site.port, region_site.port)
    address = door._listener.getsockname()
    with socket.create_connection(address, timeout=5) as kept:
        kept.sendall(b"GET /api/a HTTP/1.1\r\nHost: x\r\n\r\n")
        assert kept.recv(12).startswith(b"HTTP/1.")  # a relay is under way on a kept-alive connection
        door.close()
        kept.settimeout(5)
        while kept.recv(65536):  # the relay ends: the client sees the connection close
            pass
    assert not [t for t in threading.enumerate() if t.name == "front-door-0"]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(address, timeout=5).close()
