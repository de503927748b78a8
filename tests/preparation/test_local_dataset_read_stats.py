"""Read statistics before a load: delimited files from two blocks, folders scaled from their first file,
workbooks and any other file; and the file-kind checks they rest on."""

import datetime as dt
import json
import logging
import types
import zipfile

import pandas as pd
import pytest

from norvanecore import local_dataset as ld

BLOCK = 100 * 1024


def lines_of(count, total, first_id=1):
    """`count` lines "id,ppp..." of `total` bytes in all, as even as whole bytes allow."""
    width, longer = divmod(total, count)
    out = []
    for i in range(count):
        w = width + (1 if i < longer else 0)
        out.append(f"{first_id + i},".ljust(w - 1, "p") + "\n")
    return "".join(out)


@pytest.fixture
def detection(monkeypatch):
    """_detect_encoding answers a scripted pair and records the blocks it was given."""
    calls = []
    script = types.SimpleNamespace(answer=("ascii", 0.99), calls=calls)

    def fake(self, bytes_top, bytes_bottom=None):
        calls.append((bytes_top, bytes_bottom))
        return script.answer

    monkeypatch.setattr(ld.LocalDataset, "_detect_encoding", fake)
    return script


class ScriptedClock:
    """Stands for the datetime class: now() gives the scripted times in turn."""

    def __init__(self, offsets):
        base = dt.datetime(2026, 1, 1)
        self.times = [base + dt.timedelta(seconds=s) for s in offsets]

    def now(self):
        return self.times.pop(0)


# --- delimited files ----------------------------------------------------------


def test_a_large_file_is_estimated_from_its_top_and_bottom_blocks(tmp_path, detection, monkeypatch):
    # 1,024,000 bytes: 1000 line feeds in the top block, 1200 in the bottom one
    text = (
        "id,pad\n"
        + lines_of(999, BLOCK - 7)
        + lines_of(8192, 1_024_000 - 2 * BLOCK, 5000)
        + lines_of(1200, BLOCK, 20000)
    )
    path = tmp_path / "big.csv"
    path.write_text(text)
    data = path.read_bytes()
    assert len(data) == 1_024_000
    monkeypatch.setattr(ld, "datetime", ScriptedClock([0, 0.002, 0.010, 0.014, 0.020, 0.070]))
    stats = ld.LocalDataset().get_file_read_stats(str(path))
    assert (stats.file_size, stats.estimated_rows) == (1_024_000, 10_999)
    assert stats.estimated_sec_to_process_1_mb == pytest.approx(0.217088)
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("ascii", 0.99, None)
    assert detection.calls == [(data[:BLOCK], data[-BLOCK:])]
    assert list(stats.preview_df.columns) == ["id", "pad"] and len(stats.preview_df) == 1000


@pytest.mark.parametrize(
    "content, rows, preview_rows",
    [
        (b"a,b\n1,2\n3,4\n", 2, 2),  # a small file: every line feed counts, less one
        (b"a,b\n1,2", 1, 1),  # one line feed
        (b"a,b\n", 1, 0),
        (b"a,b", 10, 0),  # no line feed: 10, and a preview of no rows
    ],
)
def test_small_files_count_their_line_feeds(tmp_path, detection, content, rows, preview_rows):
    path = tmp_path / "small.part"
    path.write_bytes(content)
    stats = ld.LocalDataset().get_file_read_stats(str(path))
    assert (stats.file_size, stats.estimated_rows) == (len(content), rows)
    assert detection.calls == [(content, content)]
    assert list(stats.preview_df.columns) == ["a", "b"] and len(stats.preview_df) == preview_rows
    assert type(stats.estimated_sec_to_process_1_mb) is float


def test_the_preview_parse_gets_the_named_arguments_and_falls_back_to_python(tmp_path, detection, monkeypatch):
    calls = []
    real = pd.read_csv

    def reader(path, **kwargs):
        calls.append(kwargs)
        if kwargs["engine"] == "c":
            raise ValueError("native parser down")
        return real(path, **kwargs)

    monkeypatch.setattr(pd, "read_csv", reader)
    path = tmp_path / "a.csv"
    path.write_bytes(b"a,b\n1,2\n3,4\n")
    detection.answer = ("latin-1", 0.5)
    assert len(ld.LocalDataset().get_file_read_stats(str(path)).preview_df) == 2
    assert calls == [{"engine": e, "nrows": 3, "encoding": "latin-1", "on_bad_lines": "skip"} for e in ("c", "python")]


def expected_message(encoding, confidence, path):
    return (
        f"Could not read file with detected encoding '{encoding}' (detection confidence is "
        f"{round(confidence * 100, 2)}%).\nFile can be corrupted, please consider exporting from the source "
        f"system again, ideally with 'utf-8' encoding.\n\nFile path: {path}"
    )


@pytest.mark.parametrize(
    "make, answer, shown, cause",
    [
        # an empty file has no block to scale by
        (lambda p: p.write_bytes(b""), ("ascii", 0.98765), ("ascii", 0.98765), ZeroDivisionError),
        # a folder under a file name cannot be opened: the failure comes before the detection
        (lambda p: p.mkdir(), ("ascii", 0.5), ("utf-8", 0.0), IsADirectoryError),
        # text that does not decode in the detected encoding fails both parses
        (lambda p: p.write_bytes(b"a,b\n\xff\xfe,1\n"), ("ascii", 1.0), ("ascii", 1.0), UnicodeDecodeError),
    ],
)
def test_failures_are_logged_and_raised_for_the_user(tmp_path, detection, core_logs, make, answer, shown, cause):
    path = tmp_path / "f.csv"
    make(path)
    detection.answer = answer
    with pytest.raises(IOError) as caught:
        ld.LocalDataset()._get_file_read_stats(str(path))
    assert str(caught.value) == expected_message(*shown, path)
    assert isinstance(caught.value.__cause__, cause)
    (record,) = [r for r in core_logs.records if r.getMessage() == f"Could not get file stats {path}"]
    assert record.levelno == logging.ERROR and isinstance(record.exc_info[1], cause)


@pytest.mark.parametrize(
    "name, route",
    [
        ("w.nvx", "_get_ws_file_read_stats"),
        ("b.xlsx", "_get_xlsx_file_read_stats"),
        ("n.txt", "_get_any_file_read_stats"),
        ("noext", "_get_any_file_read_stats"),
        ("d.json", "_get_any_file_read_stats"),
        ("UP.CSV", "_get_any_file_read_stats"),
        (".hidden", "_get_any_file_read_stats"),
    ],
)
def test_files_are_handed_on_by_extension(tmp_path, monkeypatch, name, route):
    for other in ("_get_ws_file_read_stats", "_get_xlsx_file_read_stats", "_get_any_file_read_stats"):
        monkeypatch.setattr(ld.LocalDataset, other, lambda self, file_path, other=other: (other, file_path))
    (tmp_path / name).write_text("a,b\n")
    assert ld.LocalDataset().get_file_read_stats(str(tmp_path / name)) == (route, str(tmp_path / name))


def test_nothing_at_the_path_is_not_found(tmp_path):
    path = str(tmp_path / "gone.csv")
    for call in (ld.LocalDataset()._get_file_read_stats, ld.LocalDataset().get_file_read_stats):
        with pytest.raises(FileNotFoundError) as caught:
            call(path)
        assert str(caught.value) == f"File not found {path}"


# --- folders ------------------------------------------------------------------


@pytest.fixture
def folder_parts(monkeypatch):
    """The folder listing and the first file's statistics, scripted."""
    parts = types.SimpleNamespace(sizes=[], first=None, listed=[], asked=[])

    def listing(path, recursive, exclude_hidden, exclude_with_no_extension):
        parts.listed.append((recursive, exclude_hidden, exclude_with_no_extension))
        return [types.SimpleNamespace(file_path=f"{path}/f{i}.csv", file_size=s) for i, s in enumerate(parts.sizes)]

    def first_stats(self, file_path):
        parts.asked.append(file_path)
        return parts.first

    monkeypatch.setattr(ld.LocalDataset, "get_file_status", staticmethod(listing))
    monkeypatch.setattr(ld.LocalDataset, "_get_file_read_stats", first_stats)
    return parts


def record(size, rows):
    return ld.LocalDatasetReadStats(
        file_size=size,
        estimated_rows=rows,
        estimated_sec_to_process_1_mb=0.25,
        encoding="cp1252",
        encoding_confidence=0.8,
        preview_text=None,
        preview_df=None,
    )


def test_a_folder_scales_its_first_file_to_its_total_size(tmp_path, folder_parts):
    folder_parts.sizes = [1_024_000, 3_000_000, 976_000]
    folder_parts.first = record(1_024_000, 10_999)
    stats = ld.LocalDataset().get_file_read_stats(str(tmp_path))
    assert stats is folder_parts.first
    assert (stats.file_size, stats.estimated_rows) == (5_000_000, 53_763)  # 93 bytes a row
    assert (stats.encoding, stats.encoding_confidence, stats.estimated_sec_to_process_1_mb) == ("cp1252", 0.8, 0.25)
    assert folder_parts.asked == [f"{tmp_path}/f0.csv"] and folder_parts.listed == [(True, True, True)]


@pytest.mark.parametrize(
    "sizes, first, outcome",
    [
        ([], None, None),  # nothing left to sample
        ([10, 20], record(10, None), None),  # a first file without a row estimate
        ([10, 20], record(10, 11), ZeroDivisionError),  # fewer bytes than rows: 0 bytes a row
        ([10, 20], record(10, 0), ZeroDivisionError),
    ],
)
def test_folder_edge_cases(tmp_path, folder_parts, sizes, first, outcome):
    folder_parts.sizes, folder_parts.first = sizes, first
    if outcome is None:
        assert ld.LocalDataset()._get_directory_read_stats(str(tmp_path)) is None
    else:
        with pytest.raises(outcome):
            ld.LocalDataset()._get_directory_read_stats(path=str(tmp_path))


@pytest.mark.parametrize(
    "files",
    [
        {},
        {".hidden.csv": "a\n1\n", "noext": "a\n1\n", ".cache/b.csv": "a\n1\n"},  # nothing left after the exclusions
        {"a.json": '{"a": 1}', "b.csv": "a\n1\n"},  # the first file has no row estimate
    ],
)
def test_real_folders_without_an_estimate(tmp_path, detection, files):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    assert ld.LocalDataset().get_file_read_stats(str(tmp_path)) is None


def test_a_real_folder_samples_its_first_listed_file(tmp_path, detection):
    (tmp_path / ".hidden.csv").write_text("x\n" * 50)
    (tmp_path / "noext").write_text("x\n" * 50)
    (tmp_path / "a.csv").write_text("a,b\n1,2\n3,4\n5,6\n")  # 16 bytes, 3 rows: 5 bytes a row
    (tmp_path / "b.csv").write_text("a,b\n" + "1,2\n" * 6)  # 28 bytes
    stats = ld.LocalDataset().get_file_read_stats(str(tmp_path))
    assert (stats.file_size, stats.estimated_rows) == (44, 8)


# --- file kinds -----------------------------------------------------------------

BINARY_BYTES = [*range(0, 7), 11, *range(14, 27), *range(28, 32), 127]


@pytest.mark.parametrize(
    "data, binary",
    [
        (b"", False),
        (b"a,b\n1,2\r\n", False),
        (bytes(range(128, 256)), False),  # UTF-8 and single-byte texts are text
        (b"\x07\x08\t\n\x0c\r\x1b", False),
        (bytes(b for b in range(256) if b not in BINARY_BYTES), False),
        ("caf\u00e9".encode("utf-16"), True),  # its ASCII characters carry zero bytes
        (b"text" * 100 + b"\x00", True),
        (bytearray(b"ab\x7f"), True),
        *[(bytes([b]), True) for b in BINARY_BYTES],
    ],
)
def test_is_binary_string(data, binary):
    assert ld.LocalDataset().is_binary_string(data) is binary


def test_text_given_for_bytes_is_binary_with_a_warning(core_logs):
    assert ld.LocalDataset().is_binary_string(input_bytes="plain text") is True
    (record,) = core_logs.records
    assert (record.levelno, record.getMessage()) == (logging.WARNING, "Could not detect if file is binary")


def test_is_zip_file(tmp_path, capsys):
    with zipfile.ZipFile(tmp_path / "archive.data", "w") as z:
        z.writestr("m.txt", "x")
    pd.DataFrame({"a": [1]}).to_excel(tmp_path / "book.xlsx", index=False)
    (tmp_path / "plain.csv").write_text("a\n1\n")
    cases = {"archive.data": True, "book.xlsx": True, "plain.csv": False, "gone.zip": False}
    assert {name: ld.LocalDataset.is_zip_file(str(tmp_path / name)) for name in cases} == cases
    assert capsys.readouterr().err == ""
    assert ld.LocalDataset.is_zip_file(None) is False
    assert capsys.readouterr().err == "Could not detect if None is a zip file\n"


@pytest.mark.parametrize(
    "path, opens",
    [
        (None, False),
        ("", False),
        ("a.csv", True),
        ("a.CSV", False),
        ("a.nvx", True),
        ("a.parquet", True),
        ("a.part", True),
        ("a.xlsx", True),
        ("a.json", False),
        ("csv", False),
        ("dir.csv/x", False),
    ],
)
def test_can_app_open(path, opens):
    assert ld.LocalDataset.can_app_open(path) is opens


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("a.json", '{"b": [1, 2], "\u00e9": null}', json.dumps({"b": [1, 2], "\u00e9": None}, indent=4)),
        ("a.json", '[{"z": 1, "a": 2}]', '[\n    {\n        "z": 1,\n        "a": 2\n    }\n]'),
        ("a.JSON", '{"b": 1}', '{"b": 1}'),
        ("a.txt", '{"b": 1}', '{"b": 1}'),
    ],
)
def test_make_text_pretty(name, text, expected):
    assert ld.LocalDataset()._make_text_pretty(name, text) == expected


def test_a_cut_json_text_stays_raw_with_a_debug_message(core_logs):
    assert ld.LocalDataset()._make_text_pretty(file_path="cut.json", preview_text='{"a": [1, 2') == '{"a": [1, 2'
    (record,) = core_logs.records
    assert (record.levelno, record.getMessage()) == (logging.DEBUG, "Could not make json pretty for cut.json")
    assert isinstance(record.exc_info[1], json.JSONDecodeError)


# --- any other file -------------------------------------------------------------


def test_a_text_file_gets_its_encoding_and_first_block_as_preview(tmp_path, detection, core_logs):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"x" * BLOCK + b"\x00 beyond the block")  # the non-text byte lies after the block
    stats = ld.LocalDataset()._get_any_file_read_stats(str(path))
    assert detection.calls == [(b"x" * BLOCK, None)]
    assert (stats.file_size, stats.estimated_rows, stats.estimated_sec_to_process_1_mb) == (BLOCK + 18, None, 0)
    assert type(stats.estimated_sec_to_process_1_mb) is int
    assert (stats.encoding, stats.encoding_confidence) == ("ascii", 0.99)
    assert stats.preview_text == "x" * BLOCK and stats.preview_df is None
    assert (logging.DEBUG, "Detected encoding: ascii, confidence: 0.99") in [
        (r.levelno, r.getMessage()) for r in core_logs.records
    ]


def test_a_json_file_preview_is_reindented(tmp_path, detection):
    path = tmp_path / "d.json"
    path.write_text('{"k": [1, {"n": "caf\u00e9"}]}', encoding="utf-8")
    detection.answer = ("utf-8", 1)
    stats = ld.LocalDataset().get_file_read_stats(str(path))
    assert stats.preview_text == json.dumps({"k": [1, {"n": "caf\u00e9"}]}, indent=4)


def test_a_binary_file_gets_its_size_only(tmp_path, detection, core_logs):
    path = tmp_path / "t.pickle"
    pd.DataFrame({"a": [1]}).to_pickle(path)
    stats = ld.LocalDataset()._get_any_file_read_stats(str(path))
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("?", 0.0, None)
    assert stats.file_size == path.stat().st_size and detection.calls == []
    assert (logging.DEBUG, f"File detected as binary, skipping preview: {path}") in [
        (r.levelno, r.getMessage()) for r in core_logs.records
    ]


def test_an_empty_file_decodes_to_an_empty_preview_whatever_the_name(tmp_path, detection, core_logs):
    # Python decodes no bytes to the empty text without looking the codec up, so the name "None" of
    # a detection that found nothing does not fail here.
    path = tmp_path / "empty.txt"
    path.write_bytes(b"")
    detection.answer = ("None", 0.0)
    stats = ld.LocalDataset()._get_any_file_read_stats(str(path))
    assert (stats.file_size, stats.encoding, stats.encoding_confidence, stats.preview_text) == (0, "None", 0.0, "")
    assert detection.calls == [(b"", None)]
    assert not [r for r in core_logs.records if r.levelno == logging.WARNING]


@pytest.mark.parametrize(
    "content, answer",
    [
        (b"\x81a,b\n", ("None", 0.0)),  # nothing detected: a name that fails to decode
        (b"x" + "\u00e9".encode("utf-8") * (BLOCK // 2), ("utf-8", 0.87)),  # the block ends inside a character
        (("x" * (BLOCK - 1) + "\u00e9").encode("utf-8"), ("utf-8", 0.87)),
    ],
)
def test_an_undecodable_block_keeps_the_detection_without_preview(tmp_path, detection, core_logs, content, answer):
    path = tmp_path / "f.dat"
    path.write_bytes(content)
    detection.answer = answer
    stats = ld.LocalDataset()._get_any_file_read_stats(str(path))
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == (*answer, None)
    (record,) = [r for r in core_logs.records if r.levelno == logging.WARNING]
    assert record.getMessage() == f"Could not get preview info for: {path}" and record.exc_info is None


def test_a_missing_file_fails_any_file_statistics(tmp_path):
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset()._get_any_file_read_stats(str(tmp_path / "gone.bin"))


# --- workbooks --------------------------------------------------------------------


def test_a_workbook_gets_its_first_sheet_as_preview(tmp_path):
    path = tmp_path / "b.xlsx"
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"a": [1, 2, 3]}).to_excel(writer, sheet_name="one", index=False)
        pd.DataFrame({"z": [9]}).to_excel(writer, sheet_name="two", index=False)
    stats = ld.LocalDataset()._get_xlsx_file_read_stats(str(path))
    assert (stats.file_size, stats.estimated_rows, stats.estimated_sec_to_process_1_mb) == (path.stat().st_size, 3, 0)
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("utf-8", 0.0, "")
    assert list(stats.preview_df["a"]) == [1, 2, 3]


def test_a_file_that_is_no_workbook_gets_its_size_and_no_data(tmp_path, core_logs):
    path = tmp_path / "fake.xlsx"
    path.write_text("not a workbook")
    stats = ld.LocalDataset().get_file_read_stats(str(path))
    assert (stats.file_size, stats.estimated_rows, stats.preview_df, stats.preview_text) == (14, None, None, "")
    (record,) = [r for r in core_logs.records if r.getMessage().startswith("Could not read df")]
    assert (record.levelno, record.getMessage()) == (logging.DEBUG, f"Could not read df from Excel file {path}")
    assert record.exc_info is not None
    with pytest.raises(FileNotFoundError):
        ld.LocalDataset()._get_xlsx_file_read_stats(str(tmp_path / "gone.xlsx"))


def test_names_that_are_not_utf8_stay_as_given_in_messages(tmp_path, detection, core_logs):
    import os

    folder = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9.csv"))  # a lone surrogate in the name
    os.mkdir(folder)
    with pytest.raises(IOError) as caught:
        ld.LocalDataset()._get_file_read_stats(folder)
    assert str(caught.value) == expected_message("utf-8", 0.0, folder)
    assert [r.getMessage() for r in core_logs.records] == [f"Could not get file stats {folder}"]
    with pytest.raises(FileNotFoundError) as caught:
        ld.LocalDataset()._get_file_read_stats(folder + "x")
    assert str(caught.value) == f"File not found {folder}x"
