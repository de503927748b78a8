"""Copies between S3 locations by the S3 client's managed copy: target prefixes and keys, the skip of
unchanged objects, progress from the SDK's transfer threads, and a copy that fails in the middle."""

import threading

import pytest

MIB = 1 << 20


@pytest.fixture
def ftr():
    from norvanecore import file_transfer_route

    return file_transfer_route


@pytest.fixture
def buckets(s3):
    """A source and a target bucket on moto: s3.src, s3.dst."""
    s3.src, s3.dst = s3.make_bucket(), s3.make_bucket()
    return s3


@pytest.fixture
def make_route(ftr, buckets, s3_conf):
    """make_route(paths=(), target_dir="backup/", cut="", callback=None, skip=True): a route between the two
    buckets, without a worker."""

    def make(paths=(), target_dir="backup/", cut="", callback=None, skip=True):
        return ftr.CloudToCloudFileTransferRoute(
            None, s3_conf(buckets.src), s3_conf(buckets.dst), list(paths), target_dir, callback, cut, skip
        )

    return make


def status(path, size, epoch):
    from norvanecore.api_def import FileStatus

    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


class Copies:
    """An S3 client double that records the copies asked of it."""

    def __init__(self):
        self.calls = []

    def copy(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.mark.parametrize(
    "target_dir, cut, source, prefix, key",
    [
        ("backup/", "data/", "data/2024/a.csv", "backup/2024/a.csv", "backup/2024/a.csv"),
        ("backup", "data/", "data/2024/a.csv", "backup/2024/a.csv", "backup2024/a.csv"),
        ("backup/", "data/", "data/data/a.csv", "backup/a.csv", "backup/data/a.csv"),
        ("backup/", "data", "data/a.csv", "/a.csv", "backup/a.csv"),
        ("backup/", "", "/x/a.csv", "/x/a.csv", "backup/x/a.csv"),
        ("", "", "a.csv", "a.csv", "a.csv"),
        ("backup/", "x/", "y/x/z/x/a.csv", "backup/y/z/a.csv", "backup/y/z/x/a.csv"),
    ],
)
def test_prefixes_and_keys(ftr, buckets, target_dir, cut, source, prefix, key, make_route):
    route = make_route([source], target_dir, cut)
    assert route.target_path_list == [prefix]
    assert ftr.CloudToCloudFileTransferRoute._generate_path_for_target(target_dir, source, cut) == key


def test_construction(ftr, buckets, make_route):
    with pytest.raises(AssertionError):
        make_route(["data/a.csv"], cut=None)
    route = make_route([], cut=None)
    assert (route.target_path_list, route.current_source_key) == ([], None)
    assert route.source_file_status_list is None and route.target_file_status_list is None
    assert route.s3_client.meta.service_model.service_name == "s3"
    route.source_file_status_list = []
    route.transfer()  # nothing to copy: the target list is never needed


@pytest.mark.parametrize(
    "targets, skip, copied",
    [  # the source: size 3, modified at 0.0
        ([("backup/a.csv", 3, 0.00005)], True, False),
        ([("backup/a.csv", 3, -0.0000999)], True, False),
        ([("backup/a.csv", 3, 0.0001)], True, True),
        ([("backup/a.csv", 3, 0.0002)], True, True),
        ([("backup/a.csv", 4, 0.0)], True, True),
        ([("backup/a.csv", 3, 0.0)], False, True),
        ([("backup/b.csv", 3, 0.0)], True, True),
        ([("backup/a.csv", 4, 0.0), ("backup/a.csv", 3, 0.0)], True, True),  # the first equal key decides
        ([("backup/a.csv", 3, 0.0), ("backup/a.csv", 4, 0.0)], True, False),
    ],
)
def test_unchanged_objects_are_skipped(ftr, buckets, core_logs, targets, skip, copied, make_route):
    route = make_route(["a.csv"], skip=skip)
    route.s3_client = Copies()
    route.source_file_status_list = [status("a.csv", 3, 0.0)]
    route.target_file_status_list = [status(*t) for t in targets]
    route.transfer()
    lines = [r.getMessage() for r in core_logs.records]
    if copied:
        [(args, kwargs)] = route.s3_client.calls
        assert args == ({"Bucket": buckets.src, "Key": "a.csv"}, buckets.dst, "backup/a.csv")
        assert list(kwargs) == ["Callback"] and kwargs["Callback"] == route._on_cloud_transfer
        assert "Saved file backup/a.csv" in lines
    else:
        assert route.s3_client.calls == [] and "File not changed, will not be copied. a.csv" in lines


def test_a_missing_source_is_never_unchanged(ftr, buckets, make_route):
    route = make_route(["gone.csv"])
    route.s3_client = Copies()
    route.source_file_status_list = [status("gone.csv", -1, -1.0)]
    route.target_file_status_list = [status("backup/gone.csv", -1, -1.0)]
    route.transfer()
    assert len(route.s3_client.calls) == 1


def test_target_list_is_needed_for_every_object(ftr, buckets, make_route):
    route = make_route(["a.csv"], skip=False)
    route.s3_client = Copies()
    route.source_file_status_list = [status("a.csv", 3, 10.0)]
    with pytest.raises(AssertionError):
        route.transfer()
    route.source_file_status_list = None
    with pytest.raises(AssertionError):
        route.transfer()
    assert route.s3_client.calls == []


@pytest.mark.parametrize(
    "key, callback, reported",
    [
        ("a.csv", True, [("a.csv", 7)]),
        (None, True, []),
        ("", True, []),
        ("a.csv", False, []),
    ],
)
def test_progress_forwarding(ftr, buckets, key, callback, reported, make_route):
    got = []
    route = make_route(callback=(lambda *a: got.append(a)) if callback else None)
    route.current_source_key = key
    route._on_cloud_transfer(7)
    assert got == reported


def test_copies_in_s3_with_progress_from_the_transfer_threads(ftr, buckets, core_logs, make_route):
    big = bytes(range(256)) * (9 * MIB // 256)  # above the managed copy's multi-part threshold
    buckets.client.put_object(Bucket=buckets.src, Key="data/big.bin", Body=big)
    buckets.client.put_object(Bucket=buckets.src, Key="data/sub/small.csv", Body=b"a,b\n1,2\n")
    lock, seen = threading.Lock(), []

    def progress(path, length):
        with lock:
            seen.append((path, length, threading.get_ident()))

    route = make_route(["data/"], "backup/", "data/", progress)
    route.source_file_status_list = [status("data/big.bin", len(big), 1.0), status("data/sub/small.csv", 8, 2.0)]
    route.target_file_status_list = []
    route.transfer()

    assert buckets.body(buckets.dst, "backup/big.bin") == big
    assert buckets.body(buckets.dst, "backup/sub/small.csv") == b"a,b\n1,2\n"
    totals = {}
    for path, length, _ in seen:
        totals[path] = totals.get(path, 0) + length
    assert totals == {"data/big.bin": len(big), "data/sub/small.csv": 8}
    assert any(ident != threading.get_ident() for _, _, ident in seen)
    assert route.current_source_key == "data/sub/small.csv"
    lines = [r.getMessage() for r in core_logs.records]
    assert "Saved file backup/big.bin" in lines and "Saved file backup/sub/small.csv" in lines


def test_a_failed_copy_stops_the_list(ftr, buckets, core_logs, make_route):
    buckets.client.put_object(Bucket=buckets.src, Key="one.csv", Body=b"1")
    buckets.client.put_object(Bucket=buckets.src, Key="three.csv", Body=b"3")
    route = make_route(["x"])
    route.source_file_status_list = [status(k, 1, 1.0) for k in ("one.csv", "two.csv", "three.csv")]
    route.target_file_status_list = []
    with pytest.raises(Exception) as err:
        route.transfer()
    assert type(err.value).__name__ == "ClientError"
    assert buckets.keys(buckets.dst) == ["backup/one.csv"]
    lines = [r.getMessage() for r in core_logs.records]
    assert "Saved file backup/one.csv" in lines and "Saved file backup/two.csv" not in lines


def test_listings_through_the_worker(ftr, buckets, worker, s3_conf):
    from norvanecore.cloud_spec import LocalCloudMachine
    from norvanecore.webs_gateway import WebSocketClient

    buckets.client.put_object(Bucket=buckets.src, Key="data/a.csv", Body=b"abc")
    buckets.client.put_object(Bucket=buckets.dst, Key="backup/old.csv", Body=b"old")
    node = LocalCloudMachine(dns_address="127.0.0.1")
    node.port = 50000
    client = WebSocketClient(node, process_id=worker.process_id)
    route = ftr.CloudToCloudFileTransferRoute(
        client, s3_conf(buckets.src), s3_conf(buckets.dst), ["data/"], "backup/", None, "data/"
    )
    try:
        assert route.load_source_file_status().success and route.load_target_file_status().success
        route.transfer()
    finally:
        client.disconnect()
    prefixes = [(c.fields["conn_conf"]["s3_bucket"], c.fields["prefix"]) for c in worker.calls("GetObjectStorageMeta")]
    assert prefixes == [(buckets.src, "data/"), (buckets.dst, "backup/")]
    assert [s.file_path for s in route.target_file_status_list] == ["backup/old.csv"]
    assert buckets.keys(buckets.dst) == ["backup/a.csv", "backup/old.csv"]
