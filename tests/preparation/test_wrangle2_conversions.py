"""Number conversions, tests and generated values: BASE, DECIMAL, RAND, RANDBETWEEN, ISEVEN, ISODD, VALUE, FLOAT,
ISNUMBER, N, REPLACE_EMPTY_NUM, CREATE_INDICES."""

import datetime as dt
import decimal
import inspect
import math
import random
import numpy as np
import pandas as pd
import pytest

from norvanecore import wrangle2
from norvanecore.wrangle2 import WrangleC2

NAN = math.nan
INF = math.inf


def same(got, expected):
    if type(got) is not type(expected):
        return False
    if isinstance(expected, (float, np.floating)) and math.isnan(expected):
        return math.isnan(got)
    return got == expected


def raises(error, message=None):
    return pytest.raises(error, match=None if message is None else f"^{message}$")


@pytest.mark.parametrize(
    "name, signature",
    [
        ("nvx_base", "(number: 'int', radix: 'int', min_length=None) -> 'str'"),
        ("nvx_decimal", "(t: 'str', radix: 'int') -> 'int'"),
        ("nvx_rand", "() -> 'Union[int, float]'"),
        ("nvx_randbetween", "(bottom: 'Union[int, float]', top: 'Union[int, float]') -> 'Union[int, float]'"),
        ("nvx_iseven", "(n: 'int') -> 'bool'"),
        ("nvx_value", "(t: 'str') -> 'Union[int, float]'"),
        ("nvx_isnumber", "(x: 'Any') -> 'bool'"),
        ("nvx_n", "(x: 'Any') -> 'Any'"),
        ("nvx_replace_empty_num", "(n: 'Union[int, float, None]', r: 'Union[int, float]') -> 'Union[int, float]'"),
        ("nvx_replace_empty_num_fast", "(engine, row_count, col, r)"),
        ("nvx_create_indices", "() -> 'int'"),
        ("nvx_create_indices_fast", "(engine, row_count)"),
        ("nvx_isodd_fast", "(engine, row_count, col)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(WrangleC2, name))) == signature


def test_members_without_twins():
    for name in ("base", "decimal", "rand", "randbetween", "n", "sumsq", "multinomial", "median"):
        assert hasattr(WrangleC2, f"nvx_{name}") and not hasattr(WrangleC2, f"nvx_{name}_fast")


# --- BASE, DECIMAL -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((10, 2), "1010"),
        ((255, 16), "FF"),
        ((-255, 16), "-FF"),
        ((-10, 2), "-1010"),
        ((10.9, 2), "1010"),
        ((0, 16), "0"),
        ((0, 2), "0"),
        (("12", 2), "1100"),
        ((True, 2), "1"),
        ((10, 2.0), "1010"),
        ((np.int64(31), np.int64(16)), "1F"),
        ((2**70, 16), "400000000000000000"),
        ((10, 2, None), "1010"),
    ],
)
def test_base(args, expected):
    assert same(WrangleC2.nvx_base(*args), expected)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((10, 8), NotImplementedError, "Only binary and hex \\(2 and 16\\) radix is supported"),
        ((10, "2"), NotImplementedError, "Only binary and hex \\(2 and 16\\) radix is supported"),
        ((10, 8, 4), NotImplementedError, "min_length is not supported"),
        ((10, 2, 0), NotImplementedError, "min_length is not supported"),
        ((None, 2), TypeError, None),
        (("1.5", 2), ValueError, None),
        ((NAN, 2), ValueError, None),
        ((INF, 16), OverflowError, None),
    ],
)
def test_base_errors(args, error, message):
    with raises(error, message):
        WrangleC2.nvx_base(*args)


@pytest.mark.parametrize("t, radix, expected", [("ff", 16, 255), ("1010", 2, 10), ("0x1f", 0, 31), ("-z", 36, -35)])
def test_decimal(t, radix, expected):
    assert same(WrangleC2.nvx_decimal(t, radix), expected)


@pytest.mark.parametrize(
    "t, radix, error",
    [
        ("12", 2, ValueError),
        (12, 10, TypeError),
        ("12", 16.0, TypeError),
        ("12", 1, ValueError),
        ("12", 37, ValueError),
    ],
)
def test_decimal_errors_are_ints(t, radix, error):
    with pytest.raises(error) as caught:
        WrangleC2.nvx_decimal(t, radix)
    with pytest.raises(error) as expected:
        int(t, radix)
    assert str(caught.value) == str(expected.value)


# --- RAND, RANDBETWEEN ---------------------------------------------------------------


def test_rand_follows_the_random_module():
    random.seed(11)
    drawn = [WrangleC2.nvx_rand() for _ in range(5)]
    random.seed(11)
    assert drawn == [random.uniform(0, 1) for _ in range(5)] and all(0 <= x < 1 for x in drawn)


@pytest.mark.parametrize(
    "bottom, top, low, high",
    [
        (1, 10, 1, 10),
        (10, 1, 1, 10),
        (5, 5, 5, 5),
        (1.2, 3.7, 2, 3),
        (-2.5, -0.5, -2, -1),
        (5.0, 5.0, 5, 5),
    ],
)
def test_randbetween_is_an_integer_between_the_bounds(bottom, top, low, high):
    random.seed(3)
    drawn = [WrangleC2.nvx_randbetween(bottom, top) for _ in range(200)]
    random.seed(3)
    assert drawn == [random.randint(low, high) for _ in range(200)]
    assert all(type(x) is int for x in drawn) and set(drawn) == set(range(low, high + 1))


@pytest.mark.parametrize(
    "bottom, top, error",
    [
        (1.2, 1.8, ValueError),
        (None, 1, TypeError),
        ("1", "5", TypeError),
        (NAN, 1, ValueError),
        (1, INF, OverflowError),
    ],
)
def test_randbetween_errors(bottom, top, error):
    with pytest.raises(error):
        WrangleC2.nvx_randbetween(bottom, top)


# --- ISEVEN, ISODD -------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, even, odd",
    [
        (4, True, False),
        (-4, True, False),
        (4.0, True, False),
        (2.5, False, True),
        (-3, False, True),
        (-(2**70) - 1, False, True),
        (True, False, True),
        (decimal.Decimal("3"), False, True),
        (NAN, False, False),
        (INF, False, False),  # a NaN remainder is neither even nor odd
        (np.int64(3), np.False_, np.True_),
        (np.float64("nan"), np.False_, np.False_),
    ],
)
def test_parity_row_wise(n, even, odd):
    assert same(WrangleC2.nvx_iseven(n), even) and same(WrangleC2.nvx_isodd(n), odd)


@pytest.mark.parametrize("n", [None, "4"])
def test_parity_refuses_what_remainder_refuses(n):
    for f in (WrangleC2.nvx_iseven, WrangleC2.nvx_isodd):
        with pytest.raises(TypeError):
            f(n)


def even_expression(col):
    return col % 2 == 0


def odd_expression(col):
    r = col % 2
    return (r != 0) & (r == r)


INDEX = pd.Index(list("pqrst"))
PARITY_COLUMNS = [
    pd.Series([4.0, -3.0, 2.5, NAN, -0.0], index=INDEX, name="x"),
    pd.Series([4, -3, 7, 0, -(2**63)], index=INDEX, name="i"),
    pd.Series([True, False, True, True, False], index=INDEX),
    pd.Series([1, None, 4, 5, 6], dtype="Int64"),
    np.arange(10.0)[::2] - 3.5,
    np.array([-9, 8, 1]),
    np.array([2.0, NAN]),
    np.array(
        [
            2.0**53,
            2.0**53 + 2,
            2.0**52 + 1,
            -(2.0**52 + 1),
            2.0**52,
            5e-324,
            -5e-324,
            1e300,
            1 + 2**-52,
            0.5,
            -1.5,
            2.0**63,
            -(2.0**63),
            2.0**64 + 2**12,
        ]
    ),
    7,
    7.5,
    np.int64(3),
]


@pytest.mark.parametrize("col", PARITY_COLUMNS)
def test_parity_twins_are_the_column_operators(col):
    if isinstance(col, pd.Series):
        col.attrs = {"unit": "m"}
    for twin, expression in ((WrangleC2.nvx_iseven_fast, even_expression), (WrangleC2.nvx_isodd_fast, odd_expression)):
        got, expected = twin("PANDAS", 5, col), expression(col)
        assert type(got) is type(expected)
        if isinstance(expected, pd.Series):
            pd.testing.assert_series_equal(got, expected)
            assert got.attrs == expected.attrs
        else:
            assert np.array_equal(got, expected) and np.asarray(got).dtype == np.asarray(expected).dtype


def test_parity_twins_warn_as_numpy_for_infinities():
    col = np.array([INF, 2.0])
    with pytest.warns(RuntimeWarning):
        assert WrangleC2.nvx_iseven_fast("PANDAS", 2, col).tolist() == [False, True]
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        WrangleC2.nvx_isodd_fast("PANDAS", 2, col)


# --- VALUE, FLOAT ---------------------------------------------------------------------


@pytest.mark.parametrize("name", ["nvx_value", "nvx_float"])
@pytest.mark.parametrize(
    "t, expected",
    [
        ("1.5", 1.5),
        ("1e3", 1000.0),
        ("7", 7.0),
        (True, 1.0),
        (" -2 ", -2.0),
        ("1_000", 1000.0),
        ("nan", NAN),
        (3, 3.0),
    ],
)
def test_value_row_wise(name, t, expected):
    assert same(getattr(WrangleC2, name)(t), expected)


@pytest.mark.parametrize("name", ["nvx_value", "nvx_float"])
@pytest.mark.parametrize("t, error", [("1,000", ValueError), ("", ValueError), ("abc", ValueError), (None, TypeError)])
def test_value_row_wise_errors(name, t, error):
    with pytest.raises(error):
        getattr(WrangleC2, name)(t)


def value_expression(col):
    if not isinstance(col, np.ndarray):
        col = np.array(col)
    return col.astype(float)


@pytest.mark.parametrize("name", ["nvx_value_fast", "nvx_float_fast"])
@pytest.mark.parametrize(
    "col",
    [
        pd.Series(["1.5", "2", " 3e2"], index=[7, 8, 9], name="t"),
        pd.Series([1, 2, 3], index=[7, 8, 9]),
        pd.Series([1.5, None, 2.0]),
        pd.Series([True, False]),
        np.arange(6)[::2],
        ["1", "2.5"],
        "2.5",
        7,
    ],
)
def test_value_twins_give_float_arrays(name, col):
    got, expected = getattr(WrangleC2, name)("PANDAS", 3, col), value_expression(col)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == expected.shape
    assert np.array_equal(got, expected, equal_nan=True)
    if isinstance(col, (pd.Series, np.ndarray)):
        assert not np.shares_memory(got, np.asarray(col))


def test_value_twin_errors_are_numpys():
    with pytest.raises(ValueError):
        WrangleC2.nvx_value_fast("PANDAS", 1, pd.Series(["1,000"]))


# --- ISNUMBER ------------------------------------------------------------------------

NUMBER_CASES = [
    ("1,234.5", True),
    ("-12", True),
    ("+5", True),
    ("1E-5", True),
    ("1e20", True),
    ("1,234,567", True),
    ("0.5", True),
    ("12", True),
    ("1-2-3", False),
    ("²", False),
    ("١٢", False),
    ("", False),
    ("E", False),
    ("--", False),
    (" 1", False),
    ("1 ", False),
    ("12,34", False),
    ("1234,567", False),
    ("1,2345", False),
    (".5", False),
    ("1.", False),
    ("1e", False),
    ("1.2.3", False),
    ("nan", False),
    ("inf", False),
    (12, True),
    (-1.5, True),
    (0.00001, True),
    (1e20, True),
    (2**80, True),
    (NAN, False),
    (INF, False),
    (-INF, False),
    (None, False),
    (True, False),
    (False, False),
    (np.int64(3), True),
    (np.uint8(3), True),
    (np.float32(1.5), True),
    (np.float32("nan"), False),
    (np.bool_(True), False),
    (decimal.Decimal("1"), False),
    (dt.date(2000, 1, 1), False),
    ([1], False),
]


@pytest.mark.parametrize("x, expected", NUMBER_CASES)
def test_isnumber_row_wise(x, expected):
    assert WrangleC2.nvx_isnumber(x) is expected


@pytest.mark.parametrize(
    "col",
    [
        pd.Series([x for x, _ in NUMBER_CASES], dtype=object, index=range(100, 100 + len(NUMBER_CASES)), name="x"),
        pd.Series([1.5, NAN, INF, -0.0], name="f"),
        pd.Series([1, 2], index=[5, 6]),
        np.array([True, False]),
        np.array(["12", "1-2", "1,000"]),
        np.arange(8.0)[::3],
        np.array([1.5, NAN], dtype=np.float32),
        np.array([[1.0, NAN], [2.0, 3.0]]),
        pd.Series(pd.to_datetime(["2000-01-01"])),
        pd.Series(["7", None], dtype="string"),
    ],
)
def test_isnumber_twin_applies_the_row_rule_to_each_element(col):
    got = WrangleC2.nvx_isnumber_fast("PANDAS", 1, col)
    values = np.asarray(col, dtype=object)
    assert type(got) is np.ndarray and got.dtype == np.bool_ and got.shape == values.shape
    assert got.tolist() == np.vectorize(WrangleC2.nvx_isnumber, otypes=[bool])(values).tolist()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("12", np.array([True])),
        ("x", np.array([False])),
        (12, np.array(True)),
        (1e20, np.array(True)),
        (None, np.array(False)),
        (np.array(NAN), np.array(False)),
        (np.float64(2.5), np.array(True)),
    ],
)
def test_isnumber_twin_of_a_single_value(value, expected):
    # A Boolean array whatever the kind of the value, as for a column.
    got = WrangleC2.nvx_isnumber_fast("PANDAS", 3, value)
    assert type(got) is np.ndarray and got.shape == expected.shape and (got == expected).all()


# --- N ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        (True, 1),
        (False, 0),
        (3.0, 3),
        (2.5, 2.5),
        ("7", 7),
        (" 2.5 ", 2.5),
        (-0.0, 0),
        (np.bool_(True), 1),
        (np.float64(4.0), 4),
        (1e300, int(1e300)),
        (decimal.Decimal("2.50"), 2.5),
        ("2000-01-01 00:00:00", 36526),
        ("2000-01-01 23:59:59", 36526),
        ("1900-01-01 00:00:00", 2),
        ("1900-03-01 00:00:00", 61),
        ("1899-12-31 12:00:00", 1),
        ("2000-01-01", None),
        ("2000-01-01 00:00:00.5", None),
        (" 2000-01-01 00:00:00", None),
        (dt.datetime(2000, 1, 1), None),
        (None, None),
        (NAN, None),
        (INF, None),
        (-INF, None),
        ("x", None),
        ([1], None),
    ],
)
def test_n(x, expected):
    assert same(WrangleC2.nvx_n(x), expected)


def test_n_reads_the_module_datetime_at_call_time(monkeypatch):
    class Shifted(dt.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            return dt.datetime(1900, 1, 11)

    monkeypatch.setattr(wrangle2, "datetime", Shifted)
    assert WrangleC2.nvx_n("any text") == 12
    monkeypatch.delattr(wrangle2, "datetime")
    assert WrangleC2.nvx_n("2000-01-01 00:00:00") is None  # NameError, caught like every other failure


def test_n_lets_interrupts_through(monkeypatch):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        WrangleC2.nvx_n(Interrupting())


# --- REPLACE_EMPTY_NUM -------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, r, expected",
    [
        (None, 0, 0),
        (NAN, 0, 0),
        (np.float64("nan"), 5, 5),
        (np.float32("nan"), 5, 5),
        (decimal.Decimal("NaN"), 1, 1),
        (0, 5, 0),
        ("", 5, ""),
        (INF, 0, INF),
        (-INF, 0, -INF),
        (2.5, None, 2.5),
    ],
)
def test_replace_empty_num_row_wise(n, r, expected):
    assert same(WrangleC2.nvx_replace_empty_num(n, r), expected)


@pytest.mark.parametrize(
    "col, r, expected",
    [
        (pd.Series([1.0, NAN, INF, -INF], index=[4, 5, 6, 7], name="x"), 0, np.array([1.0, 0.0, INF, -INF])),
        (np.array([NAN, 2.0]), 7, np.array([7.0, 2.0])),
        (np.array([NAN, 2.0]), 2.5, np.array([2.5, 2.0])),
        (np.array([NAN, 2.0]), True, np.array([1.0, 2.0])),
        (np.array([NAN, 1.0, NAN, 3.0])[::2], -1, np.array([-1.0, -1.0])),
        (np.array([None, NAN, "x", 1], dtype=object), 0, np.array([0, 0, "x", 1], dtype=object)),
        (np.array([1, 2]), 0, np.array([1, 2])),
        (pd.Series([True, False]), 0, np.array([True, False])),
        (np.array([NAN, 1.0], dtype=np.float32), 0, np.array([0.0, 1.0], dtype=np.float32)),
    ],
)
def test_replace_empty_num_twin_replaces_none_and_nan_only(col, r, expected):
    before = col.copy()
    got = WrangleC2.nvx_replace_empty_num_fast("PANDAS", 2, col, r)
    assert type(got) is np.ndarray and got.dtype == expected.dtype and got.tolist() == expected.tolist()
    assert np.asarray(col, dtype=object).tolist().__repr__() == np.asarray(before, dtype=object).tolist().__repr__()


@pytest.mark.parametrize(
    "value, r, expected",
    [
        (None, 3, 3),
        (NAN, 3, np.float64(3.0)),
        (2.5, 3, np.float64(2.5)),
        (INF, 0, np.float64(INF)),
        (4, 0, np.int64(4)),
    ],
)
def test_replace_empty_num_twin_of_a_single_value(value, r, expected):
    assert same(WrangleC2.nvx_replace_empty_num_fast("PANDAS", 1, value, r), expected)


def test_replace_empty_num_twin_refuses_a_replacement_numpy_cannot_store():
    with pytest.raises(TypeError):
        WrangleC2.nvx_replace_empty_num_fast("PANDAS", 1, np.array([NAN]), "x")


# --- CREATE_INDICES ----------------------------------------------------------------------


def test_create_indices():
    assert same(WrangleC2.nvx_create_indices(), 0)
    for rows in (3, 0, np.int64(4)):
        got, expected = WrangleC2.nvx_create_indices_fast("SPARK", rows), np.indices((rows, 1))[0]
        assert got.dtype == expected.dtype and got.shape == expected.shape and (got == expected).all()
    for rows, error in ((-1, ValueError), (2.5, TypeError), ("3", TypeError), (True, TypeError)):
        with pytest.raises(error):
            WrangleC2.nvx_create_indices_fast("PANDAS", rows)
    with pytest.raises(TypeError):
        WrangleC2.nvx_create_indices(1)
