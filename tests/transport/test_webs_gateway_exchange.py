"""The request exchange: frames sent (exact bytes), compression threshold, bearer entry, retries, reply
parsing and the worker-to-app stream loop, against an in-memory connection and the fake worker."""

import json
import types

import lz4.frame
import pytest
import websocket as websocket_client

from gateway_helpers import Tokens, k8s_machine, local_machine, messages
from peers.worker import NO_BODY, message


class Memory:
    """An open connection that keeps what is sent."""

    def __init__(self, replies=()):
        self.sent = []
        self.headers = {}
        self.connected = True
        self.replies = list(replies)

    def send(self, payload, opcode):
        self.sent.append((opcode, payload))

    def recv_data(self):
        reply = self.replies.pop(0)
        return (1, reply.encode()) if isinstance(reply, str) else (2, reply)

    def close(self):
        self.connected = False


@pytest.fixture
def gateway():
    from norvanecore import webs_gateway

    return webs_gateway


@pytest.fixture
def memory_client(gateway):
    c = gateway.WebSocketClient(local_machine())
    c.webs = Memory()
    return c


def footer_bytes(footer):
    return ("<)(>" + json.dumps(footer) + "<)(>").encode()


@pytest.mark.parametrize(
    "body, footer, compress, opcode, wire",
    [
        ("hello", None, None, 1, "hello"),
        ("hello", {}, False, 1, "hello"),
        ("hello", {"A": 1}, None, 1, 'hello<)(>{"A": 1}<)(>'),
        (b"ab", None, None, 2, b"ab"),
        (b"ab", {"A": "x"}, None, 2, b'ab<)(>{"A": "x"}<)(>'),
        ("x" * 10240, None, None, 1, "x" * 10240),
        ("x" * 10241, None, False, 1, "x" * 10241),
    ],
    ids=[
        "text",
        "text-empty-footer",
        "text-footer",
        "bytes",
        "bytes-footer",
        "text-at-threshold",
        "long-not-compressed",
    ],
)
def test_frames_sent(memory_client, body, footer, compress, opcode, wire):
    memory_client._send_message(body, footer, compress)
    ((got_opcode, payload),) = memory_client.webs.sent
    assert got_opcode == opcode
    assert payload == wire and type(payload) in ((str,) if opcode == 1 else (bytes, bytearray))


@pytest.mark.parametrize(
    "body, compress, footer",
    [
        ("x" * 10241, None, {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}),
        ("hé", True, {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}),
        (b"\x00" * 10241, None, {"COMPRESSION": "lz4"}),
        (bytearray(b"raw"), True, {"COMPRESSION": "lz4"}),
    ],
    ids=["long-text", "short-text-asked", "long-bytes", "bytearray-asked"],
)
def test_compressed_frames(memory_client, body, compress, footer):
    given = {"NODE_PATH": "/a"}
    memory_client._send_message(body, given, compress)
    ((opcode, payload),) = memory_client.webs.sent
    tail = footer_bytes({"NODE_PATH": "/a", **footer})
    assert opcode == 2 and isinstance(payload, bytearray) and payload.endswith(tail)
    plain = lz4.frame.decompress(bytes(payload[: -len(tail)]))
    assert plain == (body.encode() if isinstance(body, str) else bytes(body))


class Recording(dict):
    """A footer map that sees every key the framing puts into it."""

    def __setitem__(self, key, value):
        self.setdefault("seen", []).append(key)
        super().__setitem__(key, value)


@pytest.mark.parametrize(
    "footer, expected",
    [
        ([1], TypeError),
        ("abc", TypeError),
        (Recording(A=1), ["IS_STR_BEFORE_COMPRESSION", "COMPRESSION"]),
    ],
    ids=["list", "text", "dict-subclass"],
)
def test_compression_writes_into_the_callers_footer_as_python_does(memory_client, footer, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            memory_client._send_message("body", footer, True)
        assert memory_client.webs.sent == []
    else:
        memory_client._send_message("body", footer, True)
        assert footer["seen"] == expected


def test_views_handed_to_the_compressor_never_outlive_their_buffer(gateway, memory_client, monkeypatch):
    from norvanecore.api_def import PingRequest

    kept = []

    def keeping(fn):
        return lambda data, **kw: (kept.append(data), fn(data, **kw))[1]

    monkeypatch.setattr(
        gateway,
        "lz4_frame",
        types.SimpleNamespace(compress=keeping(lz4.frame.compress), decompress=keeping(lz4.frame.decompress)),
    )
    memory_client._send_message("é" * 20000)
    with pytest.raises(ValueError):  # released: the text's buffer is not readable through it
        bytes(kept.pop())
    frame = message(b"q" * 5000, OK, compress=True)
    memory_client.webs.replies = [frame]
    assert memory_client._api_primitive(PingRequest(), reconnect=False)[0] == b"q" * 5000
    view = kept.pop()
    assert view.obj is frame and bytes(view) == lz4.frame.compress(b"q" * 5000)  # the view holds its frame


def test_send_needs_a_connection(gateway):
    with pytest.raises(AssertionError):
        gateway.WebSocketClient(local_machine())._send_message("x")


@pytest.mark.parametrize("token, headers, calls", [("tok-9", {"Authorization": "Bearer tok-9"}, 1), (None, {}, 1)])
def test_bearer_entry_on_each_frame(gateway, token, headers, calls):
    node = k8s_machine(token=token)
    c = gateway.WebSocketClient(node)
    c.webs = Memory()
    c._send_message("a")
    assert c.webs.headers == headers and node.token_desk.calls == calls and len(c.webs.sent) == 1


def test_no_token_asked_off_kubernetes_and_a_failing_token_sends_nothing(gateway, memory_client):
    before = memory_client.last_request_time
    memory_client._send_message("a")
    assert memory_client.last_request_time > before

    node = k8s_machine()
    node.token_desk = None
    c = gateway.WebSocketClient(node)
    c.webs = Memory()
    stamp = c.last_request_time
    with pytest.raises(AssertionError, match="does not have a token manager"):
        c._send_message("a")
    assert c.webs.sent == [] and c.last_request_time == stamp


# --- exchanges on the fake worker ------------------------------------------------------------------


def padded_request(total_length):
    """A request record whose JSON text has exactly total_length characters."""
    from norvanecore.api_base import NVXRequest

    class PadRequest(NVXRequest):
        pad: str = ""

    empty = len(PadRequest().model_dump_json())
    return PadRequest(pad="p" * (total_length - empty))


@pytest.mark.parametrize("length, kind, note", [(10240, "text", ""), (10241, "binary", " (will compress)")])
def test_request_threshold(client, worker, ws_logs, length, kind, note):
    request = padded_request(length)
    assert len(request.model_dump_json()) == length
    client._api_primitive(request)
    (frame,) = worker.requests()
    assert frame.kind == kind and frame.body == request.model_dump_json()
    assert f"Sending request: Pad{note}." in messages(ws_logs)


def test_ping_frame_on_the_wire(client, worker):
    from norvanecore.api_def import PingRequest

    assert client._api_primitive(PingRequest())[0] == ""
    (frame,) = worker.frames
    assert (frame.kind, frame.raw) == ("text", '{"meta":{"meta_type":"Request","meta_name":"Ping"}}')


@pytest.mark.parametrize(
    "refusals, retry, pauses_taken, outcome",
    [
        (5, True, 5, None),
        (6, True, 5, websocket_client.WebSocketBadStatusException),
        (1, False, 0, websocket_client.WebSocketBadStatusException),
    ],
    ids=["accepted-at-sixth", "refused-six-times", "no-retry"],
)
def test_retries_through_503(client, worker, ws_logs, pauses, refusals, retry, pauses_taken, outcome):
    from norvanecore.api_def import PingRequest

    worker.refuse_first = refusals
    if outcome is None:
        assert client._api_primitive(PingRequest(), retry_connecting=retry)[2].success
        assert "Connection error details:" not in messages(ws_logs)
    else:
        with pytest.raises(outcome):
            client._api_primitive(PingRequest(), retry_connecting=retry)
        (record,) = [r for r in ws_logs.records if r.getMessage() == "Connection error details:"]
        assert record.levelname == "DEBUG" and record.exc_info[0] is outcome
    assert pauses == [1] * pauses_taken
    assert len(worker.handshakes) == min(refusals + 1, pauses_taken + 1)


def test_closed_port_is_retried_then_raised(gateway, pauses):
    from norvanecore.api_def import PingRequest
    from peers.worker import free_port_above

    port = free_port_above(50000)
    c = gateway.WebSocketClient(local_machine(), process_id=port - 50000)
    with pytest.raises(ConnectionRefusedError):
        c._api_primitive(PingRequest())
    assert pauses == [1] * 5 and c.webs is None


def test_other_connection_failures_are_not_retried(gateway, pauses):
    from norvanecore.api_def import PingRequest

    c = gateway.WebSocketClient(local_machine(dns_address="no-such-host.invalid"))
    with pytest.raises(websocket_client.WebSocketAddressException):
        c._api_primitive(PingRequest())
    assert pauses == []


def test_heartbeat_exchanges_are_not_logged(client, worker, ws_logs, pauses):
    from norvanecore.api_def import HeartBeatRequest

    worker.reply([message("x" * 20000, {"OP_RESULT": "success", "CUSTOM_RESPONSE_DICT": {"a": 1}}, compress=True)])
    client._api_primitive(HeartBeatRequest())
    worker.refuse_first = 6
    with pytest.raises(websocket_client.WebSocketBadStatusException):
        client._api_primitive(HeartBeatRequest())
    assert messages(ws_logs) == []


def test_both_start_flags_send_nothing(client, worker):
    from norvanecore.api_def import PingRequest

    with pytest.raises(AssertionError, match="^Cannot start a multi-part send and receive in the same communication$"):
        client._api_primitive(PingRequest(), start_multi_part_app_to_node=True, start_multi_part_node_to_app=True)
    assert worker.handshakes == [] and client.webs is None and not client.multi_part_app_to_node


OK = {"OP_RESULT": "success"}


@pytest.mark.parametrize(
    "reply, body, custom, status, msg, details",
    [
        ("plain", "plain", None, "success", None, None),
        (message("b", {"OP_RESULT": "error", "OP_RESULT_MSG": "bad"}), "b", None, "error", "bad", None),
        (
            message("b", {"OP_RESULT": "warning", "OP_RESULT_MSG": "w", "OP_RESULT_DETAILS": "d"}),
            "b",
            None,
            "warning",
            "w",
            "d",
        ),
        (message(NO_BODY, OK), "", None, "success", None, None),
        (message(b"\x01\x02", {"CUSTOM_RESPONSE_DICT": {"k": [1]}}), b"\x01\x02", {"k": [1]}, "success", None, None),
        (message("é" * 30, OK, compress=True), "é" * 30, None, "success", None, None),
        (message(b"z" * 30, OK, compress=True), b"z" * 30, None, "success", None, None),
    ],
    ids=["no-footer", "error-no-details", "warning", "no-body", "bytes-custom", "compressed-text", "compressed-bytes"],
)
def test_reply_parsing(client, worker, reply, body, custom, status, msg, details):
    from norvanecore.api_def import PingRequest

    worker.reply([reply])
    got_body, got_custom, result = client._api_primitive(PingRequest())
    assert (got_body, got_custom) == (body, custom) and type(got_body) is type(body)
    assert (result.msg, getattr(result, status)) == (msg, True)
    assert result.msgs == (msg or "") + (f"\nDetails: {details}" if details else "")


@pytest.mark.parametrize(
    "reply, error, text",
    [
        (
            message(lz4.frame.compress(b"a"), {"COMPRESSION": "zip"}),
            AssertionError,
            "Unknown compression of a message from the worker: 'zip'",
        ),
        (message("a", {"OP_RESULT": "bogus"}), AssertionError, ""),
        (
            "body" + "x" * 60000 + "<)(>",
            SystemError,
            "Could not get message footer. Found the end tag but not the opening tag",
        ),
        (message(b"not lz4", {"COMPRESSION": "lz4"}), RuntimeError, None),
        (
            message(lz4.frame.compress(b"a") + lz4.frame.compress(b"b"), {"COMPRESSION": "lz4"}),
            RuntimeError,
            f"Damaged message from the worker: {len(lz4.frame.compress(b'b'))} bytes follow its compressed body",
        ),
        (
            message(lz4.frame.compress(b"a") + b"xyz", {"COMPRESSION": "lz4"}),
            RuntimeError,
            "Damaged message from the worker: 3 bytes follow its compressed body",
        ),
        (message(lz4.frame.compress(b"abc" * 100)[:-6], {"COMPRESSION": "lz4"}), RuntimeError, None),
    ],
    ids=[
        "unknown-compression",
        "unknown-status",
        "no-opening-tag",
        "bad-lz4",
        "second-lz4-frame",
        "trailing-bytes",
        "cut-lz4-frame",
    ],
)
def test_reply_failures_reach_the_caller(client, worker, reply, error, text):
    from norvanecore.api_def import PingRequest

    worker.reply([reply])
    with pytest.raises(error) as e:
        client._api_primitive(PingRequest())
    if text is not None:
        assert str(e.value) == text


NO_END_MARK = "The worker ended the stream without its end mark: parts may be missing"
NO_RESULT = "The worker ended the stream without a result"


@pytest.mark.parametrize(
    "end, status, msg",
    [
        (message(NO_BODY, {"OP_RESULT": "success", "CUSTOM_RESPONSE_DICT": {"last": 1}}), "error", NO_END_MARK),
        (message(b"", {"CUSTOM_RESPONSE_DICT": {"last": 1}}), "error", NO_END_MARK),
        (
            message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "disk gone", "CUSTOM_RESPONSE_DICT": {"last": 1}}),
            "error",
            "disk gone",
        ),
        (
            message(NO_BODY, {"STOP_MULTI_PART_NODE_TO_APP": True, "CUSTOM_RESPONSE_DICT": {"last": 1}}),
            "error",
            NO_RESULT,
        ),
        (
            message(
                NO_BODY,
                {"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": "success", "CUSTOM_RESPONSE_DICT": {"last": 1}},
            ),
            "success",
            None,
        ),
    ],
    ids=[
        "empty-part-with-success",
        "empty-part-without-result",
        "empty-part-with-error",
        "end-mark-without-result",
        "end-mark-and-result",
    ],
)
def test_worker_to_app_stream_ends_with_its_end_mark_and_result(client, worker, end, status, msg):
    # An end without the mark (parts may be lost after it) or without the worker's result is never a success.
    from norvanecore.api_def import PingRequest

    parts = [message("p1", {"N": 1}), message(b"p2", {"OP_RESULT": "warning", "OP_RESULT_MSG": "m"}), "p3", end]
    worker.reply(parts)
    seen = []
    client.multi_part_node_to_app_receive_handler = lambda body, result, footer: seen.append(
        (body, result and result.msg, footer)
    )
    body, custom, result = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert seen == [
        ("p1", None, {"N": 1}),
        (b"p2", "m", {"OP_RESULT": "warning", "OP_RESULT_MSG": "m"}),
        ("p3", None, None),
    ]
    assert (body in ("", b""), custom, result.status, result.msg) == (True, {"last": 1}, status, msg)
    assert client.multi_part_node_to_app is (status == "error" and msg != NO_RESULT)
    assert worker.requests()[0].footer == {"START_MULTI_PART_NODE_TO_APP": True}


@pytest.mark.parametrize(
    "parts, body, custom, handled",
    [
        (
            [message("a", {"CUSTOM_RESPONSE_DICT": 1}), message("end", {"STOP_MULTI_PART_NODE_TO_APP": True, **OK})],
            "end",
            1,
            ["a"],
        ),
        (
            [
                message("a", {"CUSTOM_RESPONSE_DICT": 1}),
                message("b", {"CUSTOM_RESPONSE_DICT": 2}),
                message(NO_BODY, {"STOP_MULTI_PART_NODE_TO_APP": True, "CUSTOM_RESPONSE_DICT": 3, **OK}),
            ],
            "",
            3,
            ["a", "b"],
        ),
        (
            [
                message("a", {"CUSTOM_RESPONSE_DICT": 1}),
                message("b", {}),
                message(NO_BODY, {"STOP_MULTI_PART_NODE_TO_APP": True, **OK}),
            ],
            "",
            1,
            ["a", "b"],
        ),
        ([message("end", {"STOP_MULTI_PART_NODE_TO_APP": True, **OK})], "end", None, []),
    ],
    ids=["stop-with-body", "last-custom-wins", "earlier-custom-kept", "stop-at-once"],
)
def test_stop_frame_resets_before_the_handler(client, worker, parts, body, custom, handled):
    from norvanecore.api_def import PingRequest

    worker.reply(parts)
    seen = []
    client.multi_part_node_to_app_receive_handler = lambda *a: seen.append(a[0])
    got = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert got[:2] == (body, custom)
    assert seen == handled
    assert client.multi_part_node_to_app is False and client.multi_part_node_to_app_receive_handler is None


def test_stream_part_without_handler(client, worker):
    from norvanecore.api_def import PingRequest

    worker.reply([message("a", OK)])
    with pytest.raises(AssertionError, match="^Started multi_part_receive but not provided handler in init\\(\\)$"):
        client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert client.multi_part_node_to_app is True


def test_reuse_of_an_open_connection(client, worker):
    from norvanecore.api_def import PingRequest

    client._api_primitive(PingRequest())
    first = client.webs
    client._api_primitive(PingRequest(), reconnect=False)
    assert client.webs is first and len(worker.handshakes) == 1
    client._api_primitive(PingRequest())
    assert client.webs is not first and len(worker.handshakes) == 2
    client.disconnect()
    client._api_primitive(PingRequest(), reconnect=False)
    assert len(worker.handshakes) == 3


def test_app_to_node_stream(client, worker):
    from norvanecore.api_def import UploadFilesRequest

    assert client.api_start_multipart_app_to_node(UploadFilesRequest()).success
    assert client.multi_part_app_to_node is True
    client.api_send_multipart_app_to_node(b"chunk", {"NODE_PATH": "/in/a.bin"})
    client.api_stop_multipart_app_to_node()
    assert client.multi_part_app_to_node is True and client.webs.connected is False
    start, part, stop = worker.wait_frames(3)
    assert start.footer == {"START_MULTI_PART_APP_TO_NODE": True}
    assert (part.kind, part.raw) == ("binary", b"chunk" + footer_bytes({"NODE_PATH": "/in/a.bin"}))
    assert (stop.kind, stop.raw) == ("text", NO_BODY + '<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>')


def test_part_sent_without_a_stream(memory_client):
    memory_client.api_send_multipart_app_to_node("x", compress=True)
    assert memory_client.webs.sent[0][0] == 2


def test_worker_closing_the_connection_is_a_failure_not_an_empty_reply(client, worker):
    from norvanecore.api_def import PingRequest

    worker.reply(["drop"])
    with pytest.raises(websocket_client.WebSocketConnectionClosedException):
        client._api_primitive(PingRequest())
    worker.reply(["drop"])
    result = client.api_get_op_result(PingRequest())
    assert result.error and result.msg == "Could not run Ping API (WebSocketConnectionClosedException)"
