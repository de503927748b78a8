"""The statistical formulas: extremes, k-th values, permutations, means and modes."""
import math
import statistics

import numpy as np
import pytest

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN = float("nan")


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


@pytest.mark.parametrize("name, args, expected", [
    ("max", ("3", "10"), 10.0),
    ("max", (True, False), 1.0),
    ("max", (), None), ("min", (), None), ("maxa", (), None), ("mina", (), None),
    ("maxa", (None, -5), 0.0),
    ("maxa", ("x", -5), 0.0),
    ("max", (NAN, 5), 5.0),                  # NaN values are left out
    ("max", (5, NAN), 5.0),
    ("min", (NAN, 5, np.float64(NAN), 7), 5.0),
    ("max", (NAN,), None),
    ("min", (2, 1, 1.0), 1.0),
    ("mina", (True, 2), 1.0),
    ("maxa", (np.True_, 0), 1.0),
    ("min", (" 1_0 ", "inf"), 10.0),
    ("large", ("3", "10", 1), "3"),          # texts are ordered as texts
    ("large", (4, 9, 7, 1), 9),
    ("small", (4, 9, 7, 2), 7),
    ("large", (5, 1), 5),
    ("large", (4, NAN, 9, 7, 3), 4),
    ("small", (NAN, 2, 1), 2),
    ("average", ("1", 2, True), 4 / 3),
    ("average", (0.1,) * 10, 0.1),           # compensated sum
    ("averagea", ("x", 4), 2.0),
    ("averagea", (None,), 0.0),
    ("averagea", (True, False, True), 2 / 3),
    ("mode", (1, 2, 2, 3, 3), 2),
    ("mode", (1, 1.0, True), 1),
    ("mode_sngl", ("a", "b", "b"), "b"),
    ("harmean", (40, 60), 48.0),
    ("harmean", (5,), 5),
    ("harmean", (1, 0), 0),
])
def test_statistics_row_results(name, args, expected):
    assert same(getattr(W, f"nvx_{name}")(*args), expected)


@pytest.mark.parametrize("name, args, error, message", [
    ("max", (None,), TypeError, None),
    ("max", ("x", 1), ValueError, None),
    ("max", (10 ** 400,), OverflowError, None),
    ("large", (4, 9, 7, 4), ValueError, "^Wrong Kth largest: 4$"),
    ("small", (4, 9, 7, 0), ValueError, "^Wrong Kth smallest: 0$"),
    ("large", (4, 9, 7, 0.0), ValueError, "^Wrong Kth largest: 0.0$"),
    ("small", (4, -1), ValueError, "^Wrong Kth smallest: -1$"),
    ("large", (1,), ValueError, "^Wrong Kth largest: 1$"),
    ("large", (NAN, 1), ValueError, "^Wrong Kth largest: 1$"),
    ("large", (4, 9, 7, 2.0), TypeError, None),
    ("large", (4, "a"), TypeError, None),
    ("small", (4, "a", 1), TypeError, None),
    ("large", (), IndexError, None),
    ("small", (), IndexError, None),
    ("average", ("x",), ValueError, None),
    ("average", (), ZeroDivisionError, None),
    ("mode", (), statistics.StatisticsError, None),
    ("mode", ([1],), TypeError, None),
    ("harmean", (-1, 0), statistics.StatisticsError, None),
    ("harmean", (), statistics.StatisticsError, None),
])
def test_statistics_row_errors(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}")(*args)


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        W.nvx_max(x=1)


@pytest.mark.parametrize("x, y, expected", [
    (5, 2, 20), (5.9, 2, 20), (5, 0, 1), (5, -1, 0), ("7", 3, 210),
    (23, 23, math.factorial(23)),            # exact, not the nearest float
    (170, 170, math.factorial(170)),
    (10 ** 30, 2, 10 ** 30 * (10 ** 30 - 1)),
])
def test_permut_is_exact(x, y, expected):
    result = W.nvx_permut(x, y)
    assert type(result) is int and result == expected


@pytest.mark.parametrize("x, y, error", [
    (5, 6, ValueError), (-1, 0, ValueError), ("x", 1, ValueError), (None, 1, TypeError),
    (171, 171, OverflowError), (10 ** 6, 10 ** 6, OverflowError), (10 ** 100, 20, OverflowError),
    (10 ** 9, 200, OverflowError),
])
def test_permut_errors(x, y, error):
    with pytest.raises(error):
        W.nvx_permut(x, y)


def test_permut_overflow_is_that_of_a_float_division():
    with pytest.raises(OverflowError) as expected:
        math.factorial(171) / 1
    with pytest.raises(OverflowError, match=f"^{expected.value}$"):
        W.nvx_permut(171, 171)


@pytest.mark.parametrize("x, y, expected", [(3, 2, 9), (2, -1, 0.5), (0, 0, 1), (2.9, 3.9, 8), (1, 10 ** 30, 1)])
def test_permutationa(x, y, expected):
    assert same(W.nvx_permutationa(x, y), expected)


def test_permutationa_errors():
    with pytest.raises(ZeroDivisionError):
        W.nvx_permutationa(0, -1)
    with pytest.raises(OverflowError, match="^integer result too large$"):
        W.nvx_permutationa(10, 10 ** 10)
