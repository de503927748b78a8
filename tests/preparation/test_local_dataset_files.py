"""local_dataset's path operations: file status lists, path resolution, ZIP members, folders and deletions."""

import io
import os
import pathlib
import zipfile

import pytest
import zip_surgery as zs

from norvanecore import local_dataset as ld
from norvanecore.api_def import FileStatus

L = ld.LocalDataset


def _write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@pytest.fixture
def tree(tmp_path):
    """d/ with files of every kind the walk tells apart, a sub-folder and a hidden sub-folder."""
    d = tmp_path / "d"
    for name, text in [
        ("a.csv", "1,2"),
        ("B.txt", "b"),
        ("c.csv", "c"),
        ("10.csv", "x"),
        ("9.csv", "y"),
        (".env", "h"),
        ("noext", "n"),
        ("m.pyc", ""),
        ("lib.so", ""),
        ("x/.DS_Store", ""),
        ("X.PYC", "u"),
        ("b/x.csv", "xx"),
        ("b/deep/y.csv", "yyy"),
        (".hid/z.csv", "z"),
    ]:
        _write(str(d / name), text)
    return str(d)


def _listed(entries, root):
    for e in entries:
        assert type(e) is FileStatus and type(e.file_size) is int and type(e.file_epoch) is float
        st = os.stat(e.file_path)
        # Size and time exactly as os.stat gives them.
        assert (e.file_size, e.file_epoch) == (st.st_size, st.st_mtime)
    return [os.path.relpath(e.file_path, root) for e in entries]


OWN = [".env", "10.csv", "9.csv", "B.txt", "X.PYC", "a.csv", "c.csv", "noext"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (
            dict(recursive=True),
            [".env", "10.csv", "9.csv", "B.txt", "X.PYC", "a.csv", "b/deep/y.csv", "b/x.csv", "c.csv", "noext"],
        ),
        (dict(recursive=False), OWN),
        (dict(recursive=False, is_top_level=False), []),
        (
            dict(recursive=True, exclude_hidden=True),
            ["10.csv", "9.csv", "B.txt", "X.PYC", "a.csv", "b/deep/y.csv", "b/x.csv", "c.csv", "noext"],
        ),
        (
            dict(recursive=False, exclude_with_no_extension=True),
            ["10.csv", "9.csv", "B.txt", "X.PYC", "a.csv", "c.csv"],
        ),
    ],
)
def test_folder_walk(tree, kwargs, expected):
    assert _listed(L.get_file_status(tree, **kwargs), tree) == expected


def test_paths_are_joined_as_given(tree, monkeypatch):
    assert [e.file_path for e in L.get_file_status(tree + "/b/", True)] == [tree + "/b/deep/y.csv", tree + "/b/x.csv"]
    monkeypatch.chdir(tree)
    assert [e.file_path for e in L.get_file_status("b", True)] == ["b/deep/y.csv", "b/x.csv"]


@pytest.mark.parametrize(
    "name, kwargs, listed",
    [
        ("a.csv", dict(recursive=False, is_top_level=False), True),  # a file is listed whatever the walk flags say
        (".env", dict(recursive=False), True),
        (".env", dict(recursive=False, exclude_hidden=True), False),
        ("noext", dict(recursive=True, exclude_with_no_extension=True), False),
        ("m.pyc", dict(recursive=True), False),
        ("X.PYC", dict(recursive=True), True),  # endings compare case-sensitively
    ],
)
def test_single_file(tree, name, kwargs, listed):
    path = os.path.join(tree, name)
    assert [e.file_path for e in L.get_file_status(path, **kwargs)] == ([path] if listed else [])


@pytest.mark.parametrize("path", ["{d}/nothing.csv", "{d}/\0nul", "", "{d}/\ud800.csv"])
def test_missing_path_gives_one_entry(tree, path):
    path = path.format(d=tree)
    assert L.get_file_status(path, True) == [FileStatus(file_path=path, file_size=-1, file_epoch=-1.0)]


@pytest.mark.parametrize("path", ["{d}/.hid", ".", "..", "{d}/b/.."])
def test_hidden_folders_are_never_walked(tree, path, monkeypatch):
    monkeypatch.chdir(os.path.join(tree, "b"))
    assert L.get_file_status(path.format(d=tree), True) == []


def test_ignored_endings_are_read_at_each_call(tree, monkeypatch):
    monkeypatch.setattr(ld.CoreSpec, "SYNC_IGNORED_FILE_TYPES", [".csv"])
    assert _listed(L.get_file_status(tree, False), tree) == [".env", "B.txt", "X.PYC", "lib.so", "m.pyc", "noext"]


@pytest.mark.parametrize("skip_hidden", [True, False])
def test_a_folder_path_must_be_text_as_the_os_path_functions_take_it(tree, monkeypatch, skip_hidden):
    monkeypatch.setattr(ld.CoreSpec, "SYNC_IGNORE_UNIX_HIDDEN_FILES", skip_hidden)
    # Bytes would otherwise give entries named "b'...'/a.csv".
    with pytest.raises(TypeError):
        L.get_file_status(os.fsencode(tree), True)
    assert [e.file_path for e in L.get_file_status(pathlib.Path(tree) / "b", False)] == [f"{tree}/b/x.csv"]


def test_names_sort_by_code_point_and_keep_bytes_that_are_not_utf8(tmp_path):
    # U+D7FF is UTF-8 ED 9F BF; the lone byte C3 reads back as U+DCC3: byte order and code point order differ.
    d = os.fsencode(tmp_path)
    for raw in [b"\xc3.csv", "\ud7ff.csv".encode(), b"a.csv", b"Z.csv"]:
        open(os.path.join(d, raw), "w").close()
    names = [os.path.basename(e.file_path) for e in L.get_file_status(str(tmp_path), True)]
    assert names == ["Z.csv", "a.csv", "\ud7ff.csv", "\udcc3.csv"]


def test_links(tmp_path):
    outside = tmp_path / "outside"
    _write(str(outside / "o.csv"), "oo")
    d = tmp_path / "d"
    _write(str(d / "sub" / "s.csv"), "s")
    os.symlink(str(outside), str(d / "linked"))  # a folder elsewhere: walked through the link
    os.symlink(str(d), str(d / "sub" / "back"))  # a cycle: the folder is already on the branch
    os.symlink(str(outside / "o.csv"), str(d / "f.csv"))  # a file link: its target's status
    os.symlink(str(tmp_path / "gone"), str(d / "dangling"))
    entries = L.get_file_status(str(d), True)
    assert [(os.path.relpath(e.file_path, d), e.file_size) for e in entries] == [
        ("dangling", -1),
        ("f.csv", 2),
        ("linked/o.csv", 2),
        ("sub/s.csv", 1),
    ]
    assert entries[0].file_epoch == -1.0


def test_many_files_in_a_deep_tree(tmp_path):
    expected = []
    for i in range(40):
        folder = tmp_path.joinpath(*[f"l{j}" for j in range(i % 8)])
        _write(str(folder / f"f{i:02}.csv"), "x" * i)
        expected.append(str(folder / f"f{i:02}.csv"))
    got = L.get_file_status(str(tmp_path), True)
    assert sorted(e.file_path for e in got) == sorted(expected)
    assert {e.file_path: e.file_size for e in got} == {p: os.path.getsize(p) for p in expected}


def test_path_resolution(tmp_path, monkeypatch):
    folder = tmp_path / "models"
    _write(str(folder / "m.pkl"))
    _write(str(tmp_path / "cwd" / "local.pkl"))
    monkeypatch.chdir(tmp_path / "cwd")
    assert L.get_full_path("m.pkl", str(folder)) == str(folder / "m.pkl")
    assert L.get_full_path("local.pkl", str(folder)) == "local.pkl"
    assert L.get_full_path(str(folder / "m.pkl"), "/elsewhere") == str(folder / "m.pkl")
    with pytest.raises(FileNotFoundError) as e:
        L.get_full_path("n\udcff.pkl", str(folder))
    assert str(e.value) == f"File n\udcff.pkl not found in dir {folder}"


@pytest.mark.parametrize(
    "path, expected",
    [
        ("s3://bucket/k.csv", True),
        ("S3://bucket", True),
        ("s3bucket/a", True),
        ("s3", True),
        ("/data/s3.csv", False),
        ("./s3", False),
        ("", False),
    ],
)
def test_is_cloud_file(path, expected):
    assert L.is_cloud_file(path) is expected


@pytest.mark.parametrize(
    "path, hidden, extension",
    [
        ("/d/.env", True, False),
        ("/d/a.csv", False, True),
        ("/d/.x/a", False, False),
        ("/d/", False, False),
        (".", True, False),
        ("a.tar.gz", False, True),
        ("/d.x/noext", False, False),
    ],
)
def test_hidden_and_extension(path, hidden, extension):
    assert L._is_hidden(path) is hidden
    assert L._has_file_extension(path) is extension


def _archive(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buffer.getvalue()


@pytest.mark.parametrize(
    "ignored, expected",
    [
        (None, ["z.txt", "folder/", "folder/a.csv", "a.csv"]),
        ([], ["z.txt", "folder/", "folder/a.csv", "a.csv"]),
        (["a.csv"], ["z.txt", "folder/", "folder/a.csv"]),  # full names only
        (["folder/a.csv", "A.CSV"], ["z.txt", "folder/", "a.csv"]),
    ],
)
def test_extract_zip(tmp_path, ignored, expected):
    data = _archive([("z.txt", "z"), ("folder/", ""), ("folder/a.csv", "fa"), ("a.csv", "a")])
    path = tmp_path / "x.zip"
    path.write_bytes(data)
    for source in (str(path), io.BytesIO(data)):
        members = L.extract_zip(source, ignored)
        assert list(members) == expected
        assert members.get("folder/") in (None, b"") and members.get("a.csv") in (None, b"a")


def test_extract_zip_failures(tmp_path):
    (tmp_path / "bad.zip").write_bytes(b"not a zip")
    with pytest.raises(zipfile.BadZipFile):
        L.extract_zip(str(tmp_path / "bad.zip"))
    with pytest.raises(FileNotFoundError):
        L.extract_zip(str(tmp_path / "none.zip"))


class _Unseekable(io.RawIOBase):
    """A pipe-like sink: zipfile writes each member's sizes after its data (a data descriptor)."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def _streamed(zip64, method=zipfile.ZIP_DEFLATED):
    sink = _Unseekable()
    with zipfile.ZipFile(sink, "w", method) as z:
        for name, data in (("a.csv", b"a,b\n1,2\n"), ("sub/b.txt", b"bee" * 500), ("empty", b"")):
            with z.open(name, "w", force_zip64=zip64) as f:
                f.write(data)
    return bytes(sink.data)


def _info_zip_streamed(tmp_path):
    # zip writing to a pipe knows no sizes beforehand: ZIP64 data descriptors after small members.
    import shutil
    import subprocess

    import child_processes

    if shutil.which("zip") is None:
        pytest.skip("no zip command")
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_bytes(b"a,b\n1,2\n")
    (tmp_path / "in" / "b.txt").write_bytes(b"bee" * 500)
    return child_processes.run(
        ["zip", "-q", "-", "a.csv", "b.txt"], cwd=tmp_path / "in", stdout=subprocess.PIPE, check=True
    ).stdout


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp_path: _streamed(False),
        lambda tmp_path: _streamed(True),
        lambda tmp_path: _streamed(True, zipfile.ZIP_STORED),
        _info_zip_streamed,
    ],
    ids=["descriptors", "zip64-descriptors", "zip64-descriptors-stored", "info-zip-pipe"],
)
def test_archives_written_as_a_stream_are_read_whole(tmp_path, make):
    # Sizes after the data, 8 bytes each when the writer chose ZIP64 however small the member: no damage.
    data = make(tmp_path)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        expected = {name: z.read(name) for name in z.namelist()}
    path = tmp_path / "s.zip"
    path.write_bytes(data)
    for source in (str(path), io.BytesIO(data)):
        assert L.extract_zip(source) == expected


_BODY = b"c1,c2\n" + b"12345,abcde\n" * 400


def _three():
    return _archive([("core_version", "1"), ("meta_data", "m" * 50), ("present_data.csv", _BODY)])


def _duplicated():
    buffer = io.BytesIO()
    with pytest.warns(UserWarning), zipfile.ZipFile(buffer, "w") as z:
        z.writestr("a", "first")
        z.writestr("a", "second")
    return buffer.getvalue()


@pytest.mark.parametrize(
    "damage, words",
    [
        # The directory that hides a member: zipfile alone lists the two others and reads them as the whole archive.
        (lambda d: zs.comment_swallows_next(d, 1), "fewer than the 3 entries"),
        (lambda d: zs.directory_size(d, -1), ""),
        (lambda d: zs.entry_count(d, -1), "more than the 2 entries"),
        (lambda d: zs.entry_count(d, +1), "fewer than the 4 entries"),
        (lambda d: zs.drop_entry(d, 1), "do not follow each other"),
        (lambda d: zs.drop_entry(d, 2), "bytes no member accounts for"),
        (lambda d: zs.rename(d, 2, b"present_data.csx", ["central"]), "names another member"),
        (lambda d: zs.rename(d, 2, b"present_data.csx", ["local"]), "names another member"),
        # Declared shorter than it inflates, its CRC that of the cut data: zipfile alone returns the cut data.
        (lambda d: zs.declared_size(d, 2, 100, crc_of=_BODY[:100]), "present_data.csv"),
        (lambda d: zs.declared_size(d, 2, len(_BODY) + 7), ""),
        (lambda d: zs.method(d, 2, 99), "That compression method is not supported"),
        (lambda d: zs.method(d, 2, 12), "Invalid data stream"),  # bz2's OSError, no errno: no file-system failure
        (lambda d: zs.method(d, 2, 14), ""),
        # zipfile cuts a name at a NUL byte: the member would be read under another name.
        (lambda d: zs.rename(d, 2, b"present\x00data.csv"), "NUL byte"),
        (lambda d: d[:-30], ""),
        (lambda d: d[:200] + bytes([d[200] ^ 0x40]) + d[201:], ""),
        (lambda d: _duplicated(), "it lists the member a twice"),
    ],
)
def test_a_damaged_archive_is_an_error_naming_the_file(tmp_path, damage, words):
    path = tmp_path / "x.nvx"
    data = damage(_three())
    path.write_bytes(data)
    for source, name in ((str(path), str(path)), (pathlib.Path(path), str(path)), (io.BytesIO(data), None)):
        with pytest.raises(zipfile.BadZipFile) as e:
            L.extract_zip(source)
        if name is not None:
            assert str(e.value).startswith(f"{name} is damaged: ")
        assert words in str(e.value)


def test_a_damaged_worksheet_file_is_an_error_naming_it(tmp_path):
    path = tmp_path / "w.nvx"
    ld.WsFile.save_ws_file(str(path), "{}", io.StringIO("o\n1\n"), io.StringIO("p\n2\n"))
    data = path.read_bytes()
    # Either data member hidden by the one before it.
    for hidden in (1, 2):
        path.write_bytes(zs.comment_swallows_next(data, hidden))
        for preview in (False, True):
            with pytest.raises(zipfile.BadZipFile, match=f"^{path} is damaged: "):
                ld.WsFile.read_ws_file(str(path), preview_only=preview)


def test_declared_sizes_over_the_limit_are_refused_before_anything_is_read(tmp_path, monkeypatch):
    data = _three()
    opened = []
    real = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open", lambda self, *a, **k: opened.append(a) or real(self, *a, **k))
    total = 1 + 50 + len(_BODY)
    assert list(L.extract_zip(io.BytesIO(data), size_limit=total)) == ["core_version", "meta_data", "present_data.csv"]
    path = tmp_path / "x.zip"
    path.write_bytes(data)
    with pytest.raises(
        ValueError, match=f"^{path} is refused: its members declare 4,857 bytes, over the limit of 4,856 bytes$"
    ):
        L.extract_zip(str(path), size_limit=total - 1)
    assert len(opened) == 3
    # Ignored members are never read, so they count for nothing.
    assert list(L.extract_zip(str(path), ["present_data.csv"], size_limit=51)) == ["core_version", "meta_data"]
    # A member declaring 4 GiB in a small archive: refused by the default limit.
    huge = zs.declared_size(data, 2, 0xFFFFFFF0)
    path.write_bytes(huge)
    opened.clear()
    with pytest.raises(ValueError, match="is refused: its members declare 4,294,967,331 bytes"):
        ld.WsFile.read_ws_file(str(path))
    assert opened == []


def test_create_folder(tmp_path):
    L.create_folder(str(tmp_path / "a" / "b" / "c"))
    assert (tmp_path / "a" / "b" / "c").is_dir()
    _write(str(tmp_path / "file"), "keep")
    L.create_folder(str(tmp_path / "file"))
    assert (tmp_path / "file").read_text() == "keep"
    with pytest.raises(NotADirectoryError):  # a parent that is a file
        L.create_folder(str(tmp_path / "file" / "sub"))


def test_is_directory(tmp_path):
    _write(str(tmp_path / "f"))
    os.symlink(str(tmp_path), str(tmp_path / "link"))
    assert [L._is_directory(str(tmp_path / n)) for n in ("f", "link", "none")] == [False, True, False]
    assert L._is_directory(str(tmp_path)) is True


def _messages(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core"]


def test_delete_keys(tmp_path, core_logs):
    _write(str(tmp_path / "f.csv"))
    (tmp_path / "empty").mkdir()
    _write(str(tmp_path / "full" / "a" / "b.csv"))
    keys = [str(tmp_path / "f.csv"), str(tmp_path / "empty"), str(tmp_path / "full")]
    ld.LocalDataset().delete_keys(keys[:2])
    assert sorted(os.listdir(tmp_path)) == ["full"]
    with pytest.raises(OSError):
        ld.LocalDataset().delete_keys(keys[2:])
    ld.LocalDataset().delete_keys(keys[2:], delete_sub_keys=True)
    assert os.listdir(tmp_path) == []
    assert _messages(core_logs) == [
        f"Deleted file : {keys[0]}",
        f"Deleted empty folder : {keys[1]}",
        f"Deleted all files and folders under key : {keys[2]}",
    ]


def test_delete_keys_stops_at_the_first_failure(tmp_path, core_logs):
    _write(str(tmp_path / "a"))
    _write(str(tmp_path / "c"))
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset().delete_keys([str(tmp_path / "a"), str(tmp_path / "missing"), str(tmp_path / "c")])
    assert os.listdir(tmp_path) == ["c"]
    assert _messages(core_logs) == [f"Deleted file : {tmp_path / 'a'}"]


def test_deletions_never_follow_a_link_out_of_the_tree(tmp_path, core_logs):
    outside = tmp_path / "outside"
    _write(str(outside / "keep.csv"), "k")
    tree = tmp_path / "tree"
    _write(str(tree / "a.csv"))
    os.symlink(str(outside), str(tree / "inner_link"))
    os.symlink(str(outside), str(tmp_path / "key_link"))
    dataset = ld.LocalDataset()
    # A key that is itself a link to a folder: the link goes, the folder it points to stays.
    dataset.delete_keys([str(tmp_path / "key_link")], delete_sub_keys=True)
    assert not os.path.lexists(tmp_path / "key_link") and (outside / "keep.csv").read_text() == "k"
    os.symlink(str(outside / "keep.csv"), str(tmp_path / "file_link"))
    dataset.delete_keys([str(tmp_path / "file_link")])
    assert not os.path.lexists(tmp_path / "file_link") and (outside / "keep.csv").read_text() == "k"
    dataset.delete_keys([str(tree)], delete_sub_keys=True)
    assert not tree.exists() and (outside / "keep.csv").read_text() == "k"
    with pytest.raises(NotADirectoryError):
        os.symlink(str(outside), str(tmp_path / "key_link"))
        dataset._delete_directory(str(tmp_path / "key_link"))
    assert (outside / "keep.csv").exists()


@pytest.mark.parametrize("spelling", ["{}/", "{}//", "{}/.", "{}/./"])
def test_a_link_key_spelled_as_a_folder_is_removed_as_the_link(tmp_path, core_logs, spelling):
    # A trailing "/" or "/." makes the system resolve the link, so rmtree would empty the folder it points to.
    outside = tmp_path / "outside"
    _write(str(outside / "sub" / "keep.csv"), "k")
    os.symlink(str(outside), str(tmp_path / "key_link"))
    key = spelling.format(tmp_path / "key_link")
    ld.LocalDataset().delete_keys([key], delete_sub_keys=True)
    assert not os.path.lexists(tmp_path / "key_link")
    assert (outside / "sub" / "keep.csv").read_text() == "k"
    assert _messages(core_logs) == [f"Deleted all files and folders under key : {key}"]
