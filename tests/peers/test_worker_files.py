"""The fake worker's file service: listings, object-storage trees, upload and download streams, copies and
uploads done on the worker, and its disk's containment. Requests and parts are written and replies read with
the message layout alone (a plain websocket client, `peers.framing`, lz4 and plain boto3), never with the
package's gateway."""

import json
import os
import time

import lz4.frame
import pytest
from websockets.sync.client import connect

from peers import framing
from peers.wire_client import request

NO_BODY = ")NO_BODY("


def read(raw):
    """(footer, body) of a reply, the body decompressed and decoded as the worker marked it."""
    footer, body = framing.split(raw)
    if footer and footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return footer, body


def exchange(ws, name, **fields):
    """(footer, record or None) of one request's reply."""
    ws.send(request(name, **fields))
    footer, body = read(ws.recv(timeout=10))
    return footer, (None if body in (NO_BODY, b"") else json.loads(body))


def make(worker, path, data=b"", epoch=None):
    local = worker.disk / path.lstrip("/")
    local.parent.mkdir(parents=True, exist_ok=True)
    local.write_bytes(data)
    if epoch is not None:
        os.utime(local, (epoch, epoch))
    return local


@pytest.fixture
def tree(worker):
    make(worker, "/data/a.csv", b"abc", 1000.5)
    make(worker, "/data/sub/b.txt", b"", 2000.25)
    make(worker, "/other/c.bin", b"xy", 3000.0)
    return worker


@pytest.mark.parametrize(
    "paths, recursive, expected",
    [
        (["/data"], True, [("/data/a.csv", 3, 1000.5), ("/data/sub/b.txt", 0, 2000.25)]),
        (["/data"], False, [("/data/a.csv", 3, 1000.5)]),
        (["/other/c.bin", "/gone.txt"], True, [("/other/c.bin", 2, 3000.0), ("/gone.txt", -1, -1.0)]),
        ([], True, []),
    ],
)
def test_file_status_lists_files_under_each_path_and_a_missing_path_as_minus_one(tree, ws, paths, recursive, expected):
    footer, record = exchange(ws, "GetFileStatus", node_path_list=paths, recursive=recursive)
    assert footer["OP_RESULT"] == "success"
    assert [(s["file_path"], s["file_size"], s["file_epoch"]) for s in record["file_status_list"]] == expected
    assert record["meta"] == {"meta_type": "Response", "meta_name": "GetFileStatus"}


@pytest.fixture
def outside_link(worker, tmp_path):
    (tmp_path / "secret.txt").write_bytes(b"secret")
    os.symlink(tmp_path / "secret.txt", worker.disk / "link.txt")
    return "/link.txt"


@pytest.mark.parametrize(
    "name, fields",
    [
        ("GetFileStatus", {"node_path_list": ["/data/../../x"], "recursive": True}),
        ("GetFileStatus", {"node_path_list": ["LINK"], "recursive": True}),
        ("CopyFiles", {"source_path_list": ["LINK"], "target_dir_path": "/out", "source_path_to_cut": ""}),
        ("CopyFiles", {"source_path_list": ["/data/a.csv"], "target_dir_path": "/../up", "source_path_to_cut": ""}),
        (
            "UploadWorkerFiles",
            {"conn_conf": {}, "source_path_list": ["/../x"], "target_dir_path": "", "source_path_to_cut": ""},
        ),
    ],
)
def test_paths_outside_the_disk_are_refused_and_never_touched(tree, ws, outside_link, name, fields):
    fields = json.loads(json.dumps(fields).replace("LINK", outside_link))
    footer, _ = exchange(ws, name, **fields)
    assert footer["OP_RESULT"] == "error"
    assert footer["OP_RESULT_MSG"].startswith("Path outside the worker's disk: ")
    assert not (tree.disk / "out").exists() and not (tree.disk.parent / "up").exists() and not tree.copied


def test_a_download_of_a_path_outside_the_disk_ends_with_an_error_and_no_part(tree, ws):
    ws.send(request("DownloadFiles", node_path_list=["/../x"], recursive=True))
    footer, body = read(ws.recv(timeout=10))
    assert footer["STOP_MULTI_PART_NODE_TO_APP"] is True and footer["OP_RESULT"] == "error"
    assert body == NO_BODY


@pytest.mark.parametrize("name", ["GetFileStatus", "GetObjectStorageMeta", "CopyFiles", "UploadWorkerFiles"])
def test_refused_requests_get_the_scripted_error(worker, ws, name):
    worker.refuse(name, "no access", "why")
    footer, _ = exchange(ws, name, prefix="p", node_path_list=[], source_path_list=[])
    assert (footer["OP_RESULT"], footer["OP_RESULT_MSG"], footer["OP_RESULT_DETAILS"]) == ("error", "no access", "why")
    assert [c.name for c in worker.calls()] == [name]


# --- object storage --------------------------------------------------------------------------


def flat(meta_list, depth=0):
    out = []
    for m in meta_list:
        out.append((depth, m["key"], m["is_folder"], m["size"]))
        out.extend(flat(m["children"] or [], depth + 1))
    return out


@pytest.mark.parametrize(
    "prefix, expected",
    [
        (
            "data/",
            [
                (0, "data/a.csv", False, 3),
                (0, "data/in/", True, None),
                (1, "data/in/b.csv", False, 1),
                (1, "data/in/deep/", True, None),
                (2, "data/in/deep/c.csv", False, 2),
                (0, "data/inx.csv", False, 4),
            ],
        ),
        (
            "data/in",
            [
                (0, "data/in/", True, None),
                (1, "data/in/b.csv", False, 1),
                (1, "data/in/deep/", True, None),
                (2, "data/in/deep/c.csv", False, 2),
                (0, "data/inx.csv", False, 4),
            ],
        ),
        ("data/a.csv", [(0, "data/a.csv", False, 3)]),
        ("nothing/", []),
    ],
)
def test_storage_listing_is_a_folder_tree_of_the_keys_under_the_prefix(worker, s3, ws, prefix, expected):
    bucket = s3.make_bucket(
        {
            "data/a.csv": b"abc",
            "data/in/b.csv": b"b",
            "data/in/deep/c.csv": b"cc",
            "data/inx.csv": b"xxxx",
            "top.csv": b"t",
        }
    )
    conn_conf = s3.conn_conf_fields(bucket)
    footer, record = exchange(ws, "GetObjectStorageMeta", conn_conf=conn_conf, prefix=prefix)
    assert footer["OP_RESULT"] == "success", footer
    assert flat(record["meta_list"]) == expected
    leaves = [m for m in record["meta_list"] if not m["is_folder"]]
    stamp = s3.client.head_object(Bucket=bucket, Key="data/a.csv")["LastModified"]
    assert all(m["last_modified"] == stamp.isoformat() for m in leaves if m["key"] == "data/a.csv")


def test_storage_listing_errors_for_a_missing_bucket_and_for_a_scripted_prefix(worker, s3, ws):
    footer, _ = exchange(ws, "GetObjectStorageMeta", conn_conf={"s3_bucket": "no-such-bucket-here"}, prefix="a/")
    assert footer["OP_RESULT"] == "error" and "NoSuchBucket" in footer["OP_RESULT_MSG"]
    bucket = s3.make_bucket({"a/x": b"1", "b/y": b"2"})
    worker.refuse("GetObjectStorageMeta", "second refused", when=lambda fields: fields["prefix"] == "b/")
    results = [
        exchange(ws, "GetObjectStorageMeta", conn_conf={"s3_bucket": bucket}, prefix=p)[0]["OP_RESULT"]
        for p in ("a/", "b/", "a/")
    ]
    assert results == ["success", "error", "success"]


# --- upload streams --------------------------------------------------------------------------


def part(body: bytes, footer: dict, compress=False):
    if compress:
        footer = {**footer, "COMPRESSION": "lz4"}
        body = lz4.frame.compress(body)
    return framing.frame(body, footer)


STOP = framing.frame(NO_BODY, {"STOP_MULTI_PART_APP_TO_NODE": True})


def open_stream(ws, name, **fields):
    ws.send(framing.frame(request(name, **fields), {"START_MULTI_PART_APP_TO_NODE": True}))
    return read(ws.recv(timeout=10))[0]


def test_a_node_upload_writes_its_parts_applies_times_and_records_every_frame(worker, ws):
    big = os.urandom(20000)
    assert open_stream(ws, "UploadFiles")["OP_RESULT"] == "success"
    ws.send(part(b"first,", {"NODE_PATH": "/in/a.csv", "FILE_MODIFIED_EPOCH": 1234.5}))
    ws.send(part(b"second", {"NODE_PATH": "/in/a.csv", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1234.5}))
    ws.send(part(big, {"NODE_PATH": "/in/sub/big.bin"}, compress=True))
    ws.send(part(b"old", {"NODE_PATH": "/in/sub/big.bin", "FILE_CHUNK": 1}))  # only true continues a file
    ws.send(part(b"up", {"NODE_PATH": "/in/../../up.txt"}))
    ws.send(part(b"?", {"CLOUD_PATH": "k"}))
    ws.send(STOP)
    assert read(ws.recv(timeout=10))[0] == {"OP_RESULT": "success"}  # the STOP frame is answered
    [stream] = worker.wait_uploads()
    assert (stream.name, stream.state, stream.written) == ("UploadFiles", "stopped", ["/in/a.csv", "/in/sub/big.bin"])
    assert [(f.get("NODE_PATH", f.get("CLOUD_PATH")), size) for f, size in stream.frames] == [
        ("/in/a.csv", 6),
        ("/in/a.csv", 6),
        ("/in/sub/big.bin", 20000),
        ("/in/sub/big.bin", 3),
        ("/in/../../up.txt", 2),
        ("k", 1),
        (None, len(NO_BODY)),
    ]
    assert [f.get("NODE_PATH", f.get("CLOUD_PATH")) for f in stream.dropped] == ["/in/../../up.txt", "k"]
    assert (worker.disk / "in" / "a.csv").read_bytes() == b"first,second"
    assert os.stat(worker.disk / "in" / "a.csv").st_mtime == 1234.5
    assert (worker.disk / "in" / "sub" / "big.bin").read_bytes() == b"old"
    assert not (worker.disk.parent / "up.txt").exists()


def test_a_cloud_upload_puts_its_files_at_the_stop_frame(worker, s3, ws):
    bucket = s3.make_bucket()
    conn_conf = s3.conn_conf_fields(bucket)
    assert open_stream(ws, "UploadFilesToCloud", conn_conf=conn_conf)["OP_RESULT"] == "success"
    ws.send(part(b"ab", {"CLOUD_PATH": "out/a.csv", "FILE_MODIFIED_EPOCH": 5.5}))
    ws.send(part(b"cd", {"CLOUD_PATH": "out/a.csv", "FILE_CHUNK": True}))
    ws.send(part(b"", {"CLOUD_PATH": "out/empty.txt"}))
    time.sleep(0.2)  # parts are not acknowledged: the bucket stays empty until the stream ends
    assert s3.keys(bucket) == []
    ws.send(STOP)
    [stream] = worker.wait_uploads()
    assert stream.state == "stopped" and stream.fields["conn_conf"]["s3_bucket"] == bucket
    assert s3.keys(bucket) == ["out/a.csv", "out/empty.txt"]
    assert s3.body(bucket, "out/a.csv") == b"abcd"


@pytest.mark.parametrize("name, key", [("UploadFiles", "NODE_PATH"), ("UploadFilesToCloud", "CLOUD_PATH")])
def test_a_stream_dropped_without_stop_is_aborted_and_cloud_files_are_not_put(worker, s3, name, key):
    bucket = s3.make_bucket()
    with connect(f"ws://127.0.0.1:{worker.port}/w{worker.process_id}/", compression=None) as ws:
        open_stream(ws, name, conn_conf={"s3_bucket": bucket})
        ws.send(part(b"half", {key: "/in/a.csv"}))
    [stream] = worker.wait_uploads()
    assert stream.state == "aborted" and stream.written == ["/in/a.csv"]
    assert s3.keys(bucket) == []
    assert (worker.disk / "in" / "a.csv").exists() is (name == "UploadFiles")


def test_a_refused_opening_records_the_parts_sent_anyway_and_applies_none(worker, ws):
    worker.refuse("UploadFiles", "disk full")
    footer = open_stream(ws, "UploadFiles")
    assert (footer["OP_RESULT"], footer["OP_RESULT_MSG"]) == ("error", "disk full")
    ws.send(part(b"data", {"NODE_PATH": "/in/a.csv"}))
    ws.send(STOP)
    assert read(ws.recv(timeout=10))[0]["OP_RESULT"] == "error"
    [stream] = worker.wait_uploads()
    assert stream.state == "refused" and [size for _, size in stream.frames] == [4, len(NO_BODY)]
    assert not (worker.disk / "in").exists()


def stop_answer(ws):
    """The footer of the worker's answer to the STOP frame; "silent" when none comes within 0.5 s, "closed" when
    the connection closes instead."""
    try:
        return read(ws.recv(timeout=0.5))[0]
    except TimeoutError:
        return "silent"
    except Exception:  # the connection closed
        return "closed"


@pytest.mark.parametrize(
    "fault, answer, state, kept",
    [
        (None, {"OP_RESULT": "success"}, "stopped", True),
        ("refuse", {"OP_RESULT": "error", "OP_RESULT_MSG": "No space left on device"}, "failed", False),
        ("forget", {"OP_RESULT": "success"}, "stopped", False),
        ("silence", "silent", "stopped", True),
        ("close", "closed", "stopped", True),
    ],
)
def test_upload_faults_at_the_stop_frame(worker, ws, fault, answer, state, kept):
    worker.upload_fault = fault
    open_stream(ws, "UploadFiles")
    ws.send(part(b"data", {"NODE_PATH": "/in/a.csv"}))
    ws.send(STOP)
    assert stop_answer(ws) == answer
    [stream] = worker.wait_uploads()
    assert stream.state == state and (worker.disk / "in" / "a.csv").exists() is kept


# --- download streams ------------------------------------------------------------------------


def download(ws, paths):
    """The (footer, body) of every frame of a download stream, the stop frame last; the stream ends early
    when the worker closes the connection."""
    ws.send(
        framing.frame(
            request("DownloadFiles", node_path_list=paths, recursive=True), {"START_MULTI_PART_NODE_TO_APP": True}
        )
    )
    frames = []
    try:
        while not frames or not frames[-1][0].get("STOP_MULTI_PART_NODE_TO_APP"):
            frames.append(read(ws.recv(timeout=10)))
    except Exception:  # the connection closed
        pass
    return frames


def footers(frames):
    return [(f.get("NODE_PATH"), f.get("FILE_CHUNK"), len(b)) for f, b in frames[:-1]]


def test_a_download_sends_each_file_in_parts_then_the_result(tree, ws):
    tree.part_size = 2
    frames = download(ws, ["/data", "/other/c.bin"])
    assert footers(frames) == [("/data/a.csv", None, 2), ("/data/a.csv", True, 1), ("/other/c.bin", None, 2)]
    assert b"".join(b for f, b in frames[:2]) == b"abc"
    assert frames[0][0]["FILE_MODIFIED_EPOCH"] == 1000.5
    assert frames[-1][0]["OP_RESULT"] == "success" and frames[-1][1] == NO_BODY
    assert tree.downloads == [[(f, len(b)) for f, b in frames[:-1]]]


def test_a_large_part_is_compressed(worker, ws):
    data = os.urandom(30000)
    make(worker, "/big.bin", data)
    worker.part_size = 20000
    frames = download(ws, ["/big.bin"])
    assert b"".join(b for _, b in frames[:-1]) == data and frames[0][0]["COMPRESSION"] == "lz4"


@pytest.mark.parametrize(
    "script, expected, stopped",
    [
        (
            lambda w: w.download_inject({"NODE_PATH": "/data/../../x"}, b"up"),
            [("/data/a.csv", None, 2), ("/data/a.csv", True, 1), ("/data/../../x", None, 2)],
            True,
        ),
        (
            lambda w: w.download_inject({"FILE_CHUNK": True}, b"?", at=1),
            [("/data/a.csv", None, 2), (None, True, 1), ("/data/a.csv", True, 1)],
            True,
        ),
        (
            lambda w: w.download_inject({"NODE_PATH": "/other", "FILE_CHUNK": True}, b"o", at=1),
            [("/data/a.csv", None, 2), ("/other", True, 1), ("/data/a.csv", True, 1)],
            True,
        ),
        (lambda w: w.download_cut_after(1), [("/data/a.csv", None, 2)], False),
    ],
)
def test_scripted_download_streams(tree, ws, script, expected, stopped):
    tree.part_size = 2
    script(tree)
    frames = download(ws, ["/data/a.csv"])
    got = footers(frames) if stopped else [(f.get("NODE_PATH"), f.get("FILE_CHUNK"), len(b)) for f, b in frames]
    assert got == expected
    assert bool(frames and frames[-1][0].get("STOP_MULTI_PART_NODE_TO_APP")) is stopped


def raw_download(ws, paths):
    """Every raw message of a download stream until its stop frame, a silence of 0.5 s or the connection's end."""
    ws.send(
        framing.frame(
            request("DownloadFiles", node_path_list=paths, recursive=True), {"START_MULTI_PART_NODE_TO_APP": True}
        )
    )
    raws = []
    try:
        while not raws or not (framing.split(raws[-1])[0] or {}).get("STOP_MULTI_PART_NODE_TO_APP"):
            raws.append(ws.recv(timeout=0.5))
            if raws[-1] == NO_BODY:  # an empty end frame: nothing follows it
                break
    except Exception:  # silence, or the connection closed
        pass
    return raws


def parts_of(raws):
    """(kind, footer, body) of each raw message."""
    return [("text" if isinstance(r, str) else "binary", *framing.split(r)) for r in raws]


# The stream of /data/a.csv (b"abc") and /other/c.bin (b"xy") in parts of 2 bytes under each fault.
@pytest.mark.parametrize(
    "fault, check",
    [
        ("close", lambda p: len(p) == 1),
        ("silence", lambda p: len(p) == 1),
        ("short", lambda p: [len(b) for _, _, b in p[:-1]] == [2, 0, 1] and p[-1][1]["OP_RESULT"] == "success"),
        ("lost", lambda p: [len(b) for _, _, b in p[:-1]] == [2, 2]),
        ("empty_end", lambda p: len(p) == 4 and p[-1] == ("text", None, NO_BODY)),
        ("no_result", lambda p: p[-1][1] == {"STOP_MULTI_PART_NODE_TO_APP": True}),
        ("text", lambda p: p[0][0] == "text" and p[0][2] == "ab" and p[1][0] == "binary"),
        ("bad_compression", lambda p: p[0][1]["COMPRESSION"] == "zstd" and p[0][2] == b"ab"),
        (
            "trailing",
            lambda p: (
                p[0][1]["COMPRESSION"] == "lz4"
                and lz4.frame.decompress(bytes(p[0][2]), return_bytes_read=True)[1] < len(p[0][2])
            ),
        ),
    ],
)
def test_download_faults(tree, ws, fault, check):
    tree.part_size = 2
    tree.download_fault = fault
    assert check(parts_of(raw_download(ws, ["/data/a.csv", "/other/c.bin"])))


def test_a_download_can_end_with_an_error_result(tree, ws):
    tree.download_result = ("error", "read failed")
    frames = download(ws, ["/data/a.csv"])
    assert len(frames) == 2 and frames[-1][0]["OP_RESULT_MSG"] == "read failed"


# --- work done on the worker -----------------------------------------------------------------


@pytest.mark.parametrize(
    "target_dir, cut, expected",
    [
        ("/out", "/data/", ["/out/a.csv", "/out/sub/b.txt"]),
        ("/out/", "/data", ["/out/a.csv", "/out/sub/b.txt"]),
        ("/out", "", ["/out/data/a.csv", "/out/data/sub/b.txt"]),
        ("/out", "a", ["/out/dt/.csv", "/out/dt/sub/b.txt"]),
    ],
)
def test_copy_files_puts_each_file_under_the_target_with_the_cut_removed(tree, ws, target_dir, cut, expected):
    fields = {"source_path_list": ["/data"], "target_dir_path": target_dir, "source_path_to_cut": cut}
    footer, _ = exchange(ws, "CopyFiles", **fields)
    assert footer["OP_RESULT"] == "success"
    assert tree.copied == list(zip(["/data/a.csv", "/data/sub/b.txt"], expected))
    assert (tree.disk / expected[0].lstrip("/")).read_bytes() == b"abc"
    assert os.stat(tree.disk / expected[0].lstrip("/")).st_mtime == 1000.5
    assert tree.calls("CopyFiles")[0].fields == fields


def test_worker_files_go_to_the_bucket_by_the_same_rule(tree, s3, ws):
    bucket = s3.make_bucket()
    conn_conf = s3.conn_conf_fields(bucket)
    footer, _ = exchange(
        ws,
        "UploadWorkerFiles",
        conn_conf=conn_conf,
        source_path_list=["/data", "/other/c.bin"],
        target_dir_path="",
        source_path_to_cut="/data/",
    )
    assert footer["OP_RESULT"] == "success"
    assert s3.keys(bucket) == ["a.csv", "other/c.bin", "sub/b.txt"]
    assert s3.body(bucket, "other/c.bin") == b"xy"
    footer, _ = exchange(
        ws,
        "UploadWorkerFiles",
        conn_conf={"s3_bucket": "no-such-bucket-here"},
        source_path_list=["/data"],
        target_dir_path="t",
        source_path_to_cut="",
    )
    assert footer["OP_RESULT"] == "error" and "NoSuchBucket" in footer["OP_RESULT_MSG"]


@pytest.mark.parametrize("name", ["CopyFiles", "UploadWorkerFiles"])
def test_a_missing_source_is_an_error_and_nothing_is_done(tree, ws, name):
    footer, _ = exchange(
        ws, name, conn_conf={}, source_path_list=["/data/a.csv", "/gone"], target_dir_path="/out", source_path_to_cut=""
    )
    assert (footer["OP_RESULT"], footer["OP_RESULT_MSG"]) == ("error", "No such file or folder: /gone")
    assert tree.copied == [] and not (tree.disk / "out").exists()


def test_s3_fixture_environment_and_conn_conf(s3):
    import boto3

    bucket = s3.make_bucket({"k": b"v"})
    assert os.environ["AWS_ENDPOINT_URL"] == s3.url
    # A client made from the environment alone reaches the same moto.
    assert boto3.client("s3").get_object(Bucket=bucket, Key="k")["Body"].read() == b"v"
    conf = s3.conn_conf_fields(bucket)
    assert (conf["s3_bucket"], conf["aws_region"]) == (bucket, "us-east-1")
