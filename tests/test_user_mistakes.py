"""Common mistakes at the calls a user makes first: a value of the wrong type fails at the call with a TypeError
naming the parameter and the type it takes, and a formula's unknown column is named with the frame's columns,
inside the step's own "<step> failed (...)" message."""

from pathlib import Path

import pandas as pd
import pytest

from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC


@pytest.fixture
def orders(tmp_path):
    path = tmp_path / "orders.csv"
    pd.DataFrame({"item": ["pen", "ink", "pad"], "price": [1.5, 7.0, 3.25], "qty": [10, 1, 4]}).to_csv(
        path, index=False
    )
    return path


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda path: WorksheetManager().load(str(path)),
            r"^load\(\) argument 'conn_conf' must be a ConnConf or None \(a local file: LocalDatasetConnConf\(file_path="
            r"\.\.\.\)\), not str$",
        ),
        (
            lambda path: WorksheetManager().load({"file_path": str(path)}),
            r"'conn_conf' must be a ConnConf .*, not dict$",
        ),
        (lambda path: WorksheetManager().load(path), r"'conn_conf' must be a ConnConf .*, not PosixPath$"),
        (
            lambda path: LocalDatasetConnConf(file_path=123),
            r"^LocalDatasetConnConf\(\) argument 'file_path' must be str, os\.PathLike or None, not int$",
        ),
        (lambda path: LocalDatasetConnConf(file_path=[str(path)]), r"'file_path' must be .*, not list$"),
        (lambda path: LocalDatasetConnConf.model_validate({"file_path": b"orders.csv"}), r"'file_path' .*, not bytes$"),
        (
            lambda path: WorkerFileConnConf(file_path=1.5),
            r"^WorkerFileConnConf\(\) argument 'file_path' .*, not float$",
        ),
        (
            lambda path: Step("RUN_FORMULA", [StepParam.NEW_COLUMN_NAME, "total"]),
            r"^Step\(\) argument 'step_params' must be a dict of StepParam keys to values or None, not list$",
        ),
        (lambda path: Step(StepType.SORT, step_params="COLUMN_LIST"), r"'step_params' must be a dict .*, not str$"),
    ],
)
def test_a_value_of_the_wrong_type_is_refused_at_the_call(orders, call, message):
    with pytest.raises(TypeError, match=message):
        call(orders)


@pytest.mark.parametrize("file_path", ["orders.csv", Path("orders.csv"), None, ""])
def test_paths_as_text_or_path_objects_are_kept_as_given(file_path):
    assert LocalDatasetConnConf(file_path=file_path).file_path is file_path
    assert WorkerFileConnConf(file_path=file_path).file_path is file_path


def formula(expression):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "total", StepParam.FORMULA_EXPRESSION: expression})


@pytest.mark.parametrize(
    "expression, missing",
    [
        ("col[prise] * col[qty]", "prise"),  # column-wise
        ("LOWER(col[itm])", "itm"),
        ("IF(col[qty] > 2, col[cost], 0)", "cost"),  # row-wise
        ("col[Price]", "Price"),  # names are exact, case included
    ],
)
def test_an_unknown_column_is_named_with_the_frame_columns(expression, missing):
    frame = pd.DataFrame({"item": ["pen", "ink"], "price": [1.5, 7.0], "qty": [10, 1]})
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(frame, formula(expression))
    assert raised.value.args == (f"column '{missing}' is not in the frame; its columns are: 'item', 'price', 'qty'",)
    assert type(raised.value.__cause__) is KeyError and raised.value.__cause__.args == (missing,)
    assert list(frame.columns) == ["item", "price", "qty"]


def test_a_wide_frame_shows_its_first_columns_and_their_count():
    frame = pd.DataFrame({f"c{i}": [i] for i in range(25)})
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(frame, formula("col[d1] + 1"))
    (message,) = raised.value.args
    assert message.startswith("column 'd1' is not in the frame; its columns are: 'c0', 'c1', ")
    assert message.endswith("'c19', ... (25 in all)")


def test_the_worksheet_reports_the_unknown_column_in_the_step_message(orders, monkeypatch):
    monkeypatch.chdir(orders.parent)
    sheet = WorksheetManager()
    assert sheet.load(LocalDatasetConnConf(file_path="orders.csv")).success
    (result,) = sheet.run_step_list([formula("col[prise] * col[qty]")])
    assert not result.success
    assert result.msg == (
        "Formula: total=col[prise] * col[qty] failed (\"column 'prise' is not in the frame; its "
        "columns are: 'item', 'price', 'qty'\")"
    )
