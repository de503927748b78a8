"""A fake of the services the deployment gateways and the chat helper talk to: the app host, the model host and
the chat-completion service, one real HTTP/1.1 server on 127.0.0.1.

Replies are scripted per method, path and (optionally) query text with `script(method, path, *replies,
query=None)`: the replies are given in order and the last one repeats (`Reply(503)` x 12 then `Reply(200)`
answers 503 twelve times, then 200 for good). A route scripted with a query text answers only requests of
exactly that query ("nvx_sys_task=ping"); one scripted with `query=None` answers every query of its path that
has no route of its own. A request no route answers gets 404 with the body "not scripted".

A `Reply` has a status, a body (bytes, text sent as UTF-8, or a dict/list sent as JSON with
"Content-Type: application/json"), reply headers as (name, value) pairs sent as given (names in the case
given, in order), and a delay before its status line. `Stream(lines, gated=False, stall_after=None)` is a
streamed reply: chunked, each line (with "\\n") written and flushed in its own chunk. With `gated` each line
after the first waits for the test's `release()`; with `stall_after=k` nothing follows the k-th line. A stream
records how many lines it wrote (`sent`, `wait_sent(k)`) and whether the client closed the connection before
the remaining lines were written (`client_closed`, `wait_closed()`); it answers one request (its records are
that request's), so a route answered by streams more than once is scripted with one Stream per request.

Every request is recorded (`requests`, `requests_to(path)`): method, raw target, path, query text, headers in
order, body, whether it came in the proxy form (an absolute URL on the request line, as a forwarding proxy
sends it), the multipart parts (field name, file name, bytes, in order) and the JSON body (`json`).

Nothing here imports the package: bodies and parts are read with the standard library only.
"""

from __future__ import annotations

import dataclasses
import json
import re
import select
import socket
import threading
from urllib.parse import parse_qsl

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start

NOT_SCRIPTED = b"not scripted"


@dataclasses.dataclass
class Part(HeaderLookup):
    """One part of a multipart/form-data body."""

    name: str | None  # the field name of its Content-Disposition, as sent (quotes removed)
    filename: str | None  # its file name, likewise; None when the part names none
    data: bytes
    headers: list  # (name, value) pairs of the part, in order


@dataclasses.dataclass
class Request(HeaderLookup):
    method: str
    target: str  # as written on the request line (absolute in the proxy form)
    path: str  # as written (not decoded)
    query: str  # the text after "?", as written; "" without one
    headers: list  # (name, value) pairs in the order received
    body: bytes
    proxy: bool  # the request line carried an absolute URL
    parts: list | None  # the multipart parts in order; None for a body of another kind

    @property
    def query_pairs(self) -> list:
        return parse_qsl(self.query, keep_blank_values=True)

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")

    @property
    def json(self):
        """The body read as JSON (ValueError when it is none)."""
        return json.loads(self.body)


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: object = b""
    headers: list = dataclasses.field(default_factory=list)
    delay: float = 0.0  # seconds before the status line is sent

    def payload(self) -> tuple[list, bytes]:
        headers = list(self.headers)
        body = self.body
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
            if not any(name.lower() == "content-type" for name, _ in headers):
                headers.append(("Content-Type", "application/json"))
        elif isinstance(body, str):
            body = body.encode("utf-8")
        return headers, bytes(body)


class Stream:
    """A streamed reply (chunked), one flushed chunk per line; see the module's text."""

    def __init__(self, lines, status: int = 200, headers=(), gated: bool = False, stall_after: int | None = None):
        self.lines = [line if isinstance(line, bytes) else line.encode("utf-8") for line in lines]
        self.status = status
        self.headers = list(headers)
        self.gated = gated
        self.stall_after = stall_after
        self.sent = 0  # lines written (or being written) so far
        self.client_closed = False  # the client went away before every line was written
        self.finished = False  # every line and the last chunk were written
        self._releases = threading.Semaphore(0)
        self._changed = threading.Condition()

    def release(self, count: int = 1) -> None:
        """Lets `count` more lines of a gated stream go."""
        for _ in range(count):
            self._releases.release()

    def wait_sent(self, count: int, timeout: float = 10.0) -> bool:
        with self._changed:
            return self._changed.wait_for(lambda: self.sent >= count, timeout)

    def wait_finished(self, timeout: float = 10.0) -> bool:
        """True once every line and the last chunk were written: the client may read the end before the
        handler has noted it."""
        with self._changed:
            return self._changed.wait_for(lambda: self.finished, timeout)

    def wait_closed(self, timeout: float = 10.0) -> bool:
        """True once the client has closed the connection before the stream's end."""
        with self._changed:
            return self._changed.wait_for(lambda: self.client_closed, timeout)

    def _note(self, **changes) -> None:
        with self._changed:
            for name, value in changes.items():
                setattr(self, name, value)
            self._changed.notify_all()


class FakeHosting:
    def __init__(self):
        self._lock = threading.Lock()
        self.url = None
        self.port = None
        self.proxy = None  # the recording proxy that forwards here (set by the session fixture)
        self.requests: list[Request] = []
        self._routes: dict = {}  # (method, path, query or None) -> [replies left, last one repeats]
        self._stop = threading.Event()  # set by reset: handlers still waiting (delays, gates, stalls) give up

    def script(self, method: str, path: str, *replies, query: str | None = None) -> None:
        """Replies (Reply or Stream, in order, the last one repeating) to `method` on `path` (and `query`)."""
        assert replies, "at least one reply"
        with self._lock:
            self._routes[(method.upper(), path, query)] = list(replies)

    def reset(self) -> None:
        with self._lock:
            self._stop.set()
            self._stop = threading.Event()
            self.requests = []
            self._routes = {}

    def requests_to(self, path: str, query: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path and (query is None or r.query == query)]

    def answer(self, request: Request):
        with self._lock:
            self.requests.append(request)
            replies = self._routes.get((request.method, request.path, request.query)) or self._routes.get(
                (request.method, request.path, None)
            )
            if replies is None:
                return Reply(404, NOT_SCRIPTED), self._stop
            return (replies.pop(0) if len(replies) > 1 else replies[0]), self._stop


def multipart_parts(content_type: str, body: bytes) -> list | None:
    """The parts of a multipart/form-data body in order; None when the content type is not multipart."""
    found = re.search(r'boundary=(?:"([^"]+)"|([^;\s]+))', content_type or "")
    if not (content_type or "").lower().startswith("multipart/") or not found:
        return None
    delimiter = b"\r\n--" + (found.group(1) or found.group(2)).encode("latin-1")
    parts = []
    for section in (b"\r\n" + body).split(delimiter)[1:]:
        if section.startswith(b"--"):
            break
        head, _, data = section[2:].partition(b"\r\n\r\n")
        headers = [
            (name.strip(), value.strip())
            for name, _, value in (
                line.partition(":") for line in head.decode("utf-8", "surrogateescape").split("\r\n")
            )
        ]
        disposition = next((value for name, value in headers if name.lower() == "content-disposition"), "")
        params = dict(
            (key.lower(), quoted if quoted is not None else bare)
            for key, quoted, bare in re.findall(r';\s*([^=;\s]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))', disposition)
        )
        parts.append(Part(params.get("name"), params.get("filename"), data, headers))
    return parts


class _Handler(QuietHandler):
    protocol_version = "HTTP/1.1"
    hosting: FakeHosting = None

    def _handle(self):
        target = self.target()
        proxy, path, query = split_target(target)
        body = self.read_body()
        headers = list(self.headers.items())
        request = Request(
            self.command,
            target,
            path,
            query,
            headers,
            body,
            proxy,
            multipart_parts(self.headers.get("Content-Type"), body),
        )
        reply, stop = self.hosting.answer(request)
        if isinstance(reply, Stream):
            self._stream(reply, stop)
            return
        if reply.delay and stop.wait(reply.delay):
            self.close_connection = True
            return
        reply_headers, payload = reply.payload()
        self.reply(reply.status, _Ordered(reply_headers), payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

    def _client_gone(self) -> bool:
        """True when the client has closed its side (a read would give end of file)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _wait_turn(self, stream: Stream, stop: threading.Event, gate: bool) -> bool:
        """Waits for the stream's next release (or forever, for a stall) while watching the client; False when
        the client went away or the fake was reset."""
        while not stop.is_set():
            if gate and stream._releases.acquire(timeout=0.02):
                return True
            if not gate:
                stop.wait(0.02)
            if self._client_gone():
                stream._note(client_closed=True)
                return False
        return False

    def _stream(self, stream: Stream, stop: threading.Event):
        self.close_connection = True
        try:
            self.send_response(stream.status)
            for name, value in stream.headers:
                self.send_header(name, value)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            for index, line in enumerate(stream.lines):
                if stream.stall_after is not None and index >= stream.stall_after:
                    self._wait_turn(stream, stop, gate=False)
                    return
                if index > 0 and stream.gated and not self._wait_turn(stream, stop, gate=True):
                    return
                if self._client_gone():
                    stream._note(client_closed=True)
                    return
                chunk = line + b"\n"
                stream._note(sent=stream.sent + 1)  # counted first: a client that has the line sees it counted
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            stream._note(finished=True)
        except (BrokenPipeError, ConnectionResetError):
            stream._note(client_closed=True)


class _Ordered(dict):
    """Reply headers as pairs for QuietHandler.reply, which iterates `.items()`: order and repeats kept."""

    def __init__(self, pairs):
        super().__init__()
        self._pairs = list(pairs)

    def items(self):
        return list(self._pairs)


def serve(hosting: FakeHosting):
    """Starts the fake on 127.0.0.1 (a free port); returns the server."""
    server = start(type("HostingHandler", (_Handler,), {"hosting": hosting}), "fake-hosting", poll_interval=0.05)
    hosting.port = server.server_address[1]
    hosting.url = f"http://127.0.0.1:{hosting.port}"
    return server


class RefusedPort:
    """A port on 127.0.0.1 that refuses connections: bound (so no one else takes it) but never listening."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self._sock.close()
