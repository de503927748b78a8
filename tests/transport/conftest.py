"""Fixtures of the websocket gateway tests: machine records of each kind, clients on the fake worker,
the websocket logger's records, and retries without real pauses."""

import os
import sys

import pytest

# The machine builders (gateway_helpers.py) are imported by the tests as a plain module.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_helpers import local_machine  # noqa: E402
from log_capture import listening  # noqa: E402


@pytest.fixture
def ws_logs(caplog):
    """Records of the websocket logger, at every level."""
    with listening(caplog, "norvane.core.websocket") as logs:
        logs.clear()
        yield logs


@pytest.fixture
def pauses(fake_clock):
    """The retry pauses the exchange takes, recorded instead of slept."""
    from norvanecore import webs_gateway

    return fake_clock(webs_gateway).sleeps


@pytest.fixture
def client(worker):
    """A client of the fake worker's process, reached directly at 50000 + process id."""
    from norvanecore.webs_gateway import WebSocketClient

    c = WebSocketClient(local_machine(), process_id=worker.process_id)
    yield c
    c.disconnect()


@pytest.fixture
def aws_node_manager(ec2_front):
    """AWSNodeManager of user "ann" for region us-east-1, on the dummy keys of `ec2_front` (so every
    request goes through the EC2 front to moto); the front is at aws_node_manager.front."""
    from norvanecore.cloud_machine import AWSNodeManager
    from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion
    from peers.fixtures import EC2_ACCESS_KEY_ID, EC2_REGION, EC2_SECRET_ACCESS_KEY

    region = AWSRegion(EC2_REGION, "US East (N. Virginia)", "use1")
    manager = AWSNodeManager(region, AWSCloudAuth(EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY), "ann")
    manager.front = ec2_front
    return manager


@pytest.fixture
def settings_values(monkeypatch):
    """settings_values(name=value, ...): core_settings_glbl's properties of those names read the values
    given, for one test (the settings file is not written)."""
    from norvanecore.core_settings import core_settings_glbl as settings

    def put(**values):
        for name, value in values.items():
            monkeypatch.setattr(type(settings), name, property(lambda self, value=value: value))

    return put
