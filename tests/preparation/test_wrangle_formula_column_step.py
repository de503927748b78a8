"""The column-wise formula step and the twins of ABS and NEGATIVE on float
columns: each twin gives what its NumPy routine gives through pandas (values bit for bit, dtype, name,
attrs and flags, the index as equal and as identical as there), for Series on
every kind of index, arrays and single values; the step gives the column the
hand-written pandas expression gives, on frames whose index is 0..n-1 or not,
and leaves the frame's index as it was."""

import math

import numpy as np
import pandas as pd
import pytest

from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2 as W

EDGES = [
    -0.0,
    0.0,
    -1.5,
    2.5,
    math.inf,
    -math.inf,
    math.nan,
    -math.nan,
    5e-324,
    -5e-324,
    -1.7976931348623157e308,
    1e-310,
    -3.0,
]


TWINS = {"ABS": (W.nvx_abs_fast, np.absolute), "NEGATIVE": (W.nvx_negative_fast, np.negative)}


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


INDEXES = {
    "default": lambda n: None,
    "range from 1": lambda n: pd.RangeIndex(1, n + 1),
    "range step 2": lambda n: pd.RangeIndex(0, 2 * n, 2),
    "labels": lambda n: [f"é{i}" for i in range(n)],
    "duplicates": lambda n: [7] * n,
    "dates": lambda n: pd.date_range("2024-01-01", periods=n),
    "multi": lambda n: pd.MultiIndex.from_arrays([list(range(n)), ["a"] * n]),
}


@pytest.mark.parametrize("twin, routine", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("index", INDEXES.values(), ids=INDEXES.keys())
@pytest.mark.parametrize("values", [EDGES, [], [-2.0]], ids=["edges", "empty", "one"])
def test_twin_of_a_float_series_is_numpys_routine_through_pandas(twin, routine, index, values):
    s = pd.Series(values, index=index(len(values)), name=("n", 1), dtype="float64")
    s.attrs["source"] = "x"
    s = s.set_flags(allows_duplicate_labels=not s.index.is_unique)
    expected = routine(s)
    got = twin("PANDAS", len(s), s)
    assert type(got) is pd.Series and got.dtype == expected.dtype
    assert (bits(got.to_numpy()) == bits(expected.to_numpy())).all()
    assert got.name == expected.name and got.attrs == expected.attrs
    assert got.flags.allows_duplicate_labels == expected.flags.allows_duplicate_labels
    assert got.index.equals(expected.index) and type(got.index) is type(expected.index)
    assert (got.index is s.index) == (expected.index is s.index)
    got.iloc[:] = 9.0 if len(got) else got.iloc[:]  # a new column: the input is not a view of it
    assert (bits(s.to_numpy()) == bits(values)).all()


@pytest.mark.parametrize(
    "value",
    [
        np.array(EDGES),
        np.array(EDGES)[::3],
        np.array(EDGES)[::-1],
        np.array(-2.5),
        np.float64(-0.0),
        np.float64(math.nan),
        -1.25,
        -0.0,
        np.array([], dtype=np.float64),
    ],
    ids=repr,
)
@pytest.mark.parametrize("twin, routine", TWINS.values(), ids=TWINS.keys())
def test_twin_of_float_arrays_and_values_is_numpys_routine(twin, routine, value):
    expected = routine(value)
    got = twin("PANDAS", 1, value)
    assert type(got) is type(expected) and np.asarray(got).dtype == np.asarray(expected).dtype
    assert np.shape(got) == np.shape(expected)
    assert (bits(np.atleast_1d(got)) == bits(np.atleast_1d(expected))).all()


@pytest.mark.parametrize("twin, routine", TWINS.values(), ids=TWINS.keys())
def test_twin_of_other_float_columns_goes_to_numpy(twin, routine):
    """Subclasses and float32 keep NumPy's own result types."""

    class Sub(pd.Series):
        @property
        def _constructor(self):
            return Sub

    for value in (Sub([-1.0, 2.0]), pd.Series([-1.0], dtype="float32"), np.array([-1.0], dtype=np.float32)):
        expected = routine(value)
        got = twin("PANDAS", 1, value)
        assert type(got) is type(expected) and got.dtype == expected.dtype
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


def formula_step(formula):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula}
    return s


PANDAS_2 = int(pd.__version__.split(".")[0]) < 3


class RangeSub(pd.RangeIndex):
    pass


FRAME_INDEXES = {
    **INDEXES,
    "range(0, 1, 5) of one row": lambda n: pd.RangeIndex(0, 5 * n, 5),
    "range 5..5 of no row": lambda n: pd.RangeIndex(5, 5 + n),
    "named range": lambda n: pd.RangeIndex(n, name="r"),
    "reversed range": lambda n: pd.RangeIndex(n - 1, -1, -1),
    "range subclass": lambda n: RangeSub(n),
}


STEPS = {
    "ABS(col[A]) * 2 + col[B]": lambda df: df["A"].abs() * 2 + df["B"],
    "NEGATIVE(col[A]) + col[B]": lambda df: -df["A"] + df["B"],
}


@pytest.mark.parametrize("formula, pandas_expression", STEPS.items(), ids=STEPS.keys())
@pytest.mark.parametrize("index", FRAME_INDEXES.values(), ids=FRAME_INDEXES.keys())
@pytest.mark.parametrize("n", [0, 1, 4])
def test_column_step_gives_the_pandas_expression_on_any_index(formula, pandas_expression, index, n):
    a = [(-1.5) ** i for i in range(n)]
    df = pd.DataFrame({"A": a, "B": [float(i) for i in range(n)]}, index=index(n))
    kept = df.index
    expected = pandas_expression(df)
    out = WrangleC().run_step(df, formula_step(formula))
    assert out is df and df.index is kept
    pd.testing.assert_series_equal(df["R"], expected, check_names=False)
    assert (bits(df["R"].to_numpy()) == bits(expected.to_numpy())).all()


@pytest.mark.parametrize(
    "index",
    [
        pd.RangeIndex(3),
        pd.RangeIndex(2, 5),
        pd.Index([4, 0, 9]),
        pd.RangeIndex(0, 6, 2),
        pd.RangeIndex(0, -3, -1),
        *[
            pytest.param(i, marks=pytest.mark.skipif(PANDAS_2, reason="pandas 2 makes a RangeIndex's values int64"))
            for i in (pd.RangeIndex(2**70, 2**70 + 3), pd.RangeIndex(0, 3 * 2**64, 2**64))
        ],
        pd.RangeIndex(-(2**63), -(2**63) + 3),
    ],
    ids=repr,
)
def test_column_step_widens_constants_on_the_frames_rows(index):
    """A constant of the formula becomes a column of the frame's rows, on its index."""
    df = pd.DataFrame({"A": [-1.0, 2.0, -3.0]}, index=index)
    WrangleC().run_step(df, formula_step("ABS(-2.5) + col[A]"))
    expected = pd.Series([1.5, 4.5, -0.5], index=index)
    pd.testing.assert_series_equal(df["R"], expected, check_names=False)


@pytest.mark.parametrize(
    "index",
    [
        pd.RangeIndex(0, 1, 7),
        pd.RangeIndex(0, -1, -1),
        pd.RangeIndex(0, 1, 2**64),
        pd.RangeIndex(1),
        pd.RangeIndex(1, 2),
    ],
    ids=repr,
)
def test_column_step_widens_constants_on_one_row(index):
    df = pd.DataFrame({"A": [-1.0]}, index=index)
    WrangleC().run_step(df, formula_step("ABS(-2.5) + col[A]"))
    pd.testing.assert_series_equal(df["R"], pd.Series([1.5], index=index), check_names=False)


class Name(str):
    pass


@pytest.mark.parametrize("position", [0, 57, -1])
@pytest.mark.parametrize(
    "new_name, known",
    [
        (Name("ABS"), "ABS"),  # a str subclass of the same text
        (7, None),  # no text: str() of it ("7"), as for any catalogue
        ("".join(["A", "BS"]), "ABS"),
    ],
)
def test_a_catalogue_name_replaced_in_place_after_its_names_were_kept(catalogue_rows, position, new_name, known):
    """The names of the catalogue read at the last step are kept while its rows
    hold the same objects; a name replaced in a row is read again, whatever its type."""
    from norvanecore.core_spec import NVXEng

    rows = catalogue_rows

    def convert(formula):
        return WrangleC._replace_function_names(NVXEng.PANDAS, -1, formula, False)

    old = rows[position][1]
    assert convert(f"{old}(1)").startswith("WrangleC2.nvx_")  # the names are kept
    rows[position][1] = new_name
    if known is not None:
        assert convert(f"{known}(1)") == f"WrangleC2.nvx_{known.lower()}(1)"
    other = rows[1 if position == 0 else 0][1]
    assert convert(f"{other}(1)").startswith("WrangleC2.nvx_")
    if old != known:
        with pytest.raises(NameError):
            convert(f"{old}(1)")


# The step reads pandas' frame class where sys.modules holds pandas; None there (an import halted) or a
# stand-in holding only RangeIndex gives what the step's import of pandas gives.
@pytest.mark.parametrize(
    "held, expected",
    [
        (None, ModuleNotFoundError),
        ("stand-in", [0.0, 3.0]),
    ],
    ids=["None", "stand-in"],
)
def test_column_step_with_pandas_replaced_in_sys_modules(monkeypatch, held, expected):
    import sys
    import types

    df = pd.DataFrame({"A": [-1.0, 2.0]})
    if held == "stand-in":
        held = types.ModuleType("pandas")
        held.RangeIndex = pd.RangeIndex
    monkeypatch.setitem(sys.modules, "pandas", held)
    if isinstance(expected, list):
        WrangleC().run_step(df, formula_step("col[A] + 1"))
        monkeypatch.undo()
        assert df["R"].tolist() == expected
    else:
        with pytest.raises(expected):
            WrangleC().run_step(df, formula_step("col[A] + 1"))
        monkeypatch.undo()
        assert list(df.columns) == ["A"]
