"""The Excel preparation workbook, read back with openpyxl: sheets, states, panes, the hidden index column, the
auto-filter reference, type words, the styled header, the sampled rows, texts that look like formulas, the
temporary file and the error results; and the import of an edited workbook over the worksheet's worker process."""

import gc
import os
import sys

import numpy as np
import openpyxl
import pandas as pd
import pytest

from process_helpers import hub, node  # noqa: F401  (the API hub's worker fixtures)

from norvanecore.core_spec import OPResult
from norvanecore.sheet_hub import WorksheetManager

PREFIX = "Excel Export Failed failed ("


def manager_of(df):
    mgr = WorksheetManager()
    mgr.ws.df = df
    return mgr


def rows(sheet):
    return [[c.value for c in row] for row in sheet.iter_rows()]


def last_activity(mgr):
    entry = mgr.ws.activity_log_list[-1]
    return entry.state, entry.message


@pytest.fixture
def abc():
    return pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5], "c": ["x", "y"]})


def test_preparation_workbook(tmp_path, abc):
    mgr = manager_of(abc)
    target = str(tmp_path / "report.xlsx")
    result = mgr.export_to_xl(target)
    assert result.success
    assert result.msg.startswith("Excel export completed in ") and result.msg.endswith(f" seconds. File: {target}")
    assert float(result.msg[len("Excel export completed in ") :].split(" ")[0]) >= 0
    assert last_activity(mgr) == (mgr.ws.activity_log_list[-1].state.SUCCESSFUL, result.msg)
    assert os.listdir(tmp_path) == ["report.xlsx"]

    book = openpyxl.load_workbook(target)
    assert book.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    assert [s.sheet_state for s in book.worksheets] == ["visible", "veryHidden", "veryHidden"]
    data, original, types = book.worksheets
    expected = [["index", "a", "b", "c"], [0, 1, 0.5, "x"], [1, 2, 1.5, "y"]]
    assert rows(data) == expected and rows(original) == expected
    # Only the header row of "Data" is styled, every cell of it.
    assert [[c.style for c in row] for row in data.iter_rows()] == [["Pandas"] * 4, ["Normal"] * 4, ["Normal"] * 4]
    assert {c.style for row in original.iter_rows() for c in row} == {"Normal"}
    assert data.freeze_panes == "A2" and original.freeze_panes is None
    assert data.column_dimensions["A"].hidden and not data.column_dimensions["B"].hidden
    assert data.auto_filter.ref == "A1:D4" and original.auto_filter.ref is None
    assert rows(types) == [["index", "Integer"], ["a", "Integer"], ["b", "Float"], ["c", "String"]]
    # The worksheet's frame is left as it was.
    pd.testing.assert_frame_equal(mgr.ws.df, pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5], "c": ["x", "y"]}))


def test_plain_export(tmp_path, abc):
    target = tmp_path / "plain.xlsx"
    assert manager_of(abc).export_to_xl(str(target), for_xl_prep=False).success
    book = openpyxl.load_workbook(target)
    assert book.sheetnames == ["Data"]
    (data,) = book.worksheets
    assert rows(data) == [["a", "b", "c"], [1, 0.5, "x"], [2, 1.5, "y"]]
    assert [c.style for c in data[1]] == ["Pandas"] * 3
    assert data.freeze_panes == "A2"
    assert not data.column_dimensions["A"].hidden and data.auto_filter.ref is None


@pytest.mark.parametrize(
    "for_xl_prep, expected",
    [
        (True, [["index", "a", "b"], [0, 1, "p"], [1], [2, 3, "q"]]),
        # Without the index a row of missing values is left out and the rows after it move up.
        (False, [["a", "b"], [1, "p"], [3, "q"]]),
    ],
)
def test_a_row_of_missing_values(tmp_path, for_xl_prep, expected):
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["p", None, "q"]})
    target = tmp_path / "m.xlsx"
    assert manager_of(df).export_to_xl(str(target), for_xl_prep=for_xl_prep).success
    got = rows(openpyxl.load_workbook(target)["Data"])
    assert [[v for v in row if v is not None] for row in got] == expected


@pytest.mark.parametrize(
    "method, size, expected",
    [
        ("top", 3, [100, 101, 102]),
        ("TOP", None, list(range(100, 110))),
        ("Bottom", 3, [107, 108, 109]),
        ("ALL", 3, list(range(100, 110))),
        ("anything", 3, list(range(100, 110))),
        ("RANDOM", None, list(range(100, 110))),
        (None, None, list(range(100, 110))),
    ],
)
def test_sampling_and_renumbering(tmp_path, method, size, expected):
    # Labels 50..59 never reach the workbook: the index column counts the exported rows.
    df = pd.DataFrame({"v": range(100, 110)}, index=range(50, 60))
    target = tmp_path / "s.xlsx"
    assert manager_of(df).export_to_xl(str(target), sampling_method=method, sample_size=size).success
    book = openpyxl.load_workbook(target)
    expected_rows = [["index", "v"]] + [[i, v] for i, v in enumerate(expected)]
    assert rows(book["Data"]) == expected_rows and rows(book["__Original_Data"]) == expected_rows
    assert book["Data"].auto_filter.ref == f"A1:B{len(expected) + 2}"


def test_random_sample_in_drawn_order(tmp_path):
    df = pd.DataFrame({"v": range(100, 200)})
    target = tmp_path / "r.xlsx"
    assert manager_of(df).export_to_xl(str(target), sampling_method="random", sample_size=20).success
    got = rows(openpyxl.load_workbook(target)["Data"])[1:]
    assert [r[0] for r in got] == list(range(20))
    values = [r[1] for r in got]
    assert len(set(values)) == 20 and set(values) <= set(range(100, 200))


def test_defaults_export_every_row_beyond_the_default_size(tmp_path):
    df = pd.DataFrame({"v": np.arange(50_001)})
    target = tmp_path / "big.xlsx"
    assert manager_of(df).export_to_xl(str(target)).success
    book = openpyxl.load_workbook(target, read_only=True)
    written = list(book["Data"].iter_rows(values_only=True))
    book.close()
    assert len(written) == 50_002 and written[-1] == (50_000, 50_000)


@pytest.mark.parametrize(
    "columns, row_count, ref",
    [
        (3, 10, "A1:D12"),
        (3, 0, "A1:D2"),
        (25, 1, "A1:Z3"),
        (26, 1, "A1:AA3"),
    ],
)
def test_auto_filter_reference(tmp_path, columns, row_count, ref):
    df = pd.DataFrame({f"c{i}": list(range(row_count)) for i in range(columns)})
    target = tmp_path / "f.xlsx"
    assert manager_of(df).export_to_xl(str(target)).success
    data = openpyxl.load_workbook(target)["Data"]
    assert data.auto_filter.ref == ref
    assert data.max_row == row_count + 1


def test_type_words(tmp_path):
    columns = {
        "i64": (pd.Series([1], dtype="int64"), "Integer"),
        "i32": (pd.Series([1], dtype="int32"), "Integer"),
        "u8": (pd.Series([1], dtype="uint8"), "Integer"),
        "u16": (pd.Series([1], dtype="uint16"), "Integer"),
        "f64": (pd.Series([1.5], dtype="float64"), "Float"),
        "b": (pd.Series([True], dtype="bool"), "Bool"),
        "nb": (pd.Series([False], dtype="boolean"), "Bool"),
        "o": (pd.Series(["t"], dtype="object"), "String"),
        "s": (pd.Series(["t"], dtype="string"), "String"),
        "cat": (pd.Series(["t"], dtype="category"), "String"),
        "dt": (pd.Series([pd.Timestamp("2024-01-02 03:04:05")]), "String"),
        "td": (pd.Series(pd.to_timedelta([5], unit="s")), "String"),
        # The nullable numbers are capitalised, so the case-sensitive tests miss them.
        "I64": (pd.Series([1], dtype="Int64"), "String"),
        "F64": (pd.Series([1.5], dtype="Float64"), "String"),
    }
    df = pd.DataFrame({name: series for name, (series, _) in columns.items()})
    target = tmp_path / "t.xlsx"
    assert manager_of(df).export_to_xl(str(target)).success
    book = openpyxl.load_workbook(target)
    assert rows(book["__Data_Types"]) == [["index", "Integer"]] + [[n, w] for n, (_, w) in columns.items()]
    # Date-times are written as date-time cells.
    assert book["Data"]["L2"].value == pd.Timestamp("2024-01-02 03:04:05").to_pydatetime()


FORMULA_LIKE = ["=1+1", '=HYPERLINK("http://example.com","click")', "=", "==x"]


def test_texts_that_look_like_formulas_stay_texts(tmp_path):
    df = pd.DataFrame({"=SUM(A1:A9)": FORMULA_LIKE, "n": [1, 2, 3, 4]})
    target = tmp_path / "eq.xlsx"
    assert manager_of(df).export_to_xl(str(target)).success
    book = openpyxl.load_workbook(target)
    for name in ("Data", "__Original_Data"):
        sheet = book[name]
        assert rows(sheet) == [["index", "=SUM(A1:A9)", "n"]] + [[i, t, i + 1] for i, t in enumerate(FORMULA_LIKE)]
        assert {c.data_type for row in sheet.iter_rows() for c in row[1:2]} == {"s"}, name
    assert rows(book["__Data_Types"])[1] == ["=SUM(A1:A9)", "String"]
    assert book["__Data_Types"]["A2"].data_type == "s"


def test_plain_export_writes_formula_like_texts_as_texts(tmp_path):
    target = tmp_path / "eq.xlsx"
    assert manager_of(pd.DataFrame({"t": ["=1+1"]})).export_to_xl(str(target), for_xl_prep=False).success
    cell = openpyxl.load_workbook(target)["Data"]["A2"]
    assert (cell.value, cell.data_type) == ("=1+1", "s")


@pytest.mark.parametrize("for_xl_prep", [True, False])
def test_texts_that_name_errors_stay_texts(tmp_path, for_xl_prep):
    # openpyxl would write these as error values ("#N/A" reads back from Excel or pandas as a missing value).
    names = ["#N/A", "#REF!", "#DIV/0!", b"#NUM!"]
    df = pd.DataFrame({"#VALUE!": names, "n": ["#n/a", "#", "#N/A ", "x"]})
    target = tmp_path / "err.xlsx"
    assert manager_of(df).export_to_xl(str(target), for_xl_prep=for_xl_prep).success
    book = openpyxl.load_workbook(target)
    for name in ("Data", "__Original_Data") if for_xl_prep else ("Data",):
        got = rows(book[name])
        if for_xl_prep:
            got = [row[1:] for row in got]
        assert got == [["#VALUE!", "n"], ["#N/A", "#n/a"], ["#REF!", "#"], ["#DIV/0!", "#N/A "], ["#NUM!", "x"]]
        assert {c.data_type for row in book[name].iter_rows() for c in row if isinstance(c.value, str)} == {"s"}


@pytest.mark.parametrize(
    "df",
    [
        # object columns and labels: pandas 3's default text type cannot hold a lone surrogate
        pd.DataFrame({"a": ["x", "caf\udce9"]}, dtype=object),
        pd.DataFrame([["x"]], columns=pd.Index(["caf\udce9"], dtype=object)),
    ],
    ids=["value", "label"],
)
@pytest.mark.parametrize("for_xl_prep", [True, False])
def test_a_lone_surrogate_is_refused(tmp_path, df, for_xl_prep):
    # The workbook's XML cannot hold it: the export fails and the target keeps its old content, rather than a
    # workbook no reader opens being reported as written.
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"old")
    result = manager_of(df).export_to_xl(str(target), for_xl_prep=for_xl_prep)
    assert not result.success and result.msg == PREFIX + "caf\udce9 cannot be used in worksheets.)"
    assert "IllegalCharacterError" in result.details
    assert os.listdir(tmp_path) == ["out.xlsx"] and target.read_bytes() == b"old"


def test_an_existing_target_is_replaced(tmp_path, abc):
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"old")
    (tmp_path / "out.xlsx.tmp").write_bytes(b"stale")
    result = manager_of(abc).export_to_xl(str(target))
    assert result.success and result.msg.endswith(f"File: {target}")
    assert sorted(os.listdir(tmp_path)) == ["out.xlsx"]
    assert openpyxl.load_workbook(target).sheetnames[0] == "Data"


def test_a_failed_rename_leaves_the_temporary_file(tmp_path, abc):
    target = tmp_path / "out.xlsx"
    target.mkdir()
    mgr = manager_of(abc)
    result = mgr.export_to_xl(str(target))
    assert not result.success and result.msg.startswith(PREFIX + "[Errno 21] Is a directory")
    assert sorted(os.listdir(tmp_path)) == ["out.xlsx", "out.xlsx.tmp"] and os.listdir(target) == []
    with open(tmp_path / "out.xlsx.tmp", "rb") as f:
        assert openpyxl.load_workbook(f).sheetnames == ["Data", "__Original_Data", "__Data_Types"]


def _no_frame(mgr):
    mgr.ws.df = None


@pytest.mark.parametrize(
    "change, kwargs, msg, last_line",
    [
        (_no_frame, {}, PREFIX + ")", "AssertionError"),
        (None, {"sampling_method": None, "sample_size": 10}, PREFIX + ")", "AssertionError"),
        (
            None,
            {"sampling_method": "RANDOM", "sample_size": 11},
            PREFIX + "Cannot take a larger sample than population when 'replace=False')",
            "ValueError: Cannot take a larger sample than population when 'replace=False'",
        ),
    ],
)
def test_failures_become_the_error_result(tmp_path, change, kwargs, msg, last_line):
    mgr = manager_of(pd.DataFrame({"v": range(10)}))
    if change:
        change(mgr)
    result = mgr.export_to_xl(str(tmp_path / "x.xlsx"), **kwargs)
    assert isinstance(result, OPResult) and not result.success
    assert result.msg == msg
    # The details are the failure's traceback text.
    assert result.details.endswith(f"{last_line}\n")
    state, text = last_activity(mgr)
    assert state == state.ERROR and text == f"{msg}\nDetails: {result.details}"
    assert os.listdir(tmp_path) == []


def test_without_openpyxl(tmp_path, abc, monkeypatch):
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    result = manager_of(abc).export_to_xl(str(tmp_path / "x.xlsx"))
    assert result.msg == (
        PREFIX + "Could not import openpyxl. Please try to manually install it "
        "import of openpyxl halted; None in sys.modules)"
    )
    assert "SystemError" in result.details and "direct cause" in result.details
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------------------------------
# The import of an edited workbook.
# ---------------------------------------------------------------------------------------------------------------

DP_CONTENT = "Rename_Column(col[Price], col[Cost])\nDrop_Column(col[Old])\n"


@pytest.fixture
def on_worker(hub, node):
    """A manager on a Kubernetes worker record of the fake worker, its gateway on process 8; the hub's
    transfer process is made and killed on the same fake (the hub fixture joins the kill)."""
    mgr = WorksheetManager(node=node)
    mgr.webs_gateway = hub.api_get_webs_gateway(node, 8)
    yield mgr
    mgr.webs_gateway.disconnect()


def edited_workbook(tmp_path):
    path = tmp_path / "edit.xlsx"
    path.write_bytes(b"PK edited workbook")
    return path


def test_import_uploads_then_asks_the_worker(on_worker, worker, tmp_path):
    worker.xl_dp_content = DP_CONTENT
    worker.xl_dp_err_warning = "Column Old had values"
    book = edited_workbook(tmp_path)
    dp_content, dp_err_warning, result = on_worker.import_from_xl(str(book))
    assert (dp_content, dp_err_warning, result.success) == (DP_CONTENT, "Column Old had values", True)
    assert (worker.home / "excel_cache" / "edit.xlsx").read_bytes() == book.read_bytes()
    (call,) = worker.calls("XLImport")
    assert call.fields == {"file_name": "edit.xlsx"}
    # The request went on the worksheet's own process; the import notes nothing on the worksheet.
    assert call.process_id == 8
    assert on_worker.ws.activity_log_list == []


def test_a_refused_import_gives_no_texts(on_worker, worker, tmp_path):
    worker.xl_dp_content = DP_CONTENT
    worker.refuse("XLImport", "Could not detect the changes")
    dp_content, dp_err_warning, result = on_worker.import_from_xl(str(edited_workbook(tmp_path)))
    assert (dp_content, dp_err_warning) == (None, None)
    assert not result.success and result.msg == "Could not detect the changes"


def test_import_of_a_missing_file(on_worker, worker, tmp_path):
    path = str(tmp_path / "gone.xlsx")
    with pytest.raises(FileNotFoundError) as raised:
        on_worker.import_from_xl(path)
    assert str(raised.value) == f"Excel file {path} not found"
    assert worker.handshakes == []


def test_import_without_a_gateway(worker, tmp_path):
    with pytest.raises(AssertionError):
        WorksheetManager().import_from_xl(str(edited_workbook(tmp_path)))
    assert worker.handshakes == []


class RecordingHub:
    """Stands in for api_hub_glbl: records the upload and the request, answers with `reply`."""

    def __init__(self, reply):
        self.reply, self.uploads, self.requests = reply, [], []

    def upload_files(self, **kwargs):
        self.uploads.append(kwargs)

    def get_response(self, **kwargs):
        self.requests.append(kwargs)
        return self.reply


@pytest.mark.parametrize(
    "path, folder, name",
    [
        ("C:\\data\\edit.xlsx", "C:\\data", "edit.xlsx"),
        ("dir/sub\\edit.xlsx", "dir/sub", "edit.xlsx"),
        ("C:edit.xlsx", "C:", "edit.xlsx"),
        ("edit.xlsx", "", "edit.xlsx"),
    ],
)
def test_the_path_is_split_by_windows_rules(tmp_path, monkeypatch, path, folder, name):
    from norvanecore import api_def, sheet_hub

    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    open(path, "wb").close()
    reply = api_def.XLImportResponse(dp_content="c", dp_err_warning="w", op_result=OPResult(success=True))
    hub = RecordingHub(reply)
    monkeypatch.setattr(sheet_hub, "api_hub_glbl", hub)
    mgr = WorksheetManager()
    mgr.webs_gateway = gateway = object()
    assert mgr.import_from_xl(path) == ("c", "w", reply.op_result)
    assert hub.uploads == [
        {
            "client_path_list": [path],
            "client_path_to_cut": folder,
            "node_path": "~/excel_cache",
            "webs_gateway": gateway,
        }
    ]
    ((request),) = hub.requests
    assert request["webs_gateway"] is gateway and request["request"].file_name == name


def test_a_response_without_a_result(tmp_path, monkeypatch):
    from norvanecore import api_def, sheet_hub

    reply = api_def.XLImportResponse(dp_content="c")
    reply.op_result = None
    monkeypatch.setattr(sheet_hub, "api_hub_glbl", RecordingHub(reply))
    mgr = WorksheetManager()
    mgr.webs_gateway = object()
    with pytest.raises(AssertionError):
        mgr.import_from_xl(str(edited_workbook(tmp_path)))


def test_a_failed_export_leaves_no_writer_for_the_collector(run_python, tmp_path):
    # In a child interpreter of its own: the collector ends what the export left in its own time.
    run = run_python(f"""
        import gc, sys
        import pandas as pd
        from norvanecore.sheet_hub import WorksheetManager
        unraisable = []
        sys.unraisablehook = unraisable.append
        m = WorksheetManager()
        for cells in (["x", "\\x01"], ["x", object()], ["x", "\\udcff"]):
            m.load_df(df=pd.DataFrame({{"a": range(len(cells)), "b": pd.Series(cells, dtype=object)}}))
            for target in ("out.xlsx", "missing/out.xlsx"):
                result = m.export_to_xl({str(tmp_path)!r} + "/" + target)
                print(result.success, result.msg.startswith("Excel Export Failed failed ("))
        del m, result
        gc.collect()
        print([(u.exc_type.__name__, str(u.exc_value)) for u in unraisable])
    """).check()
    *results, leftovers = run.stdout.splitlines()
    assert results == ["False True"] * 6
    assert leftovers == "[]"


@pytest.mark.parametrize(
    "cells, type_name",
    [
        (pd.period_range("2024-01", periods=2, freq="M"), "Period"),
        (pd.arrays.IntervalArray.from_breaks([0, 1, 2]), "Interval"),
        ([b"ok", b"\xff"], "bytes"),
        ([[1, 2], [3]], "list"),
        ([{"a": 1}, None], "dict"),
        (pd.Series([1.5, {1}], dtype=object), "set"),
    ],
    ids=["Period", "Interval", "bytes", "list", "dict", "set"],
)
@pytest.mark.parametrize("for_xl_prep", [True, False])
def test_a_value_excel_cannot_hold_fails_the_export_naming_its_column(tmp_path, cells, type_name, for_xl_prep):
    # openpyxl refuses these inside its row writer, whose failure came without a message
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"old")
    result = manager_of(pd.DataFrame({"n": range(len(cells)), "bad col": cells})).export_to_xl(
        str(target), for_xl_prep=for_xl_prep
    )
    assert not result.success
    assert result.msg == PREFIX + f"Column 'bad col' holds a value of type {type_name}, which Excel cannot hold)"
    assert os.listdir(tmp_path) == ["out.xlsx"] and target.read_bytes() == b"old"


def test_values_openpyxl_holds_are_still_written(tmp_path):
    import datetime as dt
    import decimal

    df = pd.DataFrame({"b": [b"ab", b"c"], "d": [dt.datetime(1, 1, 1), None], "m": [decimal.Decimal("1.5"), 2]})
    target = tmp_path / "out.xlsx"
    assert manager_of(df).export_to_xl(str(target), for_xl_prep=False).success
    assert rows(openpyxl.load_workbook(target)["Data"])[1:] == [["ab", dt.datetime(1, 1, 1), 1.5], ["c", None, 2]]
