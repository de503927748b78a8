"""What the API hub's process, gateway-manager and transfer tests share: a hub on a cloud manager of its own,
a worker record on the fake worker, scripted process replies, and the threads a test starts."""

import json
import threading
import time

import pytest
from node_helpers import scripted_manager

from peers.worker import NO_BODY, message, response


def created(process_id, os_pid=None):
    """The worker's answer to a CreateProcess request (os_pid left out when None)."""
    fields = {"process_id": process_id}
    if os_pid is not None:
        fields["os_pid"] = os_pid
    return [response("CreateProcess", fields)]


def refused(msg="no room"):
    return [message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": msg})]


def confirmed():
    return [message(NO_BODY, {"OP_RESULT": "success"})]


def sent(worker, name):
    """The fields of every request named `name` the worker received, oldest first."""
    return [json.loads(f.body) for f in worker.requests() if worker._meta_name(f) == name]


def paths(worker):
    return [h.path for h in worker.handshakes]


def wait_for(condition, timeout=5.0):
    """condition(), once it holds or the time-out has passed (threads report through what they change)."""
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


@pytest.fixture
def hub(monkeypatch):
    """api_hub_glbl on a cloud manager of its own, so the pool and node lists start empty. At the end it joins
    the threads the hub started during the test (pool refills, asynchronous kills), before the cloud manager is
    put back, so none of them reaches the fake worker or the process's own pool later."""
    from norvanecore.api_hub import APIHub, api_hub_glbl
    from norvanecore.cloud_machine import CloudManager

    before = set(threading.enumerate())
    monkeypatch.setattr(api_hub_glbl, "cloud_manager", CloudManager())
    yield api_hub_glbl
    for thread in threading.enumerate():
        # A thread's target is a bound method of the hub (threading keeps it as _target).
        target = getattr(thread, "_target", None)
        if thread not in before and isinstance(getattr(target, "__self__", None), APIHub):
            thread.join(10)


@pytest.fixture
def thread_errors(monkeypatch, hub):
    """join(): waits for the threads the hub started and gives the exceptions that ended any thread meanwhile."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: seen.append(hook_args.exc_value))

    def join():
        for thread in threading.enumerate():
            if getattr(getattr(thread, "_target", None), "__self__", None) is hub:
                thread.join(10)
        return seen

    return join


@pytest.fixture
def node(worker, hub, monkeypatch):
    """A Kubernetes worker record on the fake worker's TLS port (each process id reaches it at at(id)); its
    region's node manager is a scripted one, which keeps what set_node stores."""
    from gateway_helpers import Tokens

    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_spec import K8sCloudMachine, K8sRegion
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    region = K8sRegion(k8s_config=K8sConfig(host_url="http://console.example"))
    record = K8sCloudMachine(region, "wk-1", None, "uuid-wk-1", "wk-one", "127.0.0.1", Tokens(), port=worker.tls_port)
    hub.cloud_manager._cache_node_manager(region, scripted_manager())
    return record


def at(process_id):
    """The handshake path of a process of the `node` record."""
    return f"/wn/wk-1/w{process_id}/"


def stored(hub, node):
    return hub.cloud_manager.get_node_list(node.region)
