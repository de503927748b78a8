"""Local-to-local copies: the two target path rules, the unchanged-file skip, copies made beside the
target and moved into place with the source's times and mode, refused targets and missing sources."""

import os
import stat

import pytest

EPOCH = 1_700_000_000.25


@pytest.fixture
def cls():
    from norvanecore.file_transfer_route import LocalToLocalDatasetTransferRoute

    return LocalToLocalDatasetTransferRoute


@pytest.fixture
def src(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    return folder


@pytest.fixture
def dst(tmp_path):
    return tmp_path / "dst"


def write(path, data=b"data", epoch=EPOCH):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return str(path)


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


def run(r):
    assert r.load_source_file_status().success
    assert r.load_target_file_status().success
    r.transfer()


@pytest.mark.parametrize(
    "source, folder, cut, expected",
    [
        ("/P/sub", "/T", "/P/", "/T/sub"),
        ("/P/sub", "/T", "/P", "/sub"),  # the remainder is absolute and replaces the folder
        ("P1/P2.csv", "/T", "P", "/T/1/2.csv"),  # every occurrence goes
        ("/P/x.csv", "/T", "", "/P/x.csv"),
        ("/P/x.csv", "/T", "/P/x.csv", "/T/"),
        ("/P/x.csv", "", "/P/", "x.csv"),
    ],
)
def test_listing_paths(cls, source, folder, cut, expected):
    assert cls([source], folder, None, cut).target_path_list == [expected]


def test_listing_paths_need_a_path_to_cut(cls):
    assert cls([], "/T").target_path_list == []
    with pytest.raises(AssertionError):
        cls(["/P/x.csv"], "/T")


@pytest.mark.parametrize(
    "source, folder, cut, expected",
    [
        ("/P/sub/x.csv", "/T", "/P", "/T/sub/x.csv"),
        ("/P/sub/x.csv", "/T", "/P/", "/T/sub/x.csv"),
        ("/x/y.csv", "/T", None, "/T/x/y.csv"),
        ("/x/y.csv", "/T", "", "/T/x/y.csv"),
        ("/P/x/P/y", "/T", "/P", "/T/x/P/y"),  # only the first occurrence goes
        ("\\x\\y.csv", "/T", None, "/T/x\\y.csv"),  # one leading backslash goes
        ("a/b.csv", "/T/", None, "/T/a/b.csv"),
        ("/P/a/../b.csv", "/T", "/P", "/T/a/../b.csv"),  # stays inside
    ],
)
def test_copy_target_path(cls, source, folder, cut, expected):
    assert cls._generate_path_for_target(source, folder, cut) == expected


@pytest.mark.parametrize(
    "source, cut",
    [
        ("//etc/passwd", None),  # still absolute after one separator is dropped
        ("/P//etc/passwd", "/P"),
        ("/P/../x.csv", "/P/"),
        ("/P/a/../../x.csv", "/P/"),
        ("../../x.csv", None),
    ],
)
def test_copy_targets_outside_the_folder_are_refused(cls, source, cut):
    with pytest.raises(ValueError, match="^Refusing path outside the target folder: "):
        cls._generate_path_for_target(source, "/T", cut)


def test_copy_keeps_content_mode_and_times_and_reports_each_file(cls, src, dst, core_logs):
    a = write(src / "a.csv", b"aaa")
    b = write(src / "deep" / "er" / "b.csv", b"bbbbb", epoch=EPOCH + 9)
    os.chmod(b, 0o751)
    reports = []
    run(cls([str(src)], str(dst), lambda p, n: reports.append((p, n)), str(src) + "/"))

    st = os.stat(dst / "deep" / "er" / "b.csv")  # before a read moves the access time
    assert (st.st_mtime, st.st_atime) == (EPOCH + 9, EPOCH + 9)
    assert (dst / "a.csv").read_bytes() == b"aaa"
    assert (dst / "deep" / "er" / "b.csv").read_bytes() == b"bbbbb"
    assert stat.S_IMODE(st.st_mode) == 0o751
    assert reports == [(a, 3), (b, 5)]
    assert files_under(dst) == ["a.csv", "deep/er/b.csv"]
    saved = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Saved file")]
    assert saved == [f"Saved file {dst / 'a.csv'}", f"Saved file {dst / 'deep' / 'er' / 'b.csv'}"]


def test_a_second_copy_skips_unchanged_files(cls, src, dst, core_logs):
    a = write(src / "a.csv")
    run(cls([str(src)], str(dst), None, str(src)))
    core_logs.clear()
    reports = []
    # Cut without a trailing separator: the target listing is the folder itself, as the copies go.
    run(cls([str(src)], str(dst), lambda p, n: reports.append(p), str(src)))
    assert reports == []
    assert f"File not changed, will not be copied. {a}" in [r.getMessage() for r in core_logs.records]


def _status(path, size, epoch):
    from norvanecore.api_def import FileStatus

    return FileStatus(file_path=str(path), file_size=size, file_epoch=epoch)


@pytest.mark.parametrize(
    "skip, size, epoch, copied",
    [
        (True, 4, 0.00005, False),
        (True, 4, 0.0001, True),
        (True, 5, 0.0, True),
        (False, 4, 0.0, True),
    ],
)
def test_skip_boundaries(cls, src, dst, skip, size, epoch, copied):
    a = write(src / "a.csv", b"new!")
    write(dst / "a.csv", b"old!")
    r = cls([a], str(dst), None, str(src) + "/", skip)
    r.source_file_status_list = [_status(a, 4, 0.0)]
    r.target_file_status_list = [_status(dst / "a.csv", size, epoch)]
    r.transfer()
    assert (dst / "a.csv").read_bytes() == (b"new!" if copied else b"old!")


def test_a_missing_source_is_never_unchanged(cls, src, dst):
    """Listed -1/-1.0 on both sides, it used to count as unchanged and the transfer finished."""
    r = cls([str(src / "gone.csv")], str(dst), None, str(src) + "/")
    run_loads = (r.load_source_file_status(), r.load_target_file_status())
    assert [s.file_size for s in r.source_file_status_list + r.target_file_status_list] == [-1, -1]
    assert all(result.success for result in run_loads)
    with pytest.raises(FileNotFoundError):
        r.transfer()
    assert files_under(dst) == []


def test_the_copy_replaces_the_target_instead_of_writing_through_it(cls, src, dst, tmp_path):
    """A target that is a link to another file is replaced; the linked file is left alone."""
    a = write(src / "a.csv", b"new")
    other = tmp_path / "other.csv"
    other.write_bytes(b"keep me")
    dst.mkdir()
    os.symlink(other, dst / "a.csv")
    run(cls([a], str(dst), None, str(src) + "/"))
    assert other.read_bytes() == b"keep me"
    assert not os.path.islink(dst / "a.csv") and (dst / "a.csv").read_bytes() == b"new"
    assert files_under(dst) == ["a.csv"]


def test_a_symlinked_source_is_followed(cls, src, dst, tmp_path):
    real = write(tmp_path / "real.csv", b"real", epoch=EPOCH + 1)
    os.symlink(real, src / "link.csv")
    run(cls([str(src / "link.csv")], str(dst), None, str(src) + "/"))
    assert (dst / "link.csv").read_bytes() == b"real"
    assert os.stat(dst / "link.csv").st_mtime == EPOCH + 1


def test_a_refused_target_writes_nothing(cls, src, dst, tmp_path):
    a = write(src / "a.csv")
    write(tmp_path / "x.csv", b"outside")
    r = cls([a, str(src / ".." / "x.csv")], str(dst), None, str(src) + "/")
    r.load_source_file_status()
    r.load_target_file_status()
    with pytest.raises(ValueError, match="Refusing path outside the target folder"):
        r.transfer()
    assert files_under(dst) == ["a.csv"]
    assert sorted(os.listdir(tmp_path)) == ["dst", "src", "x.csv"]


def test_a_failed_copy_leaves_no_temporary_file(cls, src, dst):
    a = str(src / "a.csv")
    os.mkdir(a)  # a folder where the file was listed: the copy fails (also for root)
    r = cls([a], str(dst), None, str(src) + "/", False)
    r.source_file_status_list = [_status(a, 4, EPOCH)]
    r.target_file_status_list = []
    with pytest.raises(OSError):
        r.transfer()
    assert files_under(dst) == []


def test_long_target_names_copy(cls, src, dst):
    name = "n" * os.pathconf(str(src), "PC_NAME_MAX")
    a = write(src / name, b"long")
    run(cls([a], str(dst), None, str(src) + "/"))
    assert (dst / name).read_bytes() == b"long"
    assert files_under(dst) == [name]


def test_empty_list_and_missing_loads(cls, dst):
    r = cls([], str(dst), lambda p, n: pytest.fail("reported"), "/")
    with pytest.raises(AssertionError):
        r.transfer()
    r.source_file_status_list = []
    r.transfer()
    assert not dst.exists()
    r.source_file_status_list = [_status("/P/a.csv", 1, EPOCH)]
    with pytest.raises(AssertionError):
        r.transfer()


@pytest.mark.parametrize("source", ["/s", "/s/", "/s/.", ".", ""])
def test_a_source_naming_the_target_folder_is_refused_before_anything_is_written(cls, dst, tmp_path, source):
    dst.mkdir()
    r = cls([], str(dst), None, "/s", False)
    r.source_file_status_list = [_status(source, 4, EPOCH)]
    r.target_file_status_list = []
    with pytest.raises(ValueError) as err:
        r.transfer()
    assert str(err.value) == "Refusing path outside the target folder: " + source
    assert files_under(tmp_path) == []
