"""The hosting fake and the recording proxy's forwarding, through plain http.client and sockets (no package
code)."""

import http.client
import json
import socket

import pytest

from peers.hosting import Reply, Stream


def call(port, method, target, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    return response, conn


def fetch(port, method, target, body=None, headers=None):
    response, conn = call(port, method, target, body, headers)
    try:
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def statuses(hosting, method, target, count):
    return [fetch(hosting.port, method, target)[0] for _ in range(count)]


# ---------------------------------------------------------------------------------------------------------
# Routes: per method, path and query text; a sequence whose last reply repeats
# ---------------------------------------------------------------------------------------------------------


def test_a_status_sequence_is_answered_in_order_and_its_last_reply_repeats(hosting):
    hosting.script("GET", "/p/app/v1/", *[Reply(503)] * 3, Reply(200, "up"), query="nvx_sys_task=ping")
    assert statuses(hosting, "GET", "/p/app/v1/?nvx_sys_task=ping", 6) == [503, 503, 503, 200, 200, 200]


@pytest.mark.parametrize(
    "method, target, expected",
    [
        ("GET", "/p/app/v1/?nvx_sys_task=ping", (200, b"ping")),
        ("POST", "/p/app/v1/?nvx_sys_task=upload", (201, b"upload")),
        ("GET", "/p/app/v1/?nvx_sys_task=meta", (200, b"any other query")),
        ("GET", "/p/app/v1/", (200, b"any other query")),
        ("POST", "/p/app/v1/?nvx_sys_task=ping", (404, b"not scripted")),  # the method is part of the route
        ("GET", "/p/app/v1", (404, b"not scripted")),  # so is every character of the path
        ("GET", "/p/app/v1//?nvx_sys_task=ping", (404, b"not scripted")),
    ],
)
def test_a_route_is_chosen_by_method_path_and_query(hosting, method, target, expected):
    hosting.script("GET", "/p/app/v1/", Reply(200, "ping"), query="nvx_sys_task=ping")
    hosting.script("POST", "/p/app/v1/", Reply(201, "upload"), query="nvx_sys_task=upload")
    hosting.script("GET", "/p/app/v1/", Reply(200, "any other query"))
    status, _, body = fetch(hosting.port, method, target)
    assert (status, body) == expected
    assert [(r.method, r.target) for r in hosting.requests] == [(method, target)]


def test_reply_headers_are_sent_in_their_case_and_order_and_a_json_body_is_typed(hosting):
    headers = [("X-NVX-Model-Id", "17"), ("x-nvx-model-weight", "0.5"), ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")]
    hosting.script("GET", "/meta", Reply(401, {"msg": "no", "code": 7}, headers))
    status, got, body = fetch(hosting.port, "GET", "/meta")
    assert status == 401 and json.loads(body) == {"msg": "no", "code": 7}
    assert [pair for pair in got if pair[0].lower().startswith(("x-nvx", "set-cookie"))] == headers
    assert ("Content-Type", "application/json") in got


def test_a_delayed_reply_outlasts_a_short_client_time_out(hosting):
    hosting.script("POST", "/upload", Reply(200, delay=30))
    with pytest.raises(TimeoutError):
        call(hosting.port, "POST", "/upload", b"x", timeout=0.2)
    assert len(hosting.requests_to("/upload")) == 1


def test_a_refused_port_refuses(hosting):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", hosting.refused.port), timeout=5)


# ---------------------------------------------------------------------------------------------------------
# What is recorded
# ---------------------------------------------------------------------------------------------------------


def test_a_request_is_recorded_as_sent(hosting):
    hosting.script("POST", "/v1/chat/completions", Reply(200, {"id": "x"}))
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "h\u00e9"}]}).encode()
    fetch(
        hosting.port,
        "POST",
        "/v1/chat/completions?a=1&b=%20&c",
        body,
        {"Authorization": "Bearer k", "OpenAI-Organization": "org", "Content-Type": "application/json"},
    )
    (request,) = hosting.requests
    assert (request.method, request.target, request.path, request.query, request.proxy) == (
        "POST",
        "/v1/chat/completions?a=1&b=%20&c",
        "/v1/chat/completions",
        "a=1&b=%20&c",
        False,
    )
    assert request.query_pairs == [("a", "1"), ("b", " "), ("c", "")]
    names = [name for name, _ in request.headers]
    assert names.index("Authorization") < names.index("OpenAI-Organization") < names.index("Content-Type")
    assert request.header("authorization") == "Bearer k"
    assert request.body == body and request.json["messages"][0]["content"] == "h\u00e9"
    assert request.parts is None


def test_a_chunked_request_body_is_recorded_whole(hosting):
    hosting.script("POST", "/up", Reply(200))
    fetch(hosting.port, "POST", "/up", iter([b"first,", b"second"]))  # http.client sends it chunked
    assert hosting.requests[0].header("Transfer-Encoding") == "chunked"
    assert hosting.requests[0].body == b"first,second"


BOUNDARY = "b0undary-7f"


def multipart(*parts):
    """A multipart/form-data body written by hand: (field, file name or None, bytes) per part."""
    out = b""
    for name, filename, data in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
        out += (
            (
                f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\nContent-Type: application/octet-stream\r\n\r\n"
            ).encode()
            + data
            + b"\r\n"
        )
    return out + f"--{BOUNDARY}--\r\n".encode()


@pytest.mark.parametrize(
    "parts",
    [
        [("model.json", "model.json", b'{"a": 1}'), ("model.pkl", "model.pkl", b"\x80\x04\r\n--b0undary\r\n\x00")],
        [("sub/page.py", "sub/page.py", b""), ("app.py", "app.py", b"print('hi')\r\n"), ("note", None, b"plain")],
        [],
    ],
)
def test_multipart_parts_are_recorded_in_order_with_their_bytes(hosting, parts):
    hosting.script("POST", "/p/m/v2/", Reply(200), query="nvx_sys_task=upload")
    fetch(
        hosting.port,
        "POST",
        "/p/m/v2/?nvx_sys_task=upload",
        multipart(*parts),
        {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
    )
    assert [(p.name, p.filename, p.data) for p in hosting.requests[0].parts] == parts


# ---------------------------------------------------------------------------------------------------------
# Streamed replies: one flushed chunk per line, gates, stalls, a client that leaves
# ---------------------------------------------------------------------------------------------------------

LINES = [
    'data: {"choices": [{"delta": {"content": "A"}}]}',
    "",
    'data: {"choices": [{"delta": {"content": "B"}}]}',
    "data: [DONE]",
]


def test_a_stream_sends_every_line_chunked_and_ends(hosting):
    stream = Stream(LINES, headers=[("Content-Type", "text/event-stream")])
    hosting.script("POST", "/chat", stream)
    response, conn = call(hosting.port, "POST", "/chat", b"{}")
    assert response.getheader("Transfer-Encoding") == "chunked"
    assert response.read().decode().split("\n") == LINES + [""]
    conn.close()
    assert stream.wait_finished() and stream.sent == len(LINES) and not stream.client_closed


def test_a_gated_stream_sends_a_line_only_once_released(hosting):
    stream = Stream(LINES, gated=True)
    hosting.script("POST", "/chat", stream)
    response, conn = call(hosting.port, "POST", "/chat", b"{}")
    assert response.readline() == (LINES[0] + "\n").encode()
    assert stream.sent == 1  # the first line arrived before the second was written
    stream.release()
    assert response.readline() == b"\n" and stream.sent == 2
    stream.release(2)
    assert response.read().decode().split("\n") == LINES[2:] + [""]
    conn.close()
    assert stream.wait_finished()


def test_a_client_that_leaves_a_gated_stream_is_recorded_and_gets_no_further_line(hosting):
    stream = Stream(LINES, gated=True)
    hosting.script("POST", "/chat", stream)
    response, conn = call(hosting.port, "POST", "/chat", b"{}")
    response.readline()
    conn.close()
    response.close()
    assert stream.wait_closed()
    stream.release(3)
    assert stream.sent == 1 and not stream.finished


def test_a_stalled_stream_writes_nothing_after_its_line_until_the_client_leaves(hosting):
    stream = Stream(LINES, stall_after=1)
    hosting.script("POST", "/chat", stream)
    response, conn = call(hosting.port, "POST", "/chat", b"{}", timeout=0.3)
    assert response.readline() == (LINES[0] + "\n").encode()
    with pytest.raises(TimeoutError):
        response.readline()
    conn.close()
    response.close()
    assert stream.wait_closed() and stream.sent == 1


def test_a_reset_lets_a_waiting_stream_go(hosting):
    stream = Stream(LINES, gated=True)
    hosting.script("POST", "/chat", stream)
    response, conn = call(hosting.port, "POST", "/chat", b"{}", timeout=10)
    response.readline()
    hosting.reset()
    with pytest.raises(http.client.IncompleteRead):
        response.read()
    conn.close()
    assert stream.sent == 1 and not stream.client_closed


# ---------------------------------------------------------------------------------------------------------
# The recording proxy forwards proxy-form requests to the fake
# ---------------------------------------------------------------------------------------------------------

CLUSTER = "http://nvx-svc-pfx-model-v3.nvx-ns.svc.cluster.local:8000"


def via_proxy(hosting, method, path, body=None, headers=None):
    """http.client through a proxy: the absolute URL on the request line; returns (response, connection)."""
    conn = http.client.HTTPConnection("127.0.0.1", hosting.proxy.port, timeout=10)
    conn.putrequest(method, CLUSTER + path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", CLUSTER.split("//")[1])
    for name, value in [("Proxy-Authorization", "Basic cHJveHktdXNlcjpwdw=="), *(headers or {}).items()]:
        conn.putheader(name, value)
    if body is not None and not any(k.lower() == "transfer-encoding" for k in (headers or {})):
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    return conn.getresponse(), conn


@pytest.mark.parametrize(
    "body, headers",
    [
        (None, {}),
        (b'{"x": 1}', {"Content-Type": "application/json"}),
        (b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {"Transfer-Encoding": "chunked"}),
    ],
)
def test_a_proxy_form_request_reaches_the_fake_with_its_body_and_absolute_target(hosting, body, headers):
    hosting.script(
        "GET", "/pfx/model/v3/", Reply(200, {"model_id": 3}, [("x-nvx-model-id", "3")]), query="get_meta=true"
    )
    hosting.script("POST", "/pfx/model/v3/", Reply(201, "stored"), query="nvx_sys_task=upload")
    method, path = (
        ("GET", "/pfx/model/v3/?get_meta=true") if body is None else ("POST", "/pfx/model/v3/?nvx_sys_task=upload")
    )
    response, conn = via_proxy(hosting, method, path, body, headers)
    status, reply = response.status, response.read()
    conn.close()
    assert (status, reply) == ((200, b'{"model_id": 3}') if body is None else (201, b"stored"))
    if body is None:
        assert response.getheader("x-nvx-model-id") == "3"
    (seen,) = hosting.requests
    expected_body = b"hello world" if "Transfer-Encoding" in headers else (body or b"")
    assert (seen.method, seen.target, seen.path, seen.proxy, seen.body) == (
        method,
        CLUSTER + path,
        path.partition("?")[0],
        True,
        expected_body,
    )
    assert seen.header("Proxy-Authorization") is None and seen.header("Connection") == "close"
    (recorded,) = hosting.proxy.requests
    assert (recorded.target, recorded.body, recorded.authorization) == (
        CLUSTER + path,
        expected_body,
        "Basic cHJveHktdXNlcjpwdw==",
    )


def test_a_stream_through_the_proxy_arrives_line_by_line_and_a_leaving_client_reaches_the_fake(hosting):
    stream = Stream(LINES, gated=True)
    hosting.script("POST", "/v1/chat", stream)
    response, conn = via_proxy(hosting, "POST", "/v1/chat", b"{}")
    assert response.readline() == (LINES[0] + "\n").encode() and stream.sent == 1
    conn.close()
    response.close()
    assert stream.wait_closed() and stream.sent == 1


def test_without_forwarding_the_proxy_answers_itself(hosting, monkeypatch):
    monkeypatch.setattr(hosting.proxy, "forward_port", None)
    hosting.proxy.http_status = 204
    response, conn = via_proxy(hosting, "GET", "/x")
    assert response.status == 204
    conn.close()
    assert hosting.requests == [] and hosting.proxy.requests[0].target == CLUSTER + "/x"
