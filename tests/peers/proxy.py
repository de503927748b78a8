"""A CONNECT proxy on 127.0.0.1 for the worker websocket tests.

It records each CONNECT request line and its Proxy-Authorization header, answers 200 and tunnels the
bytes to one fixed target (the fake worker) whatever host the client named, so no name is resolved.
"""
import socket
import socketserver
import threading
from dataclasses import dataclass
from typing import List, Optional


@dataclass
class ProxyRequest:
    line: str  # "CONNECT host:port HTTP/1.1"
    authorization: Optional[str]


class FakeProxy:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.requests: List[ProxyRequest] = []
        self.lock = threading.Lock()

    def reset(self):
        with self.lock:
            self.requests = []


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
            auth = next((line.split(":", 1)[1].strip() for line in lines[1:]
                         if line.lower().startswith("proxy-authorization:")), None)
            with state.lock:
                state.requests.append(ProxyRequest(lines[0], auth))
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

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]
