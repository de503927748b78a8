"""Ping, the log text and the log clone against the fake worker: the answer time on a monotonic clock, a
new bare success or the facade's own result, the flags handed on, the log decoded from Base64 of UTF-8, and
the clone's outcome as text."""

import base64
import binascii
import types

import pytest

from gateway_helpers import local_machine

import norvanecore.api_hub as hub
from norvanecore.core_spec import OPResult
from peers.worker import NO_BODY, message, response

MISSING = "If no webs_gateway is provided Worker and process_id must be provided"


class Clock:
    """The module's `time` replaced: monotonic() gives the readings in turn; the wall clock must not be read."""

    def __init__(self, *readings):
        self.readings = list(readings)

    def monotonic(self):
        return self.readings.pop(0)

    def time(self):
        raise AssertionError("the wall clock was read")


def test_a_successful_ping_gives_the_time_taken_and_a_new_bare_success(worker, client):
    # The worker's own result carries a message; the ping's result is a new one.
    worker.reply([message(NO_BODY, {"OP_RESULT": "success", "OP_RESULT_MSG": "pong"})], match="Ping")
    seconds, result = hub.api_hub_glbl.ping(webs_gateway=client)
    assert type(seconds) is float and seconds >= 0
    assert (result.success, result.msg, result.details, result.error_code) == (True, None, None, None)
    assert worker.request_names() == ["Ping"]


@pytest.mark.parametrize("readings, seconds", [((100.0, 100.25), 0.25), ((7.0, 7.0000014), 0.000001)])
def test_the_ping_time_is_read_on_the_monotonic_clock(worker, client, monkeypatch, readings, seconds):
    monkeypatch.setattr(hub, "time", Clock(*readings))
    assert hub.api_hub_glbl.ping(webs_gateway=client)[0] == seconds


def test_a_failed_ping_gives_none_and_exactly_the_facades_result(monkeypatch):
    result = OPResult(error=True, msg="down")
    seen = []

    def get_op_result(request, node, process_id, webs_gateway, **flags):
        seen.append((type(request).__name__, node, process_id, webs_gateway, flags))
        return result

    monkeypatch.setattr(hub.api_hub_glbl, "get_op_result", get_op_result)
    assert hub.api_hub_glbl.ping("node", 3, "gateway", reconnect=False, auto_shutdown=False) == (None, result)
    assert seen == [("PingRequest", "node", 3, "gateway", {"reconnect": False, "auto_shutdown": False})]


@pytest.mark.parametrize(
    "script, msg",
    [
        (lambda w: w.refuse("Ping", "Worker is busy"), "Worker is busy"),
        (lambda w: w.close_on("Ping"), "Could not run Ping API (WebSocketConnectionClosedException)"),
    ],
)
def test_a_worker_that_does_not_answer_gives_none_and_an_error(worker, client, script, msg):
    script(worker)
    seconds, result = hub.api_hub_glbl.ping(webs_gateway=client, reconnect=False)
    assert seconds is None and result.error and result.msg == msg


@pytest.mark.parametrize("auto_shutdown, connected", [(True, False), (False, True)])
def test_ping_hands_auto_shutdown_on(worker, client, auto_shutdown, connected):
    assert hub.api_hub_glbl.ping(webs_gateway=client, auto_shutdown=auto_shutdown)[1].success
    assert client.webs.connected is connected


def test_ping_through_a_worker_and_process_id(worker):
    seconds, result = hub.api_hub_glbl.ping(local_machine(), worker.process_id)
    assert result.success and seconds >= 0
    assert [(c.process_id, c.name) for c in worker.calls()] == [(worker.process_id, "Ping")]


def test_ping_without_a_gateway_or_process_id_fails_before_sending(worker):
    with pytest.raises(AssertionError, match=MISSING):
        hub.api_hub_glbl.ping(local_machine())
    assert worker.calls() == []


@pytest.mark.parametrize(
    "kwargs, fields",
    [
        ({}, {"view_norvane_log": True, "log_size_mb": 10}),
        ({"view_norvane_log": False, "log_size_mb": 3}, {"view_norvane_log": False, "log_size_mb": 3}),
    ],
)
def test_view_logs_sends_which_log_and_how_much(worker, client, kwargs, fields):
    worker.log_text = "line\n"
    assert hub.api_hub_glbl.view_logs(**kwargs, webs_gateway=client)[0] == "line\n"
    assert [c.fields for c in worker.calls("ViewLogs")] == [fields]


def test_view_logs_decodes_base64_of_utf8(worker, client):
    worker.log_text = "Grüße aus Köln, 東京 → ok\n"
    text, second, result = hub.api_hub_glbl.view_logs(webs_gateway=client)
    assert (text, second, result.success) == ("Grüße aus Köln, 東京 → ok\n", None, True)


def test_view_logs_through_a_worker_and_process_id(worker):
    worker.log_text = "x"
    assert hub.api_hub_glbl.view_logs(node=local_machine(), process_id=worker.process_id)[0] == "x"


@pytest.mark.parametrize(
    "script, success",
    [
        (lambda w: w.refuse("ViewLogs", "no log"), False),
        (lambda w: setattr(w, "log_text", ""), True),
        (lambda w: w.reply([response("ViewLogs", {"norvane_log": None})], match="ViewLogs"), True),
        # A successful reply without a log record.
        (lambda w: w.reply([message(NO_BODY, {"OP_RESULT": "success"})], match="ViewLogs"), True),
    ],
)
def test_view_logs_without_a_log_gives_none_none_and_the_result(worker, client, script, success):
    script(worker)
    text, second, result = hub.api_hub_glbl.view_logs(webs_gateway=client)
    assert (text, second, result.success) == (None, None, success)


@pytest.mark.parametrize(
    "log, error",
    [
        ("abc", binascii.Error),  # not Base64
        (base64.b64encode(b"\xff\xfe").decode("ascii"), UnicodeDecodeError),  # not UTF-8
    ],
)
def test_view_logs_raises_a_log_that_cannot_be_decoded(worker, client, log, error):
    worker.reply([response("ViewLogs", {"norvane_log": log})], match="ViewLogs")
    with pytest.raises(error):
        hub.api_hub_glbl.view_logs(webs_gateway=client)


def test_view_logs_requires_a_result_on_the_response(monkeypatch):
    monkeypatch.setattr(hub.api_hub_glbl, "get_response", lambda *args: types.SimpleNamespace(op_result=None))
    with pytest.raises(AssertionError):
        hub.api_hub_glbl.view_logs(webs_gateway="gateway")


def test_clone_logs_makes_a_gateway_for_process_zero(worker_processes):
    assert hub.APIHub.clone_logs(node=local_machine(), process_id=0) is None
    assert [(c.process_id, c.name) for c in worker_processes.calls()] == [(0, "CloneLogs")]


@pytest.mark.parametrize("node, process_id", [(local_machine(), None), (None, 0), (None, None)])
def test_clone_logs_without_a_gateway_needs_a_worker_and_process_id(worker, node, process_id):
    with pytest.raises(AssertionError, match=MISSING):
        hub.APIHub.clone_logs(node=node, process_id=process_id)
    assert worker.calls() == []


@pytest.mark.parametrize(
    "script, expected",
    [
        (lambda w: None, None),
        (lambda w: w.refuse("CloneLogs", "Could not clone"), "Could not clone"),
        (lambda w: w.close_on("CloneLogs"), "Could not run CloneLogs API (WebSocketConnectionClosedException)"),
    ],
)
def test_clone_logs_gives_none_on_success_and_the_failure_message_otherwise(worker, client, pauses, script, expected):
    script(worker)
    assert hub.api_hub_glbl.clone_logs(client) == expected
    # The caller's gateway is closed after the call (the gateway's defaults) and still serves it.
    assert not client.webs.connected
