"""Downloads from a worker into a local folder: target paths, the unchanged-file skip, parts written as
they come under a temporary name and moved into place, broken and refused streams, times and empty
files, against the fake worker."""

import os
import stat

import numpy as np
import pytest

from peers.worker import NO_BODY, message

EPOCH = 1_700_000_000.5


@pytest.fixture
def target(tmp_path):
    folder = tmp_path / "dl"
    folder.mkdir()
    return folder


@pytest.fixture
def route(gateway, target):
    """route(sources, cut=None, skip=True, progress=None): a download route into `target`."""
    from norvanecore.file_transfer_route import NodeToLocalDatasetTransferRoute

    def make(sources, cut=None, skip=True, progress=None):
        return NodeToLocalDatasetTransferRoute(gateway, sources, str(target), progress, cut, skip)

    return make


def put(worker, path, data, epoch=EPOCH):
    local = worker.disk_path(path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "wb") as f:
        f.write(data)
    os.utime(local, (epoch, epoch))
    return local


def run(r):
    assert r.load_source_file_status().success
    assert r.load_target_file_status().success
    r.transfer()


def files_under(folder):
    """Every file below `folder`, relative, sorted: temporary leftovers show up here too."""
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


def part(path, data, chunk=None, epoch=EPOCH):
    footer = {"NODE_PATH": path}
    if chunk is not None:
        footer["FILE_CHUNK"] = chunk
    if epoch is not None:
        footer["FILE_MODIFIED_EPOCH"] = epoch
    return message(data, footer)


def stop(result="success", msg=None):
    footer = {"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": result}
    if msg is not None:
        footer["OP_RESULT_MSG"] = msg
    return message(NO_BODY, footer)


@pytest.mark.parametrize(
    "source, cut, expected",
    [
        ("/srv/share/reports/q1.csv", "/srv/share", "reports/q1.csv"),
        ("/srv/share/reports/q1.csv", None, "srv/share/reports/q1.csv"),
        ("/x/srv/share/q1.csv", "/srv/share", "x/q1.csv"),
        ("/srv/share/srv/share/q1.csv", "/srv/share", "srv/share/q1.csv"),
        ("rel/q1.csv", "", "rel/q1.csv"),
    ],
)
def test_target_paths(route, target, source, cut, expected):
    assert route([source], cut).target_path_list == [os.path.join(str(target), expected)]


def test_target_outside_the_folder_is_refused_at_construction(route):
    with pytest.raises(ValueError, match="Refusing path outside the target folder"):
        route(["/srv/../../../etc/passwd"])


def test_download_writes_parts_keeps_times_and_reports_worker_paths(worker, route, target, core_logs):
    worker.part_size = 3
    put(worker, "/srv/share/reports/q1.csv", b"abcdefgh")
    put(worker, "/srv/share/reports/sub/q2.csv", b"xy", epoch=EPOCH + 7)
    reports = []
    run(route(["/srv/share/reports"], "/srv/share", progress=lambda p, n: reports.append((p, n))))

    q1 = target / "reports" / "q1.csv"
    q2 = target / "reports" / "sub" / "q2.csv"
    assert (os.stat(q1).st_mtime, os.stat(q1).st_atime) == (EPOCH, EPOCH)  # before a read moves the access time
    assert q1.read_bytes() == b"abcdefgh" and q2.read_bytes() == b"xy"
    assert os.stat(q2).st_mtime == EPOCH + 7
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(q1).st_mode) == 0o666 & ~umask  # as a plain open() makes it
    assert files_under(target) == ["reports/q1.csv", "reports/sub/q2.csv"]
    assert reports == [("/srv/share/reports/q1.csv", 3)] * 2 + [
        ("/srv/share/reports/q1.csv", 2),
        ("/srv/share/reports/sub/q2.csv", 2),
    ]
    lines = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Saved file")]
    assert lines == [
        f"Saved file {q1} file op: wb",
        f"Saved file {q1} file op: ab",
        f"Saved file {q1} file op: ab",
        f"Saved file {q2} file op: wb",
    ]
    assert worker.calls("DownloadFiles")[0].fields == {
        "node_path_list": ["/srv/share/reports/q1.csv", "/srv/share/reports/sub/q2.csv"],
        "recursive": True,
    }
    # One listing for all paths, then the download on a connection of its own, opened as a stream.
    assert [[c.name for c in conn.calls] for conn in worker.connections] == [["GetFileStatus"], ["DownloadFiles"]]
    opening = [f for f in worker.requests() if '"DownloadFiles"' in f.body]
    assert opening[0].footer == {"START_MULTI_PART_NODE_TO_APP": True}


def test_no_partial_file_under_the_target_name(worker, route, target):
    """While its parts arrive a file is written beside its target; the old version stays readable."""
    worker.part_size = 2
    put(worker, "/d/a.csv", b"new content")
    (target / "a.csv").write_bytes(b"old")
    seen = []
    r = route(["/d/a.csv"], "/d", skip=False, progress=lambda p, n: seen.append((target / "a.csv").read_bytes()))
    r.transfer()
    assert set(seen) == {b"old"}
    assert (target / "a.csv").read_bytes() == b"new content"
    assert files_under(target) == ["a.csv"]


def _local(target, name, size, epoch):
    from norvanecore.api_def import FileStatus

    return FileStatus(file_path=str(target / name), file_size=size, file_epoch=epoch)


@pytest.mark.parametrize(
    "local, downloaded",
    [
        pytest.param([(3, 0.00005)], False, id="same size, 0.00005 s apart"),
        pytest.param([(3, 0.0001)], True, id="0.0001 s apart"),
        pytest.param([(4, 0.0)], True, id="other size"),
        pytest.param([], True, id="no local file"),
        pytest.param([(4, 0.0), (3, 0.0)], True, id="first record of the path decides"),
        pytest.param([(3, 0.0), (4, 0.0)], False, id="first record unchanged"),
    ],
)
def test_unchanged_files_are_skipped(worker, route, target, local, downloaded):
    from norvanecore.api_def import FileStatus

    r = route(["/d"], "/d")
    r.source_file_status_list = [
        FileStatus(file_path="/d/a.csv", file_size=3, file_epoch=0.0),
        FileStatus(file_path="/d/b.csv", file_size=1, file_epoch=0.0),
    ]
    r.target_file_status_list = [_local(target, "a.csv", *t) for t in local]
    put(worker, "/d/a.csv", b"abc")
    put(worker, "/d/b.csv", b"b")
    r.transfer()
    # The request names worker files (not the folder given), in the worker's order.
    assert worker.calls("DownloadFiles")[0].fields["node_path_list"] == ["/d/a.csv"] * downloaded + ["/d/b.csv"]


def test_a_missing_worker_file_is_never_unchanged(worker, route, target):
    """A path missing on both sides is listed -1/-1.0 on both: it is still asked for, and the worker's
    refusal fails the transfer instead of a silent success."""
    from norvanecore.api_def import FileStatus

    r = route(["/d/gone.csv"], "/d")
    r.source_file_status_list = [FileStatus(file_path="/d/gone.csv", file_size=-1, file_epoch=-1.0)]
    r.target_file_status_list = [_local(target, "gone.csv", -1, -1.0)]
    worker.download_result = ("error", "No such file: /d/gone.csv")
    with pytest.raises(
        SystemError, match="^Cloud not download files. No such file: /d/gone.csv; download of /d/gone.csv failed$"
    ):
        r.transfer()
    assert worker.calls("DownloadFiles")[0].fields["node_path_list"] == ["/d/gone.csv"]


@pytest.mark.parametrize("skip, listed", [(True, []), (False, None)])
def test_nothing_to_download_sends_nothing(worker, gateway, route, core_logs, skip, listed):
    r = route([] if listed is None else ["/d"], skip=skip)
    r.source_file_status_list = listed
    r.target_file_status_list = listed
    r.transfer()
    assert worker.calls("DownloadFiles") == []
    assert gateway.multi_part_node_to_app_receive_handler is None
    assert "Have no files to download" in [r.getMessage() for r in core_logs.records]


def test_transfer_without_loaded_statuses_fails_its_assertion(worker, route):
    from norvanecore.api_def import FileStatus

    r = route(["/d"])
    with pytest.raises(AssertionError):
        r.transfer()
    r.source_file_status_list = [FileStatus(file_path="/d/a.csv", file_size=1, file_epoch=EPOCH)]
    with pytest.raises(AssertionError):
        r.transfer()
    assert worker.calls("DownloadFiles") == []


def test_skip_off_asks_for_the_source_paths_as_given(worker, route, target):
    put(worker, "/d/in/a.csv", b"a")
    put(worker, "/d/in/deep/b.csv", b"bb")
    r = route(["/d/in"], "/d", skip=False)
    r.transfer()
    assert worker.calls("DownloadFiles")[0].fields == {"node_path_list": ["/d/in"], "recursive": True}
    assert files_under(target) == ["in/a.csv", "in/deep/b.csv"]


@pytest.mark.parametrize(
    "chunks, expected",
    [
        pytest.param([None, True], b"abcde", id="continuation appended"),
        pytest.param([None, 1], b"de", id="FILE_CHUNK 1 begins the file anew"),
        pytest.param([None, False], b"de", id="FILE_CHUNK false begins the file anew"),
    ],
)
def test_file_chunk_flag(worker, route, target, chunks, expected):
    worker.reply(
        [part("/d/a.csv", b"abc", chunks[0]), part("/d/a.csv", b"de", chunks[1]), stop()], match="DownloadFiles"
    )
    route(["/d/a.csv"], "/d", skip=False).transfer()
    assert (target / "a.csv").read_bytes() == expected
    assert files_under(target) == ["a.csv"]


@pytest.mark.parametrize("epoch, kept", [(None, False), (0, False), (-5.0, False), (1234.25, True)])
def test_modified_epoch(worker, route, target, epoch, kept):
    worker.reply([part("/d/a.csv", b"abc", epoch=epoch), stop()], match="DownloadFiles")
    route(["/d/a.csv"], "/d", skip=False).transfer()
    st = os.stat(target / "a.csv")
    if kept:
        assert (st.st_mtime, st.st_atime) == (1234.25, 1234.25)
    else:
        assert st.st_mtime > 1_600_000_000


def test_the_last_time_sent_for_a_file_is_the_one_kept(worker, route, target):
    worker.reply(
        [part("/d/a.csv", b"ab", epoch=100.0), part("/d/a.csv", b"c", True, epoch=200.0), stop()], match="DownloadFiles"
    )
    route(["/d/a.csv"], "/d", skip=False).transfer()
    assert os.stat(target / "a.csv").st_mtime == 200.0


def _broken(kind):
    """Frames of a stream that finishes /d/a.csv, begins /d/b.csv and then breaks in one way."""
    head = [part("/d/a.csv", b"aaa"), part("/d/a.csv", b"a", True), part("/d/b.csv", b"bb")]
    return (
        head
        + {
            "cut mid-file": ["drop"],
            "error result": [stop("error", "Worker disk failed")],
            "part without NODE_PATH": [message(b"zz", {"FILE_CHUNK": True})],
            "continuation of another file": [part("/d/a.csv", b"zz", True)],
            "climbing path": [part("/d/../../../../escape.csv", b"zz")],
        }[kind]
    )


@pytest.mark.parametrize(
    "kind, error, text, b",
    [
        ("cut mid-file", Exception, None, b"old b"),
        # The worker's message, then the file it left unfinished.
        (
            "error result",
            SystemError,
            "^Cloud not download files. Worker disk failed; download of /d/b.csv failed: the worker sent 2 bytes$",
            b"old b",
        ),
        ("part without NODE_PATH", AssertionError, None, b"old b"),
        ("continuation of another file", SystemError, "/d/a.csv", b"old b"),
        # The first part of another file completes b.csv before that file's path is refused.
        ("climbing path", ValueError, "^Refusing path outside the target folder: /d/../../../../escape.csv$", b"bb"),
    ],
)
def test_broken_stream_keeps_finished_files_and_removes_the_unfinished_one(
    worker, route, target, tmp_path, kind, error, text, b
):
    (target / "b.csv").write_bytes(b"old b")
    worker.reply(_broken(kind), match="DownloadFiles")
    r = route(["/d"], "/d", skip=False)
    with pytest.raises(error, match=text):
        r.transfer()
    assert (target / "a.csv").read_bytes() == b"aaaa"
    assert (target / "b.csv").read_bytes() == b
    assert files_under(target) == ["a.csv", "b.csv"]
    assert files_under(tmp_path) == ["dl/a.csv", "dl/b.csv"]


@pytest.mark.parametrize(
    "asked, stray, noted",
    [
        ("/d/a", "/d/ab.csv", True),  # the path asked for is only the start of the name in the error
        ("/d/a", "/x/d/a/y.csv", True),  # ... or a piece inside a longer path
        ("/d/a", "/d/a/y.csv", False),  # the error names a file under the folder asked for
        ("/d/a/", "/d/a/y.csv", False),
        ("/d/a", "/d/a", False),  # ... or the folder itself
    ],
)
def test_a_broken_stream_names_the_file_in_progress_unless_its_error_names_a_path_asked_for(
    worker, route, asked, stray, noted
):
    # The handler's own error names its file; any other error gets a note naming the file left unfinished.
    worker.reply([part("/d/a/x.csv", b"xx"), part(stray, b"zz", True)], match="DownloadFiles")
    with pytest.raises(SystemError, match="^Broken download stream: a continuation part of ") as err:
        route([asked], "/d", skip=False).transfer()
    notes = getattr(err.value, "__notes__", [])
    assert notes == (
        ["download of /d/a/x.csv failed: the worker sent 2 bytes when this error stopped it"] if noted else []
    )


@pytest.mark.parametrize("size", [np.int64(3), "3", 3.0, None, b"3"], ids=repr)
def test_a_listed_size_is_a_whole_number_of_bytes(worker, route, target, size):
    # The listing's sizes are what the checks after the stream compare the bytes with and report: one that is no
    # integer refuses the download before anything is asked for, in the download's own words.
    from norvanecore.api_def import FileStatus

    (target / "a.csv").write_bytes(b"old")
    worker.reply([part("/d/a.csv", b"abc"), stop()], match="DownloadFiles")
    r = route(["/d/a.csv"], "/d", skip=False)
    r.source_file_status_list = [FileStatus.model_construct(file_path="/d/a.csv", file_size=size, file_epoch=EPOCH)]
    if isinstance(size, np.integer):
        r.transfer()
        assert (target / "a.csv").read_bytes() == b"abc"
        return
    with pytest.raises(TypeError) as err:
        r.transfer()
    assert str(err.value) == f"download of /d/a.csv failed: its listed size {size!r} is not a whole number of bytes"
    assert "DownloadFiles" not in worker.request_names()
    assert files_under(target) == ["a.csv"] and (target / "a.csv").read_bytes() == b"old"


@pytest.mark.parametrize("skip", [True, False])
def test_empty_worker_files_are_created_after_success(worker, route, target, skip):
    """The worker sends no part for an empty file: the route creates each requested one."""
    put(worker, "/d/in/a.csv", b"a")
    put(worker, "/d/in/empty.txt", b"", epoch=EPOCH + 3)
    put(worker, "/d/in/sub/none.txt", b"")
    (target / "in").mkdir()
    (target / "in" / "empty.txt").write_bytes(b"stale")
    run(route(["/d/in"], "/d", skip=skip))
    assert (target / "in" / "empty.txt").read_bytes() == b""
    assert os.stat(target / "in" / "empty.txt").st_mtime == EPOCH + 3
    assert (target / "in" / "sub" / "none.txt").read_bytes() == b""
    assert files_under(target) == ["in/a.csv", "in/empty.txt", "in/sub/none.txt"]


def test_empty_files_are_not_created_when_the_stream_fails(worker, route, target):
    put(worker, "/d/empty.txt", b"")
    worker.download_result = ("error", "no")
    r = route(["/d"], "/d")
    r.load_source_file_status()
    r.load_target_file_status()
    with pytest.raises(SystemError):
        r.transfer()
    assert files_under(target) == []


def test_long_target_names_download(worker, route, target):
    """A temporary name derived from the target's would pass the folder's name limit."""
    name = "n" * os.pathconf(str(target), "PC_NAME_MAX")
    worker.part_size = 2
    put(worker, f"/d/{name}", b"abcde")
    run(route([f"/d/{name}"], "/d"))
    assert (target / name).read_bytes() == b"abcde"
    assert files_under(target) == [name]


def test_a_cut_mid_file_from_the_worker_keeps_the_files_before_it(worker, route, target):
    """The worker's own stream (compressed parts) closes after two parts: a.csv is complete, b.bin is not."""
    worker.part_size = 20000
    put(worker, "/d/a.csv", b"a" * 20000)
    put(worker, "/d/b.bin", os.urandom(50000))
    worker.download_cut_after(2)
    with pytest.raises(Exception):
        run(route(["/d"], "/d"))
    assert [size for _, size in worker.downloads[0]] == [20000, 20000]
    assert (target / "a.csv").read_bytes() == b"a" * 20000
    assert files_under(target) == ["a.csv"]


# Worker paths that, once the path to cut "/d" is removed, leave no file name: the target folder itself.
FOLDER_ITSELF = ["/d", "/d/", "/d/.", ".", ""]


@pytest.mark.parametrize("node_path", FOLDER_ITSELF)
def test_a_part_naming_the_target_folder_is_refused_before_anything_is_written(worker, route, tmp_path, node_path):
    worker.reply([part(node_path, b"zz"), stop()], match="DownloadFiles")
    with pytest.raises(ValueError) as err:
        route(["/d"], "/d", skip=False).transfer()
    assert str(err.value) == "Refusing path outside the target folder: " + node_path
    assert files_under(tmp_path) == []


@pytest.mark.parametrize("node_path", FOLDER_ITSELF)
def test_an_empty_file_naming_the_target_folder_is_refused(worker, route, tmp_path, node_path):
    from norvanecore.api_def import FileStatus

    worker.reply([stop()], match="DownloadFiles")
    r = route(["/d"], "/d", skip=False)
    r.source_file_status_list = [FileStatus(file_path=node_path, file_size=0, file_epoch=EPOCH)]
    with pytest.raises(ValueError, match="^Refusing path outside the target folder: "):
        r.transfer()
    assert files_under(tmp_path) == []
