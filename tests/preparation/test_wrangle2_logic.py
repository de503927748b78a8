"""The logical formulas in both forms: connectives, constants and value tests, comparisons."""

import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN = float("nan")


def named(values, dtype=None):
    """A named Series on a non-range index, with attrs."""
    s = pd.Series(values, index=pd.Index([10, 20, 30, 40][: len(values)], name="k"), name="x", dtype=dtype)
    s.attrs["unit"] = "m"
    return s


def assert_series(result, expected):
    assert type(result) is pd.Series
    pd.testing.assert_series_equal(result, expected, check_exact=True)
    assert result.attrs == expected.attrs


class Truthless:
    def __bool__(self):
        raise AssertionError("tested")


# --- connectives -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("and", (), True),
        ("and", (1, "a", 2.5), True),
        ("and", (1, 0), False),
        ("and", (None,), False),
        ("and", (NAN,), True),
        ("and", (0, Truthless()), False),  # stops at the deciding argument
        ("or", (), False),
        ("or", (0, "", None), False),
        ("or", (0, "x"), True),
        ("or", ("x", Truthless()), True),
        ("xor", (1, 0), True),
        ("xor", (0, 0), False),
        ("xor", (1, 1), False),
        ("xor", (1, 1, 1), True),  # an odd number of true values
        ("xor", (1, 0, 0), True),
        ("xor", (1, 1, 0, 0), False),
    ],
)
def test_connectives_row_wise(name, args, expected):
    assert getattr(W, f"nvx_{name}")(*args) is expected


@pytest.mark.parametrize("logic, expected", [(None, 2), ("", 2), ("FALSE", 1), (NAN, 1), (0.0, 2), ([0], 1)])
def test_if_row_wise_returns_the_chosen_value_itself(logic, expected):
    values = {1: object(), 2: object()}
    assert W.nvx_if(logic, values[1], values[2]) is values[expected]


@pytest.mark.parametrize("v, expected", [(None, True), (0, True), ("", True), (NAN, False), ("FALSE", False)])
def test_not_row_wise(v, expected):
    assert W.nvx_not(v) is expected


@pytest.mark.parametrize("twin", [W.nvx_xor, lambda *a: W.nvx_xor_fast("PANDAS", 1, *a)])
@pytest.mark.parametrize("args", [(), (1,)])
def test_xor_needs_two_arguments(twin, args):
    with pytest.raises(NotImplementedError, match="^XOR needs at least 2 arguments$"):
        twin(*args)


def test_truth_errors_propagate_row_wise():
    with pytest.raises(ValueError):
        W.nvx_and(pd.Series([1, 2]))
    with pytest.raises(TypeError):
        W.nvx_and(x=1)


BOOLS = [True, False, True, False]
FLOATS = [1.0, 0.0, NAN, -2.0]
OBJECTS = ["", "a", None, NAN]


@pytest.mark.parametrize("name, routine", [("and", np.logical_and), ("or", np.logical_or), ("xor", np.logical_xor)])
@pytest.mark.parametrize(
    "first, second",
    [
        (named(BOOLS), named(FLOATS)),
        (named(FLOATS), named([0.0, 0.0, 1.0, 1.0])),
        (named(FLOATS), True),
        (named(BOOLS).to_numpy(), named(FLOATS).to_numpy()),
    ],
)
def test_connective_twins_match_numpy(name, routine, first, second):
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 4, first, second)
    expected = routine(first, second)
    if isinstance(expected, pd.Series):
        assert_series(result, expected)
    else:
        np.testing.assert_array_equal(result, expected)
        assert result.dtype == bool


def test_connective_twins_give_booleans():
    # A single argument comes out as its booleans, an object column by Python's truth test (NaN true).
    assert_series(W.nvx_and_fast("PANDAS", 4, named(FLOATS)), named([True, False, True, True]))
    assert_series(W.nvx_or_fast("PANDAS", 4, named(OBJECTS, dtype=object)), named([False, True, False, True]))
    assert W.nvx_and_fast("PANDAS", 1, "", "x") is np.False_
    assert W.nvx_and_fast("PANDAS", 1) is True and W.nvx_or_fast("PANDAS", 1) is False
    expected = named(BOOLS)
    expected.attrs.clear()  # as NumPy's ufuncs of several Series give it
    assert_series(W.nvx_xor_fast("PANDAS", 4, named(BOOLS), named(BOOLS), named(BOOLS)), expected)


def test_connective_twins_combine_series_by_position():
    other = pd.Series([True, True, False, False], name="y")  # on 0..3, as a widened constant sits
    result = W.nvx_and_fast("PANDAS", 4, named(BOOLS), other)
    expected = named([True, False, False, False])
    expected.name = None  # the names differ
    expected.attrs.clear()
    assert_series(result, expected)


@pytest.mark.parametrize(
    "col, expected",
    [
        (named(BOOLS), named([False, True, False, True])),
        (named(FLOATS), named([False, True, False, False])),
        (named(OBJECTS, dtype=object), named([True, False, True, False])),
    ],
)
def test_not_twin(col, expected):
    assert_series(W.nvx_not_fast("PANDAS", 4, col), expected)


def test_not_twin_on_a_column_of_texts_as_pandas_makes_it():
    # object on pandas 2, "str" (None becoming NaN) on pandas 3: each value as the column holds it
    col = named(OBJECTS)
    assert_series(W.nvx_not_fast("PANDAS", 4, col), named([not v for v in col.to_numpy()]))
    assert_series(W.nvx_or_fast("PANDAS", 4, col), named([bool(v) for v in col.to_numpy()]))


@pytest.mark.parametrize(
    "col",
    [
        named(BOOLS),
        named(FLOATS),
        named([0, 3, -1, 0]),
        named([0, 3, 1, 0], dtype="uint8"),
        named([True, None, False, True], dtype="boolean"),
    ],
)
def test_not_twin_on_series_is_numpys_logical_not(col):
    result = W.nvx_not_fast("PANDAS", 4, col)
    assert_series(result, np.logical_not(col))
    assert (result.index is col.index) == (np.logical_not(col).index is col.index)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: W.nvx_and_fast("PANDAS", 4, np.array(FLOATS), np.array(BOOLS)), [True, False, True, False]),
        (lambda: W.nvx_xor_fast("PANDAS", 4, np.array(FLOATS), np.array(5)), [False, True, False, False]),
        (lambda: W.nvx_and_fast("PANDAS", 4, np.array(FLOATS)), [True, False, True, True]),
        (
            lambda: W.nvx_or_fast("PANDAS", 4, np.array(OBJECTS, dtype=object), np.zeros(4, bool)),
            [False, True, False, True],
        ),  # object elements by Python's truth test
        (
            lambda: W.nvx_and_fast("PANDAS", 4, np.ones(4, bool), np.array(["", "a", "b", ""])),
            [False, True, True, False],
        ),
        (lambda: W.nvx_not_fast("PANDAS", 4, np.array(OBJECTS, dtype=object)), [True, False, True, False]),
        (lambda: W.nvx_not_fast("PANDAS", 4, np.array([0, 3, -1, 0])), [True, False, False, True]),
    ],
)
def test_connective_twins_on_plain_arrays(call, expected):
    result = call()
    assert type(result) is np.ndarray and result.dtype == bool
    assert result.tolist() == expected


def test_not_twin_on_plain_values():
    assert W.nvx_not_fast("PANDAS", 1, "") is np.True_
    assert W.nvx_not_fast("PANDAS", 1, 2.5) is np.False_


@pytest.fixture
def gpu_column(monkeypatch):
    """A column whose type is named like a GPU frame's, and a CuPy stand-in that records its calls."""
    calls = []
    cupy = types.ModuleType("cupy")
    for routine in ("logical_and", "logical_or", "logical_xor", "logical_not"):
        setattr(cupy, routine, lambda *a, _r=routine: calls.append((_r, a)) or "cupy result")
    monkeypatch.setitem(sys.modules, "cupy", cupy)

    class Series:
        __module__ = "cudf.core.series"
        dtype = "bool"

        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return "numpy result"

    return Series(), calls


@pytest.mark.parametrize(
    "call, routine",
    [
        (lambda c: W.nvx_and_fast("RAPIDS", 1, c, c), "logical_and"),
        (lambda c: W.nvx_or_fast("RAPIDS", 1, c, c), "logical_or"),
        (lambda c: W.nvx_xor_fast("RAPIDS", 1, c, c), "logical_xor"),
        (lambda c: W.nvx_not_fast("RAPIDS", 1, c), "logical_not"),
    ],
)
def test_connective_twins_compute_gpu_columns_with_cupy(gpu_column, monkeypatch, call, routine):
    col, calls = gpu_column
    assert call(col) == "cupy result" and calls[0][0] == routine
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert call(col) == "numpy result"


def test_if_twin_uses_where_for_one_family():
    cond = named(BOOLS)
    for t, f in [(1, 2.5), (named(FLOATS), 0), (np.datetime64("2024-01-01"), np.datetime64("2025-01-01"))]:
        result = W.nvx_if_fast("PANDAS", 4, cond, t, f)
        expected = np.where(cond, t, f)
        assert type(result) is np.ndarray and result.dtype == expected.dtype
        np.testing.assert_array_equal(result, expected)


def test_if_twin_keeps_the_values_of_mixed_branches():
    cond = named(BOOLS)
    result = W.nvx_if_fast("PANDAS", 4, cond, 1, "a")
    assert result.dtype == object and result.tolist() == [1, "a", 1, "a"]
    assert type(result[0]) is int
    result = W.nvx_if_fast("PANDAS", 4, cond, NAN, named(["u", "v", "w", "z"]))
    assert math.isnan(result[0]) and result[1] == "v"
    result = W.nvx_if_fast("PANDAS", 1, 1, "a", "b")
    assert result.shape == () and result[()] == "a"
    marker = object()
    assert W.nvx_if_fast("PANDAS", 1, 0, 1, marker)[()] is marker


# --- constants and value tests ----------------------------------------------------------


def test_constants():
    assert W.nvx_true() is True and W.nvx_true_fast("PANDAS", 3) is True
    assert W.nvx_false() is False and W.nvx_false_fast("PANDAS", 3) is False
    assert W.nvx_na() is None
    assert type(W.nvx_na_fast("PANDAS", 3)) is float and math.isnan(W.nvx_na_fast("PANDAS", 3))
    for f in (W.nvx_iserr, W.nvx_iserror):
        assert f() is False and f(1) is False and f(1, "a", None) is False
    assert not hasattr(W, "nvx_iserr_fast") and not hasattr(W, "nvx_iserror_fast")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, 5),
        ("", 5),
        (NAN, 5),
        (pd.NaT, 5),
        (pd.NA, 5),
        (np.datetime64("NaT", "ns"), 5),
        ("abc", "abc"),
        (0, 0),
        (False, False),
    ],
)
def test_ifna_row_wise(value, expected):
    assert W.nvx_ifna(value, 5) is (5 if expected == 5 and expected is not False else value)


def test_ifna_twin_fills_with_the_value_itself_on_the_columns_index():
    col = named(["a", None, "", NAN])
    result = W.nvx_ifna_fast("PANDAS", 4, col, 0)
    assert_series(result, named(["a", 0, 0, 0], dtype=object))
    assert type(result.iloc[1]) is int
    # A column of fallbacks counts by position, whatever its index.
    assert_series(W.nvx_ifna_fast("PANDAS", 4, col, pd.Series([1, 2, 3, 4])), named(["a", 2, 3, 4], dtype=object))
    assert_series(W.nvx_ifna_fast("PANDAS", 4, named(FLOATS), 0), named([1.0, 0.0, 0.0, -2.0]))
    dates = named(pd.to_datetime(["2024-01-01", None]))
    assert W.nvx_ifna_fast("PANDAS", 2, dates, pd.Timestamp("2000-01-01")).iloc[1] == pd.Timestamp("2000-01-01")
    with pytest.raises(ValueError):
        W.nvx_ifna_fast("PANDAS", 4, col, pd.Series([1, 2]))


@pytest.mark.parametrize(
    "col, fill",
    [
        (np.array([None, "a"], dtype=object), "x"),  # an array of texts is not made "str"
        (named([NAN, "a"], dtype=object), np.array([None, "b"], dtype=object)),  # nor a column of fallbacks
        (named([NAN, "a"], dtype=object), "x"),
    ],
)
def test_ifna_twin_keeps_texts_and_fallbacks_as_objects(col, fill):
    result = W.nvx_ifna_fast("PANDAS", 2, col, fill)
    assert result.dtype == object
    assert result.tolist() == [fill[0] if isinstance(fill, np.ndarray) else fill, "a"]


def test_ifna_twin_widens_a_plain_value():
    result = W.nvx_ifna_fast("PANDAS", 3, None, 7)
    assert result.tolist() == [7, 7, 7] and list(result.index) == [0, 1, 2]
    assert W.nvx_ifna_fast("PANDAS", 2, "x", 7).tolist() == ["x", "x"]


@pytest.mark.parametrize(
    "x, expected",
    [
        (True, True),
        (np.True_, True),
        (1, False),
        ("TRUE", False),
        (None, False),
    ],
)
def test_islogical_row_and_plain_values(x, expected):
    assert W.nvx_islogical(x) is expected
    assert bool(W.nvx_islogical_fast("PANDAS", 1, x)) is expected


def test_islogical_twin():
    assert W.nvx_islogical_fast("PANDAS", 4, named(BOOLS)) == True  # noqa: E712 (one answer for the column)
    assert W.nvx_islogical_fast("PANDAS", 4, named(FLOATS)) == False  # noqa: E712
    col = named([True, 1, np.False_, "TRUE"], dtype=object)
    assert_series(W.nvx_islogical_fast("PANDAS", 4, col), named([True, False, True, False]))


@pytest.mark.parametrize("col, nth, expected", [(6, 3, True), (7, 3, False), (-3, 3, True), (7.5, 2.5, True)])
def test_is_nth_element_row_wise(col, nth, expected):
    assert W.nvx_is_nth_element(col, nth) is expected


def test_is_nth_element_errors_and_twin():
    with pytest.raises(ZeroDivisionError):
        W.nvx_is_nth_element(6, 0)
    with pytest.raises(TypeError):
        W.nvx_is_nth_element(None, 3)
    col = named([3, 4, 6, -9])
    assert_series(W.nvx_is_nth_element_fast("PANDAS", 4, col, 3), col % 3 == 0)


# --- comparisons -------------------------------------------------------------------------

OPS = {
    "is_equal": lambda a, b: a == b,
    "is_unequal": lambda a, b: a != b,
    "is_lt_or_eq": lambda a, b: a <= b,
    "is_gt_or_eq": lambda a, b: a >= b,
    "is_greater_than": lambda a, b: a > b,
    "is_less_than": lambda a, b: a < b,
}


@pytest.mark.parametrize(
    "name, a, b, expected",
    [
        ("is_less_than", 1, 2, True),
        ("is_less_than", 2, 1, False),
        ("is_lt_or_eq", 2, 2, True),
        ("is_gt_or_eq", 2, 2, True),
        ("is_greater_than", 2, 2, False),
        ("is_equal", 1, 1.0, True),
        ("is_equal", True, 1, True),
        ("is_equal", 1, "1", False),
        ("is_unequal", 1, "1", True),
        ("is_less_than", "B", "a", True),
        ("is_less_than", "a", "ab", True),
        ("is_equal", NAN, NAN, False),
        ("is_unequal", NAN, NAN, True),
    ],
)
def test_comparisons_row_wise(name, a, b, expected):
    assert getattr(W, f"nvx_{name}")(a, b) is expected
    assert getattr(W, f"nvx_{name}_fast")("PANDAS", 1, a, b) is expected


@pytest.mark.parametrize("name", OPS)
@pytest.mark.parametrize("missing", [None, NAN, pd.NaT, pd.NA])
def test_missing_operands_are_neither_equal_nor_ordered(name, missing):
    expected = name == "is_unequal"
    for a, b in [(missing, missing), (missing, 1), (1, missing)]:
        assert getattr(W, f"nvx_{name}")(a, b) is expected
        assert getattr(W, f"nvx_{name}_fast")("PANDAS", 1, a, b) is expected


@pytest.mark.parametrize("name", OPS)
@pytest.mark.parametrize(
    "other",
    [
        np.array([None, "a", NAN, "c", "c", pd.NaT, "a"], dtype=object),
        "b",
        None,
    ],
)
def test_comparison_twins_on_object_arrays_agree_with_the_row_form(name, other):
    values = np.array([None, "a", NAN, "b", pd.NA, "c", "b"], dtype=object)  # as IF's twin gives them
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 7, values, other)
    others = other if isinstance(other, np.ndarray) else [other] * 7
    assert type(result) is np.ndarray and result.dtype == bool
    assert result.tolist() == [getattr(W, f"nvx_{name}")(x, y) for x, y in zip(values, others)]


def test_ordering_unrelated_kinds_raises():
    with pytest.raises(TypeError):
        W.nvx_is_greater_than(1, "1")


@pytest.mark.parametrize("name", OPS)
@pytest.mark.parametrize(
    "a, b",
    [
        (named(FLOATS), named([1.0, 1.0, NAN, NAN])),
        (named([1, 5, -3, 7]), named([1, 2, 3, 4])),
        (named(FLOATS), named([1, 1, 0, 0])),
        (named(BOOLS), named([True, True, False, False])),
        (named(FLOATS), 0.0),
        (0, named([1, 0, -1, 2])),
        (named(["a", None, "c", "d"]), "c"),
        (named(FLOATS).to_numpy(), named([1.0, 1.0, NAN, NAN]).to_numpy()),
        (np.float64(NAN), np.float64(NAN)),
        (np.array([1, 5, -3, 7]), np.array(3)),
        (np.array(3.5), np.array([1, 5, -3, 7])),
        (
            np.array(["2024-01-02", "NaT", "2024-03-01"], "M8[ns]"),
            np.array(["2024-01-02", "2024-01-01", "NaT"], "M8[s]"),
        ),
        (np.array([[1, 2], [3, 4]]), np.array([[1, 0], [3, 5]])),
        (np.array(["a", "d", "c"], dtype=object), np.array(["a", "b", "e"], dtype=object)),
        (np.array([1.0, 2.0], dtype=">f8"), np.array([1.0, 3.0])),
    ],
)
def test_comparison_twins_match_the_frame_library(name, a, b):
    result = getattr(W, f"nvx_{name}_fast")("PANDAS", 4, a, b)
    expected = OPS[name](a, b)
    if isinstance(expected, pd.Series):
        assert_series(result, expected)
    else:
        assert type(result) is type(expected)
        np.testing.assert_array_equal(result, expected)


def test_comparison_twins_refuse_differently_labelled_series():
    with pytest.raises(ValueError):
        W.nvx_is_equal_fast("PANDAS", 4, named(FLOATS), pd.Series(FLOATS))


class DtypeReadFails:
    """A true value whose `dtype` attribute raises the given error when read."""

    def __init__(self, error):
        self.error = error

    @property
    def dtype(self):
        raise self.error


@pytest.mark.parametrize("error", [RuntimeError("dtype read"), KeyboardInterrupt()])
def test_not_twin_passes_on_an_error_reading_dtype(error):
    # hasattr(v, "dtype"): only AttributeError makes a plain value
    with pytest.raises(type(error)):
        W.nvx_not_fast("PANDAS", 1, DtypeReadFails(error))


def test_not_twin_takes_a_value_without_dtype_as_plain():
    assert W.nvx_not_fast("PANDAS", 1, DtypeReadFails(AttributeError("dtype"))) == False  # noqa: E712
