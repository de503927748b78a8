"""Loading local files into a frame: one delimited file or a folder of them by sampling method; Excel, JSON, pickle."""

import logging
import types

import pandas as pd
import pytest

from norvanecore import local_dataset as ld


def settings(method, worker=None, app=None):
    # The loader reads these three fields of the sampling settings and nothing else.
    return types.SimpleNamespace(sampling_method=method, sample_size_worker=worker, sample_size_app=app)


def write_csv(path, first_id, rows, extra=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("id,v\n" + "".join(f"{i},{i * 2}\n" for i in range(first_id, first_id + rows)) + extra)
    return str(path)


def ids(df):
    return list(df["id"])


@pytest.fixture
def csv_reads(monkeypatch):
    """The files each _load_csv call reads, in order (the real reader still runs)."""
    calls = []
    original = ld.LocalDataset._load_csv

    def recording(self, file_path, sampling_settings, encoding, estimated_row_count):
        calls.append((file_path, encoding, estimated_row_count))
        return original(self, file_path, sampling_settings, encoding, estimated_row_count)

    monkeypatch.setattr(ld.LocalDataset, "_load_csv", recording)
    return calls


@pytest.fixture
def listing(monkeypatch):
    """get_file_status answers the given paths, in the given order."""
    given = types.SimpleNamespace(paths=[])

    def fake(file_path, recursive, is_top_level=True, exclude_hidden=False, exclude_with_no_extension=False):
        assert recursive is True and (exclude_hidden, exclude_with_no_extension) == (False, False)
        return [types.SimpleNamespace(file_path=p, file_size=100, file_epoch=0.0) for p in given.paths]

    monkeypatch.setattr(ld.LocalDataset, "get_file_status", staticmethod(fake))
    return given


@pytest.fixture
def abc_folder(tmp_path, listing):
    folder = tmp_path / "abc"
    listing.paths = [
        write_csv(folder / f"{name}.csv", first, 100) for name, first in (("a", 0), ("b", 100), ("c", 200))
    ]
    return str(folder)


# --- one file -------------------------------------------------------------------


@pytest.mark.parametrize("worker, app, rows", [(500, 200, 500), (None, 200, 200), (None, None, 10000)])
def test_sample_size_is_worker_then_app_then_the_default(tmp_path, worker, app, rows):
    path = write_csv(tmp_path / "big.csv", 0, 12000)
    df = ld.LocalDataset().load_csv(path, settings("TOP", worker, app), encoding="utf-8")
    assert ids(df) == list(range(rows)) and list(df.index) == list(range(rows))


@pytest.mark.parametrize("name", ["rows.csv", "rows.part", "rows.txt", "rows"])
@pytest.mark.parametrize(
    "method, expected",
    [
        ("ALL", list(range(30))),
        ("TOP", list(range(10))),
        ("BOTTOM", list(range(20, 30))),
    ],
)
def test_a_file_of_any_name_is_read_as_comma_separated_text(tmp_path, name, method, expected):
    path = write_csv(tmp_path / name, 0, 30)
    df = ld.LocalDataset().load_csv(path, settings(method, 10), encoding="utf-8", estimated_row_count=20)
    assert ids(df) == expected


def test_random_file_rows_come_from_the_file(tmp_path):
    path = write_csv(tmp_path / "rows.csv", 0, 3000)
    df = ld.LocalDataset().load_csv(path, settings("RANDOM", 100), encoding="utf-8", estimated_row_count=3000)
    assert len(df) == 100 and set(ids(df)) <= set(range(3000)) and list(df.index) == list(range(100))


@pytest.mark.parametrize("method", ["BOTTOM", "RANDOM"])
@pytest.mark.parametrize("passed, reaches", [(None, 1000), (0, 0), (50, 50)])
def test_the_row_estimate_reaching_the_samplers(tmp_path, monkeypatch, method, passed, reaches):
    calls = []
    for name in ("_load_bottom", "_load_random"):
        monkeypatch.setattr(ld.LocalDataset, name, lambda self, *args: calls.append(args) or pd.DataFrame())
    path = write_csv(tmp_path / "rows.csv", 0, 5)
    ld.LocalDataset().load_csv(path, settings(method, None, 7), "cp1252", passed)
    assert calls == [(path, "cp1252", 7, reaches)]


def test_a_line_with_more_fields_is_left_out(tmp_path):
    path = write_csv(tmp_path / "rows.csv", 0, 3, extra="9,9,9\n3,6\n")
    for method in ("ALL", "TOP"):
        assert ids(ld.LocalDataset().load_csv(path, settings(method, 10), "utf-8")) == [0, 1, 2, 3]


@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_the_python_engine_follows_a_failed_native_read(tmp_path, monkeypatch, method):
    engines = []
    real = pd.read_csv

    def reader(path, **kwargs):
        engines.append(kwargs["engine"])
        assert kwargs["encoding"] == "utf-8" and kwargs["on_bad_lines"] == "skip"
        if kwargs["engine"] == "c":
            raise ValueError("native parser down")
        return real(path, **kwargs)

    monkeypatch.setattr(pd, "read_csv", reader)
    df = ld.LocalDataset().load_csv(write_csv(tmp_path / "r.csv", 0, 5), settings(method, 3), "utf-8")
    assert engines == ["c", "python"] and ids(df) == ([0, 1, 2, 3, 4] if method == "ALL" else [0, 1, 2])


def test_top_takes_one_chunk_and_closes_the_reader(tmp_path, monkeypatch):
    events = []
    real = pd.read_csv

    class Reader:
        def __init__(self, inner):
            self.inner = inner

        def get_chunk(self, n):
            events.append(("get_chunk", n))
            return self.inner.get_chunk(n)

        def close(self):
            events.append(("close",))
            self.inner.close()

    def reader(path, **kwargs):
        assert kwargs == {"engine": "c", "chunksize": 4, "encoding": "utf-8", "on_bad_lines": "skip"}
        return Reader(real(path, **kwargs))

    monkeypatch.setattr(pd, "read_csv", reader)
    df = ld.LocalDataset().load_csv(write_csv(tmp_path / "r.csv", 0, 9), settings("TOP", 4), "utf-8")
    assert ids(df) == [0, 1, 2, 3] and type(df) is pd.DataFrame
    assert events == [("get_chunk", 4), ("close",)]


@pytest.mark.parametrize(
    "method, folder, error, message",
    [
        (None, False, AssertionError, "Auto sampling settings must be decided in advance"),
        (None, True, AssertionError, "Auto sampling must be set in advance"),
        ("top", False, AttributeError, "Unknown sampling method top"),
        ("SAMPLE", True, AttributeError, "Unknown sampling method SAMPLE"),
    ],
)
def test_undecided_and_unknown_methods(tmp_path, abc_folder, core_logs, method, folder, error, message):
    path = abc_folder if folder else write_csv(tmp_path / "one.csv", 0, 5)
    with pytest.raises(error) as caught:
        ld.LocalDataset().load_csv(path, settings(method, 10), "utf-8")
    assert str(caught.value) == message
    logged = [(r.levelno, r.getMessage()) for r in core_logs.records]
    assert ((logging.ERROR, "Returning empty dataframe") in logged) == (folder and method is not None)


# An undecided method under -O (optimized_checks), on a folder and a file of three rows in the check's own folder
# (what write_csv(path, 0, 3) writes).
THREE_ROWS = "id,v\n" + "".join(f"{i},{i * 2}\n" for i in range(3))
OPTIMIZED_CHECKS = {
    "undecided method": f"""
        import os, types
        from norvanecore import local_dataset as ld
        folder = os.path.join(os.getcwd(), "d")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.csv"), "w") as f:
            f.write({THREE_ROWS!r})
        s = types.SimpleNamespace(sampling_method=None, sample_size_worker=5, sample_size_app=None)
        for path in (folder, os.path.join(folder, "a.csv")):
            try:
                ld.LocalDataset().load_csv(path, s, "utf-8")
            except AttributeError as e:
                print(e)
    """,
}


def test_without_assertions_an_undecided_method_is_an_unknown_one(optimized_checks):
    run = optimized_checks["undecided method"].check()
    assert [line for line in run.stdout.splitlines() if line.startswith("Unknown")] == [
        "Unknown sampling method None"
    ] * 2


# --- folders --------------------------------------------------------------------


def test_folder_top_reads_until_more_rows_than_the_sample_size(abc_folder, csv_reads):
    df = ld.LocalDataset().load_csv(abc_folder, settings("TOP", 100), "utf-8", 7)
    assert [c[0].rsplit("/", 1)[1] for c in csv_reads] == ["a.csv", "b.csv"]  # 100 is not more than 100
    assert all(c[1:] == ("utf-8", 7) for c in csv_reads)
    assert ids(df) == list(range(100)) and list(df.index) == list(range(100))


def test_folder_bottom_reads_from_the_end(abc_folder, csv_reads):
    df = ld.LocalDataset().load_csv(abc_folder, settings("BOTTOM", 100), "utf-8", 100)
    assert [c[0].rsplit("/", 1)[1] for c in csv_reads] == ["c.csv", "b.csv"]
    assert ids(df) == list(range(200, 300)) and list(df.index) == list(range(100, 200))


@pytest.mark.parametrize(
    "sample, read, rows", [(150, ["a.csv", "b.csv"], 150), (250, ["a.csv", "b.csv", "c.csv"], 250)]
)
def test_folder_top_stops_once_enough_rows_are_gathered(abc_folder, csv_reads, sample, read, rows):
    df = ld.LocalDataset().load_csv(abc_folder, settings("TOP", sample), "utf-8", 100)
    assert [c[0].rsplit("/", 1)[1] for c in csv_reads] == read and ids(df) == list(range(rows))


def test_folder_all_joins_the_csv_files_in_list_order(tmp_path, csv_reads):
    # the real file status list: a.csv, then the subfolder's b.csv; the text file is passed over
    folder = tmp_path / "data"
    write_csv(folder / "a.csv", 0, 3)
    (folder / "notes.txt").write_text("id,v\n99,99\n")
    write_csv(folder / "sub" / "b.csv", 10, 2)
    df = ld.LocalDataset().load_csv(str(folder), settings("ALL", 1), "utf-8")
    assert ids(df) == [0, 1, 2, 10, 11] and list(df.index) == list(range(5))
    assert len(csv_reads) == 2


def test_folder_random_draws_from_the_join(tmp_path, listing):
    listing.paths = [write_csv(tmp_path / "a.csv", 0, 40), write_csv(tmp_path / "b.csv", 40, 40)]
    dataset = ld.LocalDataset()
    df = dataset.load_csv(str(tmp_path), settings("RANDOM", 70), "utf-8", 40)
    assert len(df) == 70 and set(ids(df)) <= set(range(80)) and list(df.index) == list(range(70))
    with pytest.raises(ValueError):  # 80 rows in all, fewer than 100
        dataset.load_csv(str(tmp_path), settings("RANDOM", 100), "utf-8", 40)


@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_a_folder_without_csv_files_fails_the_join(tmp_path, listing, method):
    (tmp_path / "DATA.CSV").write_text("id\n1\n")
    listing.paths = [str(tmp_path / "DATA.CSV")]
    with pytest.raises(ValueError):
        ld.LocalDataset().load_csv(str(tmp_path), settings(method, 5), "utf-8")


def test_a_failing_file_ends_the_folder_load(tmp_path, listing):
    listing.paths = [write_csv(tmp_path / "a.csv", 0, 3), str(tmp_path / "gone.csv")]
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset().load_csv(str(tmp_path), settings("ALL", 5), "utf-8")


# --- encoding of a file or folder -----------------------------------------------


@pytest.fixture
def file_encodings(monkeypatch):
    """_get_file_read_stats answers each file's scripted encoding and records which files it was asked for."""
    asked = []
    encodings = {}

    def fake(self, file_path):
        asked.append(file_path)
        return types.SimpleNamespace(encoding=encodings.get(file_path, "ascii"))

    monkeypatch.setattr(ld.LocalDataset, "_get_file_read_stats", fake)
    return asked, encodings


def test_encoding_of_a_folder_is_that_of_its_largest_file(tmp_path, file_encodings, listing, monkeypatch):
    asked, encodings = file_encodings
    sizes = {"a.csv": 10, "b.csv": 30, "c.csv": 30, "d.csv": 5}
    monkeypatch.setattr(
        ld.LocalDataset,
        "get_file_status",
        staticmethod(
            lambda file_path, recursive: [types.SimpleNamespace(file_path=n, file_size=s) for n, s in sizes.items()]
        ),
    )
    encodings["b.csv"] = "cp1252"
    assert ld.LocalDataset()._detect_encoding_from_path(str(tmp_path)) == "cp1252"
    assert asked == ["b.csv"]  # the first of the two largest; no other file is read


def test_a_detected_folder_encoding_is_used_for_every_file(abc_folder, csv_reads, monkeypatch):
    monkeypatch.setattr(ld.LocalDataset, "_detect_encoding_from_path", lambda self, file_path: "latin-1")
    ld.LocalDataset().load_csv(abc_folder, settings("ALL", 5))
    assert [c[1] for c in csv_reads] == ["latin-1"] * 3


def test_a_given_encoding_skips_detection(tmp_path, monkeypatch):
    monkeypatch.setattr(ld.LocalDataset, "_detect_encoding_from_path", lambda self, file_path: 1 / 0)
    assert ids(ld.LocalDataset().load_csv(write_csv(tmp_path / "a.csv", 0, 2), settings("ALL"), "utf-8")) == [0, 1]


def test_encoding_of_a_single_file_is_its_read_statistics(tmp_path, file_encodings):
    asked, encodings = file_encodings
    path = write_csv(tmp_path / "a.csv", 0, 2)
    encodings[path] = "utf-16"
    assert ld.LocalDataset()._detect_encoding_from_path(path) == "utf-16" and asked == [path]


def test_encoding_of_an_empty_folder_is_a_value_error(tmp_path, listing):
    with pytest.raises(ValueError):
        ld.LocalDataset()._detect_encoding_from_path(str(tmp_path))
    with pytest.raises(ValueError):
        ld.LocalDataset().load_csv(str(tmp_path), settings("ALL", 5))


def test_encoding_of_a_workbook_is_utf8(tmp_path):
    path = tmp_path / "book.xlsx"
    pd.DataFrame({"a": [1]}).to_excel(path, index=False)
    assert ld.LocalDataset()._detect_encoding_from_path(str(path)) == "utf-8"


def test_a_missing_path_without_encoding_is_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset().load_csv(str(tmp_path / "gone.csv"), settings("ALL", 5))


# --- other kinds ----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, write",
    [
        ("t.xlsx", lambda df, p: df.to_excel(p, index=False)),
        ("t.json", lambda df, p: df.to_json(p)),
        ("t.pickle", lambda df, p: df.to_pickle(p)),
    ],
)
def test_non_csv_files_are_read_whole(tmp_path, name, write):
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    write(frame, tmp_path / name)
    pd.testing.assert_frame_equal(ld.LocalDataset.load_non_csv(str(tmp_path / name)), frame)


@pytest.mark.parametrize("name", ["t.XLSX", "t.csv", "t.parquet", "t.Json"])
def test_other_endings_are_not_supported(tmp_path, name):
    with pytest.raises(NotImplementedError) as caught:
        ld.LocalDataset.load_non_csv(str(tmp_path / name))
    assert str(caught.value) == f"File type not supported yet. {tmp_path / name}"


def test_non_csv_reader_errors_reach_the_caller(tmp_path):
    (tmp_path / "bad.pickle").write_bytes(b"not a pickle")
    with pytest.raises(Exception) as caught:
        ld.LocalDataset.load_non_csv(str(tmp_path / "bad.pickle"))
    assert not isinstance(caught.value, NotImplementedError)
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset.load_non_csv(str(tmp_path / "gone.json"))
