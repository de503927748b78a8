"""The readiness wait: the initial sleep, the state polls of the region's node list, the pings over fresh
clients with a refresh every third one, the closing refresh, the two errors that reach the caller and
every log line, on a scripted provider whose records point at the fake worker, with the module's clock
replaced (so the 120 s and 1200 s thresholds pass without waiting)."""

import socket
import ssl

import pytest
from hub_nodes import Clock, k8s_node, provider  # noqa: F401

from norvanecore import api_hub
from norvanecore.cloud_spec import NodeState
from norvanecore.core_spec import CoreSpec

CERT_TEXT = (
    "SSL certificate failure. You computer does not have up to date ssl certificates.\n\n"
    "Yu can install Python and then "
)
VPC_TEXT = (
    "Could not connect to the Worker.\nYou are using a custom VPC (Virtual Private Cloud) which doesn't "
    "have external access through a public DNS. Please make sure your computer has connectivity to this "
    "internal-only VPC, most likely through a VPN setup. If you need to disable custom VPC, please open "
    "settings/network dialog of the app, or update core.conf file directly.\nPrivate DNS address: "
)
NOT_STARTING = (
    "Worker not starting, running, pending or capacity provisioning. User probably terminated/stopped "
    "before it became available"
)
NOT_RUNNING = "Worker not running. user probably terminated/stopped before it became available"
PRIVATE = "ip-10-0-0-5.ec2.internal"


@pytest.fixture(autouse=True)
def quick(monkeypatch, fake_clock):
    """No real pauses: the hub's clock is a Clock, and a refused connection is not retried."""
    clock = fake_clock(api_hub, Clock)
    monkeypatch.setattr(CoreSpec, "RETRY_AFTER_CONNECTION_REFUSED", 1)
    monkeypatch.setattr(CoreSpec, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)
    return clock


@pytest.fixture
def bypass(monkeypatch):
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)


@pytest.fixture
def silent_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def small_counts(monkeypatch):
    monkeypatch.setattr(CoreSpec, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 4)
    monkeypatch.setattr(CoreSpec, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4)


def lines(logs, level=None):
    return [
        r.getMessage() for r in logs.records if r.name == "norvane.core" and (level is None or r.levelname == level)
    ]


def pings(logs):
    return [m for m in lines(logs, "DEBUG") if m.startswith("Pinging new node. Ping request #")]


def wait(provider, **keywords):
    keywords.setdefault("initial_wait_secs", 0)
    return api_hub.APIHub().wait_until_node_to_be_ready(provider.region, "wk-1", **keywords)


# --- the initial wait ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keywords, slept",
    [
        ({"initial_wait_secs": None}, [30]),
        ({"initial_wait_secs": 7}, [7]),
        ({"initial_wait_secs": 0}, []),
        ({"initial_wait_secs": -2}, []),
        ({"initial_wait_secs": None, "wait_until_cloud_provider_ready": True}, []),
    ],
)
def test_the_initial_wait(provider, quick, core_logs, keywords, slept):
    provider.listings = [[k8s_node("wk-1", 1, NodeState.STOPPED)]]
    assert wait(provider, **keywords) is False
    # The first poll found the worker stopped: nothing else was slept.
    assert quick.sleeps == slept
    assert [m for m in lines(core_logs) if m.startswith("Waiting ")] == [
        f"Waiting {s} secs for new Worker to be running" for s in slept
    ]


# --- the outcomes -----------------------------------------------------------------------------------------------


@pytest.fixture
def reach(worker, silent_port, settings_proxy_at, monkeypatch):
    """Worker records by how they are reached: "up" (the fake worker over TLS, certificate checks bypassed),
    "untrusted" (the same without the bypass), "silent" (a port nobody listens on), "private" (a private DNS
    name, which is not local, so the client goes through the settings' proxy, which refuses)."""
    from norvanecore.core_settings import core_settings_glbl

    def record(where, state):
        if where == "up":
            monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
        if where == "private":
            settings_proxy_at(silent_port)
            return k8s_node("wk-1", 50000, state, dns_address=PRIVATE)
        port = {"up": worker.tls_port, "untrusted": worker.tls_port, "silent": silent_port}[where]
        return k8s_node("wk-1", port, state)

    return record


P, R, S, C = NodeState.PENDING, NodeState.RUNNING, NodeState.STOPPED, NodeState.CAPACITY_NOT_AVAILABLE
GONE = None  # not listed
RAN_OUT = "Could not connect to Worker.\n"


# Small counts: at most 4 polls and 4 pings.
@pytest.mark.parametrize(
    "where, states, outcome, refreshes, pinged, slept, level, log",
    [
        ("up", [R], True, 2, 1, [], "DEBUG", "Pinged new node. Ping time: "),
        ("up", [P, S], False, 2, 0, [3], "DEBUG", NOT_STARTING),
        ("up", [P], False, 4, 0, [3] * 4, "ERROR", RAN_OUT),
        ("up", [C], False, 4, 0, [3] * 4, "ERROR", RAN_OUT),
        ("up", [GONE], False, 4, 0, [3] * 4, "ERROR", RAN_OUT),
        ("silent", [R, S], False, 2, 3, [3] * 3, "INFO", NOT_RUNNING),
        ("silent", [R, GONE], False, 2, 3, [3] * 3, "INFO", NOT_RUNNING),
        ("silent", [R], False, 2, 4, [3] * 4, "ERROR", RAN_OUT + "Could not run Ping API ("),
        ("untrusted", [R], (ConnectionError, CERT_TEXT), 1, 1, [], None, None),
        ("private", [R], (ConnectionError, VPC_TEXT + PRIVATE + "\n"), 2, 4, [3] * 4, None, None),
    ],
)
def test_the_outcomes(
    reach,
    provider,
    small_counts,
    quick,
    core_logs,
    monkeypatch,
    where,
    states,
    outcome,
    refreshes,
    pinged,
    slept,
    level,
    log,
):
    made = []

    class Recording(api_hub.WebSocketClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(api_hub, "WebSocketClient", Recording)
    # Another worker of the region is listed first: the wait looks for its own instance id.
    provider.listings = [
        [k8s_node("wk-0", 1, NodeState.RUNNING)] + ([] if state is GONE else [reach(where, state)]) for state in states
    ]
    if isinstance(outcome, bool):
        assert wait(provider) is outcome
        last = [r for r in core_logs.records if r.name == "norvane.core" and r.levelname == level][-1]
        assert last.getMessage().startswith(log)
    else:
        with pytest.raises(outcome[0]) as raised:
            wait(provider)
        assert str(raised.value).startswith(outcome[1])
    assert provider.listed == refreshes and quick.sleeps == slept
    assert ("New Worker is Running" in lines(core_logs, "DEBUG")) == (pinged > 0)
    assert pings(core_logs) == [f"Pinging new node. Ping request #{n}" for n in range(1, pinged + 1)]
    # Every ping has a client of its own: process 0, a 2-second time-out.
    assert [(c.node.instance_id, c.process_id, c.client_timeout_sec) for c in made] == [("wk-1", 0, 2)] * pinged
    assert len({id(c) for c in made}) == pinged


@pytest.mark.parametrize("state", ["STOPPED", "TERMINATED", "FAILED", "STOPPING", "SHUTTING_DOWN", "UNKNOWN"])
def test_a_worker_that_cannot_become_running_ends_the_wait_at_once(worker, provider, core_logs, state):
    provider.listings = [
        [k8s_node("wk-1", worker.tls_port, NodeState.PENDING)],
        [k8s_node("wk-1", worker.tls_port, NodeState.STARTING)],
        [k8s_node("wk-1", worker.tls_port, NodeState[state])],
    ]
    assert wait(provider) is False
    assert provider.listed == 3
    assert lines(core_logs, "DEBUG")[-1] == NOT_STARTING
    assert pings(core_logs) == [] and worker.requests() == []


def test_the_waiting_line_and_the_time_out_follow_the_monotonic_clock(provider, quick, core_logs):
    """Each poll takes 30 s of the clock (3 s of sleep, 27 s of refresh); the wall clock runs backwards
    meanwhile and changes nothing."""
    quick.extra = 27
    provider.listings = [[k8s_node("wk-1", 1, NodeState.PENDING)]]
    assert wait(provider) is False
    # 200 polls would be allowed; the 41st, at 1200 s, times out.
    assert provider.listed == 41
    waiting = [m for m in lines(core_logs, "DEBUG") if m.startswith("Waiting for ")]
    assert waiting == [f"Waiting for {30.0 * k} seconds for the Worker to start.. " for k in range(4, 41)]
    [error] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == "Could not reach node."
    assert isinstance(error.exc_info[1], TimeoutError)
    assert str(error.exc_info[1]) == "Waited for too long for the Worker to start. Timing out"


@pytest.mark.parametrize(
    "msg, details, is_mac, ending",
    [
        (
            "Could not run Ping API (SSLCertVerificationError)",
            "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed",
            True,
            "run Install Certificates.command",
        ),
        ("CERTIFICATE_VERIFY_FAILED", None, False, "Install SSL certificates"),
        ("Could not run Ping API (ConnectionRefusedError)", "refused", False, None),
    ],
)
def test_the_certificate_check(monkeypatch, msg, details, is_mac, ending):
    from norvanecore import util
    from norvanecore.core_spec import OPResult

    monkeypatch.setattr(util.OSHelper, "is_mac", staticmethod(lambda: is_mac))
    result = OPResult(error=True, msg=msg, details=details)
    if ending is None:
        assert api_hub.APIHub._check_for_ping_err(result) is None
    else:
        with pytest.raises(ConnectionError) as raised:
            api_hub.APIHub._check_for_ping_err(result)
        assert str(raised.value) == CERT_TEXT + ending


def test_a_record_made_ready_by_a_refresh_counts(worker, provider, bypass, core_logs, monkeypatch):
    monkeypatch.setattr(CoreSpec, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 2)
    from peers.worker import NO_BODY, message

    # The poll's refresh pings the worker and marks it ready; the wait's own pings get error replies.
    worker.reply([message(NO_BODY, {"OP_RESULT": "success"})], match="Ping")
    for _ in range(2):
        worker.reply([message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "busy"})], match="Ping")
    provider.listings = [[k8s_node("wk-1", worker.tls_port, NodeState.RUNNING)]]
    assert wait(provider) is True
    assert len(pings(core_logs)) == 2 and provider.listed == 2


def test_a_ping_that_raises_is_a_failed_ping(provider, small_counts, core_logs):
    raised = [
        ConnectionRefusedError("refused"),
        ssl.SSLCertVerificationError("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed"),
    ]

    class Hub(api_hub.APIHub):
        def ping(self, node=None, process_id=None, webs_gateway=None, reconnect=True, auto_shutdown=True):
            raise raised.pop(0)

    provider.listings = [[k8s_node("wk-1", 1, NodeState.RUNNING)]]
    with pytest.raises(ConnectionError) as failure:
        Hub().wait_until_node_to_be_ready(provider.region, "wk-1", initial_wait_secs=0)
    assert str(failure.value).startswith(CERT_TEXT)
    errors = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not ping.", "Could not ping."]
    assert [type(r.exc_info[1]) for r in errors] == [ConnectionRefusedError, ssl.SSLCertVerificationError]


def test_any_other_failure_is_logged_and_answers_false(provider, core_logs, monkeypatch):
    class Unmakeable:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("no client")

    monkeypatch.setattr(api_hub, "WebSocketClient", Unmakeable)
    provider.listings = [[k8s_node("wk-1", 1, NodeState.RUNNING)]]
    assert wait(provider) is False
    [error] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == "Could not reach node." and str(error.exc_info[1]) == "no client"
