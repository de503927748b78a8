"""Every transfer kind through the manager against the fake worker (its processes made by the API hub) and S3
on moto: the files land where each route puts them, progress arrives as each route reports it, and failures
end as the manager's error results or its own errors. The factory's two managers move one file each way."""

import os
import threading

import pytest

from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
from norvanecore.file_transfer_desk import (
    FileTransferDef,
    FileTransferManager,
    FileTransferManagerFactory,
    FileTransferStatus,
    FileTransferType,
)
from process_helpers import hub  # noqa: F401  (api_hub_glbl on its own cloud manager, its refills joined)

S = FileTransferStatus
EPOCH = 1_600_000_000.25


class Tokens:
    def get_access_token(self, token_validity_sec=None):
        return "tok-1"


@pytest.fixture
def node(worker, hub, monkeypatch):
    """A Kubernetes worker record on the fake worker's TLS port: process 0 and every process it creates are
    reached there (/wn/<id>/w<n>/), so no fixed port is needed."""
    from norvanecore.cloud_spec import K8sCloudMachine
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    return K8sCloudMachine(None, "wk-1", None, "uuid-wk-1", "wk-one", "127.0.0.1", Tokens(), port=worker.tls_port)


def no_secret_in(logs):
    from peers.fixtures import S3_SECRET_ACCESS_KEY

    lines = [r.getMessage() for r in logs.records]
    assert lines and not [line for line in lines if S3_SECRET_ACCESS_KEY in line]


class Progress:
    """The progress callback: every (path, bytes) pair and the threads it came on."""

    def __init__(self):
        self.reports = []
        self.threads = set()

    def __call__(self, path, size):
        self.reports.append((path, size))
        self.threads.add(threading.get_ident())

    def totals(self):
        out = {}
        for path, size in self.reports:
            out[path] = out.get(path, 0) + size
        return out


def on_worker(worker, path, data):
    local = worker.disk_path(path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "wb") as f:
        f.write(data)
    os.utime(local, (EPOCH, EPOCH))
    return local


def local_files(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (EPOCH, EPOCH))
    return folder


def run(request, progress=None):
    manager = FileTransferManager(request, progress)
    result = manager.transfer()
    return manager, result


FILES = {"a.csv": b"id,v\n1,2\n", "sub/b.csv": b"x" * 3000}


def test_local_to_worker(node, worker, tmp_path):
    source = local_files(tmp_path / "src", FILES)
    progress = Progress()
    d = FileTransferDef(LocalDatasetConnConf(), None, WorkerFileConnConf(), node, [str(source)], "/up", str(source))
    manager, result = run(d, progress)
    assert (result.success, result.msg, manager.status) == (True, "Transfer finished successfully", S.FINISHED)
    assert d.file_transfer_type is FileTransferType.LOCAL_TO_NODE
    # The worker finishes a stream after the client has sent its last frame.
    [stream] = worker.wait_uploads(1)
    assert stream.state == "stopped"
    for name, data in FILES.items():
        with open(worker.disk_path("/up/" + name), "rb") as f:
            assert f.read() == data
    # One chunk per small file, reported with its local path.
    assert progress.reports == [(str(source / name), len(data)) for name, data in FILES.items()]
    assert [f.get("NODE_PATH") for f, _ in stream.frames if "NODE_PATH" in f] == ["/up/a.csv", "/up/sub/b.csv"]


def test_worker_to_local(node, worker, tmp_path):
    for name, data in FILES.items():
        on_worker(worker, "/w/out/" + name, data)
    worker.part_size = 1024
    progress = Progress()
    target = tmp_path / "dl"
    target.mkdir()
    d = FileTransferDef(WorkerFileConnConf(), node, LocalDatasetConnConf(), None, ["/w/out"], str(target), "/w/out")
    manager, result = run(d, progress)
    assert result.success and manager.status is S.FINISHED
    for name, data in FILES.items():
        assert (target / name).read_bytes() == data and os.path.getmtime(target / name) == pytest.approx(EPOCH)
    # One report per part, with the worker path: b.csv came in three parts.
    assert progress.reports == [
        ("/w/out/a.csv", 9),
        ("/w/out/sub/b.csv", 1024),
        ("/w/out/sub/b.csv", 1024),
        ("/w/out/sub/b.csv", 952),
    ]
    assert sorted(p.name for p in target.rglob("*")) == ["a.csv", "b.csv", "sub"]


def test_local_to_local_needs_no_worker(worker, tmp_path):
    source = local_files(tmp_path / "src", FILES)
    progress = Progress()
    d = FileTransferDef(
        LocalDatasetConnConf(), None, LocalDatasetConnConf(), None, [str(source)], str(tmp_path / "copy"), str(source)
    )
    manager, result = run(d, progress)
    assert result.success and worker.calls() == []
    assert (tmp_path / "copy" / "sub" / "b.csv").read_bytes() == FILES["sub/b.csv"]
    assert progress.reports == [(str(source / name), len(data)) for name, data in FILES.items()]


def test_local_to_cloud_through_the_worker(node, worker, s3, tmp_path, every_log, s3_conf):
    bucket = s3.make_bucket({})
    source = local_files(tmp_path / "src", FILES)
    progress = Progress()
    d = FileTransferDef(LocalDatasetConnConf(), None, s3_conf(bucket), node, [str(source)], "exports", str(source))
    manager, result = run(d, progress)
    assert result.success, result.msgs
    worker.wait_uploads(1)
    assert sorted(s3.keys(bucket)) == ["exports/a.csv", "exports/sub/b.csv"]
    assert s3.body(bucket, "exports/sub/b.csv") == FILES["sub/b.csv"]
    assert progress.totals() == {str(source / name): len(data) for name, data in FILES.items()}
    no_secret_in(every_log)


def test_cloud_to_cloud(node, worker, s3, s3_conf):
    source = s3.make_bucket({"in/a.csv": FILES["a.csv"], "in/sub/b.csv": FILES["sub/b.csv"]})
    target = s3.make_bucket({})
    progress = Progress()
    d = FileTransferDef(s3_conf(source), node, s3_conf(target), None, ["in/"], "out/", "in/")
    manager, result = run(d, progress)
    assert result.success, result.msgs
    assert sorted(s3.keys(target)) == ["out/a.csv", "out/sub/b.csv"]
    # The SDK reports each step's bytes per source key, from its own threads.
    assert progress.totals() == {"in/a.csv": 9, "in/sub/b.csv": 3000}
    assert threading.get_ident() not in progress.threads


def test_cloud_to_local(node, worker, s3, tmp_path, s3_conf):
    source = s3.make_bucket({"in/a.csv": FILES["a.csv"], "in/sub/b.csv": FILES["sub/b.csv"]})
    progress = Progress()
    target = tmp_path / "dl"
    d = FileTransferDef(s3_conf(source), node, LocalDatasetConnConf(), None, ["in/"], str(target), "in/")
    manager, result = run(d, progress)
    assert result.success, result.msgs
    assert (target / "sub" / "b.csv").read_bytes() == FILES["sub/b.csv"]
    assert progress.totals() == {"in/a.csv": 9, "in/sub/b.csv": 3000}
    assert threading.get_ident() not in progress.threads


def test_worker_to_same_worker(node, worker):
    for name, data in FILES.items():
        on_worker(worker, "/w/in/" + name, data)
    progress = Progress()
    d = FileTransferDef(WorkerFileConnConf(), node, WorkerFileConnConf(), node, ["/w/in"], "/w/copy", "/w/in")
    manager, result = run(d, progress)
    assert result.success and d.file_transfer_type is FileTransferType.NODE_TO_SAME_NODE
    with open(worker.disk_path("/w/copy/sub/b.csv"), "rb") as f:
        assert f.read() == FILES["sub/b.csv"]
    assert [c.fields for c in worker.calls("CopyFiles")] == [
        {"source_path_list": ["/w/in"], "target_dir_path": "/w/copy", "source_path_to_cut": "/w/in"}
    ]
    # Once per file, whole, after the worker's success.
    assert progress.reports == [("/w/in/a.csv", 9), ("/w/in/sub/b.csv", 3000)]


def test_worker_to_cloud(node, worker, s3, every_log, s3_conf):
    for name, data in FILES.items():
        on_worker(worker, "/w/in/" + name, data)
    bucket = s3.make_bucket({})
    progress = Progress()
    d = FileTransferDef(WorkerFileConnConf(), node, s3_conf(bucket), None, ["/w/in"], "exports", "/w/in")
    manager, result = run(d, progress)
    assert result.success, result.msgs
    assert sorted(s3.keys(bucket)) == ["exports/a.csv", "exports/sub/b.csv"]
    assert progress.reports == [("/w/in/a.csv", 9), ("/w/in/sub/b.csv", 3000)]
    # The upload request carries the storage's keys; no log line shows the secret.
    no_secret_in(every_log)


@pytest.mark.parametrize(
    "refused, message",
    [
        ("CopyFiles", "Could not copy files on Worker. Refused by the worker"),
        ("UploadWorkerFiles", "Could not upload Worker files to cloud. Refused by the worker"),
    ],
)
def test_a_worker_that_refuses_its_copy_or_upload_stops_the_transfer(node, worker, s3, refused, message, s3_conf):
    on_worker(worker, "/w/in/a.csv", b"1")
    target = WorkerFileConnConf() if refused == "CopyFiles" else s3_conf(s3.make_bucket({}))
    worker.refuse(refused)
    progress = Progress()
    d = FileTransferDef(WorkerFileConnConf(), node, target, node, ["/w/in"], "/w/copy", "/w/in")
    manager, result = run(d, progress)
    assert result.error and manager.status is S.STOPPED_WITH_ERROR
    assert message in result.msgs and progress.reports == []


def test_a_copy_of_a_missing_worker_file_is_no_success(node, worker):
    d = FileTransferDef(WorkerFileConnConf(), node, WorkerFileConnConf(), node, ["/w/none.csv"], "/w/copy", "/w/")
    manager, result = run(d)
    assert manager.status is S.STOPPED_WITH_ERROR
    assert "Could not copy files on Worker. No such file or folder: /w/none.csv" in result.msgs


@pytest.mark.parametrize(
    "make, direction",
    [
        (FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager, "up"),
        (FileTransferManagerFactory.create_download_from_worker_file_transfer_manager, "down"),
    ],
)
def test_the_factory_managers_move_one_file_each_way(node, worker, tmp_path, make, direction):
    data = b"sheet contents"
    if direction == "up":
        source = str(local_files(tmp_path / "sheets", {"s.nvx": data}) / "s.nvx")
        target = "/home/ubuntu/sheets"
    else:
        source = "/home/ubuntu/sheets/s.nvx"
        on_worker(worker, source, data)
        target = str(tmp_path / "loaded")
        os.makedirs(target)
    manager = make(source, target, node)
    ready = manager.get_ready()
    assert ready.success and manager.status is S.READY
    # The target's status as the route loaded it: nothing there yet.
    [before] = manager.handler.target_file_status_list
    assert before.file_size == -1
    result = manager.transfer()
    assert (result.success, manager.status) == (True, S.FINISHED)
    if direction == "up":
        worker.wait_uploads(1)
        with open(worker.disk_path(target + "/s.nvx"), "rb") as f:
            assert f.read() == data
    else:
        assert open(os.path.join(target, "s.nvx"), "rb").read() == data


def test_a_worker_that_refuses_a_process_is_a_connection_error(node, worker):
    worker.refuse("CreateProcess", "no room")
    manager = FileTransferManagerFactory.create_download_from_worker_file_transfer_manager("/a.nvx", "/tmp", node)
    with pytest.raises(ConnectionError, match="no room"):
        manager.get_ready()
    assert (manager.status, manager.handler) == (S.INITIAL, None)


def test_a_failed_target_listing_leaves_the_manager_not_ready(node, worker, tmp_path):
    source = local_files(tmp_path / "src", {"a.csv": b"1"})
    worker.refuse("GetFileStatus", "listing failed")
    d = FileTransferDef(LocalDatasetConnConf(), None, WorkerFileConnConf(), node, [str(source)], "/up", str(source))
    manager, result = run(d)
    assert (result.error, result.msg) == (True, "Couldn't start transfer. FileTransfer is not ready.")
    assert manager.status is S.INITIAL and worker.calls("UploadFiles") == []


def test_a_broken_download_stops_the_transfer_without_a_partial_file(node, worker, tmp_path):
    on_worker(worker, "/w/big.csv", b"y" * 5000)
    worker.part_size = 1000
    worker.download_cut_after(2)
    target = tmp_path / "dl"
    target.mkdir()
    d = FileTransferDef(WorkerFileConnConf(), node, LocalDatasetConnConf(), None, ["/w/big.csv"], str(target), "/w/")
    manager, result = run(d)
    assert result.error and manager.status is S.STOPPED_WITH_ERROR
    assert list(target.iterdir()) == []


def test_an_upload_target_outside_its_folder_is_refused_and_nothing_written(node, worker, tmp_path):
    source = local_files(tmp_path / "src", FILES)
    # The path to cut leaves "../a.csv", which climbs out of the target folder.
    d = FileTransferDef(
        LocalDatasetConnConf(),
        None,
        WorkerFileConnConf(),
        node,
        [f"{source}/sub/../a.csv"],
        "/up/inner/",
        f"{source}/sub/",
    )
    manager, result = run(d)
    assert manager.status is S.STOPPED_WITH_ERROR
    assert "Refusing path outside the target folder: " in result.msgs and worker.calls("UploadFiles") == []


def test_an_interrupt_from_the_progress_callback_is_recorded_and_goes_on(worker, tmp_path, core_logs):
    source = local_files(tmp_path / "src", FILES)

    def interrupt(path, size):
        raise KeyboardInterrupt

    d = FileTransferDef(
        LocalDatasetConnConf(), None, LocalDatasetConnConf(), None, [str(source)], str(tmp_path / "copy"), str(source)
    )
    manager = FileTransferManager(d, interrupt)
    with pytest.raises(KeyboardInterrupt):
        manager.transfer()
    assert manager.status is S.STOPPED_WITH_ERROR
    assert "Transfer stopped with error" in [r.getMessage() for r in core_logs.records]


def test_a_local_copy_of_a_missing_file_is_never_taken_as_unchanged(worker, tmp_path):
    # Source and target both missing list as size -1: that must not pass for an unchanged file.
    d = FileTransferDef(
        LocalDatasetConnConf(),
        None,
        LocalDatasetConnConf(),
        None,
        [str(tmp_path / "gone.csv")],
        str(tmp_path / "copy"),
        str(tmp_path),
    )
    manager, result = run(d)
    assert manager.status is S.STOPPED_WITH_ERROR and "FileNotFoundError" in result.msgs


def test_an_empty_worker_file_arrives_with_the_download(node, worker, tmp_path):
    on_worker(worker, "/w/out/empty.csv", b"")
    on_worker(worker, "/w/out/full.csv", b"1,2\n")
    target = tmp_path / "dl"
    target.mkdir()
    d = FileTransferDef(WorkerFileConnConf(), node, LocalDatasetConnConf(), None, ["/w/out"], str(target), "/w/out")
    manager, result = run(d)
    assert result.success
    assert {p.name: p.read_bytes() for p in target.iterdir()} == {"empty.csv": b"", "full.csv": b"1,2\n"}
