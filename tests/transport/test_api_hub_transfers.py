"""File upload and download on a dedicated worker process: taken through create_process, carrying the whole
transfer, and always killed afterwards on a thread of its own; the caller's own gateway only names the worker."""

import os
import socket

import pytest
from process_helpers import (
    at,
    confirmed,
    created,
    hub,
    node,
    paths,
    refused,
    sent,  # noqa: F401
    thread_errors,
    wait_for,
)

from peers.worker import NO_BODY, message


def make_file(path, data, epoch=1000.0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


def dedicated(worker, process_id=3):
    """The worker's answers to the transfer's process and to the pool's refill."""
    worker.reply(created(process_id), match="CreateProcess")
    worker.reply(created(process_id + 1), match="CreateProcess")
    worker.reply(confirmed(), match="KillProcess")


def killed(worker):
    """The process ids the asynchronous kills named, once the first has arrived."""
    assert wait_for(lambda: sent(worker, "KillProcess") != [])
    return [r["process_id"] for r in sent(worker, "KillProcess")]


@pytest.fixture
def elsewhere():
    """A worker record on a port nobody listens on."""
    from node_helpers import local_node

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return local_node("i-elsewhere", port)


def test_upload_on_a_dedicated_process(hub, node, worker, tmp_path):
    make_file(tmp_path / "src" / "a.csv", b"a,b\n1,2\n")
    make_file(tmp_path / "src" / "sub" / "b.txt", b"bee")
    dedicated(worker)
    assert hub.upload_files([str(tmp_path / "src")], "/data/in", str(tmp_path / "src"), node=node) is None
    assert killed(worker) == [3]
    assert (worker.disk / "data" / "in" / "a.csv").read_bytes() == b"a,b\n1,2\n"
    # With the defaults the folder is not walked into sub-folders and unchanged files are asked for first.
    assert not (worker.disk / "data" / "in" / "sub").exists()
    (status,) = sent(worker, "GetFileStatus")
    assert status["recursive"] is False
    # One connection of the dedicated process for the transfer, one for its kill; the rest went to process 0.
    assert paths(worker).count(at(3)) == 2 and set(paths(worker)) == {at(0), at(3)}


def test_download_on_a_dedicated_process(hub, node, worker, tmp_path):
    make_file(worker.disk / "data" / "out" / "r.csv", b"x\n1\n")
    dedicated(worker)
    assert hub.download_files(["/data/out"], str(tmp_path / "dl"), "/data/out", node=node) is None
    assert (tmp_path / "dl" / "r.csv").read_bytes() == b"x\n1\n"
    assert killed(worker) == [3]
    # No stream-closing frame after a download.
    assert not any(f.footer and f.footer.get("STOP_MULTI_PART_APP_TO_NODE") for f in worker.frames)


@pytest.mark.parametrize("operation", ["upload_files", "download_files"])
def test_a_given_gateway_only_names_the_worker(hub, node, worker, tmp_path, elsewhere, operation):
    mine = hub.api_get_webs_gateway(node, 8)
    dedicated(worker)
    getattr(hub, operation)([str(tmp_path)], str(tmp_path), node=elsewhere, webs_gateway=mine)
    assert killed(worker) == [3]
    assert at(8) not in paths(worker) and mine.webs is None
    # The caller's gateway still works.
    assert hub.ping(webs_gateway=mine)[1].success and paths(worker)[-1] == at(8)


@pytest.mark.parametrize("operation", ["upload_files", "download_files"])
def test_neither_gateway_nor_worker(hub, worker, operation):
    with pytest.raises(AssertionError, match="^If no webs_gateway is provided Worker must be provided$"):
        getattr(hub, operation)(["/a"], "/b")
    assert worker.handshakes == []


@pytest.mark.parametrize(
    "operation, text",
    [
        ("upload_files", "Could not create process for upload operation"),
        ("download_files", "Could not create process for download operation"),
    ],
)
def test_no_process_no_transfer_and_no_kill(hub, node, worker, tmp_path, operation, text):
    worker.reply(refused("worker full"), match="CreateProcess")
    worker.reply(refused("worker full"), match="CreateProcess")
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        getattr(hub, operation)([str(tmp_path)], "/in", node=node)
    # Only the creation and the pool's refill reached the worker.
    assert wait_for(lambda: len(sent(worker, "CreateProcess")) == 2)
    assert worker.request_names() == ["CreateProcess", "CreateProcess"]


def test_a_failed_upload_still_kills_and_skips_the_stream_close(hub, node, worker, tmp_path):
    make_file(tmp_path / "a.csv", b"1")
    dedicated(worker)
    worker.reply([message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "disk full"})], match="UploadFiles")
    with pytest.raises(AssertionError):
        hub.upload_files([str(tmp_path / "a.csv")], "/in", node=node, skip_unmodified_files=False)
    assert killed(worker) == [3]
    assert not any(f.footer and f.footer.get("STOP_MULTI_PART_APP_TO_NODE") for f in worker.frames)


def test_a_refused_download_still_kills(hub, node, worker, tmp_path):
    make_file(worker.disk / "out" / "r.csv", b"1")
    dedicated(worker)
    worker.download_result = ("error", "no stream")
    with pytest.raises(
        SystemError,
        match="^Cloud not download files. no stream; download of /out/r.csv failed: "
        "the worker sent all 1 bytes but did not confirm them$",
    ):
        hub.download_files(["/out"], str(tmp_path), node=node)
    assert killed(worker) == [3]


def test_a_success_without_a_client_fails_the_assertion_and_kills_nothing(hub, node, monkeypatch):
    from norvanecore.core_spec import OPResult

    kills = []
    monkeypatch.setattr(hub, "create_process", lambda node: (None, None, OPResult(success=True)))
    monkeypatch.setattr(hub, "kill_process", lambda *args, **kwargs: kills.append(kwargs))
    with pytest.raises(AssertionError):
        hub.upload_files(["/a"], "/in", node=node)
    assert kills == []


@pytest.mark.parametrize("operation", ["upload_files", "download_files"])
def test_a_transfer_on_a_local_machine_ends_its_process_without_a_thread_error(
    hub, worker, tmp_path, monkeypatch, thread_errors, operation
):
    from node_helpers import local_node

    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    machine = local_node("i-local", worker.tls_port)
    make_file(tmp_path / "a.csv", b"1")
    make_file(worker.disk / "out" / "r.csv", b"2")
    dedicated(worker)
    source = [str(tmp_path / "a.csv")] if operation == "upload_files" else ["/out"]
    getattr(hub, operation)(source, "/in" if operation == "upload_files" else str(tmp_path / "dl"), node=machine)
    assert killed(worker) == [3]
    # The transfer's process left the record (the refill's spare stays), and no kill thread failed.
    assert thread_errors() == [] and machine.process_id_list == [4]
