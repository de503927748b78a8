"""A fake model-serving endpoint: a real HTTP server on 127.0.0.1, written from the prediction wire form.

It records every request (method, the raw target, path, parsed query, headers,
raw body, the body decoded by the algorithm its headers name and read as CSV
rows, proxy form), and replies by script: a sequence of statuses, a CSV reply
(compressed with the request's algorithm, without an HTTP content-encoding
header), a delay. It also serves as the proxy: a request sent to it in proxy
form (an absolute URL on the request line) is answered the same way.
"""

from __future__ import annotations

import csv
import dataclasses
import gzip
import io
import threading
import time
import zlib
from urllib.parse import parse_qsl

import lz4.frame

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start

DECODERS = {"lz4": lz4.frame.decompress, "gzip": gzip.decompress, "zlib": zlib.decompress, "deflate": zlib.decompress}
ENCODERS = {"lz4": lz4.frame.compress, "gzip": gzip.compress, "zlib": zlib.compress, "deflate": zlib.compress}


@dataclasses.dataclass
class Request(HeaderLookup):
    method: str
    target: str  # as written on the request line
    path: str
    query: list  # (name, value) pairs, decoded as a server decodes them
    headers: list  # (name, value) pairs in order
    body: bytes
    algo: str | None  # the content-encoding header
    rows: list | None  # the decoded body read as CSV: header row first; None without a body
    proxy: bool
    proxy_authorization: str | None


def scores(request: Request) -> str:
    """The default reply: a prediction and a score for every data row received."""
    count = max(len(request.rows or []) - 1, 0)
    return "label,score\n" + "".join(f"{i % 2},0.{i % 10}\n" for i in range(count))


class FakeModelAPI:
    def __init__(self):
        self._lock = threading.Lock()
        self.url = None
        self.port = None
        self.requests: list[Request] = []
        self.statuses: list[int] = []  # replied in order, then 200
        self.csv = scores  # a text, or a function of the Request giving the text
        self.delay = 0.0
        self.compress_reply = True  # compressed with the request's algorithm, when it names one

    def script(self, statuses=(), csv=None, delay=0.0, compress_reply=True):
        with self._lock:
            self.statuses = list(statuses)
            if csv is not None:
                self.csv = csv
            self.delay = delay
            self.compress_reply = compress_reply

    def answer(self, request: Request):
        with self._lock:
            self.requests.append(request)
            status = self.statuses.pop(0) if self.statuses else 200
            text = self.csv(request) if callable(self.csv) else self.csv
            delay = self.delay
            compress = self.compress_reply
        payload = text.encode("utf-8")
        if status == 200 and compress and request.algo in ENCODERS:
            payload = ENCODERS[request.algo](payload)
        return status, payload, delay


class _Handler(QuietHandler):
    protocol_version = "HTTP/1.1"
    api: FakeModelAPI = None

    def _handle(self):
        target = self.target()
        proxy, path, query = split_target(target)
        body = self.read_body()
        algo = self.headers.get("Content-Encoding")
        rows = None
        if body:
            data = DECODERS[algo](body) if algo in DECODERS else body
            rows = list(csv.reader(io.StringIO(data.decode("utf-8"))))
        request = Request(
            self.command,
            target,
            path,
            parse_qsl(query, keep_blank_values=True),
            list(self.headers.items()),
            body,
            algo,
            rows,
            proxy,
            self.headers.get("Proxy-Authorization"),
        )
        status, payload, delay = self.api.answer(request)
        if delay:
            time.sleep(delay)
        self.reply(status, {"Content-Type": "text/csv"}, payload)

    do_POST = do_GET = _handle


def serve(api: FakeModelAPI):
    """Starts a server for the endpoint on 127.0.0.1 (a free port); returns the server."""
    # A short poll keeps the per-test shutdown quick.
    server = start(type("ModelAPIHandler", (_Handler,), {"api": api}), "fake-model-api", poll_interval=0.05)
    api.port = server.server_address[1]
    api.url = f"http://127.0.0.1:{api.port}"
    return server
