"""Last rows and random rows of a delimited file, read from a few places instead of parsed whole.

The files are made of lines of one width, each holding its own line number, so
the rows that come back show which bytes were read; lines that may not be
parsed carry more fields than the header (a parse error, where the reader
does not skip them).
"""

import io
import logging
import types

import pandas as pd
import pytest

from norvanecore import local_dataset as ld


def write_rows(path, lines, width=100, bad=(), last_line_end=True, newline="\n"):
    """Line 0 is the header "id,pad"; line i holds i. Every line is `width` bytes with its line end."""
    text_width = width - len(newline)
    out = []
    for i in range(lines):
        head = "id,pad" if i == 0 else (f"{i},x,x,x" if i in bad else f"{i},")
        out.append(head.ljust(text_width, "p") + newline)
    if not last_line_end:
        out[-1] = out[-1][: -len(newline)]
    path.write_bytes("".join(out).encode("ascii"))
    return str(path)


class RecordingFile:
    """The real text file, with its seeks and reads recorded."""

    def __init__(self, real, log):
        self._real, self._log = real, log

    def seek(self, *args):
        where = self._real.seek(*args)
        self._log.append(("seek", args, where))
        return where

    def read(self, n=-1):
        text = self._real.read(n)
        self._log.append(("read", n, len(text)))
        return text

    def close(self):
        self._real.close()
        self._log.append(("close",))

    def readline(self, *args):
        line = self._real.readline(*args)
        self._log.append(("readline", len(line)))
        return line

    def __getattr__(self, name):
        return getattr(self._real, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def file_log(monkeypatch):
    """Every open() of the module is recorded: its arguments, then the file's seeks and reads."""
    log = []

    def recording_open(*args, **kwargs):
        log.append(("open", args, kwargs))
        return RecordingFile(open(*args, **kwargs), log)

    monkeypatch.setattr(ld, "open", recording_open, raising=False)
    return log


@pytest.fixture
def stats(monkeypatch):
    """get_file_read_stats answers a scripted record (or None) and counts its calls."""
    calls = []
    answer = types.SimpleNamespace(value=None)

    def fake(self, file_path):
        calls.append(file_path)
        if isinstance(answer.value, Exception):
            raise answer.value
        return answer.value

    monkeypatch.setattr(ld.LocalDataset, "get_file_read_stats", fake)
    answer.calls = calls
    return answer


@pytest.fixture
def parsed_texts(monkeypatch):
    """The texts handed to read_table, and its keyword arguments."""
    seen = []
    real = pd.read_table

    def recording(buffer, **kwargs):
        seen.append((buffer.getvalue(), kwargs))
        return real(buffer, **kwargs)

    monkeypatch.setattr(pd, "read_table", recording)
    return seen


def ids(df):
    return list(df["id"])


# --- last rows ----------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, estimate, samples, bad, start, expected_ids",
    [
        # 10,000,000 bytes, 100 per row: the block of 105,000 begins at the start of line 98950, which is dropped
        (100_000, 100_000, 1000, {98949, 98950}, 9_895_000, range(99_000, 100_000)),
        # the block (1050) begins inside line 989, whose rest is dropped
        (1000, 1000, 10, {988, 989}, 98_950, range(990, 1000)),
        # a file smaller than the block is read whole, its header once; fewer rows than samples: all of them
        (20, 10, 50, set(), 0, range(1, 20)),
        # 1.05 x 1 x 10.0 is 10.5, which rounds to 10: the block is the last line alone, dropped whole
        (30, 30, 1, set(), 290, []),
    ],
)
def test_bottom_reads_one_block_from_the_end(
    tmp_path, file_log, parsed_texts, lines, estimate, samples, bad, start, expected_ids
):
    width = 10 if samples == 1 else 100
    path = write_rows(tmp_path / "rows.csv", lines, width=width, bad=bad)
    df = ld.LocalDataset()._load_bottom(path, "utf-8", samples, estimate)
    assert ids(df) == list(expected_ids)
    assert list(df.index) == list(range(len(df)))
    size = lines * width
    delta = size - start
    assert [e for e in file_log if e[0] in ("seek", "read")] == [
        ("seek", (0, 2), size),
        ("seek", (start,), start),
        ("read", delta, delta),
    ]
    assert parsed_texts[0][1] == {"sep": ","}
    assert file_log[0] == ("open", (path, "r"), {"encoding": "utf-8", "errors": "replace"})
    assert file_log[-1] == ("close",)


def test_bottom_keeps_a_last_line_without_line_end_and_writes_a_block_without_line_end_whole(tmp_path):
    path = write_rows(tmp_path / "rows.csv", 50, width=100, last_line_end=False)
    df = ld.LocalDataset()._load_bottom(path, "utf-8", 2, 50)
    assert ids(df) == [48, 49]

    (tmp_path / "long.csv").write_text("a,b\n1," + "2" * 1000)
    # 1006 bytes and 1006 rows: one byte a row, so the block is the last 5 bytes, inside the long line
    df = ld.LocalDataset()._load_bottom(str(tmp_path / "long.csv"), "utf-8", 5, 1006)
    assert list(df["a"]) == [22222] and df["b"].isna().all()


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_bottom_reads_other_line_ends_as_line_feeds(tmp_path, newline):
    plain = write_rows(tmp_path / "plain.csv", 200, width=100)
    other = write_rows(tmp_path / "other.csv", 200, width=100, newline=newline)
    dataset = ld.LocalDataset()
    expected = ids(dataset._load_bottom(plain, "utf-8", 20, 200))
    assert ids(dataset._load_bottom(other, "utf-8", 20, 200)) == expected == list(range(180, 200))


def test_bottom_undecodable_bytes_read_as_replacement_characters(tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes(b"name,n\n" + b"caf\xe9,1\n" * 50)
    df = ld.LocalDataset()._load_bottom(str(path), "utf-8", 3, 50)
    assert list(df["name"]) == ["caf\ufffd"] * 3 and list(df.index) == [0, 1, 2]


@pytest.mark.parametrize("operation", ["_load_bottom", "_load_random"])
@pytest.mark.parametrize(
    "passed, answer, calls, estimate_used",
    [
        (40, types.SimpleNamespace(estimated_rows=7), 0, 40),  # a positive estimate is used as given
        (0, types.SimpleNamespace(estimated_rows=20), 1, 20),
        (None, types.SimpleNamespace(estimated_rows=20), 1, 20),
        (None, types.SimpleNamespace(estimated_rows=None), 1, 100_000),
        (None, None, 1, 100_000),
    ],
)
def test_row_estimate_resolution(tmp_path, stats, file_log, operation, passed, answer, calls, estimate_used):
    path = write_rows(tmp_path / "rows.csv", 40, width=100)
    stats.value = answer
    getattr(ld.LocalDataset(), operation)(path, "utf-8", 4, passed)
    assert len(stats.calls) == calls
    reads = [e[1] for e in file_log if e[0] == "read"]
    bytes_per_row = 4000 / estimate_used
    if operation == "_load_bottom":
        assert reads == [min(round(1.05 * 4 * bytes_per_row), 4000)]
    else:
        # one place (4 samples allow no more); 1.3 x 4 rounded up is 6 rows of the estimated width
        assert reads == [min(int(6 * bytes_per_row), 4000)]


@pytest.mark.parametrize(
    "content, passed, answer, error",
    [
        (None, 10, None, FileNotFoundError),
        (b"", 10, None, pd.errors.EmptyDataError),
        (b"a,b\n1,2\n", 0, None, ZeroDivisionError),  # 0 passed and no record
        (b"a,b\n1,2\n", 0, types.SimpleNamespace(estimated_rows=0), ZeroDivisionError),
        (b"a,b\n1,2\n1,2,3\n", 2, None, pd.errors.ParserError),  # more fields than the header
    ],
)
def test_bottom_errors_reach_the_caller(tmp_path, stats, content, passed, answer, error):
    path = tmp_path / "f.csv"
    if content is not None:
        path.write_bytes(content)
    stats.value = answer
    with pytest.raises(error):
        ld.LocalDataset()._load_bottom(str(path), "utf-8", 5, passed)


def test_bottom_passes_an_error_of_the_read_statistics(tmp_path, stats):
    stats.value = PermissionError("stats refused")
    with pytest.raises(PermissionError, match="stats refused"):
        ld.LocalDataset()._load_bottom(write_rows(tmp_path / "f.csv", 5), "utf-8", 5, None)


# --- random rows --------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, width, estimate, samples, places, per_place",
    [
        # 10,000,000 bytes: 100 places 100,000 bytes apart, 13 rows of 100 bytes at each
        (100_000, 100, 100_000, 1000, [k * 100_000 for k in range(100)], 1300),
        # 5000 bytes, estimate 50, samples 5: the places fall from 10 to 5, then to 1 (5 x 10 > 5); 7 rows
        (50, 100, 50, 5, [0], 700),
        # an estimate below 10 rows: one place, the read cut to the whole file
        (5, 100, 5, 1000, [0], 500),
    ],
)
def test_random_reads_evenly_spaced_places(tmp_path, file_log, lines, width, estimate, samples, places, per_place):
    path = write_rows(tmp_path / "rows.csv", lines, width=width)
    size = lines * width
    df = ld.LocalDataset()._load_random(path, "utf-8", samples, estimate)
    seeks = [e[1] for e in file_log if e[0] == "seek"]
    reads = [e[1] for e in file_log if e[0] == "read"]
    assert seeks == [(0, 2)] + [(p,) for p in places]
    assert reads == [min(per_place, size - p) for p in places]
    # the complete lines of every place: place 0 keeps the header, later places drop their first line
    rows_per_place = per_place // width
    readable = {p // width + j for p in places for j in range(1, rows_per_place)}
    readable |= set(range(1, rows_per_place))
    assert set(ids(df)) <= readable
    assert len(df) == min(samples, len(readable))
    assert list(df.index) == list(range(len(df)))
    if len(readable) <= samples:
        assert ids(df) == sorted(readable)  # nothing to draw: file order
    assert file_log[-1] == ("close",)


def test_random_draws_anew_on_every_call(tmp_path):
    path = write_rows(tmp_path / "rows.csv", 2000, width=20)
    dataset = ld.LocalDataset()
    first, second = (ids(dataset._load_random(path, "utf-8", 100, 2000)) for _ in range(2))
    assert len(first) == len(second) == 100 and first != second and first != sorted(first)


@pytest.mark.parametrize("samples, per_place", [(49_999, 650), (50_000, 600), (99_999, 1200), (100_000, 1050)])
def test_random_margins_per_place(tmp_path, file_log, samples, per_place):
    # estimate = file size: one byte a row, and 100 places
    size = samples * 100
    path = tmp_path / "rows.csv"
    line = b"1,2345678\n"
    path.write_bytes(b"id,padding\n" + line * ((size - 11) // 10) + b"x" * ((size - 11) % 10))
    ld.LocalDataset()._load_random(str(path), "utf-8", samples, size)
    reads = [e[1] for e in file_log if e[0] == "read"]
    assert len(reads) == 100 and set(reads) == {per_place}


def test_random_drops_partial_lines_at_each_place(tmp_path, parsed_texts):
    # 6998 bytes, estimate 1000, samples 50: 5 places 1399 bytes apart, 90 characters each, the later
    # places starting inside a line of 7 bytes
    path = tmp_path / "rows.csv"
    path.write_bytes(b"id,p\n" + b"".join(f"{i:03d},pp\n".encode() for i in range(1, 1000)))
    ld.LocalDataset()._load_random(str(path), "utf-8", 50, 1000)
    text, kwargs = parsed_texts[0]
    assert kwargs == {"sep": ",", "on_bad_lines": "skip"}
    lines = text.split("\n")
    assert lines[0] == "id,p" and lines[-1] == ""
    assert all(len(line) == 6 for line in lines[1:-1])  # only whole rows were collected


def test_random_skips_lines_with_more_fields(tmp_path):
    path = write_rows(tmp_path / "rows.csv", 30, width=100, bad={3, 4})
    df = ld.LocalDataset()._load_random(path, "utf-8", 100, 30)
    assert ids(df) == [i for i in range(1, 30) if i not in (3, 4)]


@pytest.fixture
def read_csv_calls(monkeypatch):
    calls = []
    real = pd.read_csv

    def recording(path, **kwargs):
        calls.append(kwargs)
        if kwargs.get("engine") == "c" and recording.fail_c:
            raise ValueError("c engine down")
        return real(path, **kwargs)

    recording.fail_c = False
    monkeypatch.setattr(pd, "read_csv", recording)
    return recording, calls


@pytest.fixture
def sampling_fails(monkeypatch):
    def refuse(*args, **kwargs):
        raise RuntimeError("no parse")

    monkeypatch.setattr(pd, "read_table", refuse)


@pytest.mark.parametrize("fail_c, engines", [(False, ["c"]), (True, ["c", "python"])])
def test_random_fallback_keeps_every_nth_row(tmp_path, core_logs, sampling_fails, read_csv_calls, fail_c, engines):
    recording, calls = read_csv_calls
    recording.fail_c = fail_c
    path = write_rows(tmp_path / "rows.csv", 40, width=20)
    df = ld.LocalDataset()._load_random(path, "latin-1", 10, 30)  # every 3rd row, not cut to 10
    assert ids(df) == list(range(3, 40, 3))
    assert [c["engine"] for c in calls] == engines
    assert all(
        set(c) == {"engine", "skiprows", "encoding", "on_bad_lines"}
        and c["encoding"] == "latin-1"
        and c["on_bad_lines"] == "skip"
        for c in calls
    )
    (record,) = [r for r in core_logs.records if r.getMessage() == f"Could not load {path} random"]
    assert record.levelno == logging.WARNING and record.exc_info[1].args == ("no parse",)


def test_random_fallback_after_failed_statistics_uses_1000(tmp_path, core_logs, stats):
    stats.value = OSError("stats failed")
    path = write_rows(tmp_path / "rows.csv", 40, width=20)
    df = ld.LocalDataset()._load_random(path, "utf-8", 2000, None)
    assert ids(df) == list(range(1, 40))
    messages = [(r.levelno, r.getMessage()) for r in core_logs.records]
    assert (logging.WARNING, f"Could not load {path} random") in messages
    assert (logging.WARNING, "estimated_row_count is None") in messages
    stats.value = OSError("stats failed")
    df = ld.LocalDataset()._load_random(path, "utf-8", 500, None)  # 1000 / 500: every 2nd row
    assert ids(df) == list(range(2, 40, 2))


@pytest.mark.parametrize(
    "content, error",
    [
        (None, FileNotFoundError),  # the fallback's read fails too
        (b"name\n" + b"caf\xe9\n" * 3, UnicodeDecodeError),  # the fallback does not replace
    ],
)
def test_random_fallback_errors_reach_the_caller(tmp_path, sampling_fails, content, error):
    path = tmp_path / "f.csv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        ld.LocalDataset()._load_random(str(path), "utf-8", 5, 10)


def test_sampling_takes_keywords_and_refuses_wrong_counts(tmp_path):
    path = write_rows(tmp_path / "rows.csv", 20, width=20)
    dataset = ld.LocalDataset()
    df = dataset._load_bottom(file_name=path, encoding="utf-8", samples=3, estimated_row_count=20)
    assert ids(df) == [17, 18, 19]
    with pytest.raises(TypeError):
        dataset._load_random(path, "utf-8")


def test_a_name_that_is_not_utf8_stays_as_given_in_the_warning(tmp_path, core_logs, sampling_fails):
    import os

    path = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9.csv"))
    with open(path, "w") as f:
        f.write("id\n1\n2\n")
    assert ids(ld.LocalDataset()._load_random(path, "utf-8", 5, 2)) == [1, 2]
    assert f"Could not load {path} random" in [r.getMessage() for r in core_logs.records]
