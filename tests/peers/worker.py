"""A fake worker process: the server side of the worker websocket, written from the wire forms.

It runs on websockets' threaded server on 127.0.0.1 with permessage-deflate off. It records every
handshake (path and headers, in order) and every frame (kind, raw message, footer, decoded body),
answers 404 to any path but /w<n>/ and /wn/<id>/w<n>/, can answer 503 to the first k handshakes, can answer
every handshake with a redirect (`redirect_handshakes = (status, location)`) or with 401 and the request's
header lines as the body (`echo_handshakes`, as a debugging front end does), and
replies by meta_name:

- Ping: ")NO_BODY(" + {"OP_RESULT": "success"}
- HeartBeat: no body, the next `play("HeartBeat", ...)` outcome (success by default); the arrival times are
  `calls("HeartBeat")[i].at`
- GetSystemStat: its statistics and version
- CreateProcess (process 0 only): a new process id, and its OS pid unless `report_os_pid` is off; the new
  process is served at 50000 + id, so a local-style port reaches it; ids handed out are in `created`
- KillProcess (only on the process named in the record), KillProcesses (process 0 only): success, each process
  killed recorded in `killed` as (process id, process uuid or None); RestartNodeSvc, ReplicateNode, CloneLogs:
  success
- ViewLogs: `log_text` as Base64 of its UTF-8 bytes

The worker's file system is `disk`, a local folder ("/a/b" is disk/a/b). A worker path that resolves
outside it (through "..", or a link) is never read or written: a request naming one is answered with the
error result "Path outside the worker's disk: " + the path, a stream part naming one is recorded in its
stream's `outside` and dropped. The file service, request by request:

| request | what the fake does | how a test scripts it | what it records |
|---|---|---|---|
| GetFileStatus | one {file_path, file_size, file_epoch} per file under each `node_path_list` entry (folders walked when `recursive`, names sorted); a missing path gives one record (path, -1, -1.0) | `refuse("GetFileStatus", msg)`, or `file_status_result = ("error", msg)` | `calls("GetFileStatus")[i].fields` |
| GetObjectStorageMeta | lists S3 (plain boto3 with the record's conn_conf: s3_bucket, aws_region, aws_access_key_id, aws_secret_access_key, endpoint_url; else the environment) under `prefix` into a tree: below the prefix's last "/", each key part but the last is a folder entry (is_folder, key ending in "/", children), the last one the object (key, size, last_modified ISO 8601); a failing listing (no such bucket) gives an error result with the SDK's message | `refuse("GetObjectStorageMeta", msg, when=lambda fields: fields["prefix"] == "b/")` fails only that prefix | `calls(...)`; the reply is in `frames` |
| UploadFiles / UploadFilesToCloud (opening with START_MULTI_PART_APP_TO_NODE) | a success result, then each part: NODE_PATH parts are written under `disk` (a part without FILE_CHUNK true begins the file, one with it appends), CLOUD_PATH parts are gathered per key and put into the bucket of the opening's conn_conf at the STOP frame; FILE_MODIFIED_EPOCH (when not 0) becomes the file's times | `refuse("UploadFiles", msg)`: the opening gets the error, the parts that still come are recorded, not applied; `upload_fault` (below) | `uploads` / `wait_uploads(count)` -> [UploadStream(name, fields, frames=[(footer, body size after decompression)], state, written, dropped, ended)]; state "open", "stopped" (STOP came), "aborted" (connection lost first: CLOUD_PATH files are not put, NODE_PATH files written stay and are listed in `written`) or "refused" |
| DownloadFiles | every file under each `node_path_list` entry in parts of `part_size` bytes (LZ4 above 10240 bytes), footers NODE_PATH, FILE_CHUNK true from the second part on, FILE_MODIFIED_EPOCH (an empty file gives no part at all); then a NO_BODY frame with STOP_MULTI_PART_NODE_TO_APP and `download_result` | a climbing path: `download_inject({"NODE_PATH": "/x/../../y"}, b"..")`; a part without NODE_PATH: `download_inject({}, b"..")`; a continuation for another path: `download_inject({"NODE_PATH": "/other", "FILE_CHUNK": True}, b"..", at=1)`; a cut mid-file: `download_cut_after(n)` (the connection closes after n parts); an error at the end: `download_result = ("error", msg)`; `download_fault` (below) | `calls("DownloadFiles")`, `downloads` -> [[(footer, body size) of each part sent]] |
| CopyFiles | copies every file under each `source_path_list` entry (times kept) to target_dir_path + "/" + the file's path with every occurrence of `source_path_to_cut` removed and leading "/" dropped (a trailing "/" of target_dir_path is not doubled); a missing source is an error result "No such file or folder: " + path | `refuse("CopyFiles", msg)` | `calls("CopyFiles")[0].fields`, `copied` -> [(worker source, worker target)] |
| UploadWorkerFiles | puts every file under each `source_path_list` entry into the bucket of `conn_conf`, key by the CopyFiles rule (no leading "/" when target_dir_path is empty); errors as CopyFiles | `refuse("UploadWorkerFiles", msg)` | `calls(...)`, `copied` -> [(worker source, "s3://bucket/key")] |

The STOP frame of an upload stream is answered with its result: success once every part was applied (and, for
CLOUD_PATH parts, put), else the error result with the reason. Faults a test sets for every later stream:

| `download_fault` | what the download stream does |
|---|---|
| "close" | the connection closes after the first part |
| "short" | the last part of each file carries only the first half of its bytes |
| "lost" | the second part of each file of two or more parts is left out |
| "empty_end" | the stream ends with an empty frame, without stop mark and result |
| "no_result" | the stop frame carries no result |
| "silence" | nothing more after the first part; the connection stays open until the client leaves |
| "text" | the first part goes as a text frame (its bytes read as Latin-1) |
| "bad_compression" | the first part's footer names the compression "zstd" |
| "trailing" | the first part is LZ4-compressed and followed by a second LZ4 frame |

| `upload_fault` | what the upload stream does |
|---|---|
| "refuse" | accepts the stream and its parts, then answers the STOP frame with the error result "No space left on device" and keeps nothing (files it wrote are removed, objects are not put) |
| "silence" | never answers the STOP frame (the connection stays open until the client leaves) |
| "close" | closes the connection at the STOP frame without an answer |
| "forget" | answers the STOP frame with success, yet keeps nothing (a worker that loses what it confirmed) |

A path beginning with "~" names the worker user's home, `WORKER_HOME` ("/home/ubuntu", the workers' home folder,
so disk/home/ubuntu, also `worker.home`): "~/excel_cache/b.xlsx" is disk/home/ubuntu/excel_cache/b.xlsx, the same
file as "/home/ubuntu/excel_cache/b.xlsx", for every request and stream part.

The worksheet service, request by request:

| request | what the fake does | how a test scripts it | what it records |
|---|---|---|---|
| Load | `load_csv` (text; None: no body) with a footer of `load_result` (status, msg) and CUSTOM_RESPONSE_DICT {"DF_META": `load_meta`}; `load_meta` left at its default (the DEFAULT marker) is {DF_WORKER_ROWS: the lines of `load_csv` after its header, DF_TOTAL_ROWS: `load_total_rows` or those rows, DF_TOTAL_ROWS_IS_ESTIMATED: `load_estimated`}; None leaves DF_META out of the footer | set the attributes; `refuse("Load", msg)` gives an error without a body or metadata | `calls("Load")[i].fields` (conn_conf, eng_conf) |
| RunSteps | a success result; the process keeps the steps (GetWSState reports them), reset_steps empties them first | `refuse("RunSteps", msg)`; `play("RunSteps", "success", ("error", msg), ...)` one outcome per request (a failed one keeps no step) | `calls("RunSteps")[i].fields` (step_dict_list, reset_steps) |
| XLImport | the typed reply {dp_content: `xl_dp_content`, dp_err_warning: `xl_dp_err_warning`} with a success result when the workbook "~/excel_cache/" + file_name is on the disk; otherwise the error result "No such workbook: " + that path | the attributes; `refuse("XLImport", msg)` | `calls("XLImport")` |
| ProfileWS | a success result | `refuse("ProfileWS", msg)` | `calls("ProfileWS")` |

The worksheet process's state and frame:

| request | what the fake does | how a test scripts it | what it records |
|---|---|---|---|
| GetWSState | the typed reply {busy, step_dict_list, async_op_issues_json_list}: busy is the next of `ws_busy` for that process (default [False], the last one staying); step_dict_list the step dictionaries that process's RunSteps calls gave (reset_steps empties them first), or `ws_steps` when set (None leaves it out); async_op_issues_json_list is `ws_issues` (texts, `issue_json(msg, details)` makes one; None, the default, leaves it out) | the attributes; `refuse("GetWSState", msg, details)`: an error without a body; `play("GetWSState", ("error", msg))`: the typed body with an error result; `hold("GetWSState")` ... `release("GetWSState")` | `calls("GetWSState")[i].fields` ({"wait_for_free_sec": ...}), `.at` |
| GetDF | the frame as CSV text: `df_frame` (default: `load_csv`; text as it is; a pandas frame as to_csv(index=False) with DF_META {"DF_DTYPE": its column types as workers name them, `wire_type_name`}; None: no body), `df_meta` when set (None: no DF_META) under CUSTOM_RESPONSE_DICT | the attributes; `play("GetDF", ("error", msg, details))` sends the frame with an error result | `calls("GetDF")` |

Exports, models and tasks (any process):

| request | what the fake does | how a test scripts it | what it records |
|---|---|---|---|
| ExportData | a success result; a conn_conf with a text file_path inside the disk gets the current frame (GetDF's, as CSV text) written there (outside: the error result "Path outside the worker's disk: " + path) | `refuse("ExportData", msg, details)`, `play("ExportData", ("error", msg))` | `calls("ExportData")[i].fields` (source_conn_conf, conn_conf, eng_conf, step_dict_list), `exported` (paths written) |
| CreateModel | the typed reply {model_conf}: the request's model_conf, its model_dir defaulting to "/home/ubuntu/models/" + its name, updated with `model_fields` (errors, score, ...), its state the next of `model_states` (default ["Completed"]; one per CreateModel request, start and status checks alike, the last staying) | the attributes; `play("CreateModel", "success", ("error", msg), ...)` fails chosen replies, typed body kept; `refuse("CreateModel", msg)`: no body | `calls("CreateModel")[i].fields` (model_conf, status_check) |
| RegisterModel | a success result without a body | `refuse`/`play("RegisterModel", ("error", msg))` | `calls("RegisterModel")[i].fields` ({"model_dir": ...}) |
| SearchModels | the typed reply {model_search_results: `search_results`} (default {"models": []}; None: no body) | the attribute; `refuse`/`play` | `calls("SearchModels")[i].fields` (filter_string_b64, max_results) |
| RunTask | a success result without a body; the task's states become a copy of `task_states` (default ["RUNNING", "SUCCESS"]) | `task_states`; `refuse("RunTask", msg)` (the task is not started); `play` | `calls("RunTask")[i].fields` (task_uuid, task_file_path) |
| CheckTaskState | the typed reply {task_state}: the task's next state, the last one staying; "UNKNOWN" for an id never started nor scripted | `task_states_for(uuid, *states)` for any id; `refuse`/`play` | `calls("CheckTaskState")[i].fields` ({"task_uuid": ...}), `.at` |

Any request: `play(name, *outcomes)` gives each later reply of that name the next outcome ("success", "warning",
("error", msg[, details]) or "drop"), the last one staying, for the requests whose replies the fake builds itself
(HeartBeat, GetWSState, GetDF, ExportData and the model and task requests); `hold(name)` keeps each later reply of that
name until `release(name)` (30 s at most; `reset()` lets go), the call being recorded when it arrives.

The package's gateway rebuilds a reply's result from OP_RESULT, OP_RESULT_MSG and OP_RESULT_DETAILS only, so no
reply of the fake gives a result with a `process_uuid`.

The service start (StartExtSvc, any process): the typed reply {port: `ext_svc_port`, or the request's port when
that is None; options: `ext_svc_options`, default {"token": EXT_SVC_TOKEN}; None leaves options out} with a
success result. `refuse("StartExtSvc", msg, details)` answers an error result instead. Records:
`calls("StartExtSvc")[i].fields` (svc_name, port, dark_mode, auto_start_after_failure,
singleton_service_per_node) and `calls(...)[i].process_id`.

A client that runs in another process than this test session or one it started (another session on the
machine reaching one of this fake's ports, believing it free) is answered 403 at its handshake and recorded
only in `foreign`, so no test counts its requests.

A test can script the replies of the next requests (`reply`), delay them, or drop the connection; it can
have every request of one name refused (`refuse`) or its connection closed (`close_on`). Each connection is
recorded with its path, headers and request records (`connections`, `calls`, `wait_calls`). `reset()`
clears all of it (the `worker` fixture does so around each test).
"""

import base64
import json
import os
import shutil
import socket
import struct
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
WORKER_HOME = "/home/ubuntu"  # where a worker path's leading "~" points: the workers' home folder
DEFAULT = object()  # `load_meta` left to the fake: computed from the CSV
EXT_SVC_TOKEN = "svc-token-1"  # the token a started service reports unless a test sets other options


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
    at: float = field(default_factory=time.monotonic)  # when it arrived (time.monotonic())


@dataclass
class UploadStream:
    """One app-to-worker stream as the worker took it in."""

    name: str  # "UploadFiles" or "UploadFilesToCloud"
    fields: dict  # the opening record's own fields
    frames: list = field(default_factory=list)  # (footer, body size after decompression) of each later frame
    state: str = "open"  # "open", "stopped", "aborted", "refused", or "failed" (the bucket refused a file)
    written: list = field(default_factory=list)  # worker paths written / keys put, in the order begun
    dropped: list = field(default_factory=list)  # footers of parts not applied (no path of the stream's kind,
    # or a worker path outside the disk)
    error: Optional[str] = None  # why a "failed" stream's files were not all put
    ended: bool = False  # the STOP frame came, or the connection ended
    cloud: dict = field(default_factory=dict, repr=False)  # key -> bytearray, put at the STOP frame


@dataclass
class Connection:
    path: str
    headers: list  # [(name, value), ...] as sent
    calls: List[Call] = field(default_factory=list)
    stream: Optional[UploadStream] = None  # the app-to-worker stream open on it


@dataclass
class Scripted:
    frames: list  # raw messages (str or bytes) sent in order, or "drop" to close the connection
    delay: float = 0.0
    match: Optional[str] = None  # meta_name to wait for; None: the next request


def wire_type_name(dtype) -> str:
    """A column type as workers name it in DF_DTYPE on pandas 2 and 3 alike: text "object", dates in
    nanoseconds (pandas 3 names its text type "str" and keeps dates at other units)."""
    if str(dtype) == "str":
        return "object"
    if getattr(dtype, "kind", None) == "M":
        tz = getattr(dtype, "tz", None)
        return "datetime64[ns]" if tz is None else f"datetime64[ns, {tz}]"
    return str(dtype)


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


def issue_json(msg: Optional[str], details: Optional[str] = None, status: str = "error") -> str:
    """The JSON text of one result reporting an issue, as a state reply's async_op_issues_json_list holds it."""
    return json.dumps(
        {
            "process_uuid": None,
            "user_error": False,
            "status": status,
            "msg": msg,
            "details": details,
            "error_code": None,
        }
    )


def parse(raw) -> Frame:
    footer, body = framing.split(raw)
    if footer and footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return Frame("text" if isinstance(raw, str) else "binary", raw, footer, body)


def free_port_above(base: int) -> int:
    # Parallel test processes probe ranges of their own, so two never pick the
    # same free port before either has bound it.
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    start = base + 1 + 400 * int(worker[2:] or 0) if worker.startswith("gw") else base + 1
    for port in range(start, base + 10000):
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


def worker_target(target_dir: str, path: str, cut: Optional[str]) -> str:
    """Where the worker puts `path` for CopyFiles and UploadWorkerFiles: every occurrence of `cut` removed,
    leading "/" dropped, appended to `target_dir` with one "/" between them (the remainder alone when
    `target_dir` is empty)."""
    rest = (path.replace(cut, "") if cut else path).lstrip("/")
    return rest if not target_dir else target_dir.rstrip("/") + "/" + rest


def storage_tree(prefix: str, objects) -> list:
    """The ObjectStorageMeta tree (as JSON values) of S3 listing entries under `prefix`: below the prefix's
    last "/", every key part but the last is a folder entry holding the rest in `children`."""
    base = prefix[: prefix.rfind("/") + 1]
    root: list = []
    folders: dict = {}
    for obj in objects:
        parts = obj["Key"][len(base) :].split("/")
        siblings, level, folder_key = root, 0, base
        for part in parts[:-1]:
            parent, folder_key = folder_key, folder_key + part + "/"
            entry = folders.get(folder_key)
            if entry is None:
                entry = {
                    "key": folder_key,
                    "name": part,
                    "prefix": parent,
                    "is_folder": True,
                    "level": level,
                    "size": None,
                    "last_modified": None,
                    "children": [],
                    "children_loaded": "LOADED",
                }
                folders[folder_key] = entry
                siblings.append(entry)
            siblings, level = entry["children"], level + 1
        if parts[-1] == "":  # a folder marker object ("x/"): its folder entry stands for it
            continue
        siblings.append(
            {
                "key": obj["Key"],
                "name": parts[-1],
                "prefix": folder_key,
                "is_folder": False,
                "level": level,
                "size": obj["Size"],
                "last_modified": obj["LastModified"].isoformat(),
                "children": None,
                "children_loaded": "NOT_LOADED",
            }
        )
    return root


UPLOAD_STREAMS = {"UploadFiles": "NODE_PATH", "UploadFilesToCloud": "CLOUD_PATH"}
DOWNLOAD_FAULTS = ("close", "short", "lost", "empty_end", "no_result", "silence", "text", "bad_compression", "trailing")
UPLOAD_FAULTS = ("refuse", "silence", "close")
DISK_FULL = "No space left on device"


def _inode_by_netlink(client: tuple, server: tuple) -> Optional[str]:
    """The inode of the client end of an IPv4 TCP connection by the kernel's socket diagnostics: one exact
    look-up (reading /proc/net/tcp walks every socket of the machine, milliseconds per handshake)."""
    src, dst = (socket.inet_aton(address[0]) + bytes(12) for address in (client, server))
    body = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)  # any state
    body += struct.pack("!HH", client[1], server[1]) + src + dst + struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) as diag:  # NETLINK_SOCK_DIAG
        diag.settimeout(1)
        diag.sendto(struct.pack("=IHHII", 16 + len(body), 20, 1, 1, 0) + body, (0, 0))  # SOCK_DIAG_BY_FAMILY
        reply = diag.recv(65536)
    if len(reply) < 88 or struct.unpack_from("=H", reply, 4)[0] != 20:  # NLMSG_ERROR: no such socket
        return None
    return str(struct.unpack_from("=I", reply, 84)[0])  # inet_diag_msg.idiag_inode


def _socket_inode(client: tuple, server: tuple) -> Optional[str]:
    """The inode of the client end of a local TCP connection; None where it cannot be found."""
    try:
        return _inode_by_netlink(client, server)
    except (OSError, ValueError, struct.error):
        pass
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if (
                len(cols) > 9
                and int(cols[1].rsplit(":", 1)[1], 16) == client[1]
                and int(cols[2].rsplit(":", 1)[1], 16) == server[1]
                and cols[9] != "0"
            ):
                return cols[9]
    return None


def _holds_socket(pid, link: str) -> bool:
    try:
        folder = f"/proc/{pid}/fd"
        return any(os.readlink(os.path.join(folder, fd)) == link for fd in os.listdir(folder))
    except OSError:
        return False


def _descends_from_us(pid: int) -> bool:
    us = os.getpid()
    while pid > 1:
        if pid == us:
            return True
        try:
            with open(f"/proc/{pid}/status") as f:
                pid = next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
        except (OSError, StopIteration, ValueError):
            return False
    return False


def client_of_this_session(client: tuple, server: tuple) -> bool:
    """False only for a client known to run in a process that is neither this test session nor one it started:
    another session on the machine whose client reaches one of this fake's ports (a local-style process port,
    50000 + id, that it believes free) is kept out of this session's records. Where the owner cannot be
    told, the client counts as this session's."""
    inode = _socket_inode(client, server)
    if inode is None:
        return True
    link = f"socket:[{inode}]"
    if _holds_socket("self", link):
        return True
    owners = [int(p) for p in os.listdir("/proc") if p.isdigit() and _holds_socket(p, link)]
    return not owners or any(_descends_from_us(pid) for pid in owners)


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
            self.foreign: List[str] = []  # handshake paths of other sessions' clients, refused and not recorded
            self.frames: List[Frame] = []
            self.refuse_first = 0  # answer 503 to this many handshakes
            self.redirect_handshakes: Optional[tuple] = None  # (status, location): every handshake redirected
            self.echo_handshakes = False  # every handshake refused with its own header lines as the body
            # (a callable: the lines as it writes them)
            self.scripted: List[Scripted] = []
            self.part_size = 4096
            self.download_result = ("success", None)
            self.system_stat = {
                "CPU_CORES": 4,
                "TOTAL_MEMORY": 8 << 30,
                "FREE_MEMORY": 4 << 30,
                "PROCESS_MEMORY_LIST": [],
                "MAX_PROCESS_COUNT": 8,
                "DISK_TOTAL": 100 << 30,
                "DISK_FREE": 50 << 30,
            }
            self.version = "24.8.0"
            self.file_status_result = ("success", None)
            self.connections: List[Connection] = []
            self.answers: dict = {}  # meta_name -> ("refuse", msg, details) or ("close",)
            self.report_os_pid = True
            self.created: List[int] = []  # process ids handed out by CreateProcess, in order
            self.log_text = ""
            self.uploads: List[UploadStream] = []
            self.downloads: List[list] = []  # per DownloadFiles stream: (footer, body size) of each part sent
            self.download_injections: list = []  # (at, footer, body)
            self.download_cut: Optional[int] = None
            self.download_fault: Optional[str] = None  # one of DOWNLOAD_FAULTS
            self.upload_fault: Optional[str] = None  # one of UPLOAD_FAULTS
            self.copied: list = []  # (worker source, worker target or "s3://bucket/key")
            self._s3_clients: dict = {}
            self.load_csv: Optional[str] = "a,b\n1,x\n2,y\n"
            self.load_meta: Any = DEFAULT
            self.load_total_rows: Optional[int] = None
            self.load_estimated = False
            self.load_result = ("success", None)
            self.xl_dp_content = ""
            self.xl_dp_err_warning = ""
            self.ext_svc_port: Optional[int] = None
            self.ext_svc_options: Optional[dict] = {"token": EXT_SVC_TOKEN}
            self.killed: list = []  # (process id, process uuid) of each kill answered, in order
            self.plays: dict = {}  # meta_name -> [results, requests served]
            for event in getattr(self, "holds", {}).values():
                event.set()  # a reply still held is let go
            self.holds: dict = {}  # meta_name -> threading.Event set once released
            self.ws_busy: list = [False]
            self.ws_steps: Any = DEFAULT
            self.ws_issues: Optional[list] = None
            self.ws_step_lists: dict = {}  # process id -> the step dictionaries it ran, in order
            self.ws_served: dict = {}  # process id -> state requests answered
            self.df_frame: Any = DEFAULT
            self.df_meta: Any = DEFAULT
            self.exported: list = []  # worker paths written by ExportData, in order
            self.model_states: list = ["Completed"]
            self.model_fields: dict = {}
            self.model_served = 0
            self.search_results: Optional[dict] = {"models": []}
            self.task_states: list = ["RUNNING", "SUCCESS"]
            self.tasks: dict = {}  # task uuid -> [states, state requests answered]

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

    def refuse(
        self,
        name: str,
        msg: str = "Refused by the worker",
        details: Optional[str] = None,
        when: Optional[Callable[[dict], bool]] = None,
    ):
        """Every later request named `name` (and, with `when`, whose fields `when` accepts) is answered with
        an error result (msg, details)."""
        with self.lock:
            self.answers[name] = ("refuse", msg, details, when)

    def download_inject(self, footer: dict, body: bytes = b"x", at: Optional[int] = None):
        """Every later download stream carries one more part, with this footer and body, sent as part number
        `at` (0 first; None: after the files' parts, before the stop frame)."""
        with self.lock:
            self.download_injections.append((at, dict(footer), bytes(body)))

    def download_cut_after(self, parts: int):
        """Every later download stream closes its connection after sending this many parts."""
        with self.lock:
            self.download_cut = parts

    def wait_uploads(self, count: int = 1, timeout: float = 5.0) -> List[UploadStream]:
        """The upload streams, once `count` of them have ended (their STOP frame came or their connection
        ended): the worker finishes a stream after the client has already returned."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if sum(u.ended for u in self.uploads) >= count:
                    break
            time.sleep(0.01)
        with self.lock:
            return list(self.uploads)

    def play(self, name: str, *results):
        """Each later request named `name` gets the next of `results` as its reply's outcome, the last one
        staying: "success", "warning", ("error", msg) or ("error", msg, details) (the reply keeps its body,
        where the request has one), or "drop" (the connection closes without a reply)."""
        with self.lock:
            self.plays[name] = [list(results), 0]

    def hold(self, name: str):
        """Every later request named `name` waits for its reply until release(name) (at most 30 s); its
        call is recorded at once, so wait_calls(name) tells that one arrived."""
        with self.lock:
            # A second hold keeps the first one's event: one release lets every held reply go.
            self.holds.setdefault(name, threading.Event())

    def release(self, name: str):
        with self.lock:
            event = self.holds.pop(name, None)
        if event is not None:
            event.set()

    def task_states_for(self, task_uuid: str, *states: str):
        """The task `task_uuid` (started here or not) reports `states` in turn, the last one staying."""
        with self.lock:
            self.tasks[task_uuid] = [list(states), 0]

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

    @staticmethod
    def _from_home(worker_path: str) -> str:
        return WORKER_HOME + worker_path[1:] if worker_path == "~" or worker_path.startswith("~/") else worker_path

    @property
    def home(self):
        """The local folder of the worker user's home ("~")."""
        return self.disk / WORKER_HOME.lstrip("/")

    def disk_path(self, worker_path: str) -> str:
        return os.path.join(str(self.disk), self._from_home(worker_path).lstrip("/"))

    def inside(self, worker_path: str) -> Optional[str]:
        """The local path of a worker path, or None when it resolves outside `disk`."""
        root = os.path.realpath(str(self.disk))
        local = os.path.realpath(os.path.join(root, self._from_home(worker_path).lstrip("/")))
        return local if local == root or local.startswith(root + os.sep) else None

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
        client, server = connection.remote_address, connection.local_address
        if not client_of_this_session(client, server):
            with self.lock:
                self.foreign.append(request.path)
            return connection.respond(HTTPStatus.FORBIDDEN, "a client of another test session\n")
        with self.lock:
            self.handshakes.append(Handshake(request.path, list(request.headers.raw_items())))
            if self.refuse_first > 0:
                self.refuse_first -= 1
                return connection.respond(HTTPStatus.SERVICE_UNAVAILABLE, "busy\n")
            redirect, echo = self.redirect_handshakes, self.echo_handshakes
        if echo:
            lines = "".join(f"{name}: {value}\n" for name, value in request.headers.raw_items())
            if callable(echo):  # the header lines as that writer writes them
                return connection.respond(HTTPStatus.UNAUTHORIZED, echo(lines))
            return connection.respond(HTTPStatus.UNAUTHORIZED, "You sent\n" + lines)
        if redirect is not None:
            status, location = redirect
            moved = connection.respond(HTTPStatus(status), "moved\n")
            moved.headers["Location"] = location
            return moved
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
                if conn.stream is not None and name is None:
                    if self._stream_part(connection, conn, frame) is False:
                        return
                    continue
                if name is None:
                    continue
                record = json.loads(frame.body)
                call = Call(conn.path, process_id_of(conn.path), name, {k: v for k, v in record.items() if k != "meta"})
                with self.lock:
                    conn.calls.append(call)
                if not self._answer(connection, name, record, call, conn):
                    return
        except Exception:  # the client closed or went away
            return
        finally:
            stream = conn.stream
            if stream is not None:
                with self.lock:
                    stream.state = "aborted" if stream.state == "open" else stream.state
                    stream.ended = True

    def _next_script(self, name: str) -> Optional[Scripted]:
        with self.lock:
            for i, s in enumerate(self.scripted):
                if s.match is None or s.match == name:
                    return self.scripted.pop(i)
        return None

    def _answer(self, connection, name: str, record: dict, call: Call, conn: Connection) -> bool:
        with self.lock:
            held = self.holds.get(name)
        if held is not None:
            held.wait(30)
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
        if answer is not None and (answer[3] is None or answer[3](call.fields)):
            if name in UPLOAD_STREAMS:
                # The parts a client sends anyway are recorded, never applied.
                self._open_stream(conn, name, call, "refused")
            connection.send(error_message(answer[1], answer[2]))
            return True
        if name in UPLOAD_STREAMS:
            self._open_stream(conn, name, call, "open")
            connection.send(SUCCESS)
            return True
        handler: Optional[Callable] = getattr(self, "_on_" + name, None)
        if handler is None:
            connection.send(message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": f"Unknown request {name}"}))
            return True
        return handler(connection, record, call) is not False

    def _outcome(self, name: str):
        """The footer of the next reply to a request named `name` (a play's next result, else success), or
        "drop"."""
        with self.lock:
            play = self.plays.get(name)
            if play is None:
                return {"OP_RESULT": "success"}
            results, served = play
            result = results[min(served, len(results) - 1)]
            play[1] = served + 1
        if result == "drop":
            return "drop"
        if isinstance(result, str):
            return {"OP_RESULT": result}
        footer = {"OP_RESULT": result[0], "OP_RESULT_MSG": result[1]}
        if len(result) > 2 and result[2] is not None:
            footer["OP_RESULT_DETAILS"] = result[2]
        return footer

    def _send(
        self, connection, name: str, fields: Optional[dict] = None, body=None, footer_extra=None, footer=None
    ) -> bool:
        """Sends the reply to a request named `name`: the typed record `fields` (or the raw `body`, or none)
        with the outcome `footer` (by default the next of _outcome); False when the connection was dropped
        instead."""
        footer = self._outcome(name) if footer is None else footer
        if footer == "drop":
            connection.close()
            return False
        footer.update(footer_extra or {})
        if fields is not None:
            body = json.dumps({"meta": {"meta_type": "Response", "meta_name": name}, **fields})
        body = NO_BODY if body is None else body
        connection.send(message(body, footer, compress=len(body) > AUTO_COMPRESS_SIZE))
        return True

    def _on_Ping(self, connection, record, call):
        connection.send(message(NO_BODY, {"OP_RESULT": "success"}))

    def _on_HeartBeat(self, connection, record, call):
        return self._send(connection, "HeartBeat")

    def _on_GetSystemStat(self, connection, record, call):
        connection.send(response("GetSystemStat", {"system_stat": self.system_stat, "node_version": self.version}))

    def _files_under(self, worker_path: str, recursive: bool):
        """The worker paths of the files under a worker path inside the disk (names sorted); entries that
        resolve outside the disk are passed over."""
        local = self.inside(worker_path)
        if local is None:
            return []
        if os.path.isfile(local):
            return [worker_path]
        found = []
        if os.path.isdir(local):
            for entry in sorted(os.listdir(local)):
                child = worker_path.rstrip("/") + "/" + entry
                child_local = self.inside(child)
                if child_local is None:
                    continue
                if os.path.isfile(child_local):
                    found.append(child)
                elif recursive:
                    found.extend(self._files_under(child, recursive))
        return found

    def _outside(self, connection, paths) -> bool:
        """Answers the error result for the first of `paths` outside the disk; True when there was one."""
        for path in paths:
            if self.inside(path) is None:
                connection.send(error_message("Path outside the worker's disk: " + path))
                return True
        return False

    def _on_GetFileStatus(self, connection, record, call):
        result, msg = self.file_status_result
        if result != "success":
            connection.send(message(NO_BODY, {"OP_RESULT": result, "OP_RESULT_MSG": msg}))
            return
        paths = record.get("node_path_list") or []
        if self._outside(connection, paths):
            return
        statuses = []
        for path in paths:
            if not os.path.exists(self.inside(path)):
                statuses.append({"file_path": path, "file_size": -1, "file_epoch": -1.0})
                continue
            for file_path in self._files_under(path, record.get("recursive", False)):
                st = os.stat(self.inside(file_path))
                statuses.append({"file_path": file_path, "file_size": st.st_size, "file_epoch": st.st_mtime})
        connection.send(response("GetFileStatus", {"file_status_list": statuses}))

    # --- object storage -------------------------------------------------------------------------
    def s3_client(self, conn_conf: dict):
        """A plain boto3 S3 client for a record's conn_conf (the environment fills what it leaves out)."""
        import boto3

        names = {
            "aws_region": "region_name",
            "aws_access_key_id": "aws_access_key_id",
            "aws_secret_access_key": "aws_secret_access_key",
            "aws_session_token": "aws_session_token",
            "endpoint_url": "endpoint_url",
        }
        kwargs = {arg: conn_conf[key] for key, arg in names.items() if conn_conf.get(key)}
        cache_key = (tuple(sorted(kwargs.items())), os.environ.get("AWS_ENDPOINT_URL"))
        with self.lock:
            client = self._s3_clients.get(cache_key)
        if client is None:
            client = boto3.client("s3", **kwargs)
            with self.lock:
                self._s3_clients[cache_key] = client
        return client

    def _on_GetObjectStorageMeta(self, connection, record, call):
        conn_conf = record.get("conn_conf") or {}
        prefix = record.get("prefix") or ""
        try:
            pages = (
                self.s3_client(conn_conf)
                .get_paginator("list_objects_v2")
                .paginate(Bucket=conn_conf.get("s3_bucket"), Prefix=prefix)
            )
            objects = [obj for page in pages for obj in page.get("Contents", [])]
        except Exception as e:  # the SDK's refusal becomes the worker's error result
            connection.send(error_message(f"Could not list {prefix}: {e}"))
            return
        connection.send(response("GetObjectStorageMeta", {"meta_list": storage_tree(prefix, objects)}))

    # --- upload streams -------------------------------------------------------------------------
    def _open_stream(self, conn: Connection, name: str, call: Call, state: str):
        stream = UploadStream(name, call.fields, state=state)
        with self.lock:
            self.uploads.append(stream)
            conn.stream = stream

    def _stream_part(self, connection, conn: Connection, frame: Frame):
        stream = conn.stream
        footer = frame.footer or {}
        body = frame.body if isinstance(frame.body, bytes) else str(frame.body).encode("utf-8")
        with self.lock:
            stream.frames.append((footer, len(body)))
            fault = self.upload_fault
        if footer.get("STOP_MULTI_PART_APP_TO_NODE"):
            if fault in ("refuse", "forget") and stream.state == "open":
                self._discard(stream)
                if fault == "forget":
                    stream.state, stream.error = "stopped", None
            elif stream.state == "open":
                self._commit(stream)
            with self.lock:
                stream.ended = True
            conn.stream = None
            if fault == "close":
                connection.close()
                return False
            if fault == "silence":
                self._stay_silent(connection)
                return False
            if stream.state == "stopped":
                connection.send(SUCCESS)
            else:
                connection.send(error_message(stream.error or "Upload refused by the worker"))
            return
        if stream.state != "open":
            return
        key = UPLOAD_STREAMS[stream.name]
        path = footer.get(key)
        chunk = footer.get("FILE_CHUNK") is True
        epoch = footer.get("FILE_MODIFIED_EPOCH")
        if not isinstance(path, str):
            stream.dropped.append(footer)
            return
        if key == "CLOUD_PATH":
            if not chunk or path not in stream.cloud:
                stream.cloud[path] = bytearray()
                if path not in stream.written:
                    stream.written.append(path)
            stream.cloud[path] += body
            return
        target = self.inside(path)
        if target is None or os.path.isdir(target):
            stream.dropped.append(footer)
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "ab" if chunk else "wb") as f:
            f.write(body)
        if epoch:
            os.utime(target, (epoch, epoch))
        if path not in stream.written:
            stream.written.append(path)

    def _discard(self, stream: UploadStream):
        """The worker's disk filled: nothing of the stream is kept."""
        if UPLOAD_STREAMS[stream.name] == "NODE_PATH":
            for path in stream.written:
                local = self.inside(path)
                if local is not None and os.path.isfile(local):
                    os.unlink(local)
        with self.lock:
            stream.state, stream.error = "failed", DISK_FULL

    @staticmethod
    def _stay_silent(connection):
        """Sends nothing more; returns once the client has gone (30 s at most)."""
        try:
            connection.recv(timeout=30)
        except Exception:  # the client closed, or the wait ran out
            pass
        connection.close()

    def _commit(self, stream: UploadStream):
        conn_conf = stream.fields.get("conn_conf") or {}
        try:
            client = self.s3_client(conn_conf)
            for key, data in stream.cloud.items():
                client.put_object(Bucket=conn_conf.get("s3_bucket"), Key=key, Body=bytes(data))
        except Exception as e:  # the STOP frame's answer reports it
            with self.lock:
                stream.state, stream.error = "failed", str(e)
            return
        with self.lock:
            stream.state = "stopped"

    # --- download streams -----------------------------------------------------------------------
    def _on_DownloadFiles(self, connection, record, call):
        paths = record.get("node_path_list") or []
        if any(self.inside(p) is None for p in paths):
            bad = next(p for p in paths if self.inside(p) is None)
            connection.send(
                message(
                    NO_BODY,
                    {
                        "STOP_MULTI_PART_NODE_TO_APP": True,
                        "OP_RESULT": "error",
                        "OP_RESULT_MSG": "Path outside the worker's disk: " + bad,
                    },
                )
            )
            return
        # Parts are planned as (footer, bytes or (local path, offset)) and read as they are sent.
        parts = []
        for path in paths:
            for file_path in self._files_under(path, record.get("recursive", False)):
                local = self.inside(file_path)
                st = os.stat(local)
                for offset in range(0, st.st_size, self.part_size):
                    footer = {"NODE_PATH": file_path, "FILE_MODIFIED_EPOCH": st.st_mtime}
                    if offset:
                        footer["FILE_CHUNK"] = True
                    parts.append((footer, (local, offset)))
        with self.lock:
            injections, cut, fault = list(self.download_injections), self.download_cut, self.download_fault
            sent: list = []
            self.downloads.append(sent)
        if fault == "close":
            cut = 1
        if fault in ("short", "lost"):
            parts = self._damaged(parts, fault)
        for at, footer, body in injections:
            parts.insert(len(parts) if at is None else at, (footer, body))
        for footer, source in parts:
            if cut is not None and len(sent) == cut:
                connection.close()
                return False
            if fault == "silence" and sent:
                self._stay_silent(connection)
                return False
            if isinstance(source, tuple):
                with open(source[0], "rb") as f:
                    f.seek(source[1])
                    source = f.read(self.part_size if len(source) == 2 else source[2])
            connection.send(self._faulty_part(source, footer, fault if not sent else None))
            sent.append((footer, len(source)))
        if cut is not None and len(sent) == cut:
            connection.close()
            return False
        if fault == "empty_end":
            connection.send(NO_BODY)
            return
        result, msg = self.download_result
        footer = {"STOP_MULTI_PART_NODE_TO_APP": True}
        if fault != "no_result":
            footer["OP_RESULT"] = result
            if msg is not None:
                footer["OP_RESULT_MSG"] = msg
        connection.send(message(NO_BODY, footer))

    def _damaged(self, parts, fault):
        """The planned parts with each file's last part halved ("short") or its second part left out ("lost")."""
        out = []
        for i, (footer, source) in enumerate(parts):
            path = footer.get("NODE_PATH")
            last = i + 1 == len(parts) or parts[i + 1][0].get("NODE_PATH") != path
            if fault == "lost" and footer.get("FILE_CHUNK") and parts[i - 1][0].get("FILE_CHUNK") is None:
                continue
            if fault == "short" and last and isinstance(source, tuple):
                size = min(self.part_size, os.path.getsize(source[0]) - source[1])
                source = (source[0], source[1], size // 2)
            out.append((footer, source))
        return out

    @staticmethod
    def _faulty_part(body: bytes, footer: dict, fault: Optional[str]):
        """The message of one download part, damaged as `fault` says (None: as the worker sends it)."""
        if fault == "text":
            return framing.frame(bytes(body).decode("latin-1"), footer)
        if fault == "bad_compression":
            return framing.frame(bytes(body), {**footer, "COMPRESSION": "zstd"})
        if fault == "trailing":
            packed = lz4.frame.compress(bytes(body)) + lz4.frame.compress(b"more bytes")
            return framing.frame(packed, {**footer, "COMPRESSION": "lz4"})
        return message(body, footer, compress=len(body) > AUTO_COMPRESS_SIZE)

    # --- work done on the worker ----------------------------------------------------------------
    def _plan_copies(self, connection, record):
        """[(source worker path, target)] for CopyFiles / UploadWorkerFiles, or None once an error result
        has been sent."""
        sources = record.get("source_path_list") or []
        if self._outside(connection, sources):
            return None
        for path in sources:
            if not os.path.exists(self.inside(path)):
                connection.send(error_message("No such file or folder: " + path))
                return None
        target_dir, cut = record.get("target_dir_path") or "", record.get("source_path_to_cut")
        return [(f, worker_target(target_dir, f, cut)) for path in sources for f in self._files_under(path, True)]

    def _on_CopyFiles(self, connection, record, call):
        plan = self._plan_copies(connection, record)
        if plan is None:
            return
        if self._outside(connection, [target for _, target in plan]):
            return
        for source, target in plan:
            local = self.inside(target)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            shutil.copy2(self.inside(source), local)
            with self.lock:
                self.copied.append((source, target))
        connection.send(SUCCESS)

    def _on_UploadWorkerFiles(self, connection, record, call):
        plan = self._plan_copies(connection, record)
        if plan is None:
            return
        conn_conf = record.get("conn_conf") or {}
        bucket = conn_conf.get("s3_bucket")
        try:
            client = self.s3_client(conn_conf)
            for source, key in plan:
                with open(self.inside(source), "rb") as f:
                    client.put_object(Bucket=bucket, Key=key, Body=f.read())
                with self.lock:
                    self.copied.append((source, f"s3://{bucket}/{key}"))
        except Exception as e:  # the SDK's refusal becomes the worker's error result
            connection.send(error_message(f"Could not upload to {bucket}: {e}"))
            return
        connection.send(SUCCESS)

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
        with self.lock:
            self.killed.append((call.process_id, record.get("process_uuid")))
        connection.send(SUCCESS)

    def _on_KillProcesses(self, connection, record, call):
        if call.process_id != 0:
            connection.send(error_message("KillProcesses is answered by process 0"))
            return
        with self.lock:
            self.killed.extend((process_id, None) for process_id in record.get("process_id_list") or [])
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

    # --- the service start ------------------------------------------------------------------------
    def _on_StartExtSvc(self, connection, record, call):
        with self.lock:
            port, options = self.ext_svc_port, self.ext_svc_options
        fields = {"port": record.get("port") if port is None else port}
        if options is not None:
            fields["options"] = options
        connection.send(response("StartExtSvc", fields))

    # --- the worksheet service -------------------------------------------------------------------
    def _on_Load(self, connection, record, call):
        csv, meta, (result, msg) = self.load_csv, self.load_meta, self.load_result
        if meta is DEFAULT:
            rows = max(len((csv or "").splitlines()) - 1, 0)
            meta = {
                "DF_WORKER_ROWS": rows,
                "DF_TOTAL_ROWS": rows if self.load_total_rows is None else self.load_total_rows,
                "DF_TOTAL_ROWS_IS_ESTIMATED": self.load_estimated,
            }
        footer = {"OP_RESULT": result}
        if msg is not None:
            footer["OP_RESULT_MSG"] = msg
        if meta is not None:
            footer["CUSTOM_RESPONSE_DICT"] = {"DF_META": meta}
        body = NO_BODY if csv is None else csv
        connection.send(message(body, footer, compress=len(body) > AUTO_COMPRESS_SIZE))

    def _on_RunSteps(self, connection, record, call):
        footer = self._outcome("RunSteps")
        if isinstance(footer, dict) and footer["OP_RESULT"] != "error":
            with self.lock:
                steps = self.ws_step_lists.setdefault(call.process_id, [])
                if record.get("reset_steps"):
                    steps.clear()
                steps.extend(record.get("step_dict_list") or [])
        return self._send(connection, "RunSteps", footer=footer)

    def _on_GetWSState(self, connection, record, call):
        with self.lock:
            served = self.ws_served.get(call.process_id, 0)
            self.ws_served[call.process_id] = served + 1
            busy = self.ws_busy[min(served, len(self.ws_busy) - 1)] if self.ws_busy else False
            steps = self.ws_steps
            if steps is DEFAULT:
                steps = list(self.ws_step_lists.get(call.process_id, []))
            issues = self.ws_issues
        fields = {"busy": busy}
        if steps is not None:
            fields["step_dict_list"] = steps
        if issues is not None:
            fields["async_op_issues_json_list"] = list(issues)
        return self._send(connection, "GetWSState", fields)

    def _on_GetDF(self, connection, record, call):
        frame, meta = self.df_frame, self.df_meta
        if frame is DEFAULT:
            frame = self.load_csv
        if hasattr(frame, "to_csv"):  # a pandas frame: sent as CSV text with its column types
            if meta is DEFAULT:
                meta = {"DF_DTYPE": {str(c): wire_type_name(t) for c, t in frame.dtypes.items()}}
            frame = frame.to_csv(index=False)
        extra = None if meta is DEFAULT or meta is None else {"CUSTOM_RESPONSE_DICT": {"DF_META": meta}}
        return self._send(connection, "GetDF", body=frame, footer_extra=extra)

    def _on_ProfileWS(self, connection, record, call):
        connection.send(SUCCESS)

    def _frame_text(self) -> Optional[str]:
        frame = self.load_csv if self.df_frame is DEFAULT else self.df_frame
        return frame.to_csv(index=False) if hasattr(frame, "to_csv") else frame

    def _on_ExportData(self, connection, record, call):
        conn_conf = record.get("conn_conf") or {}
        path = conn_conf.get("file_path")
        if isinstance(path, str) and self.disk is not None:
            local = self.inside(path)
            if local is None:
                connection.send(error_message("Path outside the worker's disk: " + path))
                return
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "w", encoding="utf-8") as f:
                f.write(self._frame_text() or "")
            with self.lock:
                self.exported.append(path)
        return self._send(connection, "ExportData")

    # --- models ----------------------------------------------------------------------------------
    def _on_CreateModel(self, connection, record, call):
        conf = dict(record.get("model_conf") or {})
        with self.lock:
            served, self.model_served = self.model_served, self.model_served + 1
            state = self.model_states[min(served, len(self.model_states) - 1)] if self.model_states else None
            extra = dict(self.model_fields)
        if not conf.get("model_dir"):
            conf["model_dir"] = WORKER_HOME + "/models/" + str(conf.get("name") or "model")
        conf.update(extra)
        conf["state"] = state
        return self._send(connection, "CreateModel", {"model_conf": conf})

    def _on_RegisterModel(self, connection, record, call):
        return self._send(connection, "RegisterModel")

    def _on_SearchModels(self, connection, record, call):
        results = self.search_results
        return self._send(connection, "SearchModels", None if results is None else {"model_search_results": results})

    # --- tasks -----------------------------------------------------------------------------------
    def _on_RunTask(self, connection, record, call):
        with self.lock:
            self.tasks[str(record.get("task_uuid"))] = [list(self.task_states), 0]
        return self._send(connection, "RunTask")

    def _on_CheckTaskState(self, connection, record, call):
        with self.lock:
            plan = self.tasks.get(str(record.get("task_uuid")))
            if plan is None or not plan[0]:
                state = "UNKNOWN"
            else:
                states, served = plan
                state = states[min(served, len(states) - 1)]
                plan[1] = served + 1
        return self._send(connection, "CheckTaskState", {"task_state": state})

    def _on_XLImport(self, connection, record, call):
        path = "~/excel_cache/" + str(record.get("file_name"))
        local = self.inside(path)
        if local is None or not os.path.isfile(local):
            connection.send(error_message("No such workbook: " + path))
            return
        connection.send(
            response("XLImport", {"dp_content": self.xl_dp_content, "dp_err_warning": self.xl_dp_err_warning})
        )


def serve_worker(state: FakeWorker, port: int, ssl_context=None, host: str = "127.0.0.1"):
    """Starts the fake worker on host:port in a thread; returns the server (shutdown() stops it)."""
    server = serve(
        state.handle,
        host,
        port,
        ssl=ssl_context,
        compression=None,
        max_size=None,
        process_request=state.process_request,
        ping_interval=None,
        close_timeout=0.5,
    )
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
