"""The connection probes against real servers on 127.0.0.1: TCP connects, the HEAD probe judging header names
exactly as sent (any status, no redirects, no proxy even from the environment, a 5 s time-out), and the remote
GET (redirects followed, the settings' proxies, 200 only). Every failure is false; only a socket that cannot be
made is raised."""

import socket

import pytest

import norvanecore.tcp_bridge as tb
from norvanecore.tcp_bridge import TCPBridge


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    yield s.getsockname()[1]
    s.close()


def bridge_on(port):
    return TCPBridge("mlflow", "i-1", "host", "/k.pem", 5500, port, keep_alive=False)


def test_tcp_probe(listener):
    assert TCPBridge.test_tcp_connection_on_port(listener) is True
    assert TCPBridge.test_tcp_connection_on_port(local_port=closed_port()) is False
    assert TCPBridge.test_tcp_connection_on_port(70000) is False
    assert bridge_on(listener).test_tcp_connection() is True
    assert bridge_on(closed_port()).test_tcp_connection() is False


def test_tcp_probe_raises_only_when_no_socket_can_be_made_and_always_closes_it(monkeypatch, listener):
    made = []

    class Sockets:
        AF_INET = socket.AF_INET

        @staticmethod
        def socket(*args):
            s = socket.socket(*args)
            made.append(s)
            return s

    monkeypatch.setattr(tb, "socket", Sockets)
    assert TCPBridge.test_tcp_connection_on_port(listener) and not TCPBridge.test_tcp_connection_on_port(closed_port())
    assert [s.fileno() for s in made] == [-1, -1]

    class NoSockets:
        @staticmethod
        def socket(*args):
            raise OSError(24, "Too many open files")

    monkeypatch.setattr(tb, "socket", NoSockets)
    with pytest.raises(OSError, match="Too many open files"):
        TCPBridge.test_tcp_connection_on_port(listener)


@pytest.mark.parametrize(
    "status, headers, expected",
    [
        (200, [("Server", "x")], True),
        (404, [("Server", "x"), ("content-length", "0")], True),
        (405, [("Content-Type", "text/plain"), ("content-length", "0")], True),
        (500, [("Content-Length", "0")], True),
        (200, [("server", "x"), ("content-type", "text/html"), ("content-length", "0")], False),
        (200, [("SERVER", "x"), ("X-Server", "y"), ("content-length", "0")], False),
        (302, [("Location", "/ok"), ("content-length", "0")], False),  # not followed
        (200, [("server", "a"), ("Server", "b"), ("content-length", "0")], True),  # the second spelling counts too
    ],
)
def test_http_probe_judges_header_names_as_sent(probe_server, status, headers, expected):
    probe_server.reply("/", status=status, headers=headers)
    probe_server.reply("/ok", status=200, headers=[("Server", "x")])
    assert TCPBridge.test_http_connection_on_port(probe_server.port) is expected
    assert [(r.method, r.target, r.header("Host")) for r in probe_server.requests] == [
        ("HEAD", "/", f"localhost:{probe_server.port}")
    ]
    assert bridge_on(probe_server.port).test_http_connection() is expected


def test_http_probe_takes_no_proxy_from_the_environment(probe_server, monkeypatch):
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(name, f"http://127.0.0.1:{closed_port()}")
    assert TCPBridge.test_http_connection_on_port(probe_server.port) is True


@pytest.mark.parametrize("mode", ["garbage", "nothing listening"])
def test_http_probe_is_false_for_what_does_not_answer_http(probe_server, mode):
    if mode == "nothing listening":
        assert TCPBridge.test_http_connection_on_port(closed_port()) is False
        return
    probe_server.mode = mode
    assert TCPBridge.test_tcp_connection_on_port(probe_server.port) is True
    assert TCPBridge.test_http_connection_on_port(probe_server.port) is False


def test_http_probe_waits_five_seconds_for_a_silent_server(probe_server, monkeypatch):
    import requests

    timeouts = []

    class Session(requests.Session):
        def request(self, method, url, **kw):
            timeouts.append((method, kw.get("timeout"), kw.get("allow_redirects")))
            return super().request(method, url, **kw)

    monkeypatch.setattr(requests, "Session", Session)
    probe_server.mode = "silent"
    assert TCPBridge.test_http_connection_on_port(probe_server.port) is False
    assert timeouts == [("HEAD", (5.0, 5.0), False)]


@pytest.mark.parametrize(
    "path, status, expected",
    [
        ("/ok", 200, True),
        ("/moved", 302, True),  # followed to /ok
        ("/denied", 401, False),
        ("/empty", 204, False),
        ("/created", 201, False),
    ],
)
def test_remote_probe_wants_200_after_redirects(probe_server, path, status, expected):
    probe_server.reply("/ok", status=200, headers=[])
    probe_server.reply("/moved", status=302, headers=[("Location", "/ok")])
    if path not in ("/ok", "/moved"):
        probe_server.reply(path, status=status, headers=[])
    assert TCPBridge.test_remote_http_connection(probe_server.url + path) is expected


@pytest.mark.parametrize(
    "headers, expected, targets",
    [
        (None, True, ["/away", "/ok"]),  # it carries nothing: followed as any redirect
        ({"Authorization": "Bearer t0k"}, False, ["/away"]),  # the credential goes to no other origin
    ],
)
def test_remote_probe_follows_a_redirect_to_another_origin_only_without_headers(
    probe_server, headers, expected, targets
):
    probe_server.reply("/ok", status=200, headers=[])
    probe_server.reply("/away", status=302, headers=[("Location", f"http://localhost:{probe_server.port}/ok")])
    assert TCPBridge.test_remote_http_connection(probe_server.url + "/away", headers=headers) is expected
    assert [r.target for r in probe_server.requests] == targets


def test_remote_probe_sends_the_given_headers(probe_server):
    assert TCPBridge.test_remote_http_connection(probe_server.url + "/x", headers={"Authorization": "Bearer t0k"})
    assert [(r.method, r.target, r.header("Authorization")) for r in probe_server.requests] == [
        ("GET", "/x", "Bearer t0k")
    ]


class Settings:
    def __init__(self, answer):
        self.answer = answer

    def get_requests_proxy_settings(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_remote_probe_goes_through_the_settings_proxy(probe_server, monkeypatch):
    monkeypatch.setattr(tb, "core_settings_glbl", Settings(({"http": probe_server.url}, True)))
    probe_server.reply("http://mlflow-wn-i.region.invalid/", status=200, headers=[])
    assert TCPBridge.test_remote_http_connection("http://mlflow-wn-i.region.invalid/") is True
    assert [r.target for r in probe_server.requests] == ["http://mlflow-wn-i.region.invalid/"]


@pytest.mark.parametrize("answer", [ValueError("No proxy port defined"), ("only one",), None])
def test_remote_probe_is_false_when_the_proxy_settings_cannot_be_read(probe_server, monkeypatch, answer):
    monkeypatch.setattr(tb, "core_settings_glbl", Settings(answer))
    assert TCPBridge.test_remote_http_connection(probe_server.url + "/") is False
    assert probe_server.requests == []
