"""A raw HTTP server for the connection probes: it sends each reply exactly as scripted (status line, header
names in the case given, in order), so header spellings and redirects are the test's to choose.

`ProbeServer` listens on 127.0.0.1 on a free port (`port`, `url`); `reply(path, status=200, headers=[...],
body=b"")` scripts the reply for one path (the default reply: 200 with "Server: probe" and "Content-Length");
`mode = "silent"` accepts connections and never answers, `mode = "garbage"` answers bytes that are not HTTP and
closes. `requests` records (method, target, headers as [(name, value)]) in arrival order.
"""

import socket
import threading

REASONS = {
    200: "OK",
    201: "Created",
    204: "No Content",
    301: "Moved Permanently",
    302: "Found",
    401: "Unauthorized",
    404: "Not Found",
    405: "Method Not Allowed",
    500: "Internal Server Error",
}


class Request:
    def __init__(self, method, target, headers):
        self.method, self.target, self.headers = method, target, headers

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return f"Request({self.method} {self.target} {self.headers!r})"


class ProbeServer:
    def __init__(self):
        self.replies = {}
        self.requests = []
        self.mode = "http"
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(32)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._closed = False
        self._held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def reply(self, path, status=200, headers=None, body=b""):
        """Scripts the reply for `path` (the request target as sent): headers as [(name, value)] sent as given;
        a Content-Length is added only when the list names none in any case."""
        headers = list(headers if headers is not None else [("Server", "probe")])
        if not any(name.lower() == "content-length" for name, _ in headers):
            headers.append(("Content-Length", str(len(body))))
        self.replies[path] = (status, headers, body)

    def close(self):
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass
        for conn in self._held:
            conn.close()

    def _serve(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        if self.mode == "silent":
            self._held.append(conn)
            return
        with conn:
            if self.mode == "garbage":
                conn.sendall(b"\x00\x01 not http \xff\r\n\r\n")
                return
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, target, _ = head[0].split(" ", 2)
            headers = [tuple(part.strip() for part in line.split(":", 1)) for line in head[1:] if ":" in line]
            with self._lock:
                self.requests.append(Request(method, target, headers))
            status, reply_headers, body = self.replies.get(
                target, (200, [("Server", "probe"), ("Content-Length", "0")], b"")
            )
            out = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
            out += "".join(f"{name}: {value}\r\n" for name, value in reply_headers)
            out += "Connection: close\r\n\r\n"
            conn.sendall(out.encode("latin-1") + (b"" if method == "HEAD" else body))
