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
def s3(moto_server, monkeypatch, tmp_path):
    """A plain boto3 S3 client on moto (emptied), with the environment that sends the route's client there."""
    import boto3

    from peers import aws

    for name in aws.AWS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "aws-none" / "config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "aws-none" / "credentials"))
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_server.url)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    moto_server.reset()
    client = boto3.client("s3", region_name="us-east-1", aws_access_key_id="testing",
                          aws_secret_access_key="testing", endpoint_url=moto_server.url)
    for bucket in ("src-bucket", "dst-bucket"):
        client.create_bucket(Bucket=bucket)
    yield client
    moto_server.reset()


def conn(bucket):
    from norvanecore.api_base import S3ConnConf

    return S3ConnConf(s3_bucket=bucket, aws_region="us-east-1", aws_access_key_id="testing",
                      aws_secret_access_key="testing")


def status(path, size, epoch):
    from norvanecore.api_def import FileStatus

    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


def make_route(ftr, paths=(), target_dir="backup/", cut="", callback=None, skip=True):
    return ftr.CloudToCloudFileTransferRoute(None, conn("src-bucket"), conn("dst-bucket"), list(paths), target_dir,
                                             callback, cut, skip)


class Copies:
    """An S3 client double that records the copies asked of it."""

    def __init__(self):
        self.calls = []

    def copy(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.mark.parametrize("target_dir, cut, source, prefix, key", [
    ("backup/", "data/", "data/2024/a.csv", "backup/2024/a.csv", "backup/2024/a.csv"),
    ("backup", "data/", "data/2024/a.csv", "backup/2024/a.csv", "backup2024/a.csv"),
    ("backup/", "data/", "data/data/a.csv", "backup/a.csv", "backup/data/a.csv"),
    ("backup/", "data", "data/a.csv", "/a.csv", "backup/a.csv"),
    ("backup/", "", "/x/a.csv", "/x/a.csv", "backup/x/a.csv"),
    ("", "", "a.csv", "a.csv", "a.csv"),
    ("backup/", "x/", "y/x/z/x/a.csv", "backup/y/z/a.csv", "backup/y/z/x/a.csv"),
])
def test_prefixes_and_keys(ftr, s3, target_dir, cut, source, prefix, key):
    route = make_route(ftr, [source], target_dir, cut)
    assert route.target_path_list == [prefix]
    assert ftr.CloudToCloudFileTransferRoute._generate_path_for_target(target_dir, source, cut) == key


def test_construction(ftr, s3):
    with pytest.raises(AssertionError):
        make_route(ftr, ["data/a.csv"], cut=None)
    route = make_route(ftr, [], cut=None)
    assert (route.target_path_list, route.current_source_key) == ([], None)
    assert route.source_file_status_list is None and route.target_file_status_list is None
    assert route.s3_client.meta.service_model.service_name == "s3"
    route.source_file_status_list = []
    route.transfer()  # nothing to copy: the target list is never needed


@pytest.mark.parametrize("targets, skip, copied", [
    ([("backup/a.csv", 3, 10.00005)], True, False),
    ([("backup/a.csv", 3, 10.0002)], True, True),
    ([("backup/a.csv", 4, 10.0)], True, True),
    ([("backup/a.csv", 3, 10.0)], False, True),
    ([("backup/b.csv", 3, 10.0)], True, True),
    ([("backup/a.csv", 4, 10.0), ("backup/a.csv", 3, 10.0)], True, True),  # the first equal key decides
    ([("backup/a.csv", 3, 10.0), ("backup/a.csv", 4, 10.0)], True, False),
])
def test_unchanged_objects_are_skipped(ftr, s3, core_logs, targets, skip, copied):
    route = make_route(ftr, ["a.csv"], skip=skip)
    route.s3_client = Copies()
    route.source_file_status_list = [status("a.csv", 3, 10.0)]
    route.target_file_status_list = [status(*t) for t in targets]
    route.transfer()
    lines = [r.getMessage() for r in core_logs.records]
    if copied:
        [(args, kwargs)] = route.s3_client.calls
        assert args == ({"Bucket": "src-bucket", "Key": "a.csv"}, "dst-bucket", "backup/a.csv")
        assert list(kwargs) == ["Callback"] and kwargs["Callback"] == route._on_cloud_transfer
        assert "Saved file backup/a.csv" in lines
    else:
        assert route.s3_client.calls == [] and "File not changed, will not be copied. a.csv" in lines


def test_a_missing_source_is_never_unchanged(ftr, s3):
    route = make_route(ftr, ["gone.csv"])
    route.s3_client = Copies()
    route.source_file_status_list = [status("gone.csv", -1, -1.0)]
    route.target_file_status_list = [status("backup/gone.csv", -1, -1.0)]
    route.transfer()
    assert len(route.s3_client.calls) == 1


def test_target_list_is_needed_for_every_object(ftr, s3):
    route = make_route(ftr, ["a.csv"], skip=False)
    route.s3_client = Copies()
    route.source_file_status_list = [status("a.csv", 3, 10.0)]
    with pytest.raises(AssertionError):
        route.transfer()
    route.source_file_status_list = None
    with pytest.raises(AssertionError):
        route.transfer()
    assert route.s3_client.calls == []


@pytest.mark.parametrize("key, callback, reported", [
    ("a.csv", True, [("a.csv", 7)]),
    (None, True, []),
    ("", True, []),
    ("a.csv", False, []),
])
def test_progress_forwarding(ftr, s3, key, callback, reported):
    got = []
    route = make_route(ftr, callback=(lambda *a: got.append(a)) if callback else None)
    route.current_source_key = key
    route._on_cloud_transfer(7)
    assert got == reported


def test_copies_in_s3_with_progress_from_the_transfer_threads(ftr, s3, core_logs):
    big = bytes(range(256)) * (9 * MIB // 256)  # above the managed copy's multi-part threshold
    s3.put_object(Bucket="src-bucket", Key="data/big.bin", Body=big)
    s3.put_object(Bucket="src-bucket", Key="data/sub/small.csv", Body=b"a,b\n1,2\n")
    lock, seen = threading.Lock(), []

    def progress(path, length):
        with lock:
            seen.append((path, length, threading.get_ident()))

    route = make_route(ftr, ["data/"], "backup/", "data/", progress)
    route.source_file_status_list = [status("data/big.bin", len(big), 1.0), status("data/sub/small.csv", 8, 2.0)]
    route.target_file_status_list = []
    route.transfer()

    assert s3.get_object(Bucket="dst-bucket", Key="backup/big.bin")["Body"].read() == big
    assert s3.get_object(Bucket="dst-bucket", Key="backup/sub/small.csv")["Body"].read() == b"a,b\n1,2\n"
    totals = {}
    for path, length, _ in seen:
        totals[path] = totals.get(path, 0) + length
    assert totals == {"data/big.bin": len(big), "data/sub/small.csv": 8}
    assert any(ident != threading.get_ident() for _, _, ident in seen)
    assert route.current_source_key == "data/sub/small.csv"
    lines = [r.getMessage() for r in core_logs.records]
    assert "Saved file backup/big.bin" in lines and "Saved file backup/sub/small.csv" in lines


def test_a_failed_copy_stops_the_list(ftr, s3, core_logs):
    s3.put_object(Bucket="src-bucket", Key="one.csv", Body=b"1")
    s3.put_object(Bucket="src-bucket", Key="three.csv", Body=b"3")
    route = make_route(ftr, ["x"])
    route.source_file_status_list = [status(k, 1, 1.0) for k in ("one.csv", "two.csv", "three.csv")]
    route.target_file_status_list = []
    with pytest.raises(Exception) as err:
        route.transfer()
    assert type(err.value).__name__ == "ClientError"
    listed = [o["Key"] for o in s3.list_objects_v2(Bucket="dst-bucket").get("Contents", [])]
    assert listed == ["backup/one.csv"]
    lines = [r.getMessage() for r in core_logs.records]
    assert "Saved file backup/one.csv" in lines and "Saved file backup/two.csv" not in lines
