import logging

import numpy as np
import pandas as pd
import pytest

from norvanecore.sheet_hub import WorksheetManager
from norvanecore.ws import ColStats

# pandas' deprecation warnings must never come from the package's own calls (pandas 4 removes what they warn of)
pytestmark = pytest.mark.filterwarnings(
    "error::FutureWarning", "error::DeprecationWarning", "error::pandas.errors.ChainedAssignmentError"
)


@pytest.fixture
def manager():
    m = WorksheetManager()
    m.ws.df = pd.DataFrame(
        {
            "n": [3, np.nan, 3, 1, 1],
            "five": [5, 4, 3, 2, 1],
            "text": ["a", "b", "a", None, "b"],
        }
    )
    return m


@pytest.mark.parametrize(
    "column, rows, expected",
    [
        ("n", 10, [3.0, np.nan, 1.0]),
        ("n", None, [3.0, np.nan, 1.0]),
        ("n", -1, [3.0, np.nan]),
        ("five", 2, [5, 4]),
        ("text", 10, ["a", "b", None]),
    ],
)
def test_unique_values_in_order_of_first_appearance(manager, column, rows, expected):
    got = manager.get_unique_values(column, rows)
    assert isinstance(got, np.ndarray) and len(got) == len(expected)
    assert all((pd.isna(g) and pd.isna(e)) or g == e for g, e in zip(got, expected))


@pytest.mark.parametrize(
    "dtype, missing",
    [
        (object, None),
        # pandas 3's default text type (missing as NaN): Python texts as an object column gives them
        (pd.StringDtype(na_value=np.nan), np.nan),
    ],
    ids=["object", "str"],
)
def test_unique_texts_are_an_array_of_python_objects(dtype, missing):
    m = WorksheetManager()
    m.ws.df = pd.DataFrame({"t": pd.Series(["a", "b", "a", missing], dtype=dtype)})
    got = m.get_unique_values("t", 10)
    assert isinstance(got, np.ndarray) and got.dtype == object
    assert [type(v) for v in got[:2]] == [str, str] and list(got[:2]) == ["a", "b"] and pd.isna(got[2])


@pytest.mark.parametrize("column, expected", [("n", 2), ("five", 5), ("text", 2)])
def test_unique_values_count_leaves_missing_values_out(manager, column, expected):
    assert manager.get_unique_values_count(col_name=column) == expected


@pytest.mark.parametrize(
    "query",
    [
        lambda m: m.get_unique_values("absent", 3),
        lambda m: m.get_unique_values_count("absent"),
    ],
)
def test_unknown_column_raises(manager, query):
    with pytest.raises(KeyError):
        query(manager)


@pytest.mark.parametrize(
    "query",
    [
        lambda m: m.get_unique_values("n", 3),
        lambda m: m.get_unique_values_count("n"),
    ],
)
@pytest.mark.parametrize("unset", ["ws", "df"])
def test_worksheet_and_frame_are_required(manager, query, unset):
    if unset == "ws":
        manager.ws = None
    else:
        manager.ws.df = None
    with pytest.raises(AssertionError, match="^$"):
        query(manager)


def test_numeric_stats_leave_missing_values_out(manager):
    s = manager.get_col_stats("n")
    assert isinstance(s, ColStats) and s.col_name == "n" and s.is_boolean_field is False
    assert list(s.stats.index) == ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]
    assert s.stats["count"] == 4 and s.stats["min"] == 1
    np.testing.assert_array_equal(s.hist_values, [2, 0, 0, 0, 0, 0, 0, 0, 0, 2])
    np.testing.assert_allclose(s.hist_labels, np.linspace(1, 3, 11))


@pytest.mark.parametrize(
    "values",
    [
        [True, False, True],
        pd.array([True, False, True], dtype="boolean"),
    ],
)
def test_boolean_columns_as_zero_and_one(values):
    m = WorksheetManager()
    m.ws.df = df = pd.DataFrame({"b": values})
    s = m.get_col_stats("b")
    assert s.is_boolean_field is True
    assert (s.stats["count"], s.stats["mean"], s.stats["min"], s.stats["max"]) == (3, pytest.approx(2 / 3), 0, 1)
    np.testing.assert_array_equal(s.hist_values, [1, 0, 0, 0, 0, 0, 0, 0, 0, 2])
    np.testing.assert_allclose(s.hist_labels, np.linspace(0, 1, 11))
    assert str(df["b"].dtype).startswith("bool")  # the worksheet's column is left as it is


@pytest.mark.parametrize(
    "column, setup",
    [
        ("text", None),
        ("absent", None),
        ("n", "no ws"),
        ("b", "boolean with a missing value"),  # not convertible to int: isnan refuses the objects
    ],
)
def test_col_stats_failures_give_none_and_a_debug_line(manager, core_logs, column, setup):
    if setup == "no ws":
        manager.ws = None
    elif setup:
        manager.ws.df = pd.DataFrame({"b": pd.array([True, None, False], dtype="boolean")})
    assert manager.get_col_stats(column) is None
    [record] = [r for r in core_logs.records if r.name == "norvane.core"]
    assert (
        record.levelno == logging.DEBUG and record.getMessage() == "Could not generate histogram for column " + column
    )
    assert record.exc_info is not None
