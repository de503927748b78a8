"""CSV and JSON exports: the files' contents, the temporary name beside the target, the start entry of the activity
log and the results of success and failure."""

import logging
import os

import numpy as np
import pandas as pd
import pytest

from norvanecore.sheet_hub import WorksheetManager

FRAME_CSV = (
    b'n,x,t,d\n1,0.5,"a,b",2024-01-02 00:00:00\n2,,"say ""hi""",\n'
    b'3,0.3333333333333333,"Gr\xc3\xbc\xc3\x9fe\nzwei",1970-01-01 00:00:01\n'
)
FRAME_JSON = (
    '{"n":{"10":1,"20":2,"30":3},"x":{"10":0.5,"20":null,"30":0.3333333333},'
    '"t":{"10":"a,b","20":"say \\"hi\\"","30":"Gr\\u00fc\\u00dfe\\nzwei"},'
    '"d":{"10":1704153600000,"20":null,"30":1000}}'
).encode()

# (operation, start entry's verb, completion message, failure message, the file's bytes)
KINDS = [
    ("export_to_csv", "csv", "Completed saving to csv", "Could not save to csv", FRAME_CSV),
    ("export_to_json", "json", "Completed saving to json", "Could not save to json", FRAME_JSON),
]


@pytest.fixture
def mgr():
    m = WorksheetManager()
    m.ws.df = pd.DataFrame(
        {
            "n": [1, 2, 3],
            "x": [0.5, np.nan, 1 / 3],
            "t": ["a,b", 'say "hi"', "Grüße\nzwei"],
            "d": [pd.Timestamp("2024-01-02"), pd.NaT, pd.Timestamp("1970-01-01 00:00:01")],
        },
        index=[10, 20, 30],
    )
    return m


def activities(m):
    return [(e.state, e.message) for e in m.ws.activity_log_list]


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_the_file_and_the_result(mgr, tmp_path, core_logs, operation, kind, done, failed, content):
    target = tmp_path / f"out.{kind}"
    result = getattr(mgr, operation)(file_path=str(target))
    assert result.success and result.msg == done
    assert target.read_bytes() == content and os.listdir(tmp_path) == [target.name]
    ((state, text),) = activities(mgr)
    assert state == state.SUCCESSFUL and text == f"Saving {kind} to {target}"
    assert [(r.levelno, r.getMessage()) for r in core_logs.records if r.name == "norvane.core"] == [
        (logging.DEBUG, done)
    ]


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_a_compressed_looking_target_gets_plain_text(mgr, tmp_path, operation, kind, done, failed, content):
    target = tmp_path / f"out.{kind}.gz"
    assert getattr(mgr, operation)(str(target)).success
    assert target.read_bytes() == content


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_existing_target_and_temporary_file_are_replaced(mgr, tmp_path, operation, kind, done, failed, content):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    (tmp_path / "out.tmp").write_bytes(b"stale stale stale stale stale stale stale stale stale stale stale")
    assert getattr(mgr, operation)(str(target)).success
    assert target.read_bytes() == content and os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_no_frame(mgr, tmp_path, core_logs, operation, kind, done, failed, content):
    mgr.ws.df = None
    target = tmp_path / "out"
    result = getattr(mgr, operation)(str(target))
    assert not result.success
    assert result.msg == f"{failed}\n\nAssertionError occurred: "
    assert result.details.startswith("AssertionError occurred: \n\n") and result.details.endswith("AssertionError\n")
    # The start entry stays; nothing is added for the failure.
    ((state, text),) = activities(mgr)
    assert state == state.SUCCESSFUL and text == f"Saving {kind} to {target}"
    assert os.listdir(tmp_path) == []
    (record,) = [r for r in core_logs.records if r.name == "norvane.core"]
    assert (record.levelno, record.getMessage()) == (logging.ERROR, failed) and record.exc_info[0] is AssertionError


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_a_failed_write_keeps_the_old_target(mgr, tmp_path, operation, kind, done, failed, content):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    (tmp_path / "out.tmp").mkdir()
    result = getattr(mgr, operation)(str(target))
    assert not result.success and result.msg.startswith(f"{failed}\n\nIsADirectoryError occurred: ")
    assert target.read_bytes() == b"old"


def test_repeated_labels_fail_as_json_only(tmp_path):
    m = WorksheetManager()
    m.ws.df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    assert m.export_to_csv(str(tmp_path / "o.csv")).success
    assert (tmp_path / "o.csv").read_bytes() == b"a,a\n1,2\n"
    result = m.export_to_json(str(tmp_path / "o.json"))
    assert not result.success and result.msg.startswith("Could not save to json\n\nValueError occurred: ")
    assert not (tmp_path / "o.json").exists()


@pytest.mark.parametrize("operation", ["export_to_csv", "export_to_json"])
@pytest.mark.parametrize(
    "target, failure",
    [
        (None, "TypeError occurred: expected str, bytes or os.PathLike object, not NoneType"),
        (3, "TypeError occurred: expected str, bytes or os.PathLike object, not int"),
        (b"out", "TypeError occurred: can't concat str to bytes"),
    ],
)
def test_a_target_that_is_no_text_path_writes_nothing(mgr, tmp_path, monkeypatch, operation, target, failure):
    # The temporary name is made from the path itself, never from its printed form ("None.tmp" in the
    # working folder).
    monkeypatch.chdir(tmp_path)
    result = getattr(mgr, operation)(target)
    assert not result.success and result.msg.split("\n\n")[1] == failure
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("operation, kind, done, failed, content", KINDS)
def test_a_path_like_target(mgr, tmp_path, operation, kind, done, failed, content):
    target = tmp_path / "out"
    assert getattr(mgr, operation)(target).success
    assert target.read_bytes() == content and os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize(
    "df",
    [
        # object columns and labels: pandas 3's default text type cannot hold a lone surrogate
        pd.DataFrame([[1]], columns=pd.Index(["caf\udce9"], dtype=object)),
        pd.DataFrame({"a": [1]}, index=pd.Index(["caf\udce9"], dtype=object)),
        pd.DataFrame({"a": ["caf\udce9"]}, dtype=object),
    ],
    ids=["column label", "row label", "value"],
)
def test_a_text_without_utf8_form_fails_the_json_export(tmp_path, df):
    # pandas' writer fails on such a value but crashes the interpreter on such a label.
    m = WorksheetManager()
    m.ws.df = df
    result = m.export_to_json(str(tmp_path / "o.json"))
    assert result.msg == (
        "Could not save to json\n\nUnicodeEncodeError occurred: 'utf-8' codec can't encode "
        "character '\\udce9' in position 3: surrogates not allowed"
    )
    assert not (tmp_path / "o.json").exists()


@pytest.mark.parametrize(
    "frame",
    [
        'pd.DataFrame({"a": [1]}, index=[Label()])',
        "pd.DataFrame({Label(): [1]})",
    ],
    ids=["row label", "column label"],
)
def test_a_label_that_is_no_text_is_named_by_its_str_and_checked_as_a_text_label(run_python, tmp_path, frame):
    # The writer names such a label by its str(), which it cannot encode either (a crash, in a child).
    run = run_python(f"""
        import pandas as pd
        from norvanecore.sheet_hub import WorksheetManager

        class Label:
            def __str__(self):
                return "caf\\udce9"

        m = WorksheetManager()
        m.ws.df = {frame}
        print("msg:", repr(m.export_to_json({str(tmp_path / "o.json")!r}).msg))
    """)
    assert run.returncode == 0, run.stderr
    [shown] = [line for line in run.stdout.splitlines() if line.startswith("msg: ")]
    assert eval(shown[5:]) == (
        "Could not save to json\n\nUnicodeEncodeError occurred: 'utf-8' codec can't encode "
        "character '\\udce9' in position 3: surrogates not allowed"
    )
    assert not (tmp_path / "o.json").exists()


SURROGATE = "holds a text with a lone surrogate, which JSON cannot hold as UTF-8"


@pytest.mark.parametrize(
    "cells, why",
    [
        ('[{"\\udcff": 1}]', SURROGATE),  # a dict key
        ('[[{"caf\\udce9": 1}]]', SURROGATE),  # a dict inside a list
        ('[({"x": {"\\udcff": 1}},)]', SURROGATE),  # nested dicts inside a tuple
        ("[{StrKey(): 1}]", SURROGATE),  # a key that is no text: written as its str()
        ('[{"k": "caf\\udce9"}]', SURROGATE),  # a dict value
        ('[["fine", ["caf\\udce9"]]]', SURROGATE),  # a nested list's value
        ('[{"k": {1, "caf\\udce9"}}]', SURROGATE),  # a set's member
        ('[1.5, None, {"ok": [1, 2]}, {"\\udcff": 1}]', SURROGATE),  # after good cells
        # What else the writer walks: arrays (list columns read from Parquet), Series and frames by their labels,
        # objects by their toDict() or else their attributes.
        ('[np.array([{"ok": 1}, {"\\udcff": 1}], dtype=object)]', SURROGATE),
        ('[np.array([[{"\\udcff": 1}]], dtype=object)]', SURROGATE),
        ('[pd.Series([1], index=pd.Index(["\\udcff"], dtype=object))]', SURROGATE),
        ('[[pd.Series([{"\\udcff": 1}])]]', SURROGATE),
        ("[pd.Series([1], index=[StrKey()])]", SURROGATE),
        ('[pd.DataFrame([[1]], columns=pd.Index(["\\udcff"], dtype=object))]', SURROGATE),
        ('[pd.DataFrame({"a": [1]}, index=pd.Index(["\\udcff"], dtype=object))]', SURROGATE),
        ('[pd.DataFrame({"a": [{"\\udcff": 1}]})]', SURROGATE),
        ("[ToDict()]", SURROGATE),
        ('[types.SimpleNamespace(**{"\\udcff": 1})]', SURROGATE),
        ('[types.SimpleNamespace(_hidden={"\\udcff": 1}, shown={"x": {"\\udcff": 1}})]', SURROGATE),
        ("[OddDir()]", "holds an object whose dir() lists a name that is no text, which JSON cannot hold"),
    ],
    ids=[
        "dict key",
        "nested list",
        "nested dicts",
        "key that is no text",
        "dict value",
        "nested list value",
        "set member",
        "later row",
        "object array",
        "2-d object array",
        "Series label",
        "Series value",
        "Series label that is no text",
        "frame column",
        "frame row",
        "frame cell",
        "toDict",
        "attribute name",
        "public attribute's value",
        "name that is no text",
    ],
)
def test_a_cell_holding_a_lone_surrogate_fails_the_json_export_naming_its_column(run_python, tmp_path, cells, why):
    # Run in a child: pandas' own writer crashes the interpreter on such a key.
    target = tmp_path / "o.json"
    target.write_bytes(b"previous")
    run = run_python(f"""
        import types
        import numpy as np
        import pandas as pd
        from norvanecore.sheet_hub import WorksheetManager

        class StrKey:
            def __str__(self):
                return "k\\udcff"

        class ToDict:
            def toDict(self):
                return {{"\\udcff": 1}}

        class OddDir:
            def __dir__(self):
                return [1]

        cells = {cells}
        m = WorksheetManager()
        m.ws.df = pd.DataFrame({{"n": list(range(len(cells))), "bad col": cells, "z": cells}})
        print("msg:", repr(m.export_to_json({str(target)!r}).msg))
    """)
    assert run.returncode == 0, run.stderr
    [shown] = [line for line in run.stdout.splitlines() if line.startswith("msg: ")]
    assert eval(shown[5:]) == f"Could not save to json\n\nValueError occurred: Column 'bad col' {why}"
    assert target.read_bytes() == b"previous" and sorted(os.listdir(tmp_path)) == ["home", "o.json"]


def test_a_cycle_in_a_cell_is_left_to_the_json_writer(tmp_path):
    inner = [1]
    inner.append(inner)
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"a": [{"ok": inner}]})
    result = m.export_to_json(str(tmp_path / "o.json"))
    with pytest.raises(Exception) as writer:  # pandas' own error: OverflowError on pandas 2, ValueError on 3
        m.ws.df.to_json()
    assert result.msg == f"Could not save to json\n\n{writer.type.__name__} occurred: {writer.value}"
    assert not (tmp_path / "o.json").exists()


DATES = {
    "naive": pd.Series(pd.to_datetime(["2024-01-02 03:04:05.678901234", None, "1969-12-31 23:59:59.999999999"])),
    "microseconds": pd.Series(
        pd.to_datetime(["1960-05-06 07:08:09.123456", "2030-01-01 00:00:00"], format="ISO8601")
    ).astype("datetime64[us]"),
    "seconds": pd.Series(pd.to_datetime(["2001-02-03 04:05:06"], format="ISO8601")).astype("datetime64[s]"),
    "zoned": pd.Series(pd.to_datetime(["2024-03-10 01:30:00.5", None], format="ISO8601")).dt.tz_localize(
        "America/New_York"
    ),
    "durations": pd.Series(pd.to_timedelta(["1 days 00:00:00.0015", None, "-00:00:00.0015"])),
    "before 1970 by a part of a millisecond": pd.Series(pd.to_datetime(["1969-12-31 23:59:59.9995", None])),
    "second durations": pd.Series(np.array([-1, 3, "NaT"], dtype="timedelta64[s]")),
    "Arrow-backed": pd.Series(pd.to_datetime(["1969-12-31 23:59:59.9995", None])).astype("timestamp[ns][pyarrow]"),
    "Arrow-backed zoned": pd.Series(
        pd.to_datetime(["1969-12-31 23:59:59.9995", None]).tz_localize("Asia/Kolkata")
    ).astype("timestamp[us, tz=Asia/Kolkata][pyarrow]"),
    "Arrow-backed durations": pd.Series(pd.to_timedelta([-1500, None], unit="us")).astype("duration[us][pyarrow]"),
}


@pytest.mark.parametrize("name", DATES)
def test_dates_and_durations_are_written_as_pandas_writes_them_by_default_without_its_warning(tmp_path, name):
    import warnings

    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"v": DATES[name], "n": range(len(DATES[name]))})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = m.ws.df.to_json()  # pandas' own epoch milliseconds
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.export_to_json(str(tmp_path / "o.json")).success
    assert (tmp_path / "o.json").read_text() == expected
    assert m.ws.df["v"].dtype == DATES[name].dtype  # the worksheet's own frame is left as it was


def pandas_outcome(df):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return df.to_json()
        except Exception as e:  # pandas' own refusal, as the export reports it
            return f"Could not save to json\n\n{type(e).__name__} occurred: {e}"


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(np.array([10**17, 0], dtype="datetime64[s]")),  # beyond the milliseconds' range
        pd.Series(np.array([10**17, 0], dtype="timedelta64[s]")),
        pd.Series([pd.Timestamp("1960-01-01").date(), None]).astype("date32[pyarrow]"),  # no unit to convert
        pd.Series(
            pd.arrays.SparseArray(pd.to_datetime(["1969-12-31 23:59:59.9995", None]).values)
        ),  # pandas' own scaling
    ],
    ids=["seconds out of range", "second durations out of range", "Arrow dates", "sparse"],
)
def test_dates_pandas_refuses_or_scales_itself_come_out_as_its_own_writer_gives(tmp_path, column):
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"v": column, "n": range(len(column))})
    expected = pandas_outcome(m.ws.df)
    result = m.export_to_json(str(tmp_path / "o.json"))
    got = (tmp_path / "o.json").read_text() if result.success else result.msg
    assert got == expected


_RACER = """
import pandas as pd
from norvanecore.sheet_hub import WorksheetManager
m = WorksheetManager()
operation = {operation!r}

def save(writer, i):
    m.ws.df = pd.DataFrame({{"w": [writer] * 2000, "i": [i] * 2000}})
    result = getattr(m, operation)("out")
    if not result.success:
        raise RuntimeError(result.msg)
"""


@pytest.mark.parametrize(
    "operation, read, rounds",
    [
        ("export_to_csv", pd.read_csv, 100),
        ("export_to_json", pd.read_json, 100),
        ("export_to_xl", lambda p: pd.read_excel(p, sheet_name=0), 15),
    ],
)
def test_two_processes_exporting_to_one_target_take_turns(tmp_path, operation, read, rounds):
    from save_race import race

    # Every export succeeds and the target left is one writer's last export, whole.
    assert race(_RACER.format(operation=operation), tmp_path, rounds=rounds) == [[], []]
    df = read(str(tmp_path / "out"))
    assert len(df) == 2000 and set(df["i"]) == {rounds - 1} and len(set(df["w"])) == 1
    assert os.listdir(tmp_path) == ["out"]


_EXPORT_LOOP = """
import pandas as pd
from norvanecore.sheet_hub import WorksheetManager
m = WorksheetManager()
m.ws.df = pd.DataFrame({"n": range(20000), "t": ["some text"] * 20000})
print("ready", flush=True)
while True:
    assert m.export_to_csv("out.csv").success
"""


def test_exports_killed_at_any_moment_leave_the_target_whole_and_the_next_export_clears_the_leftover(tmp_path):
    from kill_loop import kill_saves

    target = tmp_path / "out.csv"

    def whole():
        if target.exists():
            df = pd.read_csv(target)
            assert len(df) == 20000 and df["n"].iloc[-1] == 19999

    kill_saves(_EXPORT_LOOP, tmp_path, kills=12, seed=3, most=0.3, after_kill=whole)
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"n": [1]})
    assert m.export_to_csv(str(target)).success
    assert os.listdir(tmp_path) == ["out.csv"] and target.read_bytes() == b"n\n1\n"


@pytest.mark.parametrize(
    "cells, why",
    [
        (pd.period_range("2024-01", periods=2, freq="M"), "holds a value of type Period, which JSON cannot hold"),
        (
            pd.Series([1, pd.Period("2024-01", "M")], dtype=object),
            "holds a value of type Period, which JSON cannot hold",
        ),
        ([[1, {"p": pd.Period("2024", "Y")}], []], "holds a value of type Period, which JSON cannot hold"),
        ([b"ok", b"\xff\xfe"], "holds a value of type bytes that is no UTF-8 text, which JSON cannot hold"),
        (
            pd.Series([pd.Timestamp("2024-01-01"), __import__("datetime").datetime(1, 1, 1)], dtype=object),
            "holds a date-time beyond the nanosecond range (1677-09-21 to 2262-04-11) in which JSON dates are written",
        ),
        (
            [__import__("datetime").date(1600, 1, 1), None],
            "holds a date-time beyond the nanosecond range (1677-09-21 to 2262-04-11) in which JSON dates are written",
        ),
    ],
    ids=["Period column", "Period cell", "nested Period", "bytes", "datetime(1, 1, 1)", "date(1600, 1, 1)"],
)
def test_a_value_json_cannot_hold_fails_the_export_naming_its_column(tmp_path, cells, why):
    # pandas' writer recurses without end on a Period, and names no column for the others
    target = tmp_path / "o.json"
    target.write_bytes(b"previous")
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"n": range(len(cells)), "bad col": cells})
    result = m.export_to_json(str(target))
    assert not result.success
    assert result.msg == f"Could not save to json\n\nValueError occurred: Column 'bad col' {why}"
    assert target.read_bytes() == b"previous" and os.listdir(tmp_path) == ["o.json"]


@pytest.mark.parametrize(
    "cells, written",
    [
        ([b"caf\xc3\xa9"], '{"c":{"0":"caf\\u00e9"}}'),  # bytes of UTF-8 text: the writer's text
        (pd.arrays.IntervalArray.from_breaks([0, 1]), None),  # the writer's dict of an Interval's attributes
        ([pd.Timestamp("2262-04-11")], '{"c":{"0":9223286400000}}'),
        ([__import__("datetime").time(1, 2)], '{"c":{"0":"01:02:00"}}'),
    ],
    ids=["UTF-8 bytes", "Interval", "last day of the range", "time of day"],
)
def test_values_the_json_writer_holds_are_written_as_it_writes_them(tmp_path, cells, written):
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"c": cells})
    target = tmp_path / "o.json"
    assert m.export_to_json(str(target)).success
    assert target.read_text() == (written if written is not None else m.ws.df.to_json())
