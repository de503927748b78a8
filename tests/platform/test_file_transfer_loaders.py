"""The file status loaders: the local disk through LocalDataset, a worker's file system through one request
for all paths, object storage through the worker one prefix after the other up to the first failure, and the
flattening of storage trees; the records they send, and no S3 secret in any record's text or log line."""

import json
import os
import types
from datetime import datetime, timezone

import pytest

import norvanecore.file_transfer_route as ftr
from norvanecore.api_base import ConnConf, S3ConnConf
from norvanecore.api_def import (
    FileStatus,
    GetObjectStorageMetaRequest,
    ObjectStorageMeta,
    UploadFilesToCloudRequest,
    UploadWorkerFilesRequest,
)
from peers.worker import NO_BODY, error_message, message, response

SECRET = "wJalrXUtnFEMI-K7MDENG-secret"
TOKEN = "session-token-secret"
CONF = S3ConnConf(
    s3_bucket="bucket-1",
    aws_region="eu-west-1",
    aws_access_key_id="AKIDEXAMPLE",
    aws_secret_access_key=SECRET,
    aws_session_token=TOKEN,
)


def records(found):
    return [(r.file_path, r.file_size, r.file_epoch) for r in found]


# --- local disk ----------------------------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    """a.txt, b.pyc, .env, .git/config and sub/c.csv under one folder."""
    root = tmp_path / "tree"
    for name, body in [
        ("a.txt", b"aa"),
        ("b.pyc", b"b"),
        (".env", b"E=1"),
        (".git/config", b"[core]"),
        ("sub/c.csv", b"x,y\n"),
    ]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(body)
    return root


def stat_of(path):
    st = os.stat(path)
    return (str(path), st.st_size, st.st_mtime)


def test_local_folder_is_walked_sorted_without_ignored_files_or_hidden_folders(tree):
    result, found = ftr.LocalDatasetStatusLoader().load([str(tree)])
    assert (result.success, result.msg, result.details) == (True, None, None)
    assert records(found) == [stat_of(tree / ".env"), stat_of(tree / "a.txt"), stat_of(tree / "sub" / "c.csv")]
    assert all(type(r) is FileStatus for r in found)


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([], []),
        (["{tree}/missing.csv"], [("{tree}/missing.csv", -1, -1.0)]),
        (["{tree}/.git"], []),
        (["{tree}/a.txt", "{tree}/a.txt"], ["a.txt", "a.txt"]),
        (["{tree}/sub", "{tree}/sub/c.csv"], ["sub/c.csv", "sub/c.csv"]),
    ],
)
def test_local_paths(tree, paths, expected):
    result, found = ftr.LocalDatasetStatusLoader().load([p.format(tree=tree) for p in paths])
    want = [
        tuple(e.format(tree=tree) if isinstance(e, str) else e for e in x)
        if isinstance(x, tuple)
        else stat_of(tree / x)
        for x in expected
    ]
    assert result.success and records(found) == want


def test_local_loader_asks_the_module_s_local_dataset_recursively(monkeypatch):
    calls = []

    class Dataset:
        @staticmethod
        def get_file_status(*args, **kwargs):
            calls.append((args, kwargs))
            return [FileStatus(file_path=args[0], file_size=1, file_epoch=2.0)]

    monkeypatch.setattr(ftr, "LocalDataset", Dataset)
    result, found = ftr.LocalDatasetStatusLoader().load(("p", "q"))
    assert calls == [(("p",), {"recursive": True}), (("q",), {"recursive": True})]
    assert records(found) == [("p", 1, 2.0), ("q", 1, 2.0)]


def test_an_error_of_the_local_file_system_reaches_the_caller(monkeypatch):
    def refuse(path, recursive):
        raise PermissionError(path)

    monkeypatch.setattr(ftr, "LocalDataset", types.SimpleNamespace(get_file_status=refuse))
    with pytest.raises(PermissionError):
        ftr.LocalDatasetStatusLoader().load(["/x"])


def test_loaders_keep_the_core_logger_and_their_arguments():
    gateway, conf = object(), object()
    worker = ftr.WorkerFileStatusLoader(gateway)
    cloud = ftr.CloudFileStatusLoader(gateway, conf)
    assert vars(worker) == {"logger": ftr.get_logger(ftr.Log.CORE), "webs_gateway": gateway}
    assert vars(cloud) == {"logger": worker.logger, "webs_gateway": gateway, "conn_conf": conf}
    assert worker.logger.name == "norvane.core"


# --- worker ---------------------------------------------------------------------------------------------


def put(worker, path, body=b"data"):
    local = worker.disk_path(path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "wb") as f:
        f.write(body)
    return os.stat(local)


def test_worker_loader_sends_one_request_for_all_paths_and_keeps_the_connection(worker, gateway):
    a = put(worker, "/data/a.csv", b"12345")
    b = put(worker, "/data/sub/b.csv")
    result, found = ftr.WorkerFileStatusLoader(gateway).load(["/data", "/missing"])
    assert result.success
    assert records(found) == [
        ("/data/a.csv", 5, a.st_mtime),
        ("/data/sub/b.csv", 4, b.st_mtime),
        ("/missing", -1, -1.0),
    ]
    assert [c.fields for c in worker.calls()] == [{"node_path_list": ["/data", "/missing"], "recursive": True}]
    assert gateway.webs is not None  # left open for the route's next request
    ftr.WorkerFileStatusLoader(gateway).load([])
    assert [c.fields["node_path_list"] for c in worker.calls()] == [["/data", "/missing"], []]
    assert len(worker.connections) == 2  # each load connects anew


@pytest.mark.parametrize(
    "reply, success, msg",
    [
        (error_message("No such folder"), False, "No such folder"),
        (response("GetFileStatus", {}), True, None),  # a success without a list
        (response("GetFileStatus", {"file_status_list": None}), True, None),
        (message(NO_BODY, {"OP_RESULT": "success"}), True, None),  # no record at all
        (message(NO_BODY, {"OP_RESULT": "warning", "OP_RESULT_MSG": "busy"}), False, "busy"),
    ],
)
def test_worker_replies_without_a_list_give_their_result_and_no_records(worker, gateway, reply, success, msg):
    worker.reply([reply], match="GetFileStatus")
    result, found = ftr.WorkerFileStatusLoader(gateway).load(["/data"])
    assert (result.success, result.msg, found) == (success, msg, [])


def test_a_lost_connection_is_an_error_result(worker, gateway, fake_clock):
    from norvanecore import webs_gateway

    fake_clock(webs_gateway)  # no retry pauses
    worker.close_on("GetFileStatus")
    result, found = ftr.WorkerFileStatusLoader(gateway).load(["/data"])
    assert not result.success and found == []
    assert result.msg.startswith("Could not run GetFileStatus API to get response. Error: ")


class Gateway:
    """A gateway double: hands out the given replies and records each request with its keywords."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.sent = []

    def api_get_response(self, request, **kwargs):
        self.sent.append((request, kwargs))
        return self.replies.pop(0)


def reply(op_result, **fields):
    return types.SimpleNamespace(op_result=op_result, **fields)


def test_the_worker_s_own_result_and_list_come_back_unchanged():
    result = types.SimpleNamespace(success=True)
    listed = [FileStatus(file_path="/b", file_size=1, file_epoch=1.0)] * 2
    gateway = Gateway(reply(result, file_status_list=listed))
    got_result, got = ftr.WorkerFileStatusLoader(gateway).load(["/b"])
    assert got_result is result and got is listed
    [(request, kwargs)] = gateway.sent
    assert kwargs == {"reconnect": True, "auto_shutdown": False}
    assert (request.node_path_list, request.recursive) == (["/b"], True)


@pytest.mark.parametrize(
    "loader",
    [
        lambda gw: ftr.WorkerFileStatusLoader(gw),
        lambda gw: ftr.CloudFileStatusLoader(gw, CONF),
    ],
)
def test_a_reply_without_a_result_is_an_assertion(loader):
    with pytest.raises(AssertionError):
        loader(Gateway(reply(None))).load(["/b"])


# --- object storage ---------------------------------------------------------------------------------------


def meta(key=None, size=None, last_modified=None, is_folder=False, children=None):
    fields = {"key": key, "size": size, "last_modified": last_modified, "is_folder": is_folder, "children": children}
    return {k: v for k, v in fields.items() if v is not None}


T1 = "2024-01-02T03:04:05.250000Z"
E1 = datetime(2024, 1, 2, 3, 4, 5, 250000, tzinfo=timezone.utc).timestamp()


def listing(*metas):
    return response("GetObjectStorageMeta", {"meta_list": list(metas)})


def test_cloud_loader_asks_per_prefix_and_flattens_the_trees(worker, gateway):
    worker.reply([listing(meta("in/a.csv", 3, T1))], match="GetObjectStorageMeta")
    worker.reply(
        [
            listing(
                meta(
                    "out/",
                    is_folder=True,
                    children=[
                        meta("out/b.csv", 4, T1),
                        meta("out/deep/", is_folder=True, children=[meta("out/deep/c.csv", 5, T1)]),
                        meta("out/empty/", is_folder=True, children=[]),
                        meta("out/none/", 9, T1, is_folder=True),  # a folder with a key and size is still no record
                    ],
                ),
                meta("out/d.csv", 6, T1, children=[meta("never/read", 1, T1)]),
                meta(),
            )
        ],
        match="GetObjectStorageMeta",
    )
    result, found = ftr.CloudFileStatusLoader(gateway, CONF).load(["in/", "out/"])
    assert result.success and (result.msg, result.details) == (None, None)
    assert records(found) == [
        ("in/a.csv", 3, E1),
        ("out/b.csv", 4, E1),
        ("out/deep/c.csv", 5, E1),
        ("out/d.csv", 6, E1),
        ("?", 0, 0.0),
    ]
    calls = worker.calls("GetObjectStorageMeta")
    assert [c.fields["prefix"] for c in calls] == ["in/", "out/"]
    # the whole configuration travels, keys included: the worker lists the bucket with them
    sent = calls[0].fields["conn_conf"]
    assert (
        sent["conn_type"],
        sent["s3_bucket"],
        sent["aws_region"],
        sent["aws_access_key_id"],
        sent["aws_secret_access_key"],
    ) == ("S3", "bucket-1", "eu-west-1", "AKIDEXAMPLE", SECRET)
    assert gateway.webs is not None


def test_cloud_loader_stops_at_the_first_failure(worker, gateway):
    worker.reply([listing(meta("a/1", 1, T1))], match="GetObjectStorageMeta")
    worker.reply([error_message("Access Denied", "details")], match="GetObjectStorageMeta")
    result, found = ftr.CloudFileStatusLoader(gateway, CONF).load(["a/", "b/", "c/"])
    assert (result.success, result.msg, result.details) == (False, "Access Denied", "details")
    assert records(found) == [("a/1", 1, E1)]
    assert [c.fields["prefix"] for c in worker.calls()] == ["a/", "b/"]


def test_cloud_loader_with_no_prefix_sends_nothing(worker, gateway):
    result, found = ftr.CloudFileStatusLoader(gateway, CONF).load([])
    assert result.success and found == [] and worker.calls() == []


@pytest.mark.parametrize(
    "bad_reply", [response("GetObjectStorageMeta", {}), message(NO_BODY, {"OP_RESULT": "success"})]
)
def test_a_successful_storage_reply_without_a_listing_is_an_assertion(worker, gateway, bad_reply):
    worker.reply([bad_reply], match="GetObjectStorageMeta")
    with pytest.raises(AssertionError):
        ftr.CloudFileStatusLoader(gateway, CONF).load(["a/"])


def test_conversion_goes_through_the_object_so_overrides_count():
    class Loader(ftr.CloudFileStatusLoader):
        @staticmethod
        def _convert_to_file_status(m):
            return m.key.upper()

    folder = ObjectStorageMeta(key="f/", is_folder=True, children=[ObjectStorageMeta(key="f/x")])
    assert Loader(None, CONF)._convert_recursive([folder, ObjectStorageMeta(key="y")]) == ["F/X", "Y"]


def test_a_storage_tree_too_deep_to_walk_raises_recursion_error():
    node = ObjectStorageMeta.model_construct(key="leaf", is_folder=False)
    for _ in range(100_000):
        node = ObjectStorageMeta.model_construct(key=None, is_folder=True, children=[node])
    with pytest.raises(RecursionError):
        ftr.CloudFileStatusLoader(None, CONF)._convert_recursive([node])


def test_conversion_of_one_entry():
    convert = ftr.CloudFileStatusLoader._convert_to_file_status
    naive = ObjectStorageMeta(key="k", size=7, last_modified=datetime(2024, 1, 2, tzinfo=timezone.utc))
    assert records([convert(naive)]) == [("k", 7, datetime(2024, 1, 2, tzinfo=timezone.utc).timestamp())]
    assert records([convert(ObjectStorageMeta())]) == [("?", 0, 0.0)]


# --- records and secrets ---------------------------------------------------------------------------------


def wire(record):
    return json.loads(record.model_dump_json())


@pytest.mark.parametrize(
    "record, meta_name, fields",
    [
        (GetObjectStorageMetaRequest(conn_conf=CONF, prefix="p/"), "GetObjectStorageMeta", {"prefix": "p/"}),
        (UploadFilesToCloudRequest(conn_conf=CONF), "UploadFilesToCloud", {}),
        (
            UploadWorkerFilesRequest(
                conn_conf=CONF, source_path_list=["/a"], target_dir_path="t/", source_path_to_cut="/"
            ),
            "UploadWorkerFiles",
            {"source_path_list": ["/a"], "target_dir_path": "t/", "source_path_to_cut": "/"},
        ),
    ],
)
def test_records_that_carry_an_s3_configuration(record, meta_name, fields):
    sent = wire(record)
    assert sent.pop("meta") == {"meta_type": "Request", "meta_name": meta_name}
    assert sent.pop("conn_conf") == wire(CONF) and wire(CONF)["aws_secret_access_key"] == SECRET
    assert sent == fields
    back = type(record).model_validate(wire(record))  # as a peer reads it back: a plain ConnConf with extras
    assert type(back.conn_conf) is ConnConf and back.conn_conf.aws_secret_access_key == SECRET
    for shown in (repr(record), str(record), repr(back), str(back), repr(CONF), str(CONF), f"{record}"):
        assert SECRET not in shown and TOKEN not in shown
        assert "AKIDEXAMPLE" in shown


def test_copy_files_record():
    from norvanecore.api_def import CopyFilesRequest

    record = CopyFilesRequest(source_path_list=["/a/b"], target_dir_path="/c", source_path_to_cut="/a")
    assert wire(record) == {
        "meta": {"meta_type": "Request", "meta_name": "CopyFiles"},
        "source_path_list": ["/a/b"],
        "target_dir_path": "/c",
        "source_path_to_cut": "/a",
    }


def logged(logs):
    """Every text a handler could write on this side (the message, its arguments, any traceback); the fake
    worker's own server library logs the frames it receives and is left out."""
    import logging

    formatter = logging.Formatter("%(name)s %(message)s %(args)s")
    return "\n".join(formatter.format(r) for r in logs.records if not r.name.startswith("websockets."))


@pytest.mark.parametrize("outcome", ["answered", "refused", "closed"])
def test_no_log_line_shows_the_secret(worker, gateway, debug_logs, fake_clock, outcome):
    from norvanecore import webs_gateway

    fake_clock(webs_gateway)  # no retry pauses
    if outcome == "answered":
        worker.reply([listing(meta("a/1", 1, T1))], match="GetObjectStorageMeta")
        worker.reply([message(NO_BODY, {"OP_RESULT": "success"})], match="UploadWorkerFiles")
    for name in ("GetObjectStorageMeta", "UploadWorkerFiles"):
        if outcome == "refused":
            worker.refuse(name, "Refused")
        elif outcome == "closed":
            worker.close_on(name)
    ftr.CloudFileStatusLoader(gateway, CONF).load(["a/"])
    request = UploadWorkerFilesRequest(conn_conf=CONF, source_path_list=["/a"], target_dir_path="t/")
    gateway.api_get_op_result(request, reconnect=True, auto_shutdown=False)
    gateway.api_get_op_result(request)  # this one logs its result when it disconnects
    text = logged(debug_logs)
    assert "GetObjectStorageMeta" in text and "UploadWorkerFiles" in text
    assert SECRET not in text and TOKEN not in text
    assert [c.fields["conn_conf"]["aws_secret_access_key"] for c in worker.calls()] == [SECRET] * 3


def test_cloud_loader_lists_a_bucket_through_the_worker(worker, gateway, s3, s3_conf):
    bucket = s3.make_bucket({"in/a.csv": b"abc", "in/sub/b.csv": b"de", "other/c.csv": b"x"})
    result, found = ftr.CloudFileStatusLoader(gateway, s3_conf(bucket)).load(["in/", "missing/"])
    assert result.success
    assert [(r.file_path, r.file_size) for r in found] == [("in/a.csv", 3), ("in/sub/b.csv", 2)]
    listed = {o["Key"]: o["LastModified"].timestamp() for o in s3.client.list_objects_v2(Bucket=bucket)["Contents"]}
    assert [r.file_epoch for r in found] == [listed["in/a.csv"], listed["in/sub/b.csv"]]


def test_cloud_loader_passes_on_the_worker_s_refusal_for_a_missing_bucket(worker, gateway, s3, s3_conf):
    result, found = ftr.CloudFileStatusLoader(gateway, s3_conf("no-such-bucket-x1")).load(["a/"])
    assert not result.success and result.msg and found == []


# --- the routes' loads ----------------------------------------------------------------------------------

SOURCE_CONF = S3ConnConf(s3_bucket="source-bucket")


@pytest.mark.parametrize(
    "make, load, loader, args, paths, field",
    [
        (
            lambda gw: ftr.LocalToWorkerFileTransferRoute(gw, ["/l/a"], "/w/", None, "/l"),
            "load_source_file_status",
            "LocalDatasetStatusLoader",
            (),
            ["/l/a"],
            "source_file_status_list",
        ),
        (
            lambda gw: ftr.LocalToWorkerFileTransferRoute(gw, ["/l/a"], "/w/", None, "/l"),
            "load_target_file_status",
            "WorkerFileStatusLoader",
            ("gw",),
            ["/w/a"],
            "target_file_status_list",
        ),
        (
            lambda gw: ftr.LocalToCloudFileTransferRoute(gw, CONF, ["/l/a"], "in/", None, "/l"),
            "load_target_file_status",
            "CloudFileStatusLoader",
            ("gw", CONF),
            ["in/a"],
            "target_file_status_list",
        ),
        (
            lambda gw: ftr.CloudToCloudFileTransferRoute(gw, SOURCE_CONF, CONF, ["data/a"], "backup/", None, "data/"),
            "load_source_file_status",
            "CloudFileStatusLoader",
            ("gw", SOURCE_CONF),
            ["data/a"],
            "source_file_status_list",
        ),
        (
            lambda gw: ftr.CloudToCloudFileTransferRoute(gw, SOURCE_CONF, CONF, ["data/a"], "backup/", None, "data/"),
            "load_target_file_status",
            "CloudFileStatusLoader",
            ("gw", CONF),
            ["backup/a"],
            "target_file_status_list",
        ),
    ],
    ids=["upload source", "worker target", "cloud target", "copy source", "copy target"],
)
def test_route_loads_pass_the_loader_s_result_and_list_on(monkeypatch, make, load, loader, args, paths, field):
    """Each load builds its side's loader with the route's own gateway and configuration, asks it for that
    side's paths, and hands back the loader's result as it is, a failure included, keeping its list."""
    failed, listed, made = types.SimpleNamespace(success=False, msg="listing failed"), [object()], []

    class Loader:
        def __init__(self, *a):
            self.args = a

        def load(self, path_list):
            made.append((self.args, list(path_list)))
            return failed, listed

    monkeypatch.setattr(ftr, loader, Loader)
    route = make("gw")
    assert getattr(route, load)() is failed
    assert made == [(args, paths)] and getattr(route, field) is listed
