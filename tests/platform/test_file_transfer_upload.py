"""Chunked uploads from the local disk to a worker and, through it, to object storage: target paths and the
refusal of climbing ones, the unchanged-file skip, the stream on the wire (opening, parts and their
footers, the chunk size read per chunk, the closing frame), and the aborted stream after a failure."""

import os
import pathlib

import pytest

from peers.worker import NO_BODY

FOOTER_KEYS = ("NODE_PATH", "CLOUD_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH")


@pytest.fixture
def ftr():
    from norvanecore import file_transfer_route

    return file_transfer_route


@pytest.fixture
def chunk_mb(monkeypatch):
    """chunk_mb(1, 2, ...): the upload chunk setting gives these values one read after another (the last
    one from then on)."""
    from norvanecore.core_settings import core_settings_glbl

    def use(*values):
        left = list(values)
        monkeypatch.setattr(
            type(core_settings_glbl),
            "cloud__upload_chunk_mb",
            property(lambda self: left.pop(0) if len(left) > 1 else left[0]),
        )

    return use


class Gateway:
    """A websocket client double that records the stream the route sends."""

    def __init__(self, opened=True):
        from norvanecore.core_spec import OPResult

        self.opening = OPResult(success=True) if opened else OPResult(error=True, msg="no")
        self.events = []

    def api_start_multipart_app_to_node(self, request, reconnect=True):
        self.events.append(("start", request, reconnect))
        return self.opening

    def api_send_multipart_app_to_node(self, message, footer_dict=None, compress=None):
        self.events.append(("part", bytes(message), dict(footer_dict)))

    def reset_multi_part_state(self):
        self.events.append(("reset",))

    def api_stop_multipart_app_to_node(self):
        self.events.append(("stop",))

    def disconnect(self):
        self.events.append(("disconnect",))

    def parts(self):
        return [e[1:] for e in self.events if e[0] == "part"]


def make_file(path, data, epoch=1000.0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return str(path)


def status(path, size, epoch):
    from norvanecore.api_def import FileStatus

    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


def stream(worker, timeout=5.0):
    """The frames of the upload stream once the worker has read its STOP frame (or the time-out passed)."""
    worker.wait_frames(until=lambda f: bool(f.footer and f.footer.get("STOP_MULTI_PART_APP_TO_NODE")), timeout=timeout)
    return list(worker.frames)


def parts_of(frames):
    return [f for f in frames if f.footer and ("NODE_PATH" in f.footer or "CLOUD_PATH" in f.footer)]


def route_keys(footer):
    return [k for k in footer if k in FOOTER_KEYS]


@pytest.mark.parametrize(
    "target_dir, source, cut, expected",
    [
        ("/home/ubuntu/shared/", "C:\\data\\my file.csv", None, "/home/ubuntu/shared/C/data/my_file.csv"),
        ("/home/ubuntu/my docs", "/x/a.csv", None, "/home/ubuntu/my_docs/x/a.csv"),
        ("/home/ubuntu/shared", "/Users/me/proj/data/x.csv", "/Users/me/proj", "/home/ubuntu/shared/data/x.csv"),
        ("/home/ubuntu/shared", "/Users/me/proj/data/x.csv", "/Users/me/proj/", "/home/ubuntu/shareddata/x.csv"),
        ("/home/ubuntu/shared", "/Users/me/proj/data/x.csv", "/opt", "/home/ubuntu/shared/Users/me/proj/data/x.csv"),
        ("/home/ubuntu/shared", "/a/proj/b/proj/x.csv", "proj", "/home/ubuntu/shared/a/b/proj/x.csv"),
        ("/home/ubuntu/shared", "/x/a.csv", "", "/home/ubuntu/shared/x/a.csv"),
        ("/home/ubuntu/shared/", "//server/x.csv", None, "/home/ubuntu/shared//server/x.csv"),
        ("/t", "d:x", None, "/td/x"),
        ("/t/", "/a/../b", None, "/t/a/../b"),
    ],
)
def test_target_paths(ftr, target_dir, source, cut, expected):
    assert ftr.UploadFileTransferRoute._generate_path_for_target(target_dir, source, cut) == expected
    route = ftr.LocalToWorkerFileTransferRoute(None, [source, source], target_dir, None, cut)
    assert route.target_path_list == [expected, expected]


@pytest.mark.parametrize(
    "target_dir, source, cut, target",
    [
        ("/w/in", "/../etc/x", None, "/w/in/../etc/x"),
        ("/w/in/", "..\\x.csv", None, "/w/in/../x.csv"),
        ("/w/in", "/a/../../x", None, "/w/in/a/../../x"),
        ("/w/in/", "/src/../up/x", "/src/", "/w/in/../up/x"),
        ("/w/in", "/a/./../..", None, "/w/in/a/./../.."),
        ("", "../x", None, "../x"),
        ("/w/in", "c/../..", None, "/w/inc/../.."),
    ],
)
def test_climbing_targets_are_refused_before_anything_is_sent(
    ftr, gateway, worker, tmp_path, target_dir, source, cut, target
):
    good = make_file(tmp_path / "good.csv", b"fine")
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [good], "/w/in/", skip_unmodified_files=False)
    route.source_file_status_list = [status(good, 4, 1000.0), status(source, 4, 1000.0)]
    route.target_dir_path, route.source_path_to_cut = target_dir, cut
    with pytest.raises(ValueError) as err:
        route.transfer()
    assert str(err.value) == "Refusing path outside the target folder: " + target
    assert worker.frames == [] and list(worker.disk.iterdir()) == []


@pytest.mark.parametrize(
    "target_dir, tail, landed",
    [
        ("/w/in", "/a/../x.csv", "w/in/x.csv"),  # climbs back only inside the appended part
        ("/w/in", "../x.csv", "w/in../x.csv"),  # ".." glued to the folder's last name is part of a name
    ],
)
def test_parent_components_that_stay_inside_are_sent(ftr, gateway, worker, tmp_path, target_dir, tail, landed):
    make_file(tmp_path / "x.csv", b"data")  # tmp/a/../x.csv
    make_file(tmp_path / "a" / "x.csv", b"data")  # tmp/a/a/../x.csv
    (tmp_path / "a" / "a").mkdir()
    cut = str(tmp_path / "a") if tail.startswith("/") else str(tmp_path / "a") + "/"
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [cut + tail], target_dir, None, cut, False)
    route.load_source_file_status()
    route.transfer()
    stream(worker)
    assert (worker.disk / landed).read_bytes() == b"data"


def test_stream_on_the_wire(ftr, gateway, worker, tmp_path, chunk_mb, core_logs):
    chunk_mb(1)
    mib = 1 << 20
    one_chunk = make_file(tmp_path / "src" / "one.bin", os.urandom(mib), epoch=1234.5)
    two_parts = make_file(tmp_path / "src" / "sub" / "two.bin", b"y" * (mib + 1), epoch=1500.25)
    empty = make_file(tmp_path / "src" / "empty.bin", b"", epoch=1600.0)
    progress = []
    route = ftr.LocalToWorkerFileTransferRoute(
        gateway, [str(tmp_path / "src")], "/w/in", lambda *a: progress.append(a), str(tmp_path / "src"), False
    )
    assert route.load_source_file_status().success
    route.source_file_status_list.sort(key=lambda s: s.file_path)
    route.source_file_status_list.append(status(one_chunk, mib, 0.0))  # a time of zero is not sent
    route.transfer()
    frames = stream(worker)

    opening, closing = frames[0], frames[-1]
    assert worker.request_names() == ["UploadFiles"] and worker.calls("UploadFiles")[0].fields == {}
    assert opening.footer == {"START_MULTI_PART_APP_TO_NODE": True}
    assert closing.body == NO_BODY and closing.footer == {"STOP_MULTI_PART_APP_TO_NODE": True}
    sent = parts_of(frames)
    assert len(frames) == len(sent) + 2
    assert [(route_keys(f.footer), f.footer["NODE_PATH"], len(f.body)) for f in sent] == [
        (["NODE_PATH", "FILE_MODIFIED_EPOCH"], "/w/in/one.bin", mib),
        (["NODE_PATH", "FILE_MODIFIED_EPOCH"], "/w/in/sub/two.bin", mib),
        (["NODE_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH"], "/w/in/sub/two.bin", 1),
        (["NODE_PATH"], "/w/in/one.bin", mib),
    ]
    assert sent[1].footer["FILE_MODIFIED_EPOCH"] == 1500.25 and sent[2].footer["FILE_CHUNK"] is True
    assert progress == [(one_chunk, mib), (two_parts, mib), (two_parts, 1), (one_chunk, mib)]
    assert (worker.disk / "w/in/sub/two.bin").read_bytes() == b"y" * (mib + 1)
    assert os.stat(worker.disk / "w/in/sub/two.bin").st_mtime == 1500.25
    assert gateway.multi_part_app_to_node is False and not gateway.webs.connected

    lines = [r.getMessage() for r in core_logs.records]
    assert (
        lines.count(f"Sending file {two_parts} ") == 1
        and lines.count(f"Sending file {two_parts}  additional chunk") == 1
    )
    assert f"Sent file: {empty}" in lines and f"Sending file {empty} " not in lines


def test_chunk_size_is_read_for_every_chunk(ftr, gateway, worker, tmp_path, chunk_mb):
    mib = 1 << 20
    local = make_file(tmp_path / "big.bin", os.urandom(3 * mib + 5))
    chunk_mb(1, 2, 1)
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local], "/w/", skip_unmodified_files=False)
    route.load_source_file_status()
    route.transfer()
    sent = parts_of(stream(worker))
    assert [len(f.body) for f in sent] == [mib, 2 * mib, 5]
    assert (worker.disk / "w" / local.lstrip("/")).read_bytes() == open(local, "rb").read()


@pytest.mark.parametrize("epoch, footer_epoch", [(None, None), (0, None), (0.0, None), (-1.0, -1.0), (12.5, 12.5)])
def test_modified_time_in_the_footer(ftr, tmp_path, epoch, footer_epoch):
    local = make_file(tmp_path / "a.csv", b"abc")
    gateway = Gateway()
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local], "/w")
    route._send_file_in_chunks(local, "/w/a.csv", epoch)
    [(body, footer)] = gateway.parts()
    assert body == b"abc" and footer.get("FILE_MODIFIED_EPOCH") == footer_epoch


E = 0.0  # from zero the differences are the offsets themselves, without rounding


@pytest.mark.parametrize(
    "targets, skip, sent",
    [
        ([("/w/a.csv", 3, E + 0.0000999)], True, False),
        ([("/w/a.csv", 3, E - 0.0000999)], True, False),
        ([("/w/a.csv", 3, E + 0.0001)], True, True),
        ([("/w/a.csv", 4, E)], True, True),
        ([("/w/b.csv", 3, E)], True, True),
        ([("/w/a.csv", 4, E), ("/w/a.csv", 3, E)], True, True),  # the first equal path decides
        ([("/w/a.csv", 3, E), ("/w/a.csv", 4, E)], True, False),
        ([("/w/a.csv", 3, E)], False, True),
        (None, False, True),
    ],
)
def test_unchanged_files_are_skipped(ftr, tmp_path, core_logs, targets, skip, sent):
    local = make_file(tmp_path / "a.csv", b"abc")
    gateway = Gateway()
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local], "/w", None, str(tmp_path), skip)
    route.source_file_status_list = [status(local, 3, E)]
    route.target_file_status_list = None if targets is None else [status(*t) for t in targets]
    route.transfer()
    assert len(gateway.parts()) == (1 if sent else 0)
    assert gateway.events[-2:] == [("reset",), ("stop",)]
    lines = [r.getMessage() for r in core_logs.records]
    assert (f"File not changed, will not be sent. {local}" in lines) is not sent
    assert f"Sent file: {local}" in lines or not sent


def test_a_missing_source_is_never_unchanged(ftr, tmp_path):
    gone = str(tmp_path / "gone.csv")
    route = ftr.LocalToWorkerFileTransferRoute(Gateway(), [gone], "/w", None, str(tmp_path))
    route.load_source_file_status()
    route.target_file_status_list = [status("/w/gone.csv", -1, -1.0)]
    with pytest.raises(FileNotFoundError):
        route.transfer()


def test_home_folder_paths(ftr, tmp_path, core_logs):
    home = os.path.expanduser("~")
    make_file(pathlib.Path(home) / "up" / "h.csv", b"home")
    progress = []
    gateway = Gateway()
    route = ftr.LocalToWorkerFileTransferRoute(
        gateway, ["~/up/h.csv"], "/w/", lambda *a: progress.append(a), None, False
    )
    route.source_file_status_list = [status("~/up/h.csv", 4, 5.0)]
    route.transfer()
    assert gateway.parts() == [(b"home", {"NODE_PATH": "/w/~/up/h.csv", "FILE_MODIFIED_EPOCH": 5.0})]
    assert progress == [(home + "/up/h.csv", 4)]
    lines = [r.getMessage() for r in core_logs.records]
    assert "Sent file: ~/up/h.csv" in lines and f"Sending file {home}/up/h.csv " in lines


def test_empty_list_opens_and_closes_the_stream(ftr, core_logs):
    gateway = Gateway()
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [], "/w")
    route.source_file_status_list = []
    core_logs.clear()
    route.transfer()
    assert [e[0] for e in gateway.events] == ["start", "reset", "stop"]
    assert gateway.events[0][2] is False and type(gateway.events[0][1]).__name__ == "UploadFilesRequest"
    assert [r for r in core_logs.records if r.name == "norvane.core"] == []


def test_refused_opening_sends_nothing(ftr, gateway, worker, tmp_path):
    local = make_file(tmp_path / "a.csv", b"abc")
    worker.refuse("UploadFiles")
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local], "/w", skip_unmodified_files=False)
    route.load_source_file_status()
    with pytest.raises(AssertionError) as err:
        route.transfer()
    assert str(err.value) == ""
    assert worker.request_names() == ["UploadFiles"] and parts_of(worker.frames) == []


def test_refused_opening_sends_nothing_under_optimize(worker, tmp_path, run_python):
    local = make_file(tmp_path / "a.csv", b"abc")
    worker.refuse("UploadFiles")
    run = run_python(
        f"""
        import sys
        assert sys.flags.optimize == 1
        from norvanecore.cloud_spec import LocalCloudMachine
        from norvanecore.webs_gateway import WebSocketClient
        from norvanecore.file_transfer_route import LocalToWorkerFileTransferRoute
        node = LocalCloudMachine(dns_address="127.0.0.1")
        node.port = 50000
        route = LocalToWorkerFileTransferRoute(WebSocketClient(node, process_id={worker.process_id}), [{local!r}],
                                               "/w", skip_unmodified_files=False)
        route.load_source_file_status()
        try:
            route.transfer()
        except AssertionError:
            print("refused")
        """,
        flags=("-O",),
    ).check()
    assert run.stdout.strip() == "refused"
    assert worker.request_names() == ["UploadFiles"] and parts_of(worker.frames) == []


class Interrupt:
    def __init__(self, exc):
        self.exc = exc

    def __call__(self, path, length):
        raise self.exc


@pytest.mark.parametrize(
    "failure, error",
    [
        ("missing file", FileNotFoundError),
        ("callback raises", RuntimeError),
        ("callback interrupted", KeyboardInterrupt),
        ("no source list", AssertionError),
        ("no target list", AssertionError),
    ],
)
def test_failure_with_the_stream_open_aborts_it(ftr, gateway, worker, tmp_path, failure, error):
    first = make_file(tmp_path / "first.csv", b"one")
    second = make_file(tmp_path / "second.csv", b"two")
    callback = {
        "callback raises": Interrupt(RuntimeError("progress")),
        "callback interrupted": Interrupt(KeyboardInterrupt()),
    }.get(failure)
    route = ftr.LocalToWorkerFileTransferRoute(
        gateway, [first, second], "/w", callback, str(tmp_path), failure == "no target list"
    )
    route.load_source_file_status()
    if failure == "missing file":
        os.remove(second)
    if failure == "no source list":
        route.source_file_status_list = None
    with pytest.raises(error):
        route.transfer()
    assert gateway.multi_part_app_to_node is False and not gateway.webs.connected
    [upload] = worker.wait_uploads()
    expected = {
        "missing file": ["/w/first.csv"],
        "callback raises": ["/w/first.csv"],
        "callback interrupted": ["/w/first.csv"],
    }.get(failure, [])
    assert upload.state == "aborted" and upload.written == expected
    assert [footer.get("NODE_PATH") for footer, _ in upload.frames] == expected


def test_local_to_worker_target_status(ftr, gateway, worker, tmp_path):
    make_file(worker.disk / "w" / "a.csv", b"abc", epoch=77.0)
    local = make_file(tmp_path / "a.csv", b"abc")
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local, str(tmp_path / "none.csv")], "/w", None, str(tmp_path))
    result = route.load_target_file_status()
    assert result.success
    assert [(s.file_path, s.file_size, s.file_epoch) for s in route.target_file_status_list][0] == ("/w/a.csv", 3, 77.0)
    assert worker.calls("GetFileStatus")[0].fields == {"node_path_list": ["/w/a.csv", "/w/none.csv"], "recursive": True}


def test_local_to_cloud_needs_an_s3_target(ftr, tmp_path, worker, gateway):
    from norvanecore.api_base import LocalDatasetConnConf

    local = make_file(tmp_path / "a.csv", b"abc")
    route = ftr.LocalToCloudFileTransferRoute(
        gateway, LocalDatasetConnConf(), [local], "up/", skip_unmodified_files=False
    )
    route.load_source_file_status()
    with pytest.raises(AssertionError) as err:
        route.transfer()
    assert str(err.value) == "" and worker.frames == []


def test_local_to_cloud_lands_in_the_bucket(ftr, gateway, worker, s3, tmp_path, chunk_mb, s3_conf):
    chunk_mb(1)
    bucket = s3.make_bucket()
    data = os.urandom((1 << 20) + 3)
    local = make_file(tmp_path / "up" / "b.bin", data, epoch=321.0)
    progress = []
    route = ftr.LocalToCloudFileTransferRoute(
        gateway,
        s3_conf(bucket),
        [str(tmp_path / "up")],
        "in/",
        lambda *a: progress.append(a),
        str(tmp_path / "up"),
        False,
    )
    assert route.target_conn_conf.s3_bucket == bucket and route.target_path_list == ["in/"]
    route.load_source_file_status()
    route.transfer()
    [upload] = worker.wait_uploads()
    assert upload.name == "UploadFilesToCloud" and upload.state == "stopped"
    assert upload.fields["conn_conf"]["s3_bucket"] == bucket
    assert [route_keys(footer) for footer, _ in upload.frames[:-1]] == [
        ["CLOUD_PATH", "FILE_MODIFIED_EPOCH"],
        ["CLOUD_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH"],
    ]
    assert {footer["CLOUD_PATH"] for footer, _ in upload.frames[:-1]} == {"in/b.bin"}
    assert upload.frames[-1][0] == {"STOP_MULTI_PART_APP_TO_NODE": True}
    assert s3.keys(bucket) == ["in/b.bin"] and s3.body(bucket, "in/b.bin") == data
    assert progress == [(local, 1 << 20), (local, 3)]


@pytest.mark.parametrize(
    "target_dir, source, target",
    [
        ("/w/in/", "/s", "/w/in/"),
        ("/w/in/", "/s/", "/w/in/"),
        ("/w/in/", "/s/.", "/w/in/."),
        ("/w/in/", ".", "/w/in/."),
        ("/w/in", "", "/w/in"),
    ],
)
def test_a_target_naming_the_target_folder_is_refused_before_anything_is_sent(
    ftr, gateway, worker, tmp_path, target_dir, source, target
):
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [], target_dir, None, "/s", False)
    route.source_file_status_list = [status(source, 4, 1000.0)]
    assert route._generate_path_for_target(target_dir, source, "/s") == target
    with pytest.raises(ValueError) as err:
        route.transfer()
    assert str(err.value) == "Refusing path outside the target folder: " + target
    assert worker.frames == [] and list(worker.disk.iterdir()) == []


def test_a_refused_upload_names_only_the_files_of_its_own_stream(ftr, gateway, worker, tmp_path):
    # The client's own upload whose closing frame met a closed connection leaves its list of files behind; a
    # later stream on the same client, refused at its end, must not name them as its own.
    earlier = make_file(tmp_path / "earlier.csv", b"1,2\n")
    gateway.api_upload_files([earlier], "/w/", skip_unmodified_files=False)
    worker.upload_fault = "close"
    with pytest.raises(Exception):
        gateway.api_stop_multipart_app_to_node()
    worker.upload_fault = "refuse"
    local = make_file(tmp_path / "now.csv", b"3,4\n")
    route = ftr.LocalToWorkerFileTransferRoute(gateway, [local], "/w/", skip_unmodified_files=False)
    route.load_source_file_status()
    with pytest.raises(SystemError) as err:
        route.transfer()
    assert str(err.value) == (f"upload of {local} failed: The worker did not keep the upload: No space left on device")
