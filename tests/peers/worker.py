"""A fake worker process: the server side of the worker websocket, written from the wire forms.

It runs on websockets' threaded server on 127.0.0.1 with permessage-deflate off. It records every
handshake (path and headers, in order) and every frame (kind, raw message, footer, decoded body),
answers 404 to any path but /w<n>/ and /wn/<id>/w<n>/, can answer 503 to the first k handshakes, and
replies by meta_name:

- Ping: ")NO_BODY(" + {"OP_RESULT": "success"}
- GetSystemStat: its statistics and version
- GetFileStatus: path, size and mtime of the files under the worker paths, read from `disk`, a local
  folder that stands for the worker's file system ("/a/b" is disk/a/b)
- UploadFiles: success, then it applies the parts of the stream until the STOP frame
- DownloadFiles: every file in parts of `part_size` bytes (LZ4 above 10240 bytes), then the stop frame
- CreateProcess (process 0 only): a new process id, and its OS pid unless `report_os_pid` is off; the new
  process is served at 50000 + id, so a local-style port reaches it
- KillProcess (only on the process named in the record), KillProcesses (process 0 only), RestartNodeSvc,
  ReplicateNode, CloneLogs: success
- ViewLogs: `log_text` as Base64 of its UTF-8 bytes

A test can script the replies of the next requests (`reply`), delay them, or drop the connection; it can
have every request of one name refused (`refuse`) or its connection closed (`close_on`). Each connection is
recorded with its path, headers and request records (`connections`, `calls`, `wait_calls`).
"""
import base64
import json
import os
import socket
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any, Callable, List, Optional

import lz4.frame
from websockets.sync.server import serve

from peers import framing

NO_BODY = ")NO_BODY("
AUTO_COMPRESS_SIZE = 10240


@dataclass
class Handshake:
    path: str
    headers: list  # [(name, value), ...] as sent


@dataclass
class Frame:
    kind: str  # "text" or "binary"
    raw: Any  # the message as received: str or bytes
    footer: Optional[dict]
    body: Any  # after decompression and decoding


@dataclass
class Call:
    """One request record as a worker process received it."""
    path: str  # the handshake path of its connection
    process_id: int  # the n of the path's "w<n>"
    name: str  # the record's meta_name
    fields: dict  # the record's own fields ("meta" left out)


@dataclass
class Connection:
    path: str
    headers: list  # [(name, value), ...] as sent
    calls: List[Call] = field(default_factory=list)


@dataclass
class Scripted:
    frames: list  # raw messages (str or bytes) sent in order, or "drop" to close the connection
    delay: float = 0.0
    match: Optional[str] = None  # meta_name to wait for; None: the next request


def message(body, footer: Optional[dict] = None, compress: bool = False):
    """A reply message as the worker sends it."""
    footer = dict(footer or {})
    if compress:
        if isinstance(body, str):
            footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = body.encode("utf-8")
        footer["COMPRESSION"] = "lz4"
        body = lz4.frame.compress(bytes(body))
    return framing.frame(body, footer) if footer else body


def response(meta_name: str, fields: dict, result: str = "success", msg: Optional[str] = None):
    footer = {"OP_RESULT": result}
    if msg is not None:
        footer["OP_RESULT_MSG"] = msg
    body = json.dumps({"meta": {"meta_type": "Response", "meta_name": meta_name}, **fields})
    return message(body, footer)


def error_message(msg: Optional[str], details: Optional[str] = None):
    footer = {"OP_RESULT": "error", "OP_RESULT_MSG": msg}
    if details is not None:
        footer["OP_RESULT_DETAILS"] = details
    return message(NO_BODY, footer)


SUCCESS = message(NO_BODY, {"OP_RESULT": "success"})


def parse(raw) -> Frame:
    footer, body = framing.split(raw)
    if footer and footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return Frame("text" if isinstance(raw, str) else "binary", raw, footer, body)


def free_port_above(base: int) -> int:
    for port in range(base + 1, base + 10000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port above {base}")


def process_id_of(path: str) -> int:
    """The process id a worker path names: 3 for "/w3/" and "/wn/I/w3/"."""
    return int(path.rstrip("/").rsplit("/", 1)[-1][1:])


def _path_ok(path: str) -> bool:
    parts = path.split("/")
    # "/w3/" -> ["", "w3", ""]; "/wn/I/w3/" -> ["", "wn", "I", "w3", ""]
    if len(parts) == 3 and parts[0] == "" and parts[2] == "":
        return parts[1][:1] == "w" and parts[1][1:].isdigit()
    if len(parts) == 5 and parts[0] == "" and parts[1] == "wn" and parts[2] and parts[4] == "":
        return parts[3][:1] == "w" and parts[3][1:].isdigit()
    return False


class FakeWorker:
    def __init__(self):
        self.lock = threading.Lock()
        self.disk = None
        # Ports on which processes made by CreateProcess are served (50000 + id), kept for the session:
        # each test hands out the same ids again, in order.
        self.process_servers: list = []
        self.fixed_servers: dict = {}
        self.reset()

    def reset(self):
        with self.lock:
            self.handshakes: List[Handshake] = []
            self.frames: List[Frame] = []
            self.refuse_first = 0  # answer 503 to this many handshakes
            self.scripted: List[Scripted] = []
            self.part_size = 4096
            self.download_result = ("success", None)
            self.system_stat = {"CPU_CORES": 4, "TOTAL_MEMORY": 8 << 30, "FREE_MEMORY": 4 << 30,
                                "PROCESS_MEMORY_LIST": [], "MAX_PROCESS_COUNT": 8,
                                "DISK_TOTAL": 100 << 30, "DISK_FREE": 50 << 30}
            self.version = "24.8.0"
            self.file_status_result = ("success", None)
            self.connections: List[Connection] = []
            self.answers: dict = {}  # meta_name -> ("refuse", msg, details) or ("close",)
            self.report_os_pid = True
            self.created: List[int] = []  # process ids handed out by CreateProcess, in order
            self.log_text = ""

    # --- what tests use ---------------------------------------------------------------------
    def reply(self, frames, delay: float = 0.0, match: Optional[str] = None):
        """The next request (or the next one named `match`) is answered with these raw messages."""
        with self.lock:
            self.scripted.append(Scripted(list(frames), delay, match))

    def requests(self) -> List[Frame]:
        """The frames that carried a request record (JSON with a "meta" of type "Request")."""
        return [f for f in self.frames if self._meta_name(f) is not None]

    def wait_frames(self, count: int = 0, timeout: float = 5.0, until: Optional[Callable] = None) -> List[Frame]:
        """The frames, once at least `count` have arrived, or one for which until(frame) holds (frames sent
        without a reply come in later)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frames = list(self.frames)
            if (until is None and len(frames) >= count) or (until is not None and any(map(until, frames))):
                break
            time.sleep(0.01)
        return list(self.frames)

    def request_names(self) -> List[str]:
        return [self._meta_name(f) for f in self.requests()]

    def refuse(self, name: str, msg: str = "Refused by the worker", details: Optional[str] = None):
        """Every later request named `name` is answered with an error result (msg, details)."""
        with self.lock:
            self.answers[name] = ("refuse", msg, details)

    def close_on(self, name: str):
        """Every later request named `name` closes its connection without a reply."""
        with self.lock:
            self.answers[name] = ("close",)

    def calls(self, name: Optional[str] = None) -> List[Call]:
        """The request records received, oldest first (those named `name` only, when given)."""
        with self.lock:
            return [c for conn in self.connections for c in conn.calls if name is None or c.name == name]

    def wait_calls(self, name: str, count: int = 1, timeout: float = 5.0) -> List[Call]:
        """The requests named `name`, once `count` of them have arrived (fewer when the time-out passes):
        for requests sent from threads of their own."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.calls(name)) < count:
            time.sleep(0.01)
        return self.calls(name)

    def serve_fixed(self, port: int) -> bool:
        """Serves this worker on 127.0.0.1:port too, for the rest of the session; False when the port
        cannot be bound here."""
        with self.lock:
            if port in self.fixed_servers:
                return True
            try:
                self.fixed_servers[port] = serve_worker(self, port)
            except OSError:
                return False
            return True

    def stop_servers(self):
        for server in self.process_servers + list(self.fixed_servers.values()):
            server.shutdown()

    def disk_path(self, worker_path: str) -> str:
        return os.path.join(str(self.disk), worker_path.lstrip("/"))

    # --- server side ------------------------------------------------------------------------
    @staticmethod
    def _meta_name(frame: Frame) -> Optional[str]:
        if not isinstance(frame.body, str) or not frame.body.startswith("{"):
            return None
        try:
            meta = json.loads(frame.body).get("meta", {})
        except ValueError:
            return None
        return meta.get("meta_name") if meta.get("meta_type") == "Request" else None

    def process_request(self, connection, request):
        with self.lock:
            self.handshakes.append(Handshake(request.path, list(request.headers.raw_items())))
            if self.refuse_first > 0:
                self.refuse_first -= 1
                return connection.respond(HTTPStatus.SERVICE_UNAVAILABLE, "busy\n")
        if not _path_ok(request.path):
            return connection.respond(HTTPStatus.NOT_FOUND, "no such worker process\n")
        return None

    def handle(self, connection):
        conn = Connection(connection.request.path, list(connection.request.headers.raw_items()))
        with self.lock:
            self.connections.append(conn)
        try:
            while True:
                raw = connection.recv()
                frame = parse(raw)
                with self.lock:
                    self.frames.append(frame)
                name = self._meta_name(frame)
                if name is None:
                    continue
                record = json.loads(frame.body)
                call = Call(conn.path, process_id_of(conn.path), name, {k: v for k, v in record.items() if k != "meta"})
                with self.lock:
                    conn.calls.append(call)
                if not self._answer(connection, name, record, call):
                    return
        except Exception:  # the client closed or went away
            return

    def _next_script(self, name: str) -> Optional[Scripted]:
        with self.lock:
            for i, s in enumerate(self.scripted):
                if s.match is None or s.match == name:
                    return self.scripted.pop(i)
        return None

    def _answer(self, connection, name: str, record: dict, call: Call) -> bool:
        script = self._next_script(name)
        if script is not None:
            time.sleep(script.delay)
            for raw in script.frames:
                if raw == "drop":
                    connection.close()
                    return False
                connection.send(raw)
            return True
        with self.lock:
            answer = self.answers.get(name)
        if answer is not None and answer[0] == "close":
            connection.close()
            return False
        if answer is not None:
            connection.send(error_message(answer[1], answer[2]))
            return True
        handler: Optional[Callable] = getattr(self, "_on_" + name, None)
        if handler is None:
            connection.send(message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": f"Unknown request {name}"}))
            return True
        return handler(connection, record, call) is not False

    def _on_Ping(self, connection, record, call):
        connection.send(message(NO_BODY, {"OP_RESULT": "success"}))

    def _on_HeartBeat(self, connection, record, call):
        connection.send(message(NO_BODY, {"OP_RESULT": "success"}))

    def _on_GetSystemStat(self, connection, record, call):
        connection.send(response("GetSystemStat", {"system_stat": self.system_stat, "node_version": self.version}))

    def _files_under(self, worker_path: str, recursive: bool):
        local = self.disk_path(worker_path)
        if os.path.isfile(local):
            return [worker_path]
        found = []
        if os.path.isdir(local):
            for entry in sorted(os.listdir(local)):
                child = worker_path.rstrip("/") + "/" + entry
                if os.path.isfile(os.path.join(local, entry)):
                    found.append(child)
                elif recursive:
                    found.extend(self._files_under(child, recursive))
        return found

    def _on_GetFileStatus(self, connection, record, call):
        result, msg = self.file_status_result
        if result != "success":
            connection.send(message(NO_BODY, {"OP_RESULT": result, "OP_RESULT_MSG": msg}))
            return
        statuses = []
        for path in record.get("node_path_list", []):
            for file_path in self._files_under(path, record.get("recursive", False)):
                st = os.stat(self.disk_path(file_path))
                statuses.append({"file_path": file_path, "file_size": st.st_size, "file_epoch": st.st_mtime})
        connection.send(response("GetFileStatus", {"file_status_list": statuses}))

    def _on_UploadFiles(self, connection, record, call):
        connection.send(message(NO_BODY, {"OP_RESULT": "success"}))
        while True:
            frame = parse(connection.recv())
            with self.lock:
                self.frames.append(frame)
            footer = frame.footer or {}
            if footer.get("STOP_MULTI_PART_APP_TO_NODE"):
                return
            target = self.disk_path(footer["NODE_PATH"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
                f.write(frame.body if isinstance(frame.body, bytes) else frame.body.encode("utf-8"))
            if footer.get("FILE_MODIFIED_EPOCH"):
                os.utime(target, (footer["FILE_MODIFIED_EPOCH"], footer["FILE_MODIFIED_EPOCH"]))

    def _on_DownloadFiles(self, connection, record, call):
        for path in record.get("node_path_list", []):
            for file_path in self._files_under(path, record.get("recursive", False)):
                local = self.disk_path(file_path)
                epoch = os.stat(local).st_mtime
                with open(local, "rb") as f:
                    data = f.read()
                parts = [data[i:i + self.part_size] for i in range(0, len(data), self.part_size)]
                for i, part in enumerate(parts):
                    footer = {"NODE_PATH": file_path, "FILE_MODIFIED_EPOCH": epoch}
                    if i:
                        footer["FILE_CHUNK"] = True
                    connection.send(message(part, footer, compress=len(part) > AUTO_COMPRESS_SIZE))
        result, msg = self.download_result
        footer = {"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": result}
        if msg is not None:
            footer["OP_RESULT_MSG"] = msg
        connection.send(message(NO_BODY, footer))


    # --- processes, service and logs ------------------------------------------------------------
    def _new_process_id(self) -> int:
        with self.lock:
            index = len(self.created)
            if index == len(self.process_servers):
                # Ports in use (the session's, earlier processes') are passed over.
                self.process_servers.append(serve_worker(self, free_port_above(50000)))
            process_id = self.process_servers[index].socket.getsockname()[1] - 50000
            self.created.append(process_id)
            return process_id

    def _on_CreateProcess(self, connection, record, call):
        if call.process_id != 0:
            connection.send(error_message("CreateProcess is answered by process 0"))
            return
        process_id = self._new_process_id()
        fields = {"process_id": process_id}
        if self.report_os_pid:
            fields["os_pid"] = 30000 + process_id
        connection.send(response("CreateProcess", fields))

    def _on_KillProcess(self, connection, record, call):
        if record.get("process_id") != call.process_id:
            connection.send(error_message("KillProcess is answered by the process itself"))
            return
        connection.send(SUCCESS)

    def _on_KillProcesses(self, connection, record, call):
        if call.process_id != 0:
            connection.send(error_message("KillProcesses is answered by process 0"))
            return
        connection.send(SUCCESS)

    def _on_RestartNodeSvc(self, connection, record, call):
        connection.send(SUCCESS)

    def _on_ReplicateNode(self, connection, record, call):
        connection.send(SUCCESS)

    def _on_CloneLogs(self, connection, record, call):
        connection.send(SUCCESS)

    def _on_ViewLogs(self, connection, record, call):
        log = base64.b64encode(self.log_text.encode("utf-8")).decode("ascii")
        connection.send(response("ViewLogs", {"norvane_log": log}))


def serve_worker(state: FakeWorker, port: int, ssl_context=None, host: str = "127.0.0.1"):
    """Starts the fake worker on host:port in a thread; returns the server (shutdown() stops it)."""
    server = serve(state.handle, host, port, ssl=ssl_context, compression=None, max_size=None,
                   process_request=state.process_request, ping_interval=None, close_timeout=0.5)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
