"""Two-operand element-wise formulas: SUBTRACT, MULTIPLY, DIVIDE, GCD, LCM, ADD, REMAINDER, HYPOT, HEAVISIDE."""

import decimal
import inspect
import math
import operator
import random
import sys
import types

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

NAN = math.nan
INF = math.inf

PYTHON = {
    "subtract": operator.sub,
    "multiply": operator.mul,
    "divide": operator.truediv,
    "add": operator.add,
    "remainder": operator.mod,
    "gcd": math.gcd,
    "lcm": math.lcm,
    "hypot": math.hypot,
}
FLOAT_TWINS = ["subtract", "multiply", "divide", "add", "remainder", "hypot", "heaviside"]
INT_TWINS = ["gcd", "lcm"]


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:
        return type(e), str(e)


def same(got, expected):
    if type(got) is not type(expected):
        return False
    if isinstance(expected, (float, np.floating)):
        return (math.isnan(got) and math.isnan(expected)) or (
            got == expected and math.copysign(1, got) == math.copysign(1, expected)
        )
    return got == expected


# --- row-wise -----------------------------------------------------------------------


@pytest.mark.parametrize("name", list(PYTHON))
def test_row_wise_is_pythons_operation(name):
    # Python's operator or math function on exact ints (int64 edges and beyond), floats, bools and other numbers.
    pool = [
        0,
        1,
        -1,
        3,
        -7,
        2**31,
        2**53 + 1,
        2**62,
        -(2**63),
        2**63 - 1,
        2**64 + 3,
        0.0,
        -0.0,
        2.5,
        -7.5,
        1e300,
        NAN,
        INF,
        -INF,
        True,
        False,
        decimal.Decimal("1.5"),
        np.int64(6),
        np.float64(-2.0),
    ]
    rng = random.Random(9)
    pairs = [(x, y) for x in pool for y in pool] + [(rng.choice(pool), rng.choice(pool)) for _ in range(200)]
    f = getattr(WrangleC2, "nvx_" + name)
    for x, y in pairs:
        with np.errstate(all="ignore"):
            expected = outcome(PYTHON[name], x, y)
            got = outcome(f, x, y)
        assert got == expected if isinstance(expected, tuple) else same(got, expected), (x, y)


@pytest.mark.parametrize(
    "name, n1, n2, expected",
    [
        ("subtract", 7, 2, 5),
        ("multiply", 3, 4, 12),
        ("multiply", "ab", 3, "ababab"),
        ("divide", 7, 2, 3.5),
        ("divide", 6, 3, 2.0),
        ("divide", 2**60 + 1, 3, (2**60 + 1) / 3),
        ("gcd", 12, -18, 6),
        ("gcd", 0, 0, 0),
        ("gcd", -(2**63), 0, 2**63),
        ("lcm", -4, 6, 12),
        ("lcm", 0, 5, 0),
        ("lcm", 2**62, 3, 3 * 2**62),
        ("lcm", 2**63 - 1, 2**63 - 2, (2**63 - 1) * (2**63 - 2)),
        ("add", "a", "b", "ab"),
        ("remainder", -7, 3, 2),
        ("remainder", 7, -3, -2),
        ("remainder", 7.5, 2, 1.5),
        ("remainder", 0.0, -3.0, -0.0),
        ("remainder", -(2**63), -1, 0),
        ("hypot", 3, 4, 5.0),
        ("hypot", INF, NAN, INF),
        ("heaviside", -2, 0.5, 0),
        ("heaviside", 0, 0.5, 0.5),
        ("heaviside", 3, 0.5, 1),
        ("heaviside", -0.0, "x", "x"),
        ("heaviside", False, 7, 7),
        ("heaviside", True, 7, 1),
        ("heaviside", NAN, 0.5, NAN),  # NaN stays NaN, as in the twin
        ("heaviside", np.float32("nan"), 0.5, np.float32("nan")),
    ],
)
def test_row_wise_results(name, n1, n2, expected):
    assert same(getattr(WrangleC2, "nvx_" + name)(n1, n2), expected)


@pytest.mark.parametrize(
    "name, n1, n2, error",
    [
        ("divide", 1, 0, ZeroDivisionError),
        ("divide", NAN, 0.0, ZeroDivisionError),
        ("remainder", 7, 0, ZeroDivisionError),
        ("gcd", 12.0, 18, TypeError),
        ("lcm", 4, 6.0, TypeError),
        ("subtract", "a", 1, TypeError),
        ("add", None, 1, TypeError),
        ("hypot", "3", 4, TypeError),
        ("heaviside", None, 1, TypeError),
        ("heaviside", "a", 1, TypeError),
    ],
)
def test_row_wise_errors(name, n1, n2, error):
    with pytest.raises(error):
        getattr(WrangleC2, "nvx_" + name)(n1, n2)


def test_numpy_scalars_follow_numpys_rules_row_wise():
    with pytest.warns(RuntimeWarning):
        assert WrangleC2.nvx_divide(np.float64(1.0), 0) == INF


@pytest.mark.parametrize(
    "name, annotation",
    [
        ("subtract", "Union[int, float]"),
        ("heaviside", "Union[int, float]"),
        ("gcd", "int"),
        ("lcm", "int"),
    ],
)
def test_signatures(name, annotation):
    row, twin = getattr(WrangleC2, "nvx_" + name), getattr(WrangleC2, f"nvx_{name}_fast")
    assert str(inspect.signature(row)) == f"(n1: '{annotation}', n2: '{annotation}') -> '{annotation}'"
    assert str(inspect.signature(twin)) == "(engine, row_count, col1, col2)" and twin.__annotations__ == {}
    assert row(n2=3, n1=12) == row(12, 3)
    with pytest.raises(TypeError, match=rf"nvx_{name}\(\) missing 1 required positional argument: 'n2'"):
        row(1)


# --- column-wise ----------------------------------------------------------------------

INDEX = pd.Index([3, 5, 7, 9])
A = pd.Series([7.0, -7.5, NAN, 0.0], index=INDEX, name="a")
B = pd.Series([2, -3, 4, 0], index=INDEX, name="b")
STRIDED = np.arange(8.0)[::2] - 1.0


def numpy_expression(name, col1, col2):
    return getattr(np, name)(col1, col2, dtype="int" if name in INT_TWINS else "float")


def same_column(got, expected):
    if type(got) is not type(expected):
        return False
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
        return got.attrs == expected.attrs
    return np.array_equal(got, expected, equal_nan=True) and np.asarray(got).dtype == np.asarray(expected).dtype


@pytest.mark.parametrize("name", FLOAT_TWINS)
@pytest.mark.parametrize(
    "col1, col2",
    [
        (A, B),
        (B, A),
        (A, 2),
        (3, B),
        (A.to_numpy(), STRIDED),
        (STRIDED, 2.5),
        (7, 2),
        (np.float64(1.5), A),
        (A.to_numpy(), B),
    ],
)
def test_float_twins_are_numpys_routine(name, col1, col2):
    with np.errstate(all="ignore"):
        expected = numpy_expression(name, col1, col2)
        got = getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 4, col1, col2)
    assert same_column(got, expected)


@pytest.mark.parametrize("name", INT_TWINS)
@pytest.mark.parametrize(
    "col1, col2",
    [
        (B, B * 3),
        (pd.Series([12, -4, 0, 0]), pd.Series([-18, 6, 5, 0])),
        (B, 6),
        (12, -18),
        (np.arange(4)[::-1], np.arange(-6, 2)[::2]),
        (np.array([True, False]), np.array([True, True])),
        (np.array([2**40, -(2**62)]), np.array([3, 2])),
    ],
)
def test_integer_twins_are_numpys_routine(name, col1, col2):
    assert same_column(
        getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 4, col1, col2), numpy_expression(name, col1, col2)
    )


@pytest.mark.parametrize("name", FLOAT_TWINS + INT_TWINS)
@pytest.mark.parametrize("labels", [[9, 7, 5, 3], None])
def test_series_on_different_indexes_pair_by_position(name, labels):
    # pandas would align them into the union of both indexes, which no longer fits the frame.
    col1 = B if name in INT_TWINS else A
    col2 = pd.Series([1, 2, 3, 4], index=labels, dtype=col1.dtype)
    with np.errstate(all="ignore"):
        got = getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 4, col1, col2)
        expected = numpy_expression(name, col1.to_numpy(), col2.to_numpy())
    assert got.index.equals(col1.index)
    assert same_column(got.to_numpy(), expected)
    with pytest.raises(ValueError):
        getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 4, col1, col2.iloc[:3])


@pytest.mark.parametrize(
    "name, col1, col2",
    [
        ("gcd", np.array([-(2**63)]), 0),
        ("gcd", np.array([1, -(2**63)]), np.array([1, -(2**63)])),
        ("lcm", np.array([2**40]), np.array([3**30])),
        ("lcm", pd.Series([2**62]), -3),
    ],
)
def test_integer_twins_refuse_results_beyond_int64(name, col1, col2):
    # NumPy wraps these around; the twin names the formula instead.
    with pytest.raises(OverflowError, match=name.upper()):
        getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 1, col1, col2)


@pytest.mark.parametrize("name", INT_TWINS)
@pytest.mark.parametrize("col1, col2", [(np.array(["a"]), 1)])
def test_integer_twins_refuse_texts_as_numpy(name, col1, col2):
    try:
        numpy_expression(name, col1, col2)
    except Exception as e:
        with pytest.raises(type(e)):
            getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 1, col1, col2)
    else:
        pytest.fail("NumPy accepted it")


@pytest.mark.parametrize("name", INT_TWINS)
@pytest.mark.parametrize(
    "col1, col2",
    [
        (12.0, 18),
        (pd.Series([12.0, NAN]), 6),
        (6, pd.Series([12.0])),
        (np.float32(4), np.int8(2)),
        (pd.Series([1.0, None], dtype="Float64"), pd.Series([1, 2], dtype="Int64")),
        (np.array([2.5]), np.array([2])),
    ],
)
def test_integer_twins_refuse_floats_as_the_row_form_does(name, col1, col2):
    # math.gcd's own TypeError, not NumPy's casting error (a subclass the row form never raises)
    with pytest.raises(TypeError) as row:
        getattr(WrangleC2, f"nvx_{name}")(12.0, 18)
    with pytest.raises(TypeError) as twin:
        getattr(WrangleC2, f"nvx_{name}_fast")("PANDAS", 1, col1, col2)
    assert type(twin.value) is TypeError and str(twin.value) == str(row.value)


def test_zero_divisors_in_the_twins():
    with pytest.warns(RuntimeWarning):
        got = WrangleC2.nvx_divide_fast("PANDAS", 3, np.array([1.0, -1.0, 0.0]), 0)
    assert np.array_equal(got, [INF, -INF, NAN], equal_nan=True)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(WrangleC2.nvx_remainder_fast("PANDAS", 1, 7, 0))
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        WrangleC2.nvx_divide_fast("PANDAS", 1, np.array([1.0]), 0)


def test_heaviside_twin_keeps_nan():
    got = WrangleC2.nvx_heaviside_fast("PANDAS", 3, np.array([-2.0, 0.0, NAN]), 0.5)
    assert np.array_equal(got, [0.0, 0.5, NAN], equal_nan=True)


def test_twins_refuse_texts_as_numpy():
    with pytest.raises(TypeError):
        WrangleC2.nvx_add_fast("PANDAS", 1, "a", 1)


@pytest.fixture
def cupy(monkeypatch):
    calls = []
    module = types.ModuleType("cupy")
    for name in FLOAT_TWINS + INT_TWINS:
        setattr(module, name, lambda a, b, dtype=None, name=name: calls.append((name, dtype)) or "cupy result")
    monkeypatch.setitem(sys.modules, "cupy", module)

    class Series:
        __module__ = "cudf.core.series"

    return Series(), calls


@pytest.mark.parametrize("name", FLOAT_TWINS + INT_TWINS)
def test_gpu_columns_compute_with_cupy_in_either_place(cupy, name):
    col, calls = cupy
    twin = getattr(WrangleC2, f"nvx_{name}_fast")
    assert twin("RAPIDS", 1, col, 2) == "cupy result" and twin("RAPIDS", 1, 2, col) == "cupy result"
    assert calls == [(name, "int" if name in INT_TWINS else "float")] * 2
