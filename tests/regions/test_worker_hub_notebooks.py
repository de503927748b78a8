"""Jupyter Lab and VS Code of a worker through the real TCP bridges: a Kubernetes worker reached through the
settings' proxy (the start request tunnels to the fake worker, the service's own address is answered by the
proxy), the token the worker hands out, the browser (recorded by the `browser` fixture) and the log."""

import gc

import pytest

import norvanecore.tcp_bridge as tcp_bridge
from peers.worker import EXT_SVC_TOKEN

NOTEBOOK_URL = "http://k8s.example/wn/wk-7/jupyter/?token="
VSCODE_URL = "http://vscode-wn-wk-7.k8s.example/"
TERMINATED = "This worker is terminated. Please create a new worker."


@pytest.fixture
def handle(make_worker, worker, settings_proxy_at, fake_clock):
    """A worker handle on the Kubernetes worker "wk-7" (name "k8s-worker") of the region k8s.example; the TCP
    bridges' clock is a fake one, so a service that never answers is given up at once."""
    from gateway_helpers import k8s_machine

    # Earlier tests' process handles log as they are finalised: before the test, not among its records.
    gc.collect()
    settings_proxy_at(worker.proxy.port)
    fake_clock(tcp_bridge)
    return make_worker(k8s_machine(port=80, dns_address="k8s.example", instance_id="wk-7"))


def start_calls(worker):
    return [c.fields for c in worker.calls("StartExtSvc")]


def sdk_lines(logs):
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == "norvane.core.sdk"]


@pytest.mark.parametrize("get_url_only", [False, True])
def test_a_notebook_opens_with_its_token(handle, worker, browser, every_log, get_url_only):
    url = handle.open_notebook(get_url_only=get_url_only)
    assert url == NOTEBOOK_URL + EXT_SVC_TOKEN
    assert browser.opened == ([] if get_url_only else [url])
    assert start_calls(worker) == [
        {
            "svc_name": "jupyter_lab",
            "port": 9000,
            "dark_mode": True,
            "auto_start_after_failure": False,
            "singleton_service_per_node": True,
        }
    ]
    assert sdk_lines(every_log) == [("INFO", "Preparing notebook server on k8s-worker.")]
    # The address logs the user in: it reaches no log line of any logger.
    assert not [r for r in every_log.records if EXT_SVC_TOKEN in r.getMessage()]


@pytest.mark.parametrize("get_url_only", [False, True])
def test_vs_code_opens_without_its_token_and_hands_it_back(handle, worker, browser, every_log, get_url_only):
    assert handle.open_vscode(False, get_url_only) == (VSCODE_URL, EXT_SVC_TOKEN)
    assert browser.opened == ([] if get_url_only else [VSCODE_URL])
    (call,) = start_calls(worker)
    assert (call["svc_name"], call["dark_mode"]) == ("vscode", False)
    assert sdk_lines(every_log) == [("INFO", "Preparing VS Code on k8s-worker.")]
    assert not [r for r in every_log.records if EXT_SVC_TOKEN in r.getMessage()]


def test_an_empty_token_is_taken_as_it_is(handle, worker, browser):
    worker.ext_svc_options = {"token": ""}
    assert handle.open_notebook() == NOTEBOOK_URL
    assert handle.open_vscode() == (VSCODE_URL, "")
    assert browser.opened == [NOTEBOOK_URL, VSCODE_URL]


@pytest.mark.parametrize("options", [None, {}, {"password": "x"}])
@pytest.mark.parametrize(
    "opener, message",
    [
        ("open_notebook", "Could not receive a token for Notebook"),
        ("open_vscode", "Could not receive a token for VS Code"),
    ],
)
def test_a_service_without_a_token_opens_nothing(handle, worker, browser, options, opener, message):
    worker.ext_svc_options = options
    with pytest.raises(SystemError) as caught:
        getattr(handle, opener)()
    assert str(caught.value) == message
    assert browser.opened == [] and len(start_calls(worker)) == 1


def test_a_service_that_never_answers_still_gives_its_address(handle, worker, browser):
    worker.proxy.http_status = 503
    assert handle.open_notebook() == NOTEBOOK_URL + EXT_SVC_TOKEN
    assert browser.opened == [NOTEBOOK_URL + EXT_SVC_TOKEN]


def test_a_refused_start_reaches_the_caller(handle, worker, browser):
    worker.refuse("StartExtSvc", "no room", "disk full")
    with pytest.raises(ConnectionError) as caught:
        handle.open_vscode()
    assert str(caught.value) == "Could not connect Worker vscode endpoint.\nno room\ndisk full"
    assert browser.opened == []


def test_an_address_without_token_fails_the_notebook_assertion(handle, worker, browser, monkeypatch):
    monkeypatch.setattr(
        tcp_bridge.TCPBridge,
        "generate_ext_svc_url",
        staticmethod(lambda svc_name, node, url_suffix="", token_auth_required=False: "http://x/"),
    )
    with pytest.raises(AssertionError) as caught:
        handle.open_notebook()
    assert str(caught.value) == "No token found in generated notebook url"
    assert browser.opened == []


@pytest.mark.parametrize("opener", ["open_notebook", "open_vscode"])
def test_an_ending_worker_opens_nothing(handle, worker, browser, every_log, opener):
    from norvanecore.cloud_spec import NodeState

    handle._node.state = NodeState.TERMINATED
    with pytest.raises(ConnectionError) as caught:
        getattr(handle, opener)()
    assert str(caught.value) == TERMINATED
    assert sdk_lines(every_log) == [] and worker.calls() == [] and browser.opened == []
