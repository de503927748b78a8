"""A fake region site: one origin on 127.0.0.1 that is both a region's console and its app and model hosts, as a
region's URL is both.

Requests under the console's paths (the REST API "/console/api/", the web pages "/authx/", the code-generation
service "/services/") are answered by the fake console (`peers.console`: users, JWT access tokens, its route
groups, scripted replies) and recorded in `console.requests`; every other path (the hosts' paths,
"/<prefix>/<name>/v<version>/...", "/api/...") is answered by the hosting fake (`peers.hosting`: replies
scripted with `hosting.script`) and recorded in `hosting.requests`. Both fakes are the session's own, so a test
scripts and reads them through the `console` and `hosting` fixtures as usual.

`FrontDoor` puts the site on a fixed port together with the fake worker (`peers.worker`): a websocket handshake
is relayed to the worker, any other request to the site, byte for byte both ways. On 127.0.0.1:80 a region whose
URL is "http://127.0.0.1" reaches its console, its hosts and the Kubernetes workers it launches (reached at the
region's host on port 80 when its ssl is off) on one address.
"""

from __future__ import annotations

import select
import socket
import threading

from peers import console as console_peer
from peers import hosting as hosting_peer
from peers.http_peer import split_target, start

CONSOLE_PREFIXES = (console_peer.API, "/authx/", "/services/")
HEAD_LIMIT = 64 * 1024


def is_console_path(path: str) -> bool:
    return ("/" + path.lstrip("/")).startswith(CONSOLE_PREFIXES)


class RegionSite:
    """The site's two halves (the session's fake console and hosting fake) and where it is served."""

    def __init__(self, console, hosting):
        self.console = console
        self.hosting = hosting
        self.url = None  # http://127.0.0.1:<port>
        self.port = None
        self.front_door = None  # the FrontDoor on port 80, once started
        self.port80_url = "http://127.0.0.1"  # the site's URL through that front door
        self._lock = threading.Lock()

    def serve_port80(self, worker) -> bool:
        """Serves the site and `worker` together on 127.0.0.1:80 for the rest of the session; False when port 80
        cannot be bound here."""
        with self._lock:
            if self.front_door is None:
                try:
                    self.front_door = FrontDoor(80, worker.port, self.port)
                except OSError:
                    return False
            return True


class _Handler(hosting_peer._Handler):
    site: RegionSite = None

    def _handle(self):
        _, path, _ = split_target(self.target())
        if is_console_path(path):
            self.console = self.site.console
            console_peer._Handler._handle(self)
        else:
            self.hosting = self.site.hosting
            hosting_peer._Handler._handle(self)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


def serve(site: RegionSite):
    """Starts the site on 127.0.0.1 (a free port); returns the server."""
    server = start(type("RegionSiteHandler", (_Handler,), {"site": site}), "fake-region-site", poll_interval=0.05)
    site.port = server.server_address[1]
    site.url = f"http://127.0.0.1:{site.port}"
    return server


def _is_websocket_handshake(head: bytes) -> bool:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"upgrade" and b"websocket" in value.lower():
            return True
    return False


class FrontDoor:
    """127.0.0.1:`port` in front of the fake worker (websocket handshakes) and an HTTP server (everything else).
    A client that runs in a process other than this session or one it started is turned away, as the fake
    worker itself does."""

    def __init__(self, port: int, worker_port: int, http_port: int):
        self.worker_port, self.http_port = worker_port, http_port
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind(("127.0.0.1", port))
        except OSError:
            self._listener.close()
            raise
        self._listener.listen(64)
        self.port = port
        self._closed = False
        self._open: set[socket.socket] = set()  # both ends of every relay under way
        self._open_lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, name=f"front-door-{port}", daemon=True)
        self._acceptor.start()

    def close(self):
        """Stops listening and ends every relay under way. A plain close() would neither wake the blocked
        accept() nor free the port, so the listener is shut down first."""
        self._closed = True
        for s in [self._listener, *self._open_snapshot()]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._listener.close()
        self._acceptor.join()

    def _open_snapshot(self):
        with self._open_lock:
            return list(self._open)

    def _track(self, s: socket.socket, add: bool):
        with self._open_lock:
            if add and self._closed:
                s.shutdown(socket.SHUT_RDWR)  # a relay that starts while the door closes ends at once
            (self._open.add if add else self._open.discard)(s)

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client: socket.socket):
        from peers.worker import client_of_this_session

        backend = None
        try:
            self._track(client, True)
            if not client_of_this_session(client.getpeername(), client.getsockname()):
                return
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < HEAD_LIMIT:
                data = client.recv(65536)
                if not data:
                    return
                head += data
            client.settimeout(None)
            port = self.worker_port if _is_websocket_handshake(head.partition(b"\r\n\r\n")[0]) else self.http_port
            backend = socket.create_connection(("127.0.0.1", port))
            self._track(backend, True)
            backend.sendall(head)
            _pump(client, backend)
        except OSError:
            pass
        finally:
            for s in (client, backend):
                if s is not None:
                    self._track(s, False)
                    s.close()


def _pump(a: socket.socket, b: socket.socket):
    """Copies bytes both ways until both sides have closed; one side's end is passed on as a half-close."""
    open_ends = {a: b, b: a}
    while open_ends:
        readable, _, _ = select.select(list(open_ends), [], [])
        for s in readable:
            data = s.recv(65536)
            other = open_ends[s]
            if data:
                other.sendall(data)
                continue
            del open_ends[s]
            try:
                other.shutdown(socket.SHUT_WR)
            except OSError:
                pass
