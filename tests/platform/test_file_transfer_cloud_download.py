"""Downloads from S3 into a local folder against moto: local paths, folders, progress from the SDK's
threads, failures part-way and long names."""

import os
import threading

import pytest


@pytest.fixture
def target(tmp_path):
    return tmp_path / "out"


@pytest.fixture
def route(worker, s3, target, s3_conf):
    """route(bucket, sources, cut=None, progress=None, keys=None): a cloud download route of that bucket
    into `target`; with `keys` its source listing is those keys instead of the worker's."""
    from norvanecore.api_base import LocalDatasetConnConf
    from norvanecore.api_def import FileStatus
    from norvanecore.cloud_spec import LocalCloudMachine
    from norvanecore.file_transfer_route import CloudToLocalDatasetTransferRoute
    from norvanecore.webs_gateway import WebSocketClient

    node = LocalCloudMachine(dns_address="127.0.0.1")
    node.port = 50000

    def make(bucket, sources=(), cut=None, progress=None, keys=None):
        r = CloudToLocalDatasetTransferRoute(
            WebSocketClient(node, process_id=worker.process_id),
            s3_conf(bucket),
            LocalDatasetConnConf(),
            list(sources),
            str(target),
            progress,
            cut,
        )
        if keys is not None:
            r.source_file_status_list = [FileStatus(file_path=k, file_size=0, file_epoch=0.0) for k in keys]
        return r

    return make


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


@pytest.mark.parametrize(
    "key, cut, expected",
    [
        ("data/in/sub/a.csv", "data/in", "sub/a.csv"),
        ("data/in/sub/a.csv", None, "data/in/sub/a.csv"),
        ("x/data/in/a.csv", "data/in", "x/a.csv"),
        ("/lead/a.csv", None, "lead/a.csv"),
    ],
)
def test_local_paths_and_folders(s3, route, target, key, cut, expected):
    bucket = s3.make_bucket({key: b"abc"})
    route(bucket, cut=cut, keys=[key]).transfer()
    assert (target / expected).read_bytes() == b"abc"
    assert files_under(target) == [expected]


def test_listed_objects_download_with_progress_from_the_sdk_threads(s3, route, target):
    big = os.urandom(9 * 1024 * 1024)  # above the managed download's multipart threshold
    bucket = s3.make_bucket({"in/big.bin": big, "in/sub/small.csv": b"12345", "other/x.csv": b"x"})
    lock = threading.Lock()
    reports = []

    def progress(path, count):
        with lock:
            reports.append((path, count, threading.get_ident()))

    r = route(bucket, ["in/"], "in/", progress)
    assert r.target_path_list == [str(target) + "/"]
    assert r.load_source_file_status().success
    assert r.load_target_file_status().success
    r.transfer()
    assert (target / "big.bin").read_bytes() == big
    assert (target / "sub" / "small.csv").read_bytes() == b"12345"
    totals = {}
    for path, count, _ in reports:
        totals[path] = totals.get(path, 0) + count
    assert totals == {"in/big.bin": len(big), "in/sub/small.csv": 5}
    assert threading.get_ident() not in {t for _, _, t in reports}
    assert r.current_source_key == "in/sub/small.csv"
    assert files_under(target) == ["big.bin", "sub/small.csv"]


def test_a_failed_listing_is_returned(worker, s3, route):
    r = route("nvx-no-such-bucket", ["in/"])
    result = r.load_source_file_status()
    assert not result.success and r.source_file_status_list == []


def test_counts_without_a_current_key_are_dropped(s3, route):
    reports = []
    r = route(s3.make_bucket(), progress=lambda p, n: reports.append((p, n)))
    r._on_cloud_transfer(10)
    r.current_source_key = ""
    r._on_cloud_transfer(10)
    r.current_source_key = "k"
    r._on_cloud_transfer(7)
    assert reports == [("k", 7)]


def test_failure_part_way_keeps_earlier_objects(s3, route, target):
    from botocore.exceptions import ClientError

    bucket = s3.make_bucket({f"k/{n}.csv": n.encode() for n in "1245"})
    with pytest.raises(ClientError):
        route(bucket, cut="k/", keys=[f"k/{n}.csv" for n in "12345"]).transfer()
    assert files_under(target) == ["1.csv", "2.csv"]


def test_an_existing_file_is_replaced(s3, route, target):
    target.mkdir()
    (target / "a.csv").write_bytes(b"old content")
    route(s3.make_bucket({"a.csv": b"new"}), keys=["a.csv"]).transfer()
    assert (target / "a.csv").read_bytes() == b"new"
    assert files_under(target) == ["a.csv"]


def test_long_local_names(s3, route, target):
    """A name at the folder's limit: the temporary name the download is written under must stay within it."""
    target.mkdir()
    name = "n" * os.pathconf(str(target), "PC_NAME_MAX")
    route(s3.make_bucket({f"in/{name}": b"long"}), cut="in/", keys=[f"in/{name}"]).transfer()
    assert (target / name).read_bytes() == b"long"
    assert files_under(target) == [name]


def test_a_key_outside_the_folder_writes_nothing(s3, route, tmp_path):
    bucket = s3.make_bucket({"in/../../escape.csv": b"x"})
    with pytest.raises(ValueError, match="^Refusing path outside the target folder: in/../../escape.csv$"):
        route(bucket, cut="in/", keys=["in/../../escape.csv"]).transfer()
    assert [f for f in files_under(tmp_path) if not f.startswith("aws-none")] == []


def test_nothing_listed_and_a_missing_bucket(s3, route, target):
    route(None, keys=[]).transfer()
    assert not target.exists()
    r = route(None, keys=["sub/a.csv"])
    with pytest.raises(AssertionError):
        r.transfer()
    assert (target / "sub").is_dir() and r.current_source_key == "sub/a.csv"


def test_transfer_needs_the_source_listing(s3, route):
    with pytest.raises(AssertionError):
        route(s3.make_bucket()).transfer()


@pytest.mark.parametrize("key", ["in", "in/", "in/.", ".", ""])
def test_a_key_naming_the_target_folder_is_refused_before_anything_is_written(s3, route, tmp_path, key):
    bucket = s3.make_bucket({"in/a.csv": b"x"})
    with pytest.raises(ValueError) as err:
        route(bucket, cut="in", keys=[key]).transfer()
    assert str(err.value) == "Refusing path outside the target folder: " + key
    assert [f for f in files_under(tmp_path) if not f.startswith("aws-none")] == []
