"""What the HTTP peers share: the request target and body read as a server reads them, the reply, and a
threaded server on 127.0.0.1 (a free port) that serves until it is shut down."""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class HeaderLookup:
    """For a recorded request with `headers`, (name, value) pairs in the order received."""

    headers: list

    def header(self, name: str):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def split_target(target: str) -> tuple[bool, str, str]:
    """(proxy form, path, query text) of a request-line target; a path of the origin form is taken as
    written ("//" kept), an absolute URL (what a client sends to a proxy) is split."""
    proxy = target.lower().startswith(("http://", "https://"))
    if proxy:
        parts = urlsplit(target)
        target = parts.path + ("?" + parts.query if parts.query else "")
    path, _, query = target.partition("?")
    return proxy, path, query


class QuietHandler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):  # quiet: the peers' records are the log
        pass

    def target(self) -> str:
        return self.requestline.split(" ")[1]

    def read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def reply(self, status: int, headers: dict, payload: bytes) -> None:
        try:
            self.send_response(status)
            for key, value in headers.items():
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up waiting (a time-out test)


class _Server(ThreadingHTTPServer):
    daemon_threads = True


def start(handler: type, name: str, ssl_context=None, poll_interval: float = 0.5) -> ThreadingHTTPServer:
    """Serves `handler` on 127.0.0.1 (a free port) in a daemon thread; returns the server."""
    server = _Server(("127.0.0.1", 0), handler)
    if ssl_context is not None:
        server.socket = ssl_context.wrap_socket(server.socket, server_side=True)
    threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": poll_interval}, name=name, daemon=True
    ).start()
    return server
