"""A proxy on 127.0.0.1 for the tests of worker connections.

It records each request line, its Proxy-Authorization header and its headers as received. A CONNECT is
answered 200 and its bytes are tunnelled to one fixed target (`target_port`: the fake worker) whatever host
the client named, so no name is resolved. A request in the proxy form ("GET http://host/path HTTP/1.1", what
a client sends for a plain-HTTP address) is answered by the proxy itself with `http_status` (200 unless a test
sets another) and an empty body, so the address's host (a service's own host name on a region) needs no
resolution either. With `forward_port` set, a proxy-form request is instead relayed, body included and the
absolute target kept on its request line, to 127.0.0.1:forward_port (the hosting fake), without the proxy's own
headers and with "Connection: close"; its reply (a streamed one too) is passed back as it arrives. The body is
recorded as well. Any other request gets 405.
"""

import socket
import socketserver
import threading
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import List, Optional


@dataclass
class ProxyRequest:
    line: str  # "CONNECT host:port HTTP/1.1" or "GET http://host/path HTTP/1.1"
    authorization: Optional[str]
    headers: list = field(default_factory=list)  # [(name, value), ...] as received
    body: bytes = b""  # a forwarded request's body (chunks joined)

    @property
    def target(self) -> str:
        """The request-line target: "host:port" of a CONNECT, the absolute address of a proxy-form request."""
        return self.line.split(" ")[1]

    def header(self, name: str) -> Optional[str]:
        return next((value for key, value in self.headers if key.lower() == name.lower()), None)


class FakeProxy:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.requests: List[ProxyRequest] = []
        self.http_status = 200  # the answer to a proxy-form request
        self.forward_port: Optional[int] = None  # relay proxy-form requests to 127.0.0.1:forward_port instead
        self.lock = threading.Lock()

    def reset(self):
        with self.lock:
            self.requests = []
            self.http_status = 200


def _pipe(src: socket.socket, dst: socket.socket):
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


_HOP_HEADERS = ("proxy-authorization", "proxy-connection", "connection", "keep-alive")


def _read_body(sock: socket.socket, headers: list, rest: bytes) -> tuple[bytes, bytes]:
    """(the body as received, the body itself) of a request whose head has been read; `rest` holds what came
    after the head."""
    lookup = {name.lower(): value for name, value in headers}

    def more():
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("client closed inside the body")
        return chunk

    if "chunked" in lookup.get("transfer-encoding", "").lower():
        raw, body, pos = rest, b"", 0
        while True:
            while b"\r\n" not in raw[pos:]:
                raw += more()
            line_end = raw.index(b"\r\n", pos)
            size = int(raw[pos:line_end].split(b";")[0].strip() or b"0", 16)
            pos = line_end + 2
            while len(raw) < pos + size + 2:
                raw += more()
            if size == 0:  # then trailers, if any, and an empty line
                while not (raw[pos:].startswith(b"\r\n") or b"\r\n\r\n" in raw[pos:]):
                    raw += more()
                return raw, body
            body += raw[pos : pos + size]
            pos += size + 2
    length = int(lookup.get("content-length") or 0)
    raw = rest
    while len(raw) < length:
        raw += more()
    return raw, raw


def serve_proxy(state: FakeProxy):
    """Starts the proxy on a free port in a thread; returns (server, port)."""

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                head += chunk
            head, rest = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = [(name.strip(), value.strip()) for name, _, value in (line.partition(":") for line in lines[1:])]
            auth = next((value for name, value in headers if name.lower() == "proxy-authorization"), None)
            request = ProxyRequest(lines[0], auth, headers)
            with state.lock:
                state.requests.append(request)
                status = state.http_status
                forward_port = state.forward_port
            parts = lines[0].split(" ")
            proxy_form = len(parts) == 3 and parts[1].lower().startswith(("http://", "https://"))
            if proxy_form and forward_port is not None:
                self.forward(request, rest, forward_port)
                return
            if proxy_form:
                reason = HTTPStatus(status).phrase
                self.request.sendall(
                    f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode("latin-1")
                )
                return
            if not lines[0].startswith("CONNECT "):
                self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", state.target_port))
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=_pipe, args=(upstream, self.request), daemon=True)
            back.start()
            _pipe(self.request, upstream)
            back.join(5)
            upstream.close()

        def forward(self, request: ProxyRequest, rest: bytes, port: int):
            try:
                raw, request.body = _read_body(self.request, request.headers, rest)
            except (OSError, ValueError):
                return
            kept = [f"{name}: {value}" for name, value in request.headers if name.lower() not in _HOP_HEADERS]
            head = "\r\n".join([request.line, *kept, "Connection: close", "", ""]).encode("latin-1")
            upstream = socket.create_connection(("127.0.0.1", port))
            upstream.sendall(head + raw)
            back = threading.Thread(target=_pipe, args=(upstream, self.request), daemon=True)
            back.start()
            _pipe(self.request, upstream)
            back.join(5)
            upstream.close()

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]
