"""The statistical formulas: extremes, k-th values, permutations, means and modes."""

import math
import statistics
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from norvanecore.wrangle2 import WrangleC2

# What the built-in sum makes of ten tenths, on this interpreter: 3.12 compensates the rounding, 3.11 does not.
TENTHS_MEAN = sum((0.1,) * 10) / 10
TENTHS_DEVIATION = sum(abs(0.1 - TENTHS_MEAN) for _ in range(10)) / 10


W = WrangleC2
NAN = float("nan")


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


def declared(name):
    if name in ("maxa", "averagea"):
        return {}
    if name in ("permut", "permutationa"):
        return {"x": "int", "y": "int", "return": "int"}
    values = (
        "Union[int, float, bool]" if name in ("stdeva", "stdev_p", "stdevpa", "vara", "varpa") else "Union[int, float]"
    )
    if name.startswith(("mode", "harmean", "percentile", "quartile")):
        return {"args": values}
    return {"args": values, "return": "Union[int, float]"}


def test_every_statistics_row_has_its_row_wise_function_only():
    names = [row[1].lower() for row in W.arr_fn if row[0] == "STATISTICS"]
    assert len(names) == 34
    for name in names:
        assert getattr(W, f"nvx_{name}").__annotations__ == declared(name), name
        assert not hasattr(W, f"nvx_{name}_fast"), name


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("max", ("3", "10"), 10.0),
        ("max", (True, False), 1.0),
        ("max", (), None),
        ("min", (), None),
        ("maxa", (), None),
        ("mina", (), None),
        ("maxa", (None, -5), 0.0),
        ("maxa", ("x", -5), 0.0),
        ("max", (NAN, 5), 5.0),  # NaN values are left out
        ("max", (5, NAN), 5.0),
        ("min", (NAN, 5, np.float64(NAN), 7), 5.0),
        ("max", (NAN,), None),
        ("min", (2, 1, 1.0), 1.0),
        ("mina", (True, 2), 1.0),
        ("maxa", (np.True_, 0), 1.0),
        ("min", (" 1_0 ", "inf"), 10.0),
        ("large", ("3", "10", 1), "3"),  # texts are ordered as texts
        ("large", (4, 9, 7, 1), 9),
        ("small", (4, 9, 7, 2), 7),
        ("large", (5, 1), 5),
        ("large", (4, NAN, 9, 7, 3), 4),
        ("small", (NAN, 2, 1), 2),
        ("large", (Decimal("NaN"), Decimal(3), 1, 1), Decimal(3)),  # a Decimal NaN cannot even be ordered
        ("average", ("1", 2, True), 4 / 3),
        ("average", (0.1,) * 10, TENTHS_MEAN),  # the interpreter's sum (compensated from 3.12 on: 0.1 exactly)
        ("averagea", ("x", 4), 2.0),
        ("averagea", (None,), 0.0),
        ("averagea", (True, False, True), 2 / 3),
        ("mode", (1, 2, 2, 3, 3), 2),
        ("mode", (1, 1.0, True), 1),
        ("mode_sngl", ("a", "b", "b"), "b"),
        ("harmean", (40, 60), 48.0),
        ("harmean", (5,), 5),
        ("harmean", (1, 0), 0),
    ],
)
def test_statistics_row_results(name, args, expected):
    assert same(getattr(W, f"nvx_{name}")(*args), expected)


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("max", (None,), TypeError, None),
        ("max", ("x", 1), ValueError, None),
        ("max", (10**400,), OverflowError, None),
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
    ],
)
def test_statistics_row_errors(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}")(*args)


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        W.nvx_max(x=1)


@pytest.mark.parametrize(
    "x, y, expected",
    [
        (5, 2, 20),
        (5.9, 2, 20),
        (5, 0, 1),
        (5, -1, 0),
        ("7", 3, 210),
        (23, 23, math.factorial(23)),  # exact, not the nearest float
        (170, 170, math.factorial(170)),
        (10**30, 2, 10**30 * (10**30 - 1)),
    ],
)
def test_permut_is_exact(x, y, expected):
    result = W.nvx_permut(x, y)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "x, y, error",
    [
        (5, 6, ValueError),
        (-1, 0, ValueError),
        ("x", 1, ValueError),
        (None, 1, TypeError),
        (171, 171, OverflowError),
        (10**6, 10**6, OverflowError),
        (10**100, 20, OverflowError),
        (10**9, 200, OverflowError),
        (2**53, 2**53, OverflowError),  # decided without computing 2 ** 53 factors
    ],
)
def test_permut_errors(x, y, error):
    with pytest.raises(error):
        W.nvx_permut(x, y)


def test_permut_overflow_is_that_of_a_float_division():
    with pytest.raises(OverflowError) as expected:
        math.factorial(171) / 1
    with pytest.raises(OverflowError, match=f"^{expected.value}$"):
        W.nvx_permut(171, 171)


@pytest.mark.parametrize("x, y, expected", [(3, 2, 9), (2, -1, 0.5), (0, 0, 1), (2.9, 3.9, 8), (1, 10**30, 1)])
def test_permutationa(x, y, expected):
    assert same(W.nvx_permutationa(x, y), expected)


def test_permutationa_errors():
    with pytest.raises(ZeroDivisionError):
        W.nvx_permutationa(0, -1)
    with pytest.raises(OverflowError, match="^integer result too large$"):
        W.nvx_permutationa(10, 10**10)


# --- percentiles, quartiles, ranks -------------------------------------------


def weibull(values, k):
    return np.percentile([float(v) for v in values], k * 100, method="weibull")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("percentile", (1, 2, 3, 4, 0.5), 2.5),
        ("percentile", (1, 2, 3, 4, 0.25), 1.75),
        ("percentile_inc", (4, 1, 3, 2, 0), 1.0),
        ("percentile_inc", (4, 1, 3, 2, 1), 4.0),
        ("percentile", (1, 2, 3, 4, "0.5"), 2.5),
        ("percentile", (1, "2", True, 4, 0.5), 1.5),
        ("percentile", (7, 0.3), 7.0),
        ("percentile_exc", (1, 2, 3, 4, 0.25), weibull((1, 2, 3, 4), 0.25)),  # 1.25, not the inclusive 1.75
        ("percentile_exc", (1, 2, 3, 4, 0.2), 1.0),  # rank 1 exactly
        ("percentile_exc", (1, 2, 3, 4, 0.8), 4.0),  # rank n exactly
        ("percentile_exc", (15, 20, 35, 40, 50, 0.4), weibull((15, 20, 35, 40, 50), 0.4)),
        ("quartile", (1, 2, 3, 4, 1), 1.75),
        ("quartile", (1, 2, 3, 4, 2), 2.5),
        ("quartile_inc", (1, 2, 3, 4, 4), 4.0),
        ("quartile_inc", (1, 2, 3, 4, 0), 1.0),
        ("quartile", (1, 2, 3, 4, 1.0), 1.75),
        ("quartile", (1, 2, 3, 4, True), 1.75),
        ("quartile", (1, 2, 3, 4, " 3 "), 3.25),
        ("quartile_exc", (1, 2, 3, 4, 5, 6, 7, 1), np.quantile([1.0, 2, 3, 4, 5, 6, 7], 0.25, method="weibull")),
        ("quartile_exc", (1, 2, 3, 4, 2), 2.5),
        ("quartile_exc", (1, 2, 3, 4, 3), np.quantile([1.0, 2, 3, 4], 0.75, method="weibull")),
    ],
)
def test_percentiles_and_quartiles(name, args, expected):
    result = getattr(W, f"nvx_{name}")(*args)
    assert type(result) is np.float64 and result == expected


@pytest.mark.parametrize("name", ["percentile", "percentile_exc", "quartile_inc", "quartile_exc"])
def test_a_nan_value_gives_nan(name):
    assert np.isnan(getattr(W, f"nvx_{name}")(1, NAN, 3, 4, 2 if "quartile" in name else 0.5))


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("percentile", (1, 2, 3, 1.5), ValueError, r"^Wrong % argument 1\.5$"),
        ("percentile", (1, 2, 3, -1), ValueError, r"^Wrong % argument -1\.0$"),
        ("percentile_inc", (1, 2, 3, 2), ValueError, r"^Wrong % argument 2\.0$"),
        ("percentile", ("x", 1.5), ValueError, r"^Wrong % argument 1\.5$"),  # k is checked before the values
        ("percentile", (1, "x", 0.5), ValueError, "could not convert"),
        ("percentile", (1, None, 0.5), TypeError, None),
        ("percentile", (1, 2, None), TypeError, None),
        ("percentile", (1, 2, NAN), ValueError, "Percentiles must be in the range"),  # NumPy's refusal
        ("percentile_exc", (1, 2, 3, 4, 0.1), ValueError, r"^Wrong % argument 0\.1$"),  # rank 0.5
        ("percentile_exc", (1, 2, 3, 4, 0.9), ValueError, r"^Wrong % argument 0\.9$"),  # rank 4.5
        ("percentile_exc", (1, 2, 3, 4, 0), ValueError, r"^Wrong % argument 0\.0$"),
        ("percentile_exc", (1, 2, 3, 4, 1), ValueError, r"^Wrong % argument 1\.0$"),
        ("percentile_exc", (0.5,), ValueError, r"^Wrong % argument 0\.5$"),
        ("quartile", (1, 2, 3, 2.5), ValueError, r"^Wrong quart argument, requires 0,1,2,3,4\. Got 2\.5$"),
        ("quartile_inc", (1, 2, 3, 5), ValueError, r"^Wrong quart argument, requires 0,1,2,3,4\. Got 5\.0$"),
        ("quartile", (1, 2, 3, -1), ValueError, r"^Wrong quart argument, requires 0,1,2,3,4\. Got -1\.0$"),
        ("quartile", (1, 2, 3, NAN), ValueError, r"^Wrong quart argument, requires 0,1,2,3,4\. Got nan$"),
        ("quartile_exc", (1, 2, 3, 9), ValueError, r"^Wrong quart argument, requires 0,1,2,3,4\. Got 9\.0$"),
        ("quartile_exc", (1, 2, 3, 4, 0), ValueError, r"^Wrong % argument 0\.0$"),
        ("quartile_exc", (1, 2, 3, 4, 4), ValueError, r"^Wrong % argument 1\.0$"),
        ("quartile_exc", (1, 2, 1), ValueError, r"^Wrong % argument 0\.25$"),  # rank 0.75 of 2
        ("quartile", (1, "x", 2), ValueError, "could not convert"),
        ("percentile", (), IndexError, None),
        ("quartile_exc", (), IndexError, None),
    ],
)
def test_percentile_and_quartile_errors(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}")(*args)


@pytest.mark.parametrize("name, k", [("percentile", 0.5), ("quartile", 2)])
def test_only_the_parameter_leaves_numpy_no_values(name, k):
    with pytest.raises(Exception) as expected:
        np.percentile([], 50.0)
    with pytest.raises(expected.type):
        getattr(W, f"nvx_{name}")(k)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("rank", (30, 10, 30, 20), 1),
        ("rank", (20, 10, 30, 20), 2),
        ("rank", (10, 10, 30, 20), 3),
        ("rank", (5, 5, 5, 1), 1),  # ties share the top rank
        ("rank", (1, 5, 5, 1), 3),
        ("rank", (5, 7, 5, 1, 5), 2),
        ("rank", (5, NAN, 7, np.float64(NAN), 5), 2),  # NaN values never rank
        ("rank", (5, Decimal("sNaN"), 7, 5), 2),
        ("rank", (2.0, 1, 2, 3), 2),  # found by equality
        ("rank", ("b", "a", "c", "b"), 2),  # texts ordered as texts
        ("rank", (None, None), 1),  # one value needs no comparison
        ("rank_eq", (20, 10, 30, 20), 2),
        ("rank_eq", ("3", 3, 1), 1),  # number and values by float()
        ("rank_eq", (7, "3", 7), 1),
        ("rank_eq", (1, True, False, " 1 "), 1),
        ("rank_eq", (0, True, False, "inf"), 3),
        ("rank_eq", (5, "nan", 7, 5, 5), 2),
    ],
)
def test_ranks(name, args, expected):
    result = getattr(W, f"nvx_{name}")(*args)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("rank", (4, 10, 30, 20), ValueError, "^4 is not in list$"),
        ("rank", (5,), ValueError, "^5 is not in list$"),
        ("rank", ("3", 3), ValueError, "^'3' is not in list$"),
        ("rank", (NAN, NAN, 1), ValueError, "^nan is not in list$"),
        ("rank_eq", (5, 1, 2), ValueError, "^5 is not in list$"),
        ("rank_eq", ("nan", "nan"), ValueError, "^'nan' is not in list$"),
        ("rank", (1, "a", 1), TypeError, None),  # values that cannot be ordered
        ("rank_eq", (1, "x"), ValueError, "could not convert"),
        ("rank_eq", (None, 1), TypeError, None),
        ("rank", (), IndexError, None),
        ("rank_eq", (), IndexError, None),
    ],
)
def test_rank_errors(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, f"nvx_{name}")(*args)


# --- deviation and variance --------------------------------------------------

SPREAD = {  # formula: (gathering, statistics function)
    "stdev": ("plain", "stdev"),
    "stdev_s": ("lenient", "stdev"),
    "stdeva": ("a", "stdev"),
    "stdevp": ("plain", "pstdev"),
    "stdev_p": ("a", "pstdev"),
    "stdevpa": ("a", "pstdev"),
    "var": ("plain", "variance"),
    "var_s": ("plain", "variance"),
    "vara": ("a", "variance"),
    "varp": ("plain", "pvariance"),
    "var_p": ("plain", "pvariance"),
    "varpa": ("a", "pvariance"),
}
EIGHT = (2, 4, 4, 4, 5, 5, 7, 9)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("stdev", 2.138089935299395),
        ("stdev_s", 2.138089935299395),
        ("stdeva", 2.138089935299395),
        ("stdevp", 2.0),
        ("stdev_p", 2.0),
        ("stdevpa", 2.0),
        ("var", 4.571428571428571),
        ("var_s", 4.571428571428571),
        ("vara", 4.571428571428571),
        ("varp", 4.0),
        ("var_p", 4.0),
        ("varpa", 4.0),
        ("avedev", 1.5),
    ],
)
def test_spread_of_eight_values(name, expected):
    assert same(getattr(W, f"nvx_{name}")(*EIGHT), expected)


@pytest.mark.parametrize("name", sorted(SPREAD))
def test_spread_is_the_statistics_function_of_the_gathered_values(name):
    gathering, function = SPREAD[name]
    rows = [(0.1, 0.2, 0.3, 1e16, -1e16, 3.5, 7, 1e-300), (1, 2, 3, 4, 5, 6, 7, 8), (True, 2.5, "4", 1e150, -3)]
    for row in rows:
        values = [1 if v is True and gathering == "a" else float(v) for v in row]
        assert same(getattr(W, f"nvx_{name}")(*row), getattr(statistics, function)(values))


# A text that spells no number, then None, beside 1 and 2; the text 3 beside 1; True and False.
@pytest.mark.parametrize(
    "name, bad_text, none, text_3, true_false",
    [
        ("stdev", ValueError, TypeError, 1.4142135623730951, 0.7071067811865476),
        ("stdev_s", 0.7071067811865476, 0.7071067811865476, 1.4142135623730951, 0.7071067811865476),
        ("stdeva", 1.0, 1.0, 1.4142135623730951, 0.7071067811865476),
        ("stdevp", ValueError, TypeError, 1.0, 0.5),
        ("stdev_p", 0.816496580927726, 0.816496580927726, 1.0, 0.5),
        ("stdevpa", 0.816496580927726, 0.816496580927726, 1.0, 0.5),
        ("var", ValueError, TypeError, 2.0, 0.5),
        ("var_s", ValueError, TypeError, 2.0, 0.5),
        ("vara", 1.0, 1.0, 2.0, 0.5),
        ("varp", ValueError, TypeError, 1.0, 0.25),
        ("var_p", ValueError, TypeError, 1.0, 0.25),
        ("varpa", 0.6666666666666666, 0.6666666666666666, 1.0, 0.25),
        ("avedev", ValueError, TypeError, 1.0, 0.5),
    ],
)
def test_spread_gathering_rules(name, bad_text, none, text_3, true_false):
    f = getattr(W, f"nvx_{name}")
    for args, expected in (
        ((1, "abc", 2), bad_text),
        ((None, 1, 2), none),
        (("3", 1), text_3),
        ((True, False), true_false),
    ):
        if isinstance(expected, type):
            with pytest.raises(expected):
                f(*args)
        else:
            assert same(f(*args), expected), args


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("vara", (True, True), 0),  # all integers: statistics gives the int
        ("varpa", (True, True), 0),
        ("varpa", ("x", None, False), 0),
        ("vara", (True, False), 0.5),
        ("vara", (np.True_, np.True_), 0.0),  # only Python's booleans are the integers
        ("varp", (" 1_0 ", "\u0661\u0662"), 1.0),  # float() of texts: blanks, underscores, other digits
        ("var", ("nan", 1), NAN),
        ("avedev", (0.1,) * 10, TENTHS_DEVIATION),  # 0.0 from 3.12 on, where the mean is 0.1 exactly
        ("avedev", (5,), 0.0),
        ("stdevp", (5,), 0.0),
        ("stdev_p", (5,), 0.0),
        ("stdevpa", (5,), 0.0),
        ("varp", (5,), 0.0),
        ("var_p", (5,), 0.0),
        ("varpa", (5.0,), 0.0),
        ("stdev_s", (1, "x", 3, [1], 5), 2.0),
    ],
)
def test_spread_edges(name, args, expected):
    assert same(getattr(W, f"nvx_{name}")(*args), expected)


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:  # noqa: BLE001 - the kind of error is the outcome
        return type(e)


@pytest.mark.parametrize("name", ["stdevp", "var", "stdev_s"])
def test_an_infinity_meets_the_statistics_function_as_it_is(name):
    expected = outcome(getattr(statistics, SPREAD[name][1]), [float("inf"), 1.0])
    result = outcome(getattr(W, f"nvx_{name}"), "inf", 1)
    assert result is expected if isinstance(expected, type) else same(result, expected)


@pytest.mark.parametrize("name", sorted(SPREAD) + ["avedev"])
def test_spread_without_values(name):
    f = getattr(W, f"nvx_{name}")
    with pytest.raises(ZeroDivisionError if name == "avedev" else statistics.StatisticsError):
        f()
    if SPREAD.get(name, ("", "p"))[1] in ("stdev", "variance"):
        with pytest.raises(statistics.StatisticsError):
            f(5)
    if name == "stdev_s":
        with pytest.raises(statistics.StatisticsError):
            f("x", "y", 1)


class FloatFails:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize(
    "name, expected",
    [
        ("stdev_s", 1.0),  # left out: stdev of 1, 2, 3
        ("stdeva", 1.2909944487358056),  # counted as 0: stdev of 0, 1, 2, 3
        ("var_p", RuntimeError),  # plain gathering: the error itself
    ],
)
def test_guards_catch_exceptions_only(name, expected):
    f = getattr(W, f"nvx_{name}")
    if isinstance(expected, float):
        assert f(FloatFails(RuntimeError("broken")), 1, 2, 3) == expected
    else:
        with pytest.raises(RuntimeError, match="broken"):
            f(FloatFails(RuntimeError("broken")), 1, 2, 3)
    with pytest.raises(KeyboardInterrupt):
        f(1, FloatFails(KeyboardInterrupt()), 2)


# --- each row against the library function on a ready list of the same values ----------------------------------


def observed(f, *args):
    """The result with its exact type, or the error's type and message."""
    try:
        result = f(*args)
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return ("error", type(e), str(e))
    if isinstance(result, (float, np.floating)) and result != result:
        return ("value", type(result), "nan")
    return ("value", type(result), result)


INT64_MAX, INT64_MIN = 2**63 - 1, -(2**63)
ROWS = {
    "empty": (),
    "one": (5,),
    "one float": (2.5,),
    "NaN": (NAN, 1.0, 2.0),
    "infinity": (float("inf"), 1.0),
    "int64 extremes": (INT64_MAX, INT64_MIN, 0),
    "big ints": (10**30, -(10**30), 7),
    "NumPy scalars": (np.float64(1.5), np.int64(2), np.float32(0.25)),
    "bools": (True, False, True),
    "texts of numbers": ("1.5", " 2 ", "1e3"),
    "negative zero": (-0.0, 0.0, 1.0),
    "ties": (3, 3, 1, 1, 2),
    "fractions": (Fraction(1, 3), Fraction(2, 3), 1),
    "decimals": (Decimal("1.5"), Decimal("2.25"), Decimal("-1")),
    "texts": ("a", "b", "a"),
}
PLAIN_ROWS = {  # the plain gathering: float() of each value
    "stdev": "stdev",
    "stdevp": "pstdev",
    "var": "variance",
    "var_s": "variance",
    "varp": "pvariance",
    "var_p": "pvariance",
}
RAW_ROWS = {"mode": "mode", "mode_sngl": "mode", "harmean": "harmonic_mean"}


@pytest.mark.parametrize("values", list(ROWS.values()), ids=list(ROWS))
@pytest.mark.parametrize("name", sorted(PLAIN_ROWS) + sorted(RAW_ROWS))
def test_statistics_rows_are_the_statistics_function_bit_for_bit(name, values):
    function = getattr(statistics, PLAIN_ROWS.get(name) or RAW_ROWS[name])
    expected = observed(lambda: function([float(v) for v in values] if name in PLAIN_ROWS else list(values)))
    assert observed(getattr(W, f"nvx_{name}"), *values) == expected


@pytest.mark.parametrize(
    "values",
    [v for k, v in ROWS.items() if k not in ("texts", "fractions", "decimals")],
    ids=[k for k in ROWS if k not in ("texts", "fractions", "decimals")],
)
@pytest.mark.parametrize(
    "name, k, reference",
    [
        ("percentile", 0.3, lambda v: np.percentile(v, 0.3 * 100.0)),
        ("percentile_inc", 1, lambda v: np.percentile(v, 100.0)),
        ("quartile", 1, lambda v: np.quantile(v, 0.25)),
        ("quartile_inc", 4, lambda v: np.quantile(v, 1.0)),
    ],
)
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # NumPy's, on both sides
def test_percentiles_are_numpys_routine_on_the_float_values(name, k, reference, values):
    expected = observed(lambda: reference([float(v) for v in values]))
    assert observed(getattr(W, f"nvx_{name}"), *values, k) == expected


def rank_by_sort(number, values):
    """The rank as the sorted list gives it: NaN values left out, ties sharing their top rank."""
    kept = sorted(v for v in values if not (isinstance(v, (float, np.floating, Decimal)) and v != v))
    for i in reversed(range(len(kept))):
        if kept[i] == number:
            return len(kept) - i
    raise ValueError(f"{number!r} is not in list")


class SubFloat(float):
    pass


class SubInt(int):
    pass


SAME_NAN = float("nan")


def mode_outcome(f, *args):
    """MODE's outcome with the result's own form: -0.0, NaN and a subclass's type show."""
    kind, kind_type, value = observed(f, *args)
    return kind, kind_type, repr(value) if kind == "value" else value


@pytest.mark.parametrize(
    "values",
    [
        (SAME_NAN, SAME_NAN, 1.0),
        (NAN, float("nan"), 2.0),
        (-0.0, 0.0, 0.0),
        (0.0, -0.0),
        (float("inf"), -float("inf")),
        (True, 1, 1.0, 2, 2),
        (False, 0, 2),
        (SubInt(3), 3, 4),
        (SubFloat(0.5), 0.5, 1),
        (2**80, 2**80, 1),
        (np.int64(4), 4, 5),
        (np.float64(0.5), 0.5, np.float32(2)),
        (np.float64(NAN), np.float64(NAN)),
        ("é", "é", "a"),
        ("a", 1, "a"),
        ([1], 2),
        (None, None, 1),
    ],
    ids=repr,
)
def test_mode_is_statistics_mode_of_the_values_by_every_call(values):
    expected = mode_outcome(statistics.mode, list(values))
    assert mode_outcome(W.nvx_mode, *values) == expected
    assert mode_outcome(W.nvx_mode_sngl, *values) == expected
    # the first value bound as a method's object (None cannot be one), the rest given
    if values[0] is not None:
        assert mode_outcome(types.MethodType(W.__dict__["nvx_mode"].__func__, values[0]), *values[1:]) == expected


@pytest.mark.parametrize(
    "number, values",
    [
        (2.5, (1.0, 2.5, 3.0, 2.5)),
        (3, (1.0, 3.0, 2.0)),  # an int found among floats
        (3.0, (1, 3, 2, 5)),
        (-0.0, (0.0, 1.0, -1.0)),  # the two zeros are equal
        (0, (-0.0, 1.5)),
        (float("inf"), (float("inf"), 1.0)),
        (-float("inf"), (1.0, -float("inf"))),
        (1.0, (NAN, 1.0, NAN, 2.0)),
        (NAN, (NAN, 1.0)),
        (2**53, (float(2**53), 1.0)),
        (2**53 + 1, (float(2**53), 1.0)),  # no float equals it: an exact int comparison
        (float(2**53), (2**53 + 1, 2**53, 1)),
        (INT64_MAX, (float(INT64_MAX), INT64_MAX, INT64_MIN)),
        (INT64_MIN, (INT64_MIN, 0.5, INT64_MAX)),
        (-(2**53), (-(2**53), -(2**53) - 1, 0.0)),
        (True, (1.0, 2.0, True)),
        (2.0, (True, 2, 1.5)),
        (SubFloat(2.0), (1.0, 2.0)),
        (2.0, (SubFloat(2.0), 3.0)),
        (np.float64(2.0), (1.0, 2.0, np.float64(3.0))),
        (1.5, (Fraction(3, 2), 2.0)),
        (1.5, (Decimal("1.5"), 2.0, Decimal("NaN"))),
        (4.0, (1.0, 2.0)),
        (1.0, ()),
        (1.0, (1.0, "a")),  # values that cannot be ordered
    ],
)
def test_rank_is_the_sorted_lists_rank(number, values):
    assert observed(W.nvx_rank, number, *values) == observed(rank_by_sort, number, values)


@pytest.mark.parametrize(
    "number, values",
    [
        ("2", (1, "2", 3.0)),
        (True, (1, 0, "1")),
        (2**53 + 1, (2**53, 1)),
        ("nan", ("nan", 1)),
        (np.float32(0.1), (0.1, np.float32(0.1))),
        (1, ("x", 1)),
        (-0.0, (0, "-0")),
        (5, ()),
    ],
)
def test_rank_eq_is_the_sorted_lists_rank_of_the_float_values(number, values):
    expected = observed(lambda: rank_by_sort(float(number), [float(v) for v in values]))
    if expected[0] == "error" and expected[1] is ValueError and "is not in list" in expected[2]:
        expected = ("error", ValueError, f"{number!r} is not in list")  # the number as given
    assert observed(W.nvx_rank_eq, number, *values) == expected


@pytest.mark.parametrize("x, y", [(5, 2), (20, 20), (0, 0), (1, 0), (170, 3), (-1, 0), (5, 6), (-3, -5)])
def test_permut_is_math_perm_with_factorials_refusals(x, y):
    result = observed(W.nvx_permut, x, y)
    if x < 0 or y > x:
        expected = observed(math.factorial, x if x < 0 else x - y)
    else:
        expected = observed(math.perm, x, y)
    assert result == expected
