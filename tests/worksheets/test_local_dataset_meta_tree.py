import ctypes
import datetime as dt
import inspect
import os

import pytest

from norvanecore import util
from norvanecore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus as Status
from norvanecore.core_spec import CoreSpec
from norvanecore.local_dataset_meta_tree import LocalDatasetMetaTree

NOON = dt.datetime(2024, 5, 1, 12, 0, 0, tzinfo=dt.timezone.utc)


@pytest.fixture(autouse=True)
def not_windows(monkeypatch):
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: False))


def make(root, layout):
    """Builds files and folders from a dict: a dict value is a folder, text a file's content."""
    for name, value in layout.items():
        path = root / name
        if isinstance(value, dict):
            path.mkdir()
            make(path, value)
        else:
            path.write_text(value)
    return root


def outline(entries):
    """(name, level, children outline or None) for each entry, as the tree gives it."""
    out = []
    for e in entries:
        if e.is_folder:
            assert (e.children is not None) == (e.children_loaded is Status.LOADED)
            out.append((e.name, e.level, None if e.children is None else outline(e.children)))
        else:
            out.append((e.name, e.level))
    return out


def test_class_shape():
    assert [n for n in LocalDatasetMetaTree.__dict__ if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "get_tree",
        "_get_windows_root_tree",
        "_get_home_folder_tree",
        "_get_unix_root_tree",
        "_get_tree_internal",
        "_get_last_modified",
        "_get_size",
        "has_hidden_attribute",
        "_is_hidden",
        "_create_file_meta",
        "_create_folder_meta",
    ]
    assert str(inspect.signature(LocalDatasetMetaTree)) == "(max_level: 'int' = 1, get_dates_in_utc: 'bool' = True)"
    for name in ("_get_size", "has_hidden_attribute", "_is_hidden", "_create_file_meta", "_create_folder_meta"):
        assert isinstance(LocalDatasetMetaTree.__dict__[name], classmethod), name
    tree = LocalDatasetMetaTree()
    assert tree.logger.name == "norvane.core" and tree.max_level == 1


@pytest.mark.parametrize(
    "layout, expected",
    [
        ({"b.txt": "", "A.txt": "", "a.csv": ""}, ["a.csv", "A.txt", "b.txt"]),
        ({"zoo": {}, "Data.csv": "", "data": {}}, ["data", "Data.csv", "zoo"]),
        ({"Z": "", "éb": "", "Éa": "", "_x": "", "1": ""}, ["1", "_x", "Z", "Éa", "éb"]),
    ],
)
def test_entries_are_sorted_by_lower_cased_name(layout, expected, tmp_path):
    make(tmp_path, layout)
    assert [e.name for e in LocalDatasetMetaTree(max_level=0).get_tree(str(tmp_path))] == expected


def test_names_equal_once_lower_cased_keep_the_system_order(tmp_path):
    make(tmp_path, {"Readme": "", "README": "", "readme.md": ""})
    system_order = [n for n in os.listdir(tmp_path) if n.lower() == "readme"]
    assert [e.name for e in LocalDatasetMetaTree().get_tree(str(tmp_path))] == system_order + ["readme.md"]


LAYOUT = {"a": {"b": {"c": {"deep.txt": "x"}}, "f.txt": "1"}, "empty": {}, "top.txt": "22"}


@pytest.mark.parametrize(
    "max_level, expected",
    [
        (1, [("a", 0, [("b", 1, None), ("f.txt", 1)]), ("empty", 0, []), ("top.txt", 0)]),
        (2, [("a", 0, [("b", 1, [("c", 2, None)]), ("f.txt", 1)]), ("empty", 0, []), ("top.txt", 0)]),
        (0, [("a", 0, None), ("empty", 0, None), ("top.txt", 0)]),
        (-3, [("a", 0, None), ("empty", 0, None), ("top.txt", 0)]),
    ],
)
def test_depth(max_level, expected, tmp_path):
    make(tmp_path, LAYOUT)
    assert outline(LocalDatasetMetaTree(max_level=max_level).get_tree(str(tmp_path))) == expected


def test_entry_fields(tmp_path):
    make(tmp_path, LAYOUT)
    os.utime(tmp_path / "a" / "f.txt", (NOON.timestamp(), NOON.timestamp()))
    a, empty, top = LocalDatasetMetaTree().get_tree(str(tmp_path))
    assert a.model_dump(exclude={"children"}) == {
        "key": str(tmp_path / "a"),
        "name": "a",
        "prefix": str(tmp_path),
        "is_folder": True,
        "level": 0,
        "size": None,
        "last_modified": None,
        "children_loaded": Status.LOADED,
    }
    b, f = a.children
    assert b.model_dump() == {
        "key": str(tmp_path / "a" / "b"),
        "name": "b",
        "prefix": str(tmp_path / "a"),
        "is_folder": True,
        "level": 1,
        "size": None,
        "last_modified": None,
        "children": None,
        "children_loaded": Status.NOT_LOADED,
    }
    assert (f.key, f.prefix, f.is_folder, f.size, f.last_modified) == (
        str(tmp_path / "a" / "f.txt"),
        str(tmp_path / "a"),
        False,
        1,
        NOON,
    )
    assert f.last_modified.utcoffset() == dt.timedelta(0) and top.size == 2


def test_local_time_zone(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "Etc/GMT-3")  # three hours ahead of UTC
    (tmp_path / "f").write_text("")
    os.utime(tmp_path / "f", (NOON.timestamp(), NOON.timestamp()))
    [f] = LocalDatasetMetaTree(get_dates_in_utc=0).get_tree(str(tmp_path))
    assert (f.last_modified.hour, f.last_modified.utcoffset()) == (15, dt.timedelta(hours=3))
    assert f.last_modified == NOON


def test_modification_time_keeps_microseconds(tmp_path):
    (tmp_path / "f").write_text("")
    os.utime(tmp_path / "f", ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    [f] = LocalDatasetMetaTree().get_tree(str(tmp_path))
    assert f.last_modified == LocalDatasetMetaTree()._get_last_modified(str(tmp_path / "f"))
    assert f.last_modified.microsecond == 123457


def test_hidden_unreadable_and_broken_entries_do_not_appear(tmp_path):
    make(tmp_path, {".hidden": "", ".git": {"x": ""}, "seen.txt": "", "folder": {".env": "", "ok": ""}})
    os.symlink(tmp_path / "missing", tmp_path / "broken")
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    assert outline(LocalDatasetMetaTree().get_tree(str(tmp_path))) == [("folder", 0, [("ok", 1)]), ("seen.txt", 0)]


def test_links(tmp_path):
    make(tmp_path, {"start": {"data": {"x.csv": ""}}, "other": {"y.csv": ""}})
    start = tmp_path / "start"
    os.symlink(tmp_path / "other", start / "to_other")  # followed, listed as a folder
    os.symlink(start, start / "data" / "up")  # back up: listed, the depth limit ends it
    os.symlink(tmp_path / "other" / "y.csv", start / "file_link")
    os.symlink(tmp_path / "gone", start / "broken")  # a broken link does not appear
    got = outline(LocalDatasetMetaTree(max_level=3).get_tree(str(start)))
    assert got == [
        (
            "data",
            0,
            [
                (
                    "up",
                    1,
                    [("data", 2, [("up", 3, None), ("x.csv", 3)]), ("file_link", 2), ("to_other", 2, [("y.csv", 3)])],
                ),
                ("x.csv", 1),
            ],
        ),
        ("file_link", 0),
        ("to_other", 0, [("y.csv", 1)]),
    ]


def test_a_link_to_its_own_folder_is_bounded_by_the_depth_limit(tmp_path):
    make(tmp_path, {"d": {}})
    os.symlink(tmp_path / "d", tmp_path / "d" / "self")
    got = outline(LocalDatasetMetaTree(max_level=4).get_tree(str(tmp_path)))
    assert got == [("d", 0, [("self", 1, [("self", 2, [("self", 3, [("self", 4, None)])])])])]


def test_a_linked_folder_seen_on_another_branch_is_listed(tmp_path):
    make(tmp_path, {"a": {"shared": {"s.txt": ""}}, "b": {}})
    os.symlink(tmp_path / "a" / "shared", tmp_path / "b" / "link")
    assert outline(LocalDatasetMetaTree(max_level=3).get_tree(str(tmp_path))) == [
        ("a", 0, [("shared", 1, [("s.txt", 2)])]),
        ("b", 0, [("link", 1, [("s.txt", 2)])]),
    ]


def test_names_that_are_not_utf8_stay_texts(tmp_path):
    os.close(os.open(os.path.join(os.fsencode(tmp_path), b"caf\xe9.csv"), os.O_CREAT | os.O_WRONLY))
    [e] = LocalDatasetMetaTree().get_tree(str(tmp_path))
    assert e.name == "caf\udce9.csv" and os.path.exists(e.key)


@pytest.mark.parametrize(
    "given, prefix",
    [
        ("sub/./inner//", "sub/inner"),
        ("sub/../sub/inner", "sub/../sub/inner"),
        ("./sub/inner", "sub/inner"),
    ],
)
def test_prefix_is_the_normal_form_of_the_path_as_given(given, prefix, tmp_path, monkeypatch):
    make(tmp_path, {"sub": {"inner": {"f.txt": "", "d": {"g": ""}}}})
    monkeypatch.chdir(tmp_path)
    d, f = LocalDatasetMetaTree().get_tree(given)
    assert (d.prefix, d.key, f.key) == (prefix, f"{prefix}/d", f"{prefix}/f.txt")
    assert (d.children[0].prefix, d.children[0].key) == (f"{prefix}/d", f"{prefix}/d/g")


def test_a_missing_start_gives_nothing_and_a_file_fails(tmp_path):
    (tmp_path / "f.txt").write_text("")
    assert LocalDatasetMetaTree().get_tree(str(tmp_path / "missing")) == []
    with pytest.raises(NotADirectoryError):
        LocalDatasetMetaTree().get_tree(str(tmp_path / "f.txt"))


def test_a_path_holding_a_nul_is_refused_as_os_refuses_it(tmp_path):
    (tmp_path / "f.txt").write_text("")
    with pytest.raises(ValueError, match="embedded null byte"):
        LocalDatasetMetaTree().get_tree(f"{tmp_path}\0/elsewhere")


def test_size_and_time_helpers(tmp_path):
    (tmp_path / "f").write_text("abc")
    tree = LocalDatasetMetaTree()
    assert LocalDatasetMetaTree._get_size(str(tmp_path / "f")) == 3
    assert LocalDatasetMetaTree._get_size(str(tmp_path / "missing")) is None
    assert tree._get_last_modified(str(tmp_path / "missing")) is None


def test_root_choice(tmp_path, monkeypatch):
    home = make(tmp_path, {"home": {".cache": {}, "work": {"w.txt": ""}}}) / "home"
    monkeypatch.setenv("HOME", str(home))
    tree = LocalDatasetMetaTree()
    if not os.path.exists("/Volumes"):
        for roots in (tree.get_tree(), tree.get_tree("")):
            assert [r.model_dump() for r in roots] == [
                {
                    "key": str(home),
                    "name": str(home),
                    "prefix": str(home),
                    "is_folder": True,
                    "level": 0,
                    "size": None,
                    "last_modified": None,
                    "children": None,
                    "children_loaded": Status.NOT_LOADED,
                }
            ]
    # On a worker: the contents of its home folder, unless a folder is given.
    monkeypatch.setattr(CoreSpec, "IS_CLOUD_MACHINE", True)
    monkeypatch.setattr(CoreSpec, "NODE_HOME_PATH", str(home))
    assert outline(tree.get_tree()) == [("work", 0, [("w.txt", 1)])]
    assert outline(tree.get_tree(str(home / "work"))) == [("w.txt", 0)]


def test_windows_roots(tmp_path, monkeypatch):
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    for drive in ("D:\\", "C:\\"):  # on this system, folders whose names are drive roots
        (tmp_path / drive).mkdir()
        (tmp_path / drive / "inside").mkdir()
    roots = LocalDatasetMetaTree(max_level=5).get_tree()
    assert [(r.name, r.prefix, r.key, r.is_folder, r.level, r.children) for r in roots] == [
        (str(tmp_path), str(tmp_path), str(tmp_path), True, 0, None),
        ("C:\\", "", "C:\\", True, 0, None),
        ("D:\\", "", "D:\\", True, 0, None),
    ]


class FakeKernel32:
    def __init__(self, words):
        self.words = words
        self.asked = []

    def GetFileAttributesW(self, path):
        self.asked.append(path)
        word = self.words[path.replace("\\", "/").rsplit("/", 1)[-1]]
        if isinstance(word, Exception):
            raise word
        return word


@pytest.mark.parametrize(
    "word, hidden",
    [
        (0x2, True),
        (0x22, True),
        (0x20, False),
        (0, False),
        (-1, False),
        (0xFFFFFFFF, False),
        (-2, True),
        (OSError("no such file"), False),
    ],
)
def test_hidden_attribute(word, hidden, monkeypatch):
    kernel32 = FakeKernel32({"f": word})
    monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": kernel32})(), raising=False)
    assert LocalDatasetMetaTree.has_hidden_attribute("C:\\x\\f") is hidden
    assert kernel32.asked == ["C:\\x\\f"]


def test_hidden_attribute_without_windows():
    assert not hasattr(ctypes, "windll")
    assert LocalDatasetMetaTree.has_hidden_attribute("/etc") is False


def test_windows_listing_leaves_out_entries_with_the_hidden_attribute(tmp_path, monkeypatch):
    make(tmp_path, {"shown": "", "hidden": "", "unknown": "", "hidden_dir": {}})
    kernel32 = FakeKernel32({"shown": 0x20, "hidden": 0x2, "unknown": -1, "hidden_dir": 0x12})
    monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": kernel32})(), raising=False)
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: True))
    assert [e.name for e in LocalDatasetMetaTree().get_tree(str(tmp_path))] == ["shown", "unknown"]
    assert LocalDatasetMetaTree._is_hidden(str(tmp_path / "hidden")) is True
    assert LocalDatasetMetaTree._is_hidden(str(tmp_path / "shown")) is False


@pytest.mark.parametrize("path, hidden", [("/x/.env", True), ("/x/env", False), (".", True), ("/x/a.b", False)])
def test_is_hidden_elsewhere(path, hidden):
    assert LocalDatasetMetaTree._is_hidden(path) is hidden


def test_entries_are_built_through_the_class_operations(tmp_path, monkeypatch):
    make(tmp_path, {"d": {"f": ""}})
    made = []
    original = LocalDatasetMetaTree._create_file_meta.__func__

    def create_file_meta(cls, name, prefix, level, size, last_modified_utc):
        made.append((name, level, size))
        return original(cls, name, prefix, level, size, last_modified_utc)

    monkeypatch.setattr(LocalDatasetMetaTree, "_create_file_meta", classmethod(create_file_meta))
    LocalDatasetMetaTree().get_tree(str(tmp_path))
    assert made == [("f", 1, 0)]
    meta = LocalDatasetMetaTree._create_file_meta("n", "", 0, 1, None)
    assert isinstance(meta, ObjectStorageMeta) and meta.key == "n"
    assert LocalDatasetMetaTree._create_folder_meta("/abs", "/other", 0).key == "/abs"
