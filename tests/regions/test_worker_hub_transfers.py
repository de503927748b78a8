"""A worker handle's uploads and downloads: the request each builds from its arguments (source list, prefix to
cut, default folder), the folder listing of an upload, and the real transfer manager against the fake worker's
file service, with the results and messages of a finished, refused or unready transfer."""

import gc
import os

import pytest

import norvanecore.worker_hub as worker_hub
from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
from norvanecore.core_spec import OPResult
from norvanecore.worker_hub import Worker
from peers.worker import response
from process_helpers import node  # noqa: F401  (a Kubernetes record on the fake worker, on the test's hub)

UPLOAD = "/home/ubuntu/norvane/upload"
TERMINATED = "This worker is terminated. Please create a new worker."
EMPTY = "Source path list is empty. No files to upload."


def write(path, data=b"id,v\n1,2\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)


@pytest.fixture
def handle(make_worker, node):
    """A worker handle on the fake worker (a Kubernetes record whose processes the API hub makes)."""
    # Earlier tests' process handles log as they are finalised: before the test, not among its records.
    gc.collect()
    return make_worker(node)


@pytest.fixture
def ended(make_worker, node):
    """A handle whose machine is already shutting down: it counts as terminating."""
    from norvanecore.cloud_spec import NodeState

    node.state = NodeState.SHUTTING_DOWN
    worker = make_worker(node)
    assert worker.terminating
    return worker


@pytest.fixture
def requests_made(monkeypatch):
    """Replaces the module's manager by one that records each request and is never ready (so nothing is
    sent): the list of requests, in order."""
    made = []

    class Unready:
        def __init__(self, file_transfer_def, *rest):
            assert rest == ()  # no progress callback
            made.append(file_transfer_def)

        def get_ready(self):
            return OPResult(error=True, msg="not now")

    monkeypatch.setattr(worker_hub, "FileTransferManager", Unready)
    return made


# ---------------------------------------------------------------------------------------------------------
# The request of an upload
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, destination, paths, cut, target_dir",
    [
        # one existing file, no destination: the upload folder; the file's folder is cut
        ("{d}/a.csv", None, ["{d}/a.csv"], "{d}", UPLOAD),
        ("{d}/a.csv", "/srv/in", ["{d}/a.csv"], "{d}", "/srv/in"),
        # a comma makes a list, piece by piece: blanks and empty pieces stay, the first piece decides the cut
        ("a.csv,b.csv", None, ["a.csv", "b.csv"], "", UPLOAD),
        ("/d/a.csv, /d/b.csv", None, ["/d/a.csv", " /d/b.csv"], "/d", UPLOAD),
        ("{d}/a.csv,", None, ["{d}/a.csv", ""], "{d}", UPLOAD),
        ("{d}/in,{d}/a.csv", None, ["{d}/in", "{d}/a.csv"], "{d}", UPLOAD),
        # a file whose own name holds a comma is split like a list
        ("{d}/x,y.csv", None, ["{d}/x", "y.csv"], "{d}", UPLOAD),
        # a dot file given by itself is sent: only the folder listing leaves such names out
        ("{d}/.env", None, ["{d}/.env"], "{d}", UPLOAD),
        # a folder: its files; the cut is the folder's parent, or the folder itself with a trailing separator
        ("{d}/in", None, ["{d}/in/c.csv"], "{d}", UPLOAD),
        ("{d}/in/", None, ["{d}/in/c.csv"], "{d}/in", UPLOAD),
        ("/a.csv,x", None, ["/a.csv", "x"], "/", UPLOAD),
        # a name that is not UTF-8 (a lone surrogate, as os gives it) stays as it is
        ("{d}/caf\udce9.csv", "/srv/caf\udce9", ["{d}/caf\udce9.csv"], "{d}", "/srv/caf\udce9"),
    ],
)
def test_an_upload_request(handle, requests_made, tmp_path, source, destination, paths, cut, target_dir):
    d = str(tmp_path)
    for name in ("a.csv", "x,y.csv", ".env", "in/c.csv", "in/.hidden", "caf\udce9.csv"):
        write(tmp_path / name)
    with pytest.raises(RuntimeError) as caught:
        handle.upload_files(source.format(d=d), destination)
    assert str(caught.value) == "Error occurred while upload. op_result: not now"
    (request,) = requests_made
    assert isinstance(request.source_conn_conf, LocalDatasetConnConf) and request.source_node is None
    assert isinstance(request.target_conn_conf, WorkerFileConnConf) and request.target_node is handle._node
    assert request.source_path_list == [p.format(d=d) for p in paths]
    assert request.source_path_to_cut == cut.format(d=d)
    assert request.target_dir_path == target_dir
    assert request.skip_unmodified_files is False


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: str(tmp / "nothing-here"),
        lambda tmp: (tmp / "empty").mkdir() or str(tmp / "empty"),
        lambda tmp: write(tmp / "dots" / ".a") and write(tmp / "dots" / ".b") and str(tmp / "dots"),
    ],
)
def test_an_upload_without_files_sends_nothing(handle, worker, requests_made, tmp_path, make):
    source = make(tmp_path)
    with pytest.raises(AssertionError) as caught:
        handle.upload_files(source)
    assert str(caught.value) == EMPTY
    assert requests_made == [] and worker.calls() == []


def test_an_ending_worker_uploads_nothing_but_still_downloads(ended, worker, requests_made, tmp_path):
    with pytest.raises(ConnectionError) as caught:
        ended.upload_files(write(tmp_path / "a.csv"))
    assert str(caught.value) == TERMINATED and requests_made == []
    with pytest.raises(RuntimeError):
        ended.download_files("/data/a.csv", str(tmp_path))
    (request,) = requests_made
    assert request.source_node is ended._node


def test_a_handle_without_machine_fails_the_upload_guard(make_worker, requests_made, tmp_path):
    with pytest.raises(AssertionError) as caught:
        make_worker().upload_files(write(tmp_path / "a.csv"))
    assert str(caught.value) == "No Node" and requests_made == []


# ---------------------------------------------------------------------------------------------------------
# The folder listing
# ---------------------------------------------------------------------------------------------------------


def test_the_folder_listing_leaves_out_dot_names_only(tmp_path):
    root = tmp_path / "src"
    for name in ("a.csv", ".env", "sub/b.csv", "sub/deeper/c.csv", ".git/config", ".git/.keep", "sub/.cache"):
        write(root / name)
    os.symlink(root / "a.csv", root / "link.csv")
    os.symlink(root / "sub", root / "linked-folder")  # a link to a folder is not walked
    found = Worker._get_all_files(str(root))
    assert sorted(found) == sorted(
        str(root / n) for n in ("a.csv", "link.csv", "sub/b.csv", "sub/deeper/c.csv", ".git/config")
    )
    # Top down: a folder's own files come before those of its subfolders, and a subfolder's before its own.
    assert found.index(str(root / "sub/b.csv")) < found.index(str(root / "sub/deeper/c.csv"))
    assert max(found.index(str(root / n)) for n in ("a.csv", "link.csv")) < found.index(str(root / "sub/b.csv"))


def test_the_folder_listing_keeps_names_that_are_not_utf8(tmp_path):
    write(tmp_path / "src" / "caf\udce9.csv")
    assert Worker._get_all_files(str(tmp_path / "src")) == [str(tmp_path / "src" / "caf\udce9.csv")]


@pytest.mark.parametrize(
    "folder, expected", [("src", ["src/a.csv"]), ("src/", ["src/a.csv"]), ("missing", []), ("src/a.csv", [])]
)
def test_the_folder_listing_keeps_the_path_as_given(tmp_path, monkeypatch, folder, expected):
    write(tmp_path / "src" / "a.csv")
    monkeypatch.chdir(tmp_path)
    assert Worker._get_all_files(folder) == expected


# ---------------------------------------------------------------------------------------------------------
# Uploads and downloads through the real manager, against the fake worker
# ---------------------------------------------------------------------------------------------------------


def test_a_file_goes_to_the_upload_folder(handle, worker, tmp_path, sdk_logs):
    source = write(tmp_path / "a.csv", b"x,y\n")
    assert handle.upload_files(source) == UPLOAD
    worker.wait_uploads(1)
    with open(worker.disk_path(UPLOAD + "/a.csv"), "rb") as f:
        assert f.read() == b"x,y\n"
    (status,) = worker.calls("GetFileStatus")
    assert status.fields["node_path_list"] == [UPLOAD + "/a.csv"]
    line = f"Upload files form folder : {source} to node  ({UPLOAD}/a.csv) finished."
    assert [(r.levelname, r.getMessage()) for r in sdk_logs.records if r.name == "norvane.core.sdk"] == [
        ("DEBUG", line)
    ]


def test_a_folder_upload_returns_the_folder_of_its_first_target(handle, worker, tmp_path):
    write(tmp_path / "data" / "in" / "sub" / "b.csv", b"b")
    write(tmp_path / "data" / "in" / ".skip", b"s")
    assert handle.upload_files(str(tmp_path / "data" / "in"), "/w") == "/w/in/sub"
    worker.wait_uploads(1)
    with open(worker.disk_path("/w/in/sub/b.csv"), "rb") as f:
        assert f.read() == b"b"
    assert not os.path.exists(worker.disk_path("/w/in/.skip"))


def test_an_upload_the_worker_lists_no_target_for_returns_the_routes_first_target(handle, worker, tmp_path):
    worker.reply([response("GetFileStatus", {"file_status_list": []})], match="GetFileStatus")
    source = write(tmp_path / "in" / "a.csv", b"a")
    assert handle.upload_files(source, "/w/up") == "/w/up"
    worker.wait_uploads(1)
    assert os.path.exists(worker.disk_path("/w/up/a.csv"))


def test_an_upload_that_cannot_be_made_ready(handle, worker, tmp_path):
    worker.file_status_result = ("error", "disk gone")
    with pytest.raises(RuntimeError) as caught:
        handle.upload_files(write(tmp_path / "a.csv"))
    assert str(caught.value) == "Error occurred while upload. op_result: disk gone"
    assert worker.calls("UploadFiles") == []


def test_a_refused_upload_raises_with_the_transfer_result(handle, worker, tmp_path):
    worker.refuse("UploadFiles", "no space")
    with pytest.raises(RuntimeError) as caught:
        handle.upload_files(write(tmp_path / "a.csv"))
    # The transfer's result carries the route's failure with its traceback.
    message = str(caught.value)
    assert message.startswith("Error occurred while upload. op_result: Transfer stopped with error\n")
    assert "\nDetails: " in message


def test_files_come_down_into_a_local_folder(handle, worker, tmp_path):
    for name, data in (("a.csv", b"a"), ("b.csv", b"bb")):
        os.makedirs(worker.disk_path("/data/out"), exist_ok=True)
        with open(worker.disk_path("/data/out/" + name), "wb") as f:
            f.write(data)
    target = tmp_path / "dl"
    assert handle.download_files("/data/out/a.csv,/data/out/b.csv", str(target)) is None
    assert (target / "a.csv").read_bytes() == b"a" and (target / "b.csv").read_bytes() == b"bb"
    (download,) = worker.calls("DownloadFiles")
    assert download.fields["node_path_list"] == ["/data/out/a.csv", "/data/out/b.csv"]


def test_an_ending_worker_still_downloads(ended, worker, tmp_path):
    os.makedirs(worker.disk_path("/data"), exist_ok=True)
    with open(worker.disk_path("/data/a.csv"), "wb") as f:
        f.write(b"a")
    ended.download_files("/data/a.csv", str(tmp_path / "dl"))
    assert (tmp_path / "dl" / "a.csv").read_bytes() == b"a"


def test_a_download_that_cannot_be_made_ready_raises(handle, worker, tmp_path):
    worker.file_status_result = ("error", "disk gone")
    with pytest.raises(RuntimeError) as caught:
        handle.download_files("/data/a.csv", str(tmp_path / "dl"))
    assert str(caught.value) == "Error occurred while download. op_result: disk gone"
    assert worker.calls("DownloadFiles") == []


def test_a_failed_download_raises_with_the_transfer_result(handle, worker, tmp_path):
    os.makedirs(worker.disk_path("/data"), exist_ok=True)
    with open(worker.disk_path("/data/a.csv"), "wb") as f:
        f.write(b"a")
    worker.download_result = ("error", "broken stream")
    with pytest.raises(RuntimeError) as caught:
        handle.download_files("/data/a.csv", str(tmp_path / "dl"))
    assert str(caught.value).startswith("Error occurred while download. op_result: Transfer stopped with error\n")


def test_a_download_needs_both_arguments(handle):
    with pytest.raises(TypeError):
        handle.download_files("/data/a.csv")
