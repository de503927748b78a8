"""The data profile request: the record on the wire, the worker's result handed back unchanged, and the refusal of
a missing gateway before anything is built or sent."""

import pytest

from norvanecore import sheet_hub
from norvanecore.sheet_hub import WorksheetManager


@pytest.fixture
def gateway(worker):
    """A client of the fake worker's process (reached at 50000 + process id), disconnected afterwards."""
    from norvanecore.cloud_spec import LocalCloudMachine
    from norvanecore.webs_gateway import WebSocketClient

    node = LocalCloudMachine(dns_address="127.0.0.1")
    node.port = 50000
    client = WebSocketClient(node, process_id=worker.process_id)
    yield client
    client.disconnect()


@pytest.mark.parametrize("extra, compare", [({}, False), ({"compare_to_original": True}, True)])
def test_the_request_on_the_wire(worker, gateway, extra, compare):
    mgr = WorksheetManager()
    result = mgr.create_profile(gateway, "p-1", profile_title="Umsätze 2024", **extra)
    assert result.success
    (call,) = worker.calls("ProfileWS")
    assert call.fields == {"profile_uuid": "p-1", "title": "Umsätze 2024", "compare_to_original": compare}
    # The manager's own gateway is not used and nothing is noted on the worksheet.
    assert mgr.webs_gateway is None and mgr.ws.activity_log_list == []


def test_the_workers_refusal_comes_back(worker, gateway):
    worker.refuse("ProfileWS", "No profiler on this worker", details="pip install it")
    result = WorksheetManager().create_profile(gateway, "p-2", "t")
    assert not result.success
    assert (result.msg, result.details) == ("No profiler on this worker", "pip install it")


def test_no_gateway_builds_and_sends_nothing(monkeypatch):
    sent = []
    monkeypatch.setattr(sheet_hub.api_hub_glbl, "get_op_result", lambda **kw: sent.append(kw))
    monkeypatch.setattr(sheet_hub, "ProfileWSRequest", lambda **kw: sent.append(kw))
    with pytest.raises(AssertionError) as raised:
        WorksheetManager().create_profile(None, "p", "t")
    assert str(raised.value) == "" and sent == []


def test_the_hub_is_asked_with_the_gateway_alone(monkeypatch):
    calls = []
    reply = object()

    def get_op_result(**kwargs):
        calls.append(kwargs)
        return reply

    monkeypatch.setattr(sheet_hub.api_hub_glbl, "get_op_result", get_op_result)
    gateway = object()
    assert WorksheetManager().create_profile(webs_gateway=gateway, profile_uuid="u", profile_title="t") is reply
    ((kwargs),) = calls
    assert set(kwargs) == {"request", "webs_gateway"} and kwargs["webs_gateway"] is gateway
    assert kwargs["request"].title == "t" and kwargs["request"].compare_to_original is False
