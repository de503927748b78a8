"""File upload and download over multi-part streams: path mappings, the unchanged-file test, parts and
their footers on the wire, and the download folder's containment."""

import ntpath
import os
import types

import pytest

from gateway_helpers import messages
from peers.worker import NO_BODY, message, response

WC = "WebSocketClient"


@pytest.fixture
def gateway():
    from norvanecore import webs_gateway

    return webs_gateway


@pytest.mark.parametrize(
    "node_dir, local, cut, expected",
    [
        ("/data/in", "/tmp/d/a.csv", None, "/data/in/tmp/d/a.csv"),
        ("/data/in", "/tmp/d/a.csv", "/tmp/d", "/data/in/a.csv"),
        ("/data/in", "C:\\data\\sales\\a.csv", "C:\\data", "/data/in/sales/a.csv"),
        ("/data/in", "C:\\data\\sales\\a.csv", None, "/data/in/C/data/sales/a.csv"),
        ("/data/in", "a.csv", None, "/data/in/a.csv"),
        ("/data/in/", "/tmp/d/a.csv", "/tmp/d", "/data/in/a.csv"),
        ("/data/in/", "a.csv", "", "/data/in/a.csv"),
        ("/data/in", "/tmp/d/a.csv", "d", "/data/in/tmp/a.csv"),
        ("/data/in", "/tmp/d/a.csv", "/elsewhere", "/data/in/tmp/d/a.csv"),
        ("/data/in", "x///y", None, "/data/in/x/y"),
    ],
)
def test_path_for_node(gateway, node_dir, local, cut, expected):
    assert getattr(gateway, WC)._generate_path_for_node(node_dir, local, cut) == expected


@pytest.mark.parametrize(
    "windows, node_path, folder, cut, expected",
    [
        (False, "/data/out/x/a.csv", "/tmp/dl", "/data/out", "/tmp/dl/x/a.csv"),
        (False, "/data/out/x/a.csv", "/tmp/dl", None, "/tmp/dl/data/out/x/a.csv"),
        (False, "data/a.csv", "/tmp/dl", None, "/tmp/dl/data/a.csv"),
        (True, "/data/out/x/a.csv", "C:\\dl", "/data/out", "C:\\dl\\x\\a.csv"),
    ],
)
def test_path_for_local(gateway, monkeypatch, windows, node_path, folder, cut, expected):
    if windows:
        monkeypatch.setattr(gateway.OSHelper, "is_windows", staticmethod(lambda: True))
        monkeypatch.setattr(gateway, "os", types.SimpleNamespace(path=ntpath))
    assert getattr(gateway, WC)._generate_path_for_local(node_path, folder, cut) == expected


def make_file(path, data, epoch=1000.0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


@pytest.fixture
def local_tree(tmp_path):
    root = tmp_path / "src"
    make_file(root / "a.csv", b"a,b\n1,2\n")
    make_file(root / "sub" / "b.txt", b"bee")
    make_file(root / "skip.pyc", b"compiled")
    return root


def finish_upload(client, worker):
    """The caller's close, then the worker's frames once it has read them all."""
    client.api_stop_multipart_app_to_node()
    # The worker applies each part before it reads the next frame: after the stop frame all are applied.
    return worker.wait_frames(until=lambda f: bool(f.footer and f.footer.get("STOP_MULTI_PART_APP_TO_NODE")))


def parts(frames):
    return [f for f in frames if f.footer and "NODE_PATH" in f.footer]


@pytest.mark.parametrize("recursive, uploaded", [(False, ["a.csv"]), (True, ["a.csv", "sub/b.txt"])])
def test_upload_then_skip_unchanged(client, worker, local_tree, ws_logs, recursive, uploaded):
    client.api_upload_files([str(local_tree)], "/data/in", str(local_tree), recursive)
    assert client.multi_part_app_to_node is False and client.webs.connected
    frames = finish_upload(client, worker)
    assert worker.request_names() == ["GetFileStatus", "UploadFiles"]
    assert worker.requests()[0].body.endswith('"node_path_list":["/data/in/"],"recursive":%s}' % str(recursive).lower())
    assert sorted(f.footer["NODE_PATH"] for f in parts(frames)) == ["/data/in/" + u for u in uploaded]
    for name in uploaded:
        on_disk = worker.disk / "data" / "in" / name
        assert on_disk.read_bytes() == (local_tree / name).read_bytes() and os.stat(on_disk).st_mtime == 1000.0
        assert f"Sent file: {local_tree / name}" in messages(ws_logs)
    assert len(worker.handshakes) == 1

    worker.reset()
    ws_logs.clear()
    client.api_upload_files([str(local_tree)], "/data/in", str(local_tree), recursive)
    frames = finish_upload(client, worker)
    assert parts(frames) == []
    assert f"File not changed, will not be sent. {local_tree / 'a.csv'}" in messages(ws_logs)


@pytest.mark.parametrize(
    "size_delta, epoch_delta, sent",
    [
        (0, 0.00009, False),
        (0, 0.0001, True),
        (0, 0.0002, True),
        (0, -0.00009, False),
        (1, 0.0, True),
    ],
)
def test_unchanged_file_test_on_upload(client, worker, tmp_path, size_delta, epoch_delta, sent):
    # From epoch 0 the differences are the deltas themselves, with no rounding of a sum.
    local = make_file(tmp_path / "one.bin", b"12345", epoch=0.0)
    status = {"file_path": "/in/one.bin", "file_size": 5 + size_delta, "file_epoch": epoch_delta}
    worker.reply([response("GetFileStatus", {"file_status_list": [status]})], match="GetFileStatus")
    client.api_upload_files([str(local)], "/in", str(tmp_path))
    assert len(parts(finish_upload(client, worker))) == (1 if sent else 0)


def test_upload_parts_footers_and_compression(client, worker, tmp_path, ws_logs, monkeypatch):
    monkeypatch.setattr(type(client.core_settings), "cloud__upload_chunk_mb", property(lambda self: 1))
    data = os.urandom(1 << 20) + b"z" * ((1 << 20) + 100)
    big = make_file(tmp_path / "big.bin", data, epoch=1234.5)
    empty = make_file(tmp_path / "empty.bin", b"")
    zero = make_file(tmp_path / "zero.bin", b"0", epoch=0)
    client.api_upload_files([str(big), str(empty), str(zero)], "/in", str(tmp_path), skip_unmodified_files=False)
    frames = finish_upload(client, worker)
    assert worker.request_names() == ["UploadFiles"]
    sent = parts(frames)
    assert [f.footer for f in sent] == [
        {"NODE_PATH": "/in/big.bin", "FILE_MODIFIED_EPOCH": 1234.5, "COMPRESSION": "lz4"},
        {"NODE_PATH": "/in/big.bin", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1234.5, "COMPRESSION": "lz4"},
        {"NODE_PATH": "/in/big.bin", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1234.5},
        {"NODE_PATH": "/in/zero.bin"},
    ]
    assert [f.kind for f in sent] == ["binary"] * 4
    assert b"".join(f.body for f in sent[:3]) == data
    logs = messages(ws_logs)
    assert logs.count(f"Sending file {big} ") == 1 and logs.count(f"Sending file {big}  additional chunk") == 2
    assert f"Sent file: {empty}" in logs and f"Sending file {empty} in chunks" in logs


def test_upload_of_nothing_still_asks_and_starts(client, worker):
    client.api_upload_files([], "/in")
    finish_upload(client, worker)
    status, start = worker.requests()
    assert status.body.endswith('"node_path_list":[],"recursive":false}') and start.footer == {
        "START_MULTI_PART_APP_TO_NODE": True
    }


def test_upload_refused_at_the_start_sends_no_part(client, worker, local_tree):
    worker.reply([message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "disk full"})], match="UploadFiles")
    with pytest.raises(AssertionError):
        client.api_upload_files([str(local_tree)], "/in", skip_unmodified_files=False)
    assert parts(worker.wait_frames(1)) == [] and client.multi_part_app_to_node is True


def test_upload_after_a_failed_status_query_sends_everything(client, worker, local_tree):
    worker.file_status_result = ("error", "cannot list")
    client.api_upload_files([str(local_tree / "a.csv")], "/in", str(local_tree))
    assert [f.footer["NODE_PATH"] for f in parts(finish_upload(client, worker))] == ["/in/a.csv"]


def test_upload_of_a_missing_file_fails(client, worker, tmp_path):
    with pytest.raises(FileNotFoundError):
        client.api_upload_files([str(tmp_path / "gone.csv")], "/in", str(tmp_path))
    assert client.multi_part_app_to_node is True


# --- download -----------------------------------------------------------------------------------------


@pytest.fixture
def worker_files(worker):
    small = make_file(worker.disk / "data" / "out" / "x" / "a.csv", b"s" * 9000, epoch=2000.25)
    large = make_file(worker.disk / "data" / "out" / "y" / "big.bin", os.urandom(30000), epoch=3000.5)
    worker.part_size = 20000
    return small, large


def test_download_then_skip_unchanged(client, worker, worker_files, tmp_path, ws_logs):
    dl = tmp_path / "dl"
    client.api_download_files(["/data/out"], str(dl), "/data/out", True)
    for source, name in zip(worker_files, ("x/a.csv", "y/big.bin")):
        target = dl / name
        assert target.read_bytes() == source.read_bytes()
        assert os.stat(target).st_mtime == os.stat(source).st_mtime
    request = worker.requests()[-1]
    assert request.footer == {"START_MULTI_PART_NODE_TO_APP": True}
    assert '"node_path_list":["/data/out/x/a.csv","/data/out/y/big.bin"]' in request.body
    assert f"Saved file {dl / 'y/big.bin'} file op: ab" in messages(ws_logs)
    assert client.multi_part_node_to_app is False and client._local_dir_to_download_files is None

    ws_logs.clear()
    client.api_download_files(["/data/out"], str(dl), "/data/out", True)
    assert worker.request_names()[-1] == "GetFileStatus"
    assert messages(ws_logs)[-1] == "Have no files to download"


@pytest.mark.parametrize(
    "size_delta, epoch_delta, fetched",
    [
        (0, 0.00005, False),
        (0, 0.0002, True),
        (1, 0.0, True),
    ],
)
def test_unchanged_file_test_on_download(client, worker, tmp_path, size_delta, epoch_delta, fetched):
    dl = tmp_path / "dl"
    make_file(dl / "f.bin", b"local", epoch=1000.0)
    status = {"file_path": "/w/f.bin", "file_size": 5 + size_delta, "file_epoch": 1000.0 + epoch_delta}
    worker.reply([response("GetFileStatus", {"file_status_list": [status]})], match="GetFileStatus")
    remote = b"R" * status["file_size"]
    worker.reply(
        [
            message(remote, {"NODE_PATH": "/w/f.bin"}),
            message(NO_BODY, {"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": "success"}),
        ],
        match="DownloadFiles",
    )
    client.api_download_files(["/w/f.bin"], str(dl), "/w")
    assert (dl / "f.bin").read_bytes() == (remote if fetched else b"local")


def test_a_file_missing_on_both_sides_is_never_unchanged(client, worker, tmp_path):
    # The worker lists the missing path as (path, -1, -1.0), as the local listing does.
    worker.reply(
        [
            response(
                "GetFileStatus",
                {"file_status_list": [{"file_path": "/w/gone.bin", "file_size": -1, "file_epoch": -1.0}]},
            )
        ],
        match="GetFileStatus",
    )
    client.api_download_files(["/w/gone.bin"], str(tmp_path / "dl"), "/w")
    assert worker.request_names() == ["GetFileStatus", "DownloadFiles"]


@pytest.mark.parametrize("skip, names", [(False, []), (True, ["GetFileStatus"])])
def test_download_of_nothing(client, worker, tmp_path, ws_logs, skip, names):
    client.api_download_files([], str(tmp_path), skip_unmodified_files=skip)
    assert worker.request_names() == names
    assert messages(ws_logs)[-1] == "Have no files to download"
    assert client._local_dir_to_download_files == str(tmp_path)


@pytest.mark.parametrize("before", [None, b"stale copy"])
def test_a_listed_empty_file_is_downloaded_empty(client, worker, worker_files, tmp_path, before):
    # The worker sends no part for an empty file: the listing is what says it is there, empty.
    make_file(worker.disk / "data" / "out" / "x" / "empty.txt", b"", epoch=1500.5)
    dl = tmp_path / "dl"
    if before is not None:
        make_file(dl / "x" / "empty.txt", before)
    client.api_download_files(["/data/out"], str(dl), "/data/out", True)
    assert (dl / "x" / "empty.txt").read_bytes() == b""
    assert os.stat(dl / "x" / "empty.txt").st_mtime == 1500.5
    assert sorted(os.listdir(dl / "x")) == ["a.csv", "empty.txt"]
    assert (dl / "x" / "a.csv").read_bytes() == worker_files[0].read_bytes()


def test_download_after_a_failed_status_query_does_nothing(client, worker, worker_files, tmp_path):
    worker.file_status_result = ("error", "cannot list")
    client.api_download_files(["/data/out"], str(tmp_path / "dl"), "/data/out", True)
    assert worker.request_names() == ["GetFileStatus"] and not (tmp_path / "dl").exists()


def test_download_without_skipping_asks_for_the_folder(client, worker, worker_files, tmp_path):
    client.api_download_files(["/data/out"], str(tmp_path / "dl"), "/data/out", True, False)
    assert worker.request_names() == ["DownloadFiles"]
    assert '"node_path_list":["/data/out"],"recursive":true' in worker.requests()[0].body
    assert (tmp_path / "dl" / "x" / "a.csv").exists()


def test_download_failure_reported_by_the_worker(client, worker, worker_files, tmp_path):
    # The file the failed stream carried was never confirmed: the previous copy stays, no staged file is left.
    make_file(tmp_path / "x" / "a.csv", b"previous")
    worker.download_result = ("error", "boom")
    with pytest.raises(
        SystemError,
        match="^Cloud not download files. boom; download of /data/out/x/a.csv failed: the worker sent 9,000 bytes$",
    ):
        client.api_download_files(["/data/out/x/a.csv"], str(tmp_path), "/data/out", skip_unmodified_files=False)
    assert os.listdir(tmp_path / "x") == ["a.csv"] and (tmp_path / "x" / "a.csv").read_bytes() == b"previous"


def scripted_download(worker, frames, result="success"):
    worker.reply(
        list(frames) + [message(NO_BODY, {"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": result})],
        match="DownloadFiles",
    )


@pytest.mark.parametrize("chunk, content", [(True, b"oldnew"), (1, b"new"), ("yes", b"new"), (False, b"new")])
def test_only_a_true_chunk_mark_appends(client, worker, tmp_path, chunk, content):
    make_file(tmp_path / "f.bin", b"old")
    scripted_download(worker, [message(b"new", {"NODE_PATH": "/f.bin", "FILE_CHUNK": chunk})])
    client.api_download_files(["/f.bin"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "f.bin").read_bytes() == content


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
@pytest.mark.parametrize("chunk", [False, True])
def test_a_download_over_an_earlier_copy_keeps_its_permission_bits(client, worker, tmp_path, mode, chunk):
    # The parts replace the file as writing it in place would: a copy its owner made private stays private.
    make_file(tmp_path / "f.bin", b"old")
    os.chmod(tmp_path / "f.bin", mode)
    scripted_download(worker, [message(b"new", {"NODE_PATH": "/f.bin", "FILE_CHUNK": chunk})])
    client.api_download_files(["/f.bin"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "f.bin").read_bytes() == (b"oldnew" if chunk else b"new")
    assert os.stat(tmp_path / "f.bin").st_mode & 0o7777 == mode


@pytest.mark.parametrize("epoch, expected", [(None, None), (0, None), (-5, None), (4000.75, 4000.75)])
def test_modification_time_of_a_downloaded_part(client, worker, tmp_path, epoch, expected):
    footer = {"NODE_PATH": "/deep/er/f.bin"}
    if epoch is not None:
        footer["FILE_MODIFIED_EPOCH"] = epoch
    scripted_download(worker, [message(b"data", footer)])
    client.api_download_files(["/deep/er/f.bin"], str(tmp_path), skip_unmodified_files=False)
    target = tmp_path / "deep" / "er" / "f.bin"
    assert target.read_bytes() == b"data"
    if expected is None:
        assert os.stat(target).st_mtime > 1e9
    else:
        assert os.stat(target).st_mtime == expected


@pytest.mark.parametrize(
    "node_path, cut, escapes_to",
    [
        ("/../../outside/x", None, "outside/x"),
        ("/data/out/../../../outside/x", "/data/out", "outside/x"),
        ("//outside/x", None, None),
        ("/../dl-x/a", None, "dl-x/a"),
        ("/data/out", "/data/out", None),
        ("/", None, None),
    ],
    ids=[
        "parent-steps",
        "parent-steps-after-cut",
        "still-absolute",
        "sibling-with-the-same-prefix",
        "the-folder-itself",
        "root",
    ],
)
def test_download_never_writes_outside_its_folder(client, worker, tmp_path, node_path, cut, escapes_to):
    dl = tmp_path / "box" / "dl"
    dl.mkdir(parents=True)
    scripted_download(worker, [message(b"evil", {"NODE_PATH": node_path})])
    with pytest.raises(PermissionError, match="outside the download folder"):
        client.api_download_files([node_path], str(dl), cut, skip_unmodified_files=False)
    assert list(dl.iterdir()) == []
    assert sorted(p.name for p in (tmp_path / "box").iterdir()) == ["dl"]
    if escapes_to:
        assert not (tmp_path / "box" / escapes_to).exists()


def test_handler_checks(client, worker, tmp_path):
    tmp_path = tmp_path / "dl"
    tmp_path.mkdir()
    scripted_download(worker, [message(b"x", {"NODE_PATH": "/f"})])
    with pytest.raises(AssertionError):
        client.api_download_files(["/f"], "", skip_unmodified_files=False)
    client._local_dir_to_download_files = str(tmp_path)
    for footer in (None, {}, {"FILE_CHUNK": True}):
        with pytest.raises(AssertionError):
            client._api_download_files_request_handler(b"x", None, footer)
    assert list(tmp_path.iterdir()) == []
