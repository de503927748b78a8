"""Formulas over several numbers: SUM, NANSUM, PRODUCT, NANPROD, SUMSQ, MULTINOMIAL, MEDIAN."""

import decimal
import math
import random
import statistics
import sys

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

NAN = math.nan
INF = math.inf
PRODUCTS = {"nvx_product", "nvx_nanprod"}


def same(got, expected):
    """Equal values of the same type; NaN equals NaN."""
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(got)
    return got == expected and (not isinstance(expected, float) or math.copysign(1, got) == math.copysign(1, expected))


def python_fold(name, args):
    """The formula as the plain Python loop it stands for."""
    result = 1 if name in PRODUCTS else 0
    for x in args:
        if name in ("nvx_nansum", "nvx_nanprod") and math.isnan(x):
            x = 1 if name in PRODUCTS else 0
        result = result * x if name in PRODUCTS else result + x
    return result


# --- row-wise -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("nvx_sum", (1, 2), 3),
        ("nvx_sum", (1, 2.5), 3.5),
        ("nvx_sum", (0.1, 0.2, 0.3), 0.6000000000000001),  # left to right, not the built-in sum's 0.6
        ("nvx_sum", (1, NAN), NAN),
        ("nvx_sum", (), 0),
        ("nvx_sum", (True, True), 2),
        ("nvx_sum", (-0.0,), 0.0),
        ("nvx_sum", (2**63 - 1, 1), 2**63),
        ("nvx_sum", (2**63 - 1, 1, 0.5), 9.223372036854776e18),
        ("nvx_sum", (2**80, 1.0), 1.2089258196146292e24),
        ("nvx_sum", (decimal.Decimal("1.5"), 1), decimal.Decimal("2.5")),
        ("nvx_sum", (np.int64(2), 3), np.int64(5)),
        ("nvx_product", (), 1),
        ("nvx_product", (2**32, 2**32), 2**64),
        ("nvx_product", (2, 0.5), 1.0),
        ("nvx_product", ("ab", 2), "abab"),
        ("nvx_product", (3, NAN), NAN),
        ("nvx_nansum", (1, NAN, 2), 3),
        ("nvx_nansum", (NAN, NAN), 0),
        ("nvx_nansum", (-0.0, NAN), 0.0),
        ("nvx_nansum", (np.float32("nan"), 1), 1),
        ("nvx_nansum", (), 0),
        ("nvx_nanprod", (2, NAN, 3), 6),
        ("nvx_nanprod", (NAN,), 1),
        ("nvx_nanprod", (), 1),
        ("nvx_nanprod", (2**40, 2**40, NAN), 2**80),
    ],
)
def test_accumulating_formulas_row_wise(name, args, expected):
    assert same(getattr(WrangleC2, name)(*args), expected)


@pytest.mark.parametrize("name", ["nvx_sum", "nvx_nansum", "nvx_product", "nvx_nanprod"])
def test_accumulating_formulas_follow_python_arithmetic(name):
    # Mixed ints (int64 edges and beyond), floats and bools: C++ and Python objects change hands in every order.
    rng = random.Random(5)
    pool = [0, 1, -1, 7, 2**31, 2**62, -(2**63), 2**63, 2**70, 0.5, -2.25, 1e300, -0.0, NAN, INF, True, False, 3.0]
    for _ in range(3000):
        args = tuple(rng.choice(pool) for _ in range(rng.randint(0, 6)))
        try:
            expected = python_fold(name, args)
        except OverflowError as e:
            with pytest.raises(OverflowError, match=str(e)):
                getattr(WrangleC2, name)(*args)
            continue
        assert same(getattr(WrangleC2, name)(*args), expected), args


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("nvx_sumsq", (3, 4), 25),
        ("nvx_sumsq", (1.5,), 2.25),
        ("nvx_sumsq", (-2,), 4),
        ("nvx_sumsq", (), 0),
        ("nvx_sumsq", (True, 2), 5),
        ("nvx_sumsq", (3037000499, 3037000500), 3037000499**2 + 3037000500**2),
        ("nvx_sumsq", (-(2**63), 0.5), float(2**126) + 0.25),
        ("nvx_sumsq", (1.1, 0.1), 1.1**2 + 0.1**2),
        ("nvx_sumsq", (-INF, 2), INF),
        ("nvx_sumsq", (NAN,), NAN),
        ("nvx_sumsq", (decimal.Decimal("1.5"),), decimal.Decimal("2.25")),
        ("nvx_sumsq", (np.int64(3),), np.int64(9)),
        ("nvx_multinomial", (2, 3), 10.0),
        ("nvx_multinomial", (5,), 1.0),
        ("nvx_multinomial", (), 1.0),
        ("nvx_multinomial", (True, 2), 3.0),
        ("nvx_multinomial", (np.int64(2), 2), 6.0),
        ("nvx_multinomial", (100, 100), 9.054851465610328e58),
    ],
)
def test_squares_and_multinomials_row_wise(name, args, expected):
    assert same(getattr(WrangleC2, name)(*args), expected)


def test_square_of_floats_is_pythons_power():
    rng = random.Random(2)
    for _ in range(20000):
        x = rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-160, 140)
        assert same(WrangleC2.nvx_sumsq(x), 0 + x**2), x


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("nvx_sum", (1, None), TypeError),
        ("nvx_sum", ("a", 1), TypeError),
        ("nvx_product", (None,), TypeError),
        ("nvx_nansum", (1, None), TypeError),  # math.isnan refuses None: only NaN is skipped
        ("nvx_nanprod", ("2",), TypeError),
        ("nvx_nansum", (10**400,), OverflowError),
        ("nvx_sumsq", (1e200,), OverflowError),
        ("nvx_sumsq", (None,), TypeError),
        ("nvx_multinomial", (2.0,), TypeError),
        ("nvx_multinomial", (NAN,), TypeError),
        ("nvx_multinomial", (-1,), ValueError),
        ("nvx_multinomial", (3, -1), ValueError),
        ("nvx_multinomial", (1000, 1000), OverflowError),  # a ratio beyond the double range
        ("nvx_median", (), statistics.StatisticsError),
        ("nvx_median", (1, None), TypeError),
        ("nvx_median", (1, "a"), TypeError),
    ],
)
def test_row_wise_errors_are_pythons(name, args, error):
    with pytest.raises(error):
        getattr(WrangleC2, name)(*args)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3, 1, 2), 2),
        ((1, 2, 3, 4), 2.5),
        ((1, 3), 2.0),
        ((7,), 7),
        (("a",), "a"),
        ((decimal.Decimal("1.5"), decimal.Decimal("0.5"), 9), decimal.Decimal("1.5")),
        # NaN is left out, whatever its place: the result no longer depends on the order of the values.
        ((NAN, 1, 3), 2.0),
        ((1, NAN, 3), 2.0),
        ((3, 1, NAN), 2.0),
        ((np.float32("nan"), 5, 1, 3), 3),
        ((decimal.Decimal("NaN"), 4), 4),
        ((NAN,), NAN),
    ],
)
def test_median(args, expected):
    assert same(WrangleC2.nvx_median(*args), expected)


@pytest.mark.parametrize(
    "call",
    [
        "WrangleC2.nvx_sumsq(2 ** (2 ** 24))",
        "WrangleC2.nvx_sumsq(1, 3 << 2 ** 23)",
        "WrangleC2.nvx_multinomial(10 ** 6)",
        "WrangleC2.nvx_multinomial(500_000, 500_000)",
        "WrangleC2.nvx_multinomial(np.int64(10 ** 7))",
        "WrangleC2.nvx_multinomial(10 ** 7, 2.0)",
    ],
)
def test_integer_results_too_large_are_refused_before_they_are_computed(run_python, call):
    run = run_python(
        f"""
        import numpy as np
        from norvanecore.wrangle2 import WrangleC2
        try:
            {call}
        except OverflowError as e:
            print(e)
    """,
        timeout=20,
    ).check()
    assert run.stdout.strip() == "integer result too large"


def test_median_of_only_nan_is_that_nan():
    value = np.float64("nan")
    assert WrangleC2.nvx_median(value, NAN) is value


class Reference:
    @staticmethod
    def nvx_sum(*args):
        return "ok"

    @staticmethod
    def nvx_sum_fast(engine, row_count, *col):
        return "ok"


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("nvx_sum", (1, 2), {}),
        ("nvx_sum", (), {"args": 1}),
        ("nvx_sum", (1,), {"x": 2}),
        ("nvx_sum_fast", ("PANDAS", 1, 2), {}),
        ("nvx_sum_fast", ("PANDAS",), {}),
        ("nvx_sum_fast", (), {"engine": "PANDAS", "row_count": 1}),
        ("nvx_sum_fast", ("PANDAS", 1, 2), {"col": 3}),
        ("nvx_sum_fast", ("PANDAS", 1, 2), {"engine": "DASK"}),
    ],
)
def test_values_are_taken_by_position_only(name, args, kwargs):
    def outcome(f):
        try:
            f(*args, **kwargs)
            return "ok"
        except TypeError as e:
            return str(e).replace("Reference.", "WrangleC2.")

    assert outcome(getattr(WrangleC2, name)) == outcome(getattr(Reference, name))
    for other in ("nvx_nansum", "nvx_product", "nvx_nanprod", "nvx_sumsq", "nvx_multinomial", "nvx_median"):
        with pytest.raises(TypeError, match=rf"WrangleC2\.{other}\(\) got an unexpected keyword argument 'x'"):
            getattr(WrangleC2, other)(1, x=2)


# --- column-wise ----------------------------------------------------------------------

ROUTINES = {
    "nvx_sum_fast": "sum",
    "nvx_nansum_fast": "nansum",
    "nvx_product_fast": "prod",
    "nvx_nanprod_fast": "nanprod",
}
TWINS = list(ROUTINES)


def numpy_expression(name, row_count, *args):
    """The NumPy expression the twin stands for: the typed columns stacked, then reduced."""
    columns = [WrangleC2.get_column(pd, row_count, "float", a) for a in args]
    return getattr(np, ROUTINES[name])(columns, axis=0, dtype="float")


def same_array(got, expected):
    return (
        type(got) is np.ndarray
        and got.dtype == expected.dtype
        and got.shape == expected.shape
        and np.array_equal(got, expected, equal_nan=True)
        and (np.signbit(got) == np.signbit(expected)).all()
    )


INDEX = pd.Index([10, 11, 12, 13, 14])
FLOATS = pd.Series([1.5, NAN, -0.0, INF, -2.0], index=INDEX, name="f")
INTS = pd.Series([1, 2**62, -3, 0, 7], index=INDEX, name="i")
BOOLS = pd.Series([True, False, True, False, True], index=INDEX, name="b")
STRIDED = np.arange(10.0)[::2] - 4.5


@pytest.mark.parametrize("name", TWINS)
@pytest.mark.parametrize(
    "args",
    [
        (FLOATS,),
        (FLOATS, INTS),
        (INTS, INTS, BOOLS),
        (FLOATS, 1),
        (1, FLOATS),
        (INTS, None),
        (FLOATS, 2.5, INTS.to_numpy(), STRIDED, BOOLS),
        (STRIDED, -0.0),
        (pd.Series([NAN] * 5), FLOATS.to_numpy()),
        (pd.Series([1e300, -1e300, 1e-300, 5, NAN]), pd.Series([1e10, 1e10, 1e-10, -0.0, NAN])),
    ],
)
def test_reduction_twins_are_numpys_reduction(name, args):
    with np.errstate(all="ignore"):
        expected = numpy_expression(name, 5, *args)
        got = getattr(WrangleC2, name)("PANDAS", 5, *args)
    assert same_array(got, expected)


@pytest.mark.parametrize(
    "name, value",
    [
        ("nvx_sum_fast", 0.0),
        ("nvx_nansum_fast", 0.0),
        ("nvx_product_fast", 1.0),
        ("nvx_nanprod_fast", 1.0),
    ],
)
def test_reduction_twins_without_values_give_one_number(name, value):
    got = getattr(WrangleC2, name)("PANDAS", 3)
    assert type(got) is np.float64 and got == value


@pytest.mark.parametrize("scalar", [np.float64(2.5), np.int64(2), np.bool_(True), np.array(2.5), np.float32(0.5)])
@pytest.mark.parametrize("name", TWINS)
def test_numpy_scalars_are_widened_like_numbers(name, scalar):
    # Another twin's single-value result stands for a whole column, as the number it holds does.
    got = getattr(WrangleC2, name)("PANDAS", 5, FLOATS, scalar)
    with np.errstate(all="ignore"):
        assert same_array(got, numpy_expression(name, 5, FLOATS, scalar.item()))


@pytest.mark.parametrize("name", TWINS)
def test_reduction_twins_report_floating_point_errors_as_numpy(name):
    big = pd.Series([1e308, INF])
    other = pd.Series([1e308, -INF])
    with pytest.warns(RuntimeWarning):
        got = getattr(WrangleC2, name)("PANDAS", 2, big, other)
    with np.errstate(all="ignore"):
        assert same_array(got, numpy_expression(name, 2, big, other))
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        getattr(WrangleC2, name)("PANDAS", 2, big, other)


def test_underflow_raises_under_errstate_as_in_numpy():
    tiny = np.array([1e-200])
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        WrangleC2.nvx_product_fast("PANDAS", 1, tiny, tiny)
    assert WrangleC2.nvx_product_fast("PANDAS", 1, tiny, tiny)[0] == 0.0


@pytest.mark.parametrize("name", TWINS)
@pytest.mark.parametrize(
    "args",
    [
        (np.arange(3.0), np.arange(4.0)),  # columns of different lengths
        (np.array(["a", "b", "c"]), np.arange(3.0)),  # text
        ("abc",),  # a text get_column cannot make a float column
        (np.arange(6.0).reshape(2, 3),),  # two-dimensional
        (pd.Series([1, None, 3], dtype="Int64"),),  # an extension dtype
    ],
)
def test_unusual_columns_get_numpys_result_or_error(name, args):
    try:
        expected = numpy_expression(name, 3, *args)
    except Exception as e:
        with pytest.raises(type(e)):
            getattr(WrangleC2, name)("PANDAS", 3, *args)
    else:
        got = getattr(WrangleC2, name)("PANDAS", 3, *args)
        assert np.array_equal(got, expected, equal_nan=True) and got.dtype == expected.dtype


def test_twins_make_columns_through_the_class(monkeypatch):
    calls = []
    original = WrangleC2.get_column

    def recording(pdx, length, dtype, value):
        calls.append((pdx, length, dtype, value))
        return original(pdx, length, dtype, value)

    monkeypatch.setattr(WrangleC2, "get_column", staticmethod(recording))
    got = WrangleC2.nvx_nansum_fast("SPARK", 2, None, np.array([1.0, NAN]))
    assert calls[0] == (pd, 2, "float", None) and calls[1][3] is not None
    assert same_array(got, np.array([1.0, 0.0]))  # a single None is a column of NaN, counted as 0


def test_product_twin_writes_nothing(capsys):
    WrangleC2.nvx_product_fast("PANDAS", 3, INTS.iloc[:3], 2)
    WrangleC2.nvx_product_fast("PANDAS", 3)
    assert capsys.readouterr() == ("", "")


def test_long_reductions_match_numpy():
    rng = np.random.default_rng(3)
    columns = [rng.normal(size=700_000) * 10.0 ** rng.integers(-8, 8, size=700_000) for _ in range(4)]
    columns.append(rng.integers(-(2**40), 2**40, size=700_000))
    for name in TWINS:
        assert same_array(
            getattr(WrangleC2, name)("PANDAS", 700_000, *columns), numpy_expression(name, 700_000, *columns)
        )
