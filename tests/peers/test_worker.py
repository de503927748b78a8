"""The fake worker's processes: the tests of process creation and kills rely on where each request is
answered and on what it records. Requests here are written and replies read with the message layout
alone (a plain websocket client and `peers.framing`), never with the package's gateway."""

import json

import pytest
from websockets.sync.client import connect

from peers import framing
from peers.worker import NO_BODY


def _exchange(to_process, name, **fields):
    """One request to a process of a local-style worker (port 50000 + id, path /w<id>/): the reply's footer
    and its record (None for a reply without a body)."""
    body = json.dumps({"meta": {"meta_type": "Request", "meta_name": name}, **fields})
    with connect(f"ws://127.0.0.1:{50000 + to_process}/w{to_process}/", compression=None) as ws:
        ws.send(body)
        footer, reply = framing.split(ws.recv(timeout=10))
    return footer, (None if reply == NO_BODY else json.loads(reply))


def test_created_processes_are_served_at_50000_plus_id_with_the_same_ids_in_every_test(worker_processes):
    replies = [_exchange(0, "CreateProcess") for _ in range(2)]
    assert all(footer["OP_RESULT"] == "success" for footer, _ in replies)
    ids = [record["process_id"] for _, record in replies]
    assert ids == worker_processes.created and len(set(ids)) == 2 and 0 not in ids
    assert [record["os_pid"] for _, record in replies] == [30000 + i for i in ids]
    assert all(_exchange(i, "Ping")[0]["OP_RESULT"] == "success" for i in ids)
    assert [(c.process_id, c.name) for c in worker_processes.calls()] == [
        (0, "CreateProcess"),
        (0, "CreateProcess"),
        (ids[0], "Ping"),
        (ids[1], "Ping"),
    ]
    worker_processes.reset()
    assert _exchange(0, "CreateProcess")[1]["process_id"] == ids[0]


def test_the_os_pid_can_be_left_out_and_only_process_zero_creates(worker_processes):
    worker_processes.report_os_pid = False
    footer, record = _exchange(0, "CreateProcess")
    assert footer["OP_RESULT"] == "success" and "os_pid" not in record
    footer, _ = _exchange(worker_processes.process_id, "CreateProcess")
    assert footer["OP_RESULT"] == "error"
    assert footer["OP_RESULT_MSG"] == "CreateProcess is answered by process 0"


@pytest.mark.parametrize("named, success", [("own", True), ("other", False)])
def test_a_kill_is_answered_only_by_the_process_it_names(worker, named, success):
    process_id = worker.process_id if named == "own" else worker.process_id + 1
    footer, _ = _exchange(worker.process_id, "KillProcess", process_id=process_id, process_uuid="u-1")
    assert (footer["OP_RESULT"] == "success") is success
    [call] = worker.wait_calls("KillProcess")
    assert call.fields == {"process_id": process_id, "process_uuid": "u-1"}
    assert call.path == f"/w{worker.process_id}/"
    assert [len(c.calls) for c in worker.connections] == [1]


@pytest.mark.parametrize("refused", [False, True])
def test_the_local_machine_address_reaches_process_zero(worker_processes, refused):
    # The local machine's worker service is ws://localhost:50000/w0/ (no process id given).
    if refused:
        worker_processes.refuse("Ping", "not started")
    with connect("ws://localhost:50000/w0/", compression=None) as ws:
        ws.send(json.dumps({"meta": {"meta_type": "Request", "meta_name": "Ping"}}))
        footer, body = framing.split(ws.recv(timeout=10))
    assert body == NO_BODY and footer["OP_RESULT"] == ("error" if refused else "success")
    assert [(c.path, c.name) for c in worker_processes.calls()] == [("/w0/", "Ping")]


CLIENT = r"""
import os, sys, time
from websockets.sync.client import connect
url, out, orphan = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if orphan:
    parent = os.getpid()
    if os.fork():
        os._exit(0)
    while os.getppid() == parent:  # once the parent is gone, this process descends from no test session
        time.sleep(0.01)
try:
    with connect(url, compression=None, open_timeout=10) as ws:
        ws.send('{"meta": {"meta_type": "Request", "meta_name": "Ping"}}')
        ws.recv(timeout=10)
    outcome = "answered"
except Exception as e:
    outcome = "refused " + str(getattr(getattr(e, "response", None), "status_code", e))
with open(out + ".part", "w") as f:
    f.write(outcome)
os.rename(out + ".part", out)
"""


@pytest.mark.parametrize(
    "orphan, outcome", [(False, "answered"), (True, "refused 403")], ids=["started-by-the-session", "another-session"]
)
def test_only_clients_of_this_session_are_served_and_recorded(worker, tmp_path, orphan, outcome):
    import child_processes
    import sys
    import time

    out = tmp_path / "outcome"
    path = f"/w{worker.process_id}/"
    child_processes.run(
        [sys.executable, "-c", CLIENT, f"ws://127.0.0.1:{worker.port}{path}", str(out), str(int(orphan))],
        check=True,
        timeout=30,
    )
    for _ in range(1000):
        if out.exists():
            break
        time.sleep(0.01)
    assert out.read_text() == outcome
    assert [c.name for c in worker.calls()] == ([] if orphan else ["Ping"])
    assert worker.foreign == ([path] if orphan else [])
    assert [h.path for h in worker.handshakes] == ([] if orphan else [path])
