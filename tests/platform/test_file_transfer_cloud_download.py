"""Downloads from S3 into a local folder against moto: local paths, folders, progress from the SDK's
threads, failures part-way and long names."""
import os
import threading

import pytest

BUCKET = "nvx-in"


@pytest.fixture
def s3(moto_server, monkeypatch):
    """A plain boto3 client of moto with an empty bucket BUCKET; the environment points the SDK at moto."""
    import boto3

    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_server.url)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    moto_server.reset()
    client = boto3.client("s3", region_name="us-east-1", aws_access_key_id="testing",
                          aws_secret_access_key="testing", endpoint_url=moto_server.url)
    client.create_bucket(Bucket=BUCKET)
    yield client
    moto_server.reset()


@pytest.fixture
def target(tmp_path):
    return tmp_path / "out"


@pytest.fixture
def route(worker, target):
    """route(keys, cut=None, progress=None, bucket=BUCKET): a cloud download route whose source listing
    is the keys given (their sizes read from S3 are not needed by the download)."""
    from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf
    from norvanecore.api_def import FileStatus
    from norvanecore.cloud_spec import LocalCloudMachine
    from norvanecore.file_transfer_route import CloudToLocalDatasetTransferRoute
    from norvanecore.webs_gateway import WebSocketClient

    node = LocalCloudMachine(dns_address="127.0.0.1")
    node.port = 50000

    def make(keys, cut=None, progress=None, bucket=BUCKET):
        conf = S3ConnConf(s3_bucket=bucket, aws_region="us-east-1", aws_access_key_id="testing",
                          aws_secret_access_key="testing")
        r = CloudToLocalDatasetTransferRoute(WebSocketClient(node, process_id=worker.process_id), conf,
                                             LocalDatasetConnConf(), [], str(target), progress, cut)
        r.source_file_status_list = [FileStatus(file_path=k, file_size=0, file_epoch=0.0) for k in keys]
        return r

    return make


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


@pytest.mark.parametrize("key, cut, expected", [
    ("data/in/sub/a.csv", "data/in", "sub/a.csv"),
    ("data/in/sub/a.csv", None, "data/in/sub/a.csv"),
    ("x/data/in/a.csv", "data/in", "x//a.csv"),
    ("/lead/a.csv", None, "lead/a.csv"),
])
def test_local_paths_and_folders(s3, route, target, key, cut, expected):
    s3.put_object(Bucket=BUCKET, Key=key, Body=b"abc")
    route([key], cut).transfer()
    assert (target / expected).read_bytes() == b"abc"
    assert files_under(target) == [os.path.normpath(expected)]


def test_progress_names_keys_and_arrives_on_the_sdk_threads(s3, route, target):
    big = os.urandom(9 * 1024 * 1024)  # above the managed download's multipart threshold
    s3.put_object(Bucket=BUCKET, Key="in/big.bin", Body=big)
    s3.put_object(Bucket=BUCKET, Key="in/small.csv", Body=b"12345")
    lock = threading.Lock()
    reports = []

    def progress(path, count):
        with lock:
            reports.append((path, count, threading.get_ident()))

    r = route(["in/big.bin", "in/small.csv"], "in/", progress)
    r.transfer()
    assert (target / "big.bin").read_bytes() == big
    assert (target / "small.csv").read_bytes() == b"12345"
    totals = {}
    for path, count, _ in reports:
        totals[path] = totals.get(path, 0) + count
    assert totals == {"in/big.bin": len(big), "in/small.csv": 5}
    assert threading.get_ident() not in {t for _, _, t in reports}
    assert r.current_source_key == "in/small.csv"
    assert files_under(target) == ["big.bin", "small.csv"]


def test_counts_without_a_current_key_are_dropped(route):
    reports = []
    r = route([], progress=lambda p, n: reports.append((p, n)))
    r._on_cloud_transfer(10)
    r.current_source_key = ""
    r._on_cloud_transfer(10)
    r.current_source_key = "k"
    r._on_cloud_transfer(7)
    assert reports == [("k", 7)]


def test_failure_part_way_keeps_earlier_objects(s3, route, target):
    from botocore.exceptions import ClientError

    for name in ("1", "2", "4", "5"):
        s3.put_object(Bucket=BUCKET, Key=f"k/{name}.csv", Body=name.encode())
    r = route([f"k/{n}.csv" for n in "12345"], "k/")
    with pytest.raises(ClientError):
        r.transfer()
    assert files_under(target) == ["1.csv", "2.csv"]


def test_an_existing_file_is_replaced(s3, route, target):
    target.mkdir()
    (target / "a.csv").write_bytes(b"old content")
    s3.put_object(Bucket=BUCKET, Key="a.csv", Body=b"new")
    route(["a.csv"]).transfer()
    assert (target / "a.csv").read_bytes() == b"new"
    assert files_under(target) == ["a.csv"]


def test_long_local_names(s3, route, target):
    """A name at the folder's limit: the temporary name the download is written under must stay within it."""
    target.mkdir()
    name = "n" * os.pathconf(str(target), "PC_NAME_MAX")
    s3.put_object(Bucket=BUCKET, Key=f"in/{name}", Body=b"long")
    route([f"in/{name}"], "in/").transfer()
    assert (target / name).read_bytes() == b"long"
    assert files_under(target) == [name]


def test_a_key_outside_the_folder_writes_nothing(s3, route, target, tmp_path):
    s3.put_object(Bucket=BUCKET, Key="in/../../escape.csv", Body=b"x")
    with pytest.raises(ValueError, match="Refusing path outside the target folder"):
        route(["in/../../escape.csv"], "in/").transfer()
    assert files_under(tmp_path) == []


def test_nothing_listed_and_a_missing_bucket(s3, route, target):
    route([], bucket=None).transfer()
    assert not target.exists()
    r = route(["sub/a.csv"], bucket=None)
    with pytest.raises(AssertionError):
        r.transfer()
    assert (target / "sub").is_dir() and r.current_source_key == "sub/a.csv"


def test_transfer_needs_the_source_listing(route):
    r = route([])
    r.source_file_status_list = None
    with pytest.raises(AssertionError):
        r.transfer()
