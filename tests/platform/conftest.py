"""Fixtures of the file transfer tests: a websocket client of the fake worker's process, and the core
logger's debug records."""

import os
import sys

import pytest

# The machine builders of the gateway tests (tests/transport/gateway_helpers.py), imported as a plain module.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transport"))
from log_capture import listening  # noqa: E402


@pytest.fixture
def gateway(worker):
    """A WebSocketClient of the fake worker's process, disconnected afterwards."""
    from gateway_helpers import local_machine
    from norvanecore.webs_gateway import WebSocketClient

    client = WebSocketClient(local_machine(), process_id=worker.process_id)
    yield client
    client.disconnect()


@pytest.fixture
def s3_conf(s3):
    """s3_conf(bucket, **fields): an api_base.S3ConnConf of a bucket of the `s3` peer (the peer itself speaks
    only the wire form of the configuration)."""
    from norvanecore.api_base import S3ConnConf

    def make(bucket, **fields):
        return S3ConnConf(**s3.conn_conf_fields(bucket), **fields)

    return make


@pytest.fixture
def debug_logs(caplog):
    """Every record of the package's loggers ("norvane.core" and below) at DEBUG and above."""
    with listening(caplog, "norvane.core", "norvane.core.websocket") as logs:
        logs.clear()
        yield logs


@pytest.fixture(autouse=True)
def no_bridge_left(request):
    """After each TCP bridge test, every bridge still alive is disconnected, so a failed test leaves no ssh child
    and no keep-alive loop that would go on restarting children after the test's fake ssh is gone."""
    yield
    # The file's name: with importlib imports the module's name is the dotted path from the root.
    if not request.path.name.startswith("test_tcp_bridge"):
        return
    import gc
    import weakref

    from norvanecore.tcp_bridge import TCPBridge

    for obj in gc.get_objects():
        # A dead weak proxy raises on any question beyond its own type.
        if not isinstance(obj, weakref.ProxyTypes) and isinstance(obj, TCPBridge):
            obj.disconnect()
    # Their threads are not daemons: one left running would keep the test process from exiting.
    import threading
    import time

    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and [
        t for t in threading.enumerate() if t.name.endswith(("(_keep_alive_async)", "(_connect_worker)"))
    ]:
        time.sleep(0.05)
