"""Integer formulas in every integer width: what NumPy would wrap around raises OverflowError naming the formula,
in NumPy's widths, pandas' nullable types and NumPy scalars; every other result is NumPy's (or pandas'), dtype
included. And the twins over two columns pair them by position."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NUMPY_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
NULLABLE_TYPES = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"]


def limits(dtype):
    info = np.iinfo(np.dtype(dtype.lower()))
    return int(info.min), int(info.max)


def icbrt(n):
    r = round(n ** (1 / 3))
    while r**3 > n:
        r -= 1
    while (r + 1) ** 3 <= n:
        r += 1
    return r


# formula, the twin's further arguments, the operation, and the first value beyond the type (None: there is none)
def overflowing(name, dtype):
    low, high = limits(dtype)
    signed = low < 0
    return {
        "abs": low if signed else None,
        "negative": low if signed else 1,
        "square": math.isqrt(high) + 1,
        "power": icbrt(high) + 1,
        "quotient": low if signed else None,
        "mod": None,
    }[name]


TWINS = {
    "abs": ((), np.absolute),
    "negative": ((), np.negative),
    "square": ((), np.square),
    "power": ((3,), lambda c: np.power(c, 3)),
    "quotient": ((-1,), lambda c: np.divmod(c, -1)[0]),
    "mod": ((-1,), lambda c: np.mod(c, -1)),
}


def small_values(name, dtype):
    low, _ = limits(dtype)
    if low == 0:
        return [0, 0, 0] if name == "negative" else [3, 0, 5]  # only 0 has an unsigned opposite
    return [3, -2, 0]


def quiet(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args)


def outcome(fn, *args):
    try:
        return quiet(fn, *args)
    except Exception as e:
        return type(e), str(e)


def assert_same(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True)
        assert got.index.equals(expected.index)
    else:
        assert np.asarray(got).dtype == np.asarray(expected).dtype
        np.testing.assert_array_equal(got, expected)


def unsigned_divisor(name, dtype):
    # NumPy refuses -1 for an unsigned column itself; the pass leaves that to it
    return name in ("quotient", "mod") and limits(dtype)[0] == 0


def beyond_the_type(names, dtypes):
    """The (formula, type) pairs for which some result lies beyond the type."""
    return [
        (name, dtype)
        for name in names
        for dtype in dtypes
        if overflowing(name, dtype) is not None and not unsigned_divisor(name, dtype)
    ]


@pytest.mark.parametrize("name, dtype", beyond_the_type(TWINS, NUMPY_TYPES + NULLABLE_TYPES))
def test_results_beyond_the_type_raise_in_every_width(name, dtype):
    extra, _ = TWINS[name]
    value = overflowing(name, dtype)
    index = pd.Index([10, 20, 30])
    forms = [pd.Series([1, value, 2], dtype=dtype, index=index, name="x")]
    if dtype in NUMPY_TYPES:
        data = np.array([1, value, 2], dtype=dtype)
        forms += [data, np.repeat(data, 2)[::2], data[1]]
    else:
        forms.append(pd.Series([None, value, 2], dtype=dtype))
    for col in forms:
        with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
            getattr(W, f"nvx_{name}_fast")("PANDAS", 3, col, *extra)


@pytest.mark.parametrize("dtype", NUMPY_TYPES + NULLABLE_TYPES)
@pytest.mark.parametrize("name", list(TWINS))
def test_results_within_the_type_keep_value_and_dtype(name, dtype):
    extra, reference = TWINS[name]
    if unsigned_divisor(name, dtype):
        extra, reference = (2,), (lambda c: np.divmod(c, 2)[0]) if name == "quotient" else (lambda c: np.mod(c, 2))
    values = small_values(name, dtype)
    series = pd.Series(values, dtype=dtype, index=pd.Index([10, 20, 30]), name="x")
    forms = [series]
    if dtype in NUMPY_TYPES:
        forms += [series.to_numpy(), series.to_numpy()[::-1], series.to_numpy()[0]]
    else:
        forms.append(pd.Series(values[:2] + [None], dtype=dtype, name="y"))
    for col in forms:
        assert_same(getattr(W, f"nvx_{name}_fast")("PANDAS", 3, col, *extra), quiet(reference, col))


@pytest.mark.parametrize(
    "name, dtype", beyond_the_type(["abs", "negative", "square", "power", "quotient"], NULLABLE_TYPES)
)
def test_missing_entries_of_nullable_columns_are_not_checked(name, dtype):
    """The value pandas keeps under a missing entry is no result: it never raises."""
    extra, reference = TWINS[name]
    value = overflowing(name, dtype)
    data = np.array([value, small_values(name, dtype)[0]], dtype=dtype.lower())
    col = pd.Series(pd.arrays.IntegerArray(data, np.array([True, False])), index=[4, 5])
    assert_same(getattr(W, f"nvx_{name}_fast")("PANDAS", 2, col, *extra), quiet(reference, col))


@pytest.mark.parametrize(
    "name, dtype", beyond_the_type(["abs", "negative", "square", "power", "quotient"], NUMPY_TYPES)
)
def test_row_wise_numpy_scalars_raise_as_their_columns(name, dtype):
    extra, _ = TWINS[name]
    value = overflowing(name, dtype)
    row = getattr(W, f"nvx_{name}")
    with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
        row(np.dtype(dtype).type(value), *extra)
    small = np.dtype(dtype).type(small_values(name, dtype)[0])
    expected = {
        "abs": abs,
        "negative": lambda v: v * -1,
        "square": lambda v: v**2,
        "power": lambda v: v**3,
        "quotient": lambda v: v // -1,
    }[name]
    got, want = outcome(row, small, *extra), outcome(expected, small)
    assert type(got) is type(want) and got == want  # NumPy's own error where it refuses an operand (-1 for uint)


@pytest.mark.parametrize(
    "col, exponent, dtype",
    [
        (np.array([3], dtype="int8"), np.array([5], dtype="int16"), "int16"),  # NumPy's promotion decides the width
        (np.array([2], dtype="uint8"), np.array([7], dtype="uint8"), "uint8"),
        (pd.Series([-2, None], dtype="Int8"), 7, "Int8"),
        (pd.Series([2, 3], dtype="int32"), pd.Series([30, 2], dtype="int32"), "int32"),
    ],
)
def test_power_by_a_column_keeps_numpys_type(col, exponent, dtype):
    got = W.nvx_power_fast("PANDAS", len(col), col, exponent)
    assert_same(got, np.power(col, exponent))
    assert str(got.dtype) == dtype


@pytest.mark.parametrize(
    "col, exponent",
    [
        (np.array([3], dtype="int8"), np.array([5], dtype="int8")),
        (np.array([2], dtype="uint8"), np.array([8], dtype="uint8")),
        (pd.Series([-2, None], dtype="Int8"), 8),
        (pd.Series([2, 3], dtype="int32"), pd.Series([31, 2], dtype="int32", index=[5, 6])),
    ],
)
def test_power_by_a_column_refuses_results_beyond_the_type(col, exponent):
    with pytest.raises(OverflowError, match="^integer overflow in POWER$"):
        W.nvx_power_fast("PANDAS", len(col), col, exponent)


@pytest.mark.parametrize(
    "name, col1, col2",
    [
        ("gcd", pd.Series([-(2**63), 4], index=[7, 8]), pd.Series([0, 6], index=[7, 8])),  # equal, not one index
        ("gcd", pd.Series([-(2**63), 4], index=[7, 8]), pd.Series([0, 6], index=[0, 1])),
        ("lcm", pd.Series([2**40], index=[7]), pd.Series([3**30], index=[7])),
        ("gcd", pd.Series([-(2**63), None], dtype="Int64"), 0),
        ("lcm", np.array([2**32 - 1], dtype="uint32"), np.array([2**32 - 2], dtype="uint32")),
        ("power", pd.Series([2**40], index=[7]), pd.Series([3], index=[0])),
        ("power", pd.Series([2**40], index=[7]), pd.Series([3], index=[7])),
    ],
)
def test_two_operand_integer_twins_refuse_to_wrap_around_on_any_pairing(name, col1, col2):
    with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
        getattr(W, f"nvx_{name}_fast")("PANDAS", len(col1), col1, col2)


@pytest.mark.parametrize(
    "name, col1, col2",
    [
        ("gcd", np.array([12, -128], dtype="int8"), np.array([-18, 0], dtype="int16")),
        ("lcm", np.array([4, 250], dtype="uint8"), 6),
        ("gcd", pd.Series([12, None], dtype="Int8"), pd.Series([-18, 4], dtype="Int8")),
    ],
)
def test_gcd_and_lcm_of_narrow_integers_are_numpys(name, col1, col2):
    assert_same(getattr(W, f"nvx_{name}_fast")("PANDAS", 2, col1, col2), getattr(np, name)(col1, col2, dtype="int"))


def test_quotient_refuses_the_int64_minimum_by_minus_one_beside_a_zero_divisor():
    col = np.zeros(2**19 + 2, dtype=np.int64)
    col[-1] = -(2**63)
    divisor = np.ones_like(col)
    divisor[0], divisor[-1] = 0, -1  # the zero divisor in the first chunk, the overflow in the last
    with pytest.raises(OverflowError, match="^integer overflow in QUOTIENT$"):
        W.nvx_quotient_fast("PANDAS", len(col), col, divisor)


EXTREMES = np.array([-(2**63), -(2**63) + 1, -7, -3, -1, 0, 1, 2, 3, 7, 2**62, 2**63 - 1], dtype=np.int64)


@pytest.mark.parametrize(
    "divisor", [1, 2, 3, -2, -3, 7, 10**9 + 7, -(10**12), 2**62, 2**63 - 1, -(2**63), np.int64(5), np.int64(-(2**63))]
)
@pytest.mark.parametrize("form", ["array", "series", "strided"])
def test_quotient_by_one_divisor_is_numpys_floor_divide(divisor, form):
    values = {
        "array": EXTREMES,
        "strided": np.repeat(EXTREMES, 2)[::2],
        "series": pd.Series(EXTREMES, index=np.arange(len(EXTREMES)) * 3, name="n"),
    }[form]
    assert_same(W.nvx_quotient_fast("PANDAS", len(values), values, divisor), np.floor_divide(values, divisor))


@pytest.mark.parametrize(
    "col1, col2",
    [
        (pd.Series([1.0, -0.0, 1e308, 5e-324, np.inf, np.nan], name="x"), pd.Series([3.0, 2.0, 1e-10, 2.0, 1.0, 1.0])),
        (pd.Series([1.0, 2.0], name="x"), pd.Series([0.0, 1.0], name="x")),  # a zero divisor: NumPy's inf
        (pd.Series([np.inf, 0.0]), pd.Series([np.inf, 0.0])),  # invalid: NumPy's nan
        (pd.Series([2**53 + 1, -(2**63), 7]), pd.Series([3, 7, -2], index=[5, 6, 7])),
        (np.array([1, 2**62 + 1]), 3),
        (7, np.array([2.0, 0.5])),
        (pd.Series([True, False]), pd.Series([True, True])),
        (pd.Series([1, 2]), pd.Series([1.5, 0.0])),
    ],
)
def test_divide_gives_the_ufunc_in_double_precision(col1, col2):
    """The operands are paired by position, as the twins pair two columns."""
    n = len(col1) if hasattr(col1, "__len__") else len(col2)
    second = (
        pd.Series(np.asarray(col2), index=col1.index, name=col2.name)
        if (isinstance(col1, pd.Series) and isinstance(col2, pd.Series))
        else col2
    )
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        got = W.nvx_divide_fast("PANDAS", n, col1, col2)
    with warnings.catch_warnings(record=True) as numpys:
        warnings.simplefilter("always")
        want = np.divide(col1, second, dtype="float")
    assert_same(got, want)
    assert [str(w.message) for w in ours] == [str(w.message) for w in numpys]


# --- two columns by position -----------------------------------------------------------------

FIRST = pd.Series([4.0, 8.0, 9.0], index=[7, 8, 9], name="a")
SECOND = pd.Series([2.0, 3.0, 4.0], index=[0, 1, 2], name="b")
INT_FIRST = pd.Series([4, 8, 9], index=[7, 8, 9], name="a")
INT_SECOND = pd.Series([2, 3, 4], index=[0, 1, 2], name="b")

TWO_COLUMN = {
    "log": (FIRST, SECOND, lambda a, b: np.log(a) / np.log(b)),
    "power": (FIRST, SECOND, np.power),
    "mod": (FIRST, SECOND, np.mod),
    "quotient": (FIRST, SECOND, lambda a, b: np.divmod(a, b)[0]),
    "int power": (INT_FIRST, INT_SECOND, np.power),
    "int mod": (INT_FIRST, INT_SECOND, np.mod),
    "int quotient": (INT_FIRST, INT_SECOND, lambda a, b: np.divmod(a, b)[0]),
    "gcd": (INT_FIRST, INT_SECOND, lambda a, b: np.gcd(a, b, dtype="int")),
    "lcm": (INT_FIRST, INT_SECOND, lambda a, b: np.lcm(a, b, dtype="int")),
    "narrow power": (INT_FIRST.astype("int16"), INT_SECOND.astype("int16"), np.power),
    "nullable mod": (INT_FIRST.astype("Int32"), INT_SECOND.astype("Int32"), np.mod),
}


@pytest.mark.parametrize("case", list(TWO_COLUMN))
def test_two_column_twins_pair_by_position_on_the_first_index(case):
    first, second, reference = TWO_COLUMN[case]
    twin = getattr(W, f"nvx_{case.split()[-1]}_fast")
    got = twin("PANDAS", 3, first, second)
    expected = reference(first, second.set_axis(first.index))
    assert got.index.equals(first.index) and len(got) == 3
    pd.testing.assert_series_equal(got, expected, check_names=False)
    with pytest.raises(ValueError):
        twin("PANDAS", 3, first, second.iloc[:2])


TEXTS_FIRST = pd.Series(["abc", "bcd", "cde"], index=[7, 8, 9], name="a")
TEXTS_SECOND = pd.Series(["b", "c", "d"], index=[0, 1, 2], name="b")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        (
            "is_nth_element",
            (pd.Series([3, 2, 9], index=[7, 8, 9]), pd.Series([3, 3, 1], index=[0, 1, 2])),
            [True, False, True],
        ),
        ("textjoin2", (TEXTS_FIRST, TEXTS_SECOND), ["abcb", "bcdc", "cded"]),
        ("textconcat", (TEXTS_FIRST, "-", TEXTS_SECOND), ["abc-b", "bcd-c", "cde-d"]),
        ("concatenate", ("<", TEXTS_FIRST, TEXTS_SECOND), ["<abcb", "<bcdc", "<cded"]),
        ("concat", (TEXTS_FIRST, TEXTS_SECOND), ["abcb", "bcdc", "cded"]),
        ("concat", ("<", TEXTS_FIRST, pd.Series([1, 2, 3], index=[4, 5, 6])), ["<abc1", "<bcd2", "<cde3"]),
    ],
)
def test_twins_over_several_columns_pair_them_by_position(name, args, expected):
    twin = getattr(W, f"nvx_{name}_fast")
    got = twin("PANDAS", 3, *args)
    assert list(got.index) == [7, 8, 9] and got.tolist() == expected
    with pytest.raises(ValueError):
        twin("PANDAS", 3, *args[:-1], args[-1].iloc[:2])


# --- ROUND to tens and beyond, lists, POWER by a column ---------------------------------------


def rounding_forms(values, dtype):
    """The forms an integer column reaches ROUND's twin in."""
    series = pd.Series(values, dtype=dtype, index=[3, 4, 5], name="x")
    if dtype in NULLABLE_TYPES:
        return [series, pd.Series([None] + values[1:], dtype=dtype)]
    data = series.to_numpy()
    return [series, data, np.repeat(data, 2)[::2]]


@pytest.mark.parametrize("dtype", NUMPY_TYPES + NULLABLE_TYPES)
def test_round_to_tens_refuses_results_beyond_the_type(dtype):
    _, high = limits(dtype)  # the maximum rounds up to the next ten, which the type cannot hold
    for col in rounding_forms([5, high, 0], dtype):
        with pytest.raises(OverflowError, match="^integer overflow in ROUND$"):
            W.nvx_round_fast("PANDAS", 3, col, -1)
    if dtype in NUMPY_TYPES:
        scalar = np.dtype(dtype).type(high)
        for form in (lambda: W.nvx_round_fast("PANDAS", 1, scalar, -1), lambda: W.nvx_round(scalar, -1)):
            with pytest.raises(OverflowError, match="^integer overflow in ROUND$"):
                form()
    else:  # the value under a missing entry is no result
        hidden = pd.Series(pd.arrays.IntegerArray(np.array([high, 5], dtype=dtype.lower()), np.array([True, False])))
        assert_same(quiet(W.nvx_round_fast, "PANDAS", 2, hidden, -1), quiet(np.round, hidden, -1))


@pytest.mark.parametrize("dtype", NUMPY_TYPES + NULLABLE_TYPES)
def test_round_of_integers_within_the_type_is_numpys(dtype):
    low, high = limits(dtype)
    values = [15, 25, high // 2 if low == 0 else low // 2]  # halves to even; a value far from 0
    for col in rounding_forms(values, dtype):
        for digits in (-1, -2, 0, 2):
            assert_same(W.nvx_round_fast("PANDAS", 3, col, digits), quiet(np.round, col, digits))
    if dtype in NUMPY_TYPES:
        scalar = np.dtype(dtype).type(values[2])
        assert_same(W.nvx_round(scalar, -1), np.round(scalar, -1))
    assert W.nvx_round(2**63 - 1, -1) == 2**63 - 1 + 3  # Python's ints round exactly


@pytest.mark.parametrize(
    "name, args",
    [
        ("abs", ([1, -(2**63)],)),
        ("negative", ((-(2**63), 0),)),
        ("square", ([2**32],)),
        ("gcd", ([-(2**63)], [0])),
        ("round", ([2**63 - 1], -1)),
    ],
)
def test_lists_are_checked_as_numpy_reads_them(name, args):
    with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 1, *args)


@pytest.mark.parametrize(
    "name, args, reference",
    [
        ("abs", ([1, -2],), np.absolute),
        ("square", ((3, -4),), np.square),
        ("power", (np.array([2, 3], dtype="int8"), [3, 2]), np.power),
        ("abs", ([1.5, -2],), np.absolute),
    ],
)
def test_lists_within_the_type_are_numpys(name, args, reference):
    assert_same(getattr(W, f"nvx_{name}_fast")("PANDAS", 2, *args), reference(*args))


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "int32", "uint32", "int64", "uint64"])
def test_power_by_a_column_of_exponents_is_numpys_across_blocks(dtype):
    """Every base with its own exponent, over more than one block, up to the largest power that fits."""
    rng = np.random.default_rng(7)
    _, high = limits(dtype)
    exponents = rng.integers(0, 8, 1000).astype(dtype)
    limit = np.minimum(np.floor(np.power(float(high), 1.0 / np.maximum(exponents, 1))), 2.0**62).astype(np.int64)
    bases = (rng.random(1000) * (limit + 1)).astype(np.int64)
    if limits(dtype)[0] < 0:
        bases[::3] *= -1
    bases = bases.astype(dtype)
    np.testing.assert_array_equal(W.nvx_power_fast("PANDAS", 1000, bases, exponents), np.power(bases, exponents))
    for scalar in (0, 1, 3, 7):
        within = bases[exponents == scalar] if scalar else bases
        assert_same(W.nvx_power_fast("PANDAS", len(within), within, scalar), np.power(within, scalar))
    # from 64 on only 0, 1 and -1 have a power that fits, signed by the exponent's parity
    if np.dtype(dtype).itemsize >= 4:
        unit = np.array([1, 0, 1, 1] if limits(dtype)[0] == 0 else [-1, -1, 1, 0], dtype=dtype)
        big = np.array([64, 65, 2**31 - 1, 1001], dtype=dtype)
        np.testing.assert_array_equal(W.nvx_power_fast("PANDAS", 4, unit, big), np.power(unit, big))


# --- two integer operands of any two widths ---------------------------------------------------------------------------


def exact_in_int64(fn):
    """GCD and LCM are exact, in int64, where NumPy's gcd with dtype=int would wrap uint64 values around first: the
    exact results in the operands' form (a Series on the first one's index, Int64 beside a missing entry)."""

    def expression(a, b):
        pairs = zip(np.asarray(a, dtype=object), np.asarray(b, dtype=object))
        values = [None if x is pd.NA else fn(int(x), int(y)) for x, y in pairs]
        if isinstance(a, pd.Series) and a.hasnans:
            return pd.Series(values, dtype="Int64", index=a.index)
        if isinstance(a, pd.Series):
            return pd.Series(values, dtype="int64", index=a.index, name=a.name)
        return np.array(values, dtype="int64")

    return expression


# formula, its exact result for one pair (None: it has none, for NumPy to decide), the twin's expression
PAIRED = {
    "power": (lambda a, b: a**b, np.power),
    "quotient": (lambda a, b: None if b == 0 else a // b, lambda a, b: np.divmod(a, b)[0]),
    "gcd": (math.gcd, exact_in_int64(math.gcd)),
    "lcm": (math.lcm, exact_in_int64(math.lcm)),
}


def operand_pairs(name, first, second):
    """Every pair of a few values of each type: 0, 1, small ones, both ends of the type and values between; for
    POWER every exponent from 0 to 8 and a few beyond (never negative: NumPy refuses those), for QUOTIENT no 0."""
    rng = np.random.default_rng(len(first) * 31 + len(second) + len(name))

    def values(dtype, low=None, high=None):
        lo, hi = limits(dtype)
        lo, hi = max(lo, low if low is not None else lo), min(hi, high if high is not None else hi)
        between = rng.integers(lo, hi, 6, endpoint=True, dtype=np.dtype(dtype))
        picked = {0, 1, 2, 3, lo, hi, lo + 1, hi - 1, *(int(v) for v in between)}
        return sorted(v for v in picked if lo <= v <= hi)

    a = values(first)
    b = [*range(9), 15, 31, 63, 64, 65] if name == "power" else values(second)
    b = [v for v in b if limits(second)[0] <= v <= limits(second)[1] and not (name == "quotient" and v == 0)]
    pairs = [(x, y) for x in a for y in b]
    return [x for x, _ in pairs], [y for _, y in pairs]


def result_range(name, first, second):
    """The range a result must fit: NumPy's promotion of the two types (GCD and LCM: int64); None for a float."""
    if name in ("gcd", "lcm"):
        return limits("int64")
    promoted = np.result_type(np.dtype(first), np.dtype(second))
    return (int(np.iinfo(promoted).min), int(np.iinfo(promoted).max)) if promoted.kind in "iu" else None


def warned(fn, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(*args)
        except Exception as e:
            result = (type(e), str(e))
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("second", NUMPY_TYPES)
@pytest.mark.parametrize("first", NUMPY_TYPES)
@pytest.mark.parametrize("name", list(PAIRED))
def test_two_integer_operands_of_any_widths_fit_numpys_promotion_or_raise(name, first, second):
    """A result beyond the type NumPy's promotion gives the two operands raises, in arrays and Series alike; every
    pair whose result fits gives NumPy's value and dtype."""
    exact, reference = PAIRED[name]
    a, b = operand_pairs(name, first, second)
    bounds = result_range(name, first, second)
    fits = [bounds is None or r is None or bounds[0] <= r <= bounds[1] for r in (exact(x, y) for x, y in zip(a, b))]
    twin = getattr(W, f"nvx_{name}_fast")
    within_a = np.array([x for x, f in zip(a, fits) if f], dtype=first)
    within_b = np.array([y for y, f in zip(b, fits) if f], dtype=second)
    index = pd.RangeIndex(len(within_a)) * 2
    for col1, col2 in (
        (within_a, within_b),
        (pd.Series(within_a, index=index, name="x"), pd.Series(within_b, index=index, name="x")),
    ):
        got, got_warnings = warned(twin, "PANDAS", len(col1), col1, col2)
        expected, expected_warnings = warned(reference, col1, col2)
        assert_same(got, expected)
        assert got_warnings == expected_warnings
    if all(fits):
        return
    over_a, over_b = np.array(a, dtype=first), np.array(b, dtype=second)
    for col1, col2 in ((over_a, over_b), (pd.Series(over_a), pd.Series(over_b)), (over_a, over_b[::-1][::-1])):
        with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
            twin("PANDAS", len(col1), col1, col2)


@pytest.mark.parametrize("second", NUMPY_TYPES)
@pytest.mark.parametrize("first", NULLABLE_TYPES)
@pytest.mark.parametrize("name", list(PAIRED))
def test_results_beyond_the_promoted_type_under_a_missing_entry_never_raise(name, first, second):
    """A nullable column beside a NumPy column of any width: only the pairs it holds a value for are checked."""
    exact, reference = PAIRED[name]
    a, b = operand_pairs(name, first.lower(), second)
    bounds = result_range(name, first.lower(), second)
    missing = np.array(
        [not (bounds is None or r is None or bounds[0] <= r <= bounds[1]) for r in map(exact, a, b)], dtype=bool
    )
    missing[0] = True  # one missing entry at least
    col1 = pd.Series(pd.arrays.IntegerArray(np.array(a, dtype=first.lower()), missing))
    col2 = np.array(b, dtype=second)
    got, got_warnings = warned(getattr(W, f"nvx_{name}_fast"), "PANDAS", len(col1), col1, col2)
    expected, expected_warnings = warned(reference, col1, col2)
    assert_same(got, expected)
    assert got_warnings == expected_warnings
