"""The two routes whose work the worker does: the copy within one worker and the upload from a worker to
object storage. Their target paths, the one request each sends, the progress they report after the worker's
success and the error an unsuccessful reply raises. The gateway here is a small double; the fake worker runs
them in test_file_transfer_end_to_end.py."""

import logging

import pytest

from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf, WorkerFileConnConf
from norvanecore.api_def import CopyFilesRequest, FileStatus, GetFileStatusResponse, UploadWorkerFilesRequest
from norvanecore.core_spec import OPResult
from norvanecore.file_transfer_route import NodeToCloudFileTransferRoute, WorkerToSameWorkerFileTransferRoute


class Gateway:
    """Answers file-status requests with `listing` and every other request with `reply`; keeps what it got."""

    def __init__(self, reply=None, listing=()):
        self.reply = reply or OPResult(success=True)
        self.listing = list(listing)
        self.sent = []

    def api_get_response(self, request, reconnect=True, auto_shutdown=True, compress=None):
        self.sent.append((request, reconnect, auto_shutdown))
        response = GetFileStatusResponse(file_status_list=self.listing)
        response.op_result = OPResult(success=True)
        return response

    def api_get_op_result(self, request, reconnect=True, auto_shutdown=True, compress=None):
        self.sent.append((request, reconnect, auto_shutdown))
        return self.reply


S3 = S3ConnConf(s3_bucket="b", aws_region="us-east-1", aws_access_key_id="AKIA", aws_secret_access_key="hidden")


def same_worker(gateway, paths, target, callback=None, cut=None):
    return WorkerToSameWorkerFileTransferRoute(gateway, WorkerFileConnConf(), paths, target, callback, cut)


def to_cloud(gateway, paths, target, callback=None, cut=None, conf=S3):
    return NodeToCloudFileTransferRoute(gateway, conf, paths, target, callback, cut)


ROUTES = [same_worker, to_cloud]


@pytest.mark.parametrize("make", ROUTES)
@pytest.mark.parametrize(
    "cut, path, target, expected",
    [
        ("/data/in/", "/data/in/sub/a.csv", "/data/out", "/data/out/sub/a.csv"),
        ("/data/in/", "/data/in/sub/a.csv", "exports", "exports/sub/a.csv"),
        ("x/", "x/y/x/z.txt", "t", "t/y/z.txt"),  # every occurrence goes
        ("/data/in", "/data/in/a.csv", "/data/out", "/a.csv"),  # a remainder from the root stands alone
        ("", "a/b.csv", "t/", "t/a/b.csv"),  # an empty prefix removes nothing
        ("/w/", "/w/a.csv", "", "a.csv"),
    ],
)
def test_target_paths_cut_every_occurrence_and_join_by_the_host_rule(make, cut, path, target, expected):
    route = make(Gateway(), [path], target, cut=cut)
    assert route.target_path_list == [expected]
    assert (route.source_file_status_list, route.target_file_status_list) == (None, None)


@pytest.mark.parametrize("make", ROUTES)
def test_a_missing_prefix_fails_only_when_there_are_paths(make):
    with pytest.raises(AssertionError):
        make(Gateway(), ["/w/a.csv"], "/t")
    assert make(Gateway(), [], "/t").target_path_list == []


def status(path, size):
    return FileStatus(file_path=path, file_size=size, file_epoch=1.5)


@pytest.mark.parametrize(
    "make, request_type, fields",
    [
        (same_worker, CopyFilesRequest, {}),
        (to_cloud, UploadWorkerFilesRequest, {"conn_conf": S3}),
    ],
)
def test_one_request_then_each_source_file_reported_once_whole(make, request_type, fields, core_logs):
    listing = [status("/w/in/a.csv", 10), status("/w/in/sub/b.csv", 0)]
    gateway = Gateway(listing=listing)
    reports = []
    route = make(gateway, ["/w/in"], "/w/out", lambda p, n: reports.append((p, n)), "/w/in")
    assert route.load_source_file_status().success and route.source_file_status_list == listing
    gateway.sent.clear()
    assert route.transfer() is None
    [(request, reconnect, auto_shutdown)] = gateway.sent
    assert type(request) is request_type and (reconnect, auto_shutdown) == (True, False)
    assert request.model_dump(exclude={"conn_conf"}) == {
        "meta": {"meta_type": "Request", "meta_name": request_type.__name__[: -len("Request")]},
        "source_path_list": ["/w/in"],
        "target_dir_path": "/w/out",
        "source_path_to_cut": "/w/in",
    }
    for name, value in fields.items():
        assert getattr(request, name) is value
    assert reports == [("/w/in/a.csv", 10), ("/w/in/sub/b.csv", 0)]
    assert "Success : True \n Msg : None" in [r.getMessage() for r in core_logs.records]


@pytest.mark.parametrize(
    "make, text",
    [
        (same_worker, "Could not copy files on Worker. disk full"),
        (to_cloud, "Could not upload Worker files to cloud. disk full"),
    ],
)
def test_an_unsuccessful_reply_raises_with_its_message_and_reports_nothing(make, text, core_logs):
    gateway = Gateway(reply=OPResult(error=True, msg="disk full"), listing=[status("/w/a.csv", 3)])
    reports = []
    route = make(gateway, ["/w/a.csv"], "/t", lambda p, n: reports.append((p, n)), "/w/")
    route.load_source_file_status()
    with pytest.raises(SystemError) as e:
        route.transfer()
    assert str(e.value) == text and reports == []
    assert "Success : False \n Msg : disk full" in [r.getMessage() for r in core_logs.records]


@pytest.mark.parametrize("make", ROUTES)
def test_a_success_without_a_source_listing_fails_its_assertion(make):
    route = make(Gateway(), [], "/t")
    with pytest.raises(AssertionError):
        route.transfer()


@pytest.mark.parametrize("make", ROUTES)
def test_an_empty_source_list_still_sends_its_request(make):
    gateway = Gateway()
    route = make(gateway, [], "/t")
    route.load_source_file_status()
    route.transfer()
    assert gateway.sent[-1][0].source_path_list == []


def test_the_cloud_upload_refuses_a_target_that_is_not_object_storage_before_sending():
    gateway = Gateway()
    route = to_cloud(gateway, [], "/t", conf=LocalDatasetConnConf())
    route.source_file_status_list = []
    with pytest.raises(AssertionError):
        route.transfer()
    assert gateway.sent == []


def test_the_loads_list_sources_and_targets_through_the_worker():
    gateway = Gateway(listing=[status("/w/out/a.csv", 1)])
    route = same_worker(gateway, ["/w/in/a.csv"], "/w/out", cut="/w/in/")
    assert route.load_target_file_status().success
    [(request, reconnect, auto_shutdown)] = gateway.sent
    assert request.node_path_list == ["/w/out/a.csv"] and request.recursive is True
    assert (reconnect, auto_shutdown) == (True, False)
    assert [s.file_path for s in route.target_file_status_list] == ["/w/out/a.csv"]
