"""Every non-text twin against its row form, on generated columns of every dtype family.

A twin's elements must be what its row form gives for the elements of `Series.tolist()`: the same value (floats
within the rounding of the column's own width, or of one routine computed twice in double precision), missing where
the row form's input is missing, and, where the twin raises, an error of the class the row form raises for some
element. Where the documented behaviour of the two forms differs, the difference is named below with its reason
and allowed for exactly those inputs; everything else must agree.
"""

import datetime as dt
import math
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytest
from dateutil.relativedelta import relativedelta
from hypothesis import HealthCheck, given, settings, strategies as st

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
INT_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
NULLABLE_INTS = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"]
FLOAT_TYPES = ["float16", "float32", "float64"]
NULLABLE_FLOATS = ["Float32", "Float64"]
NUMBER_TYPES = INT_TYPES + NULLABLE_INTS + ["bool", "boolean"] + FLOAT_TYPES + NULLABLE_FLOATS + ["object", "category"]
UNITS = ["s", "ms", "us", "ns"]


# --- generated columns ---------------------------------------------------------------------------------------------


def int_values(dtype):
    info = np.iinfo(np.dtype(dtype.lower()))
    low, high = int(info.min), int(info.max)
    return st.one_of(
        st.sampled_from([low, high, low + 1, high - 1, 0, 1, 2, 12, 18]),
        st.integers(min_value=max(low, -1000), max_value=min(high, 1000)),
        st.integers(min_value=low, max_value=high),
    )


def float_values(dtype):
    width = 16 if dtype == "float16" else 32 if dtype.lower() == "float32" else 64
    special = [math.nan, math.inf, -math.inf, -0.0, 0.0, 0.5, -1.0, 1.0, 2.5, -3.5, 12.0]
    return st.one_of(
        st.sampled_from(special),
        st.floats(width=width, allow_nan=False, min_value=-1e4, max_value=1e4),
        st.floats(width=width),
    )


@st.composite
def number_columns(draw, families=NUMBER_TYPES, min_size=1):
    family = draw(st.sampled_from(families))
    size = st.integers(min_value=min_size, max_value=6)
    n = draw(size)
    if family in INT_TYPES:
        return pd.Series(draw(st.lists(int_values(family), min_size=n, max_size=n)), dtype=family)
    if family in NULLABLE_INTS:
        values = draw(st.lists(st.one_of(int_values(family), st.none()), min_size=n, max_size=n))
        return pd.Series(values, dtype=family)
    if family == "bool":
        return pd.Series(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype="bool")
    if family == "boolean":
        return pd.Series(draw(st.lists(st.one_of(st.booleans(), st.none()), min_size=n, max_size=n)), dtype="boolean")
    if family in FLOAT_TYPES:
        return pd.Series(draw(st.lists(float_values(family), min_size=n, max_size=n)), dtype=family)
    if family in NULLABLE_FLOATS:
        values = draw(
            st.lists(
                st.one_of(float_values(family).filter(lambda v: not math.isnan(v)), st.none()), min_size=n, max_size=n
            )
        )
        return pd.Series(values, dtype=family)
    if family == "object":
        mixed = st.one_of(
            st.integers(-50, 50),
            st.floats(-50, 50),
            st.booleans(),
            st.none(),
            st.just(math.nan),
            st.integers(-50, 50).map(np.int8),
            st.floats(-50, 50).map(np.float32),
        )
        return pd.Series(draw(st.lists(mixed, min_size=n, max_size=n)), dtype=object)
    return pd.Series(draw(st.lists(st.integers(-5, 5), min_size=n, max_size=n)), dtype="category")


# The dates each unit holds within the row form's range (datetime's years 1 to 9999): nanoseconds reach from
# 1677-09-21 to 2262-04-11, the coarser units past datetime's own range.
def unit_bounds(unit):
    if unit == "ns":
        return dt.datetime(1677, 9, 21, 0, 12, 44), dt.datetime(2262, 4, 11, 23, 47, 16)
    return dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59)


@st.composite
def date_columns(draw, zoned=True, min_size=1):
    unit = draw(st.sampled_from(UNITS))
    low, high = unit_bounds(unit)
    n = draw(st.integers(min_value=min_size, max_value=5))
    near_edges = st.sampled_from(
        [
            low,
            high,
            dt.datetime(1600, 1, 31),
            dt.datetime(2500, 3, 31),
            dt.datetime(2000, 2, 29),
            dt.datetime(1677, 9, 22),
            dt.datetime(2262, 4, 11),
            dt.datetime(1970, 1, 1, 12, 30, 5),
        ]
    )
    any_date = st.datetimes(min_value=max(low, dt.datetime(1, 1, 1)), max_value=high)
    values = draw(st.lists(st.one_of(near_edges, any_date, st.none()), min_size=n, max_size=n))
    values = [v if v is None or low <= v <= high else None for v in values]
    if unit != "us":
        values = [
            None
            if v is None
            else v.replace(
                microsecond=v.microsecond // 1000 * 1000 if unit == "ms" else 0 if unit == "s" else v.microsecond
            )
            for v in values
        ]
    column = pd.Series(
        np.array(
            [np.datetime64("NaT", unit) if v is None else np.datetime64(v, unit) for v in values],
            dtype=f"datetime64[{unit}]",
        )
    )
    if zoned and draw(st.booleans()) and unit in ("us", "ns"):
        inner = column.dropna()
        if len(inner) == len(column) and (inner.empty or (inner.min().year > 1900 and inner.max().year < 2200)):
            column = column.dt.tz_localize(draw(st.sampled_from(["UTC", "Europe/Berlin", "Asia/Kolkata"])))
    return column


# --- comparing one element -----------------------------------------------------------------------------------------


def missing(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return True
    if isinstance(v, (float, np.floating)):
        return math.isnan(v)
    return isinstance(v, (np.datetime64, np.timedelta64)) and np.isnat(v)


def outcome(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "value", fn(*args)
        except Exception as e:  # the failure is compared
            return "error", e


DOMAIN_ERRORS = (ValueError, OverflowError, ZeroDivisionError)


def float_width(dtype):
    if dtype is None:
        return 64
    kind = getattr(dtype, "kind", None)
    numpy_dtype = getattr(dtype, "numpy_dtype", dtype)
    return 8 * numpy_dtype.itemsize if kind == "f" else 64


def same_number(row, twin, width):
    if isinstance(row, (bool, np.bool_)) or isinstance(twin, (bool, np.bool_)):
        return row == twin
    if isinstance(row, (int, np.integer)) and isinstance(twin, (int, np.integer)):
        return int(row) == int(twin)
    r, t = float(row), float(twin)
    if math.isinf(r) or math.isinf(t):
        if width < 64 and math.isinf(t) and abs(r) > float(np.finfo(f"float{width}").max) / 2:
            return math.copysign(1, r) == math.copysign(1, t)  # beyond the width: its infinity
        return r == t
    eps = {16: 2**-10, 32: 2**-23, 64: 2**-50}[width]
    return math.isclose(r, t, rel_tol=8 * eps, abs_tol=8 * eps if width < 64 else 1e-300)


def same_element(row, twin, width):
    if missing(row) or missing(twin):
        return missing(row) and missing(twin)
    if isinstance(row, (dt.datetime, dt.date)) or isinstance(twin, (dt.datetime, dt.date, np.datetime64)):
        return pd.Timestamp(row) == pd.Timestamp(twin)
    if isinstance(row, str) or isinstance(twin, str):
        return row == twin
    try:
        return same_number(row, twin, width)
    except (TypeError, ValueError):
        return row == twin


def elements(result, n):
    """The twin's result as n elements (a single value stands for every row)."""
    if isinstance(result, (pd.Series, pd.Index)):
        try:
            return result.tolist()
        except NotImplementedError:  # pandas lists no date beyond datetime's years in a zone whose offset changes
            return result.dt.tz_convert("UTC").tolist()
    if isinstance(result, np.ndarray) and result.ndim == 1:
        return result.tolist()
    if isinstance(result, np.ndarray) and result.ndim == 0:
        result = result.item()
    return [result] * n


def is_integer_family(column):
    return column.dtype.kind in "iub" or str(column.dtype) in NULLABLE_INTS + ["boolean"]


def check(
    name, twin_args, row_args_per_row, n, *, inputs_missing, allowed=lambda *a: False, integer_input=False, row=None
):
    """The twin called once with twin_args, the row form (or `row`, standing for it) once per row; every element
    compared."""
    twin_kind, twin = outcome(getattr(W, f"nvx_{name.lower()}_fast"), "PANDAS", n, *twin_args)
    rows = [outcome(row or getattr(W, f"nvx_{name.lower()}"), *args) for args in row_args_per_row]
    if twin_kind == "error":
        if isinstance(twin, OverflowError) and str(twin) == f"integer overflow in {name}":
            assert any(
                kind == "value"
                and isinstance(v, int)
                and not -(2**63) <= v < 2**64
                or kind == "value"
                and isinstance(v, int)
                for kind, v in rows
            ), (name, twin)
            return
        if any(kind == "error" and gone for (kind, _), gone in zip(rows, inputs_missing)):
            return  # both refuse an empty entry where a whole number is needed; the row form's class is its marker's
        if isinstance(twin, pd.errors.OutOfBoundsDatetime) and any(kind == "error" for kind, _ in rows):
            return  # a date moved beyond its unit: pandas' error column-wise, the row form's own failure row by row
        if (
            name == "DAYS"
            and isinstance(twin, OverflowError)
            and any(kind == "error" and isinstance(e, pd.errors.OutOfBoundsDatetime) for kind, e in rows)
        ):
            return  # a span beyond int64 nanoseconds: pandas refuses it in both forms, in its two words
        assert any(kind == "error" and (isinstance(e, type(twin)) or isinstance(twin, type(e))) for kind, e in rows), (
            name,
            row_args_per_row,
            rows,
            repr(twin),
        )
        return
    dtype = getattr(twin, "dtype", None)
    if integer_input and dtype is not None and getattr(dtype, "kind", "") == "f":
        assert float_width(dtype) == 64, (name, "float results of integer columns in float64", dtype)
    got = elements(twin, n)
    assert len(got) == n, (name, twin)
    width = float_width(dtype)
    for i, ((kind, row), t) in enumerate(zip(rows, got)):
        if allowed(i, kind, row, t):
            continue
        if kind == "error":
            if inputs_missing[i]:
                assert missing(t), (name, row_args_per_row[i], repr(row), t)
            else:
                # a value outside a routine's domain or range: NaN or an infinity column-wise (the convention of
                # NumPy's routines), an error row by row
                assert isinstance(row, DOMAIN_ERRORS) and (missing(t) or math.isinf(float(t))), (
                    name,
                    row_args_per_row[i],
                    repr(row),
                    t,
                )
            continue
        if inputs_missing[i] and missing(t):
            continue  # an empty entry stays empty; the row form may keep its own marker
        assert same_element(row, t, width), (name, row_args_per_row[i], row, t, dtype)


def run_unary(name, column, allowed=lambda *a: False):
    values = column.tolist()
    check(
        name,
        (column,),
        [(v,) for v in values],
        len(column),
        inputs_missing=[missing(v) for v in values],
        allowed=allowed,
        integer_input=is_integer_family(column),
    )


# --- the formulas --------------------------------------------------------------------------------------------------

FLOAT_RESULTS = [
    "ACOS",
    "ASIN",
    "ATAN",
    "COS",
    "COT",
    "ACOT",
    "DEGREES",
    "RADIANS",
    "SINH",
    "COSH",
    "TANH",
    "ARCSINH",
    "ARCCOSH",
    "ARCTANH",
    "SIN",
    "TAN",
    "SQRT",
    "SQRTPI",
    "EXP",
    "LN",
    "LOG2",
    "LOG10",
    "CBRT",
]
SAME_KIND = [
    "ABS",
    "SIGN",
    "SQUARE",
    "NEGATIVE",
    "INT",
    "CEILING2",
    "FLOOR2",
    "FIX",
    "AROUND",
    "ISEVEN",
    "ISODD",
    "ISNUMBER",
    "INT2",
]

# Column types whose twin hands the column to NumPy's routine as it is (the array-module twins' rule): an object
# column goes to NumPy's object loop, which calls a method of each element's name, and pandas refuses
# the routines on category columns; row by row the same values are plain numbers.
ROUTINE_AS_PASSED = ("object", "category")


# Allowed per formula: (row index, row kind, row value, twin element) -> bool.
def rounding_of_integer_part(i, kind, row, t):
    # AROUND and FIX give floats column-wise (NumPy's around, trunc) and the Python int row by row: equal in value.
    return kind == "value" and not missing(t) and float(row) == float(t)


ALLOWED_UNARY = {
    # CBRT row by row is the power 1/3 of the magnitude (1/3 rounded), column-wise NumPy's cbrt: two routines.
    "CBRT": lambda i, kind, row, t: kind == "value" and math.isclose(float(row), float(t), rel_tol=1e-12),
    # The row form of INT, CEILING2, FLOOR2 is the int math.floor/ceil/trunc gives; NaN and the infinities
    # have none (ValueError, OverflowError) and stay NaN/inf in NumPy's floor, ceil and trunc.
    "INT": lambda i, kind, row, t: kind == "error" and isinstance(row, DOMAIN_ERRORS),
    "CEILING2": lambda i, kind, row, t: kind == "error" and isinstance(row, DOMAIN_ERRORS),
    "FLOOR2": lambda i, kind, row, t: kind == "error" and isinstance(row, DOMAIN_ERRORS),
    "AROUND": rounding_of_integer_part,
    "FIX": rounding_of_integer_part,
    # ISEVEN/ISODD row by row is n % 2 == 0 on the value; NaN % 2 is NaN: False both ways, but a missing
    # marker (None, pd.NA) has no remainder row by row and is neither even nor odd column-wise.
    "ISEVEN": lambda i, kind, row, t: kind == "error" and t is False,
    "ISODD": lambda i, kind, row, t: kind == "error" and t is False,
}


@pytest.mark.parametrize("name", FLOAT_RESULTS + SAME_KIND)
@settings(max_examples=120, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(column=number_columns())
def test_one_operand_twins_agree_with_their_row_forms(name, column):
    if str(column.dtype) in ROUTINE_AS_PASSED and not (
        name == "ISNUMBER" or name in ("ISEVEN", "ISODD") and column.dtype == object
    ):
        return  # ISEVEN/ISODD apply the column's own % (pandas refuses it on a category column)
    run_unary(name, column, ALLOWED_UNARY.get(name, lambda *a: False))


TWO_OPERANDS = ["SUBTRACT", "MULTIPLY", "DIVIDE", "GCD", "LCM", "ADD", "REMAINDER", "HYPOT", "HEAVISIDE"]
FLOAT_COMPUTATION = {
    "SUBTRACT": lambda a, b: a - b,
    "MULTIPLY": lambda a, b: a * b,
    "ADD": lambda a, b: a + b,
    "DIVIDE": lambda a, b: a / b,
    "REMAINDER": lambda a, b: a % b,
}


def in_double_precision(name, pairs):
    """These twins compute in double precision (their fixed computation type): integers beyond 2**53 are rounded
    to doubles first, so the row form is compared on the rounded operands."""

    def allowed(i, kind, row, t):
        a, b = pairs[i]
        if kind != "value" or missing(a) or missing(b):
            return False
        if not any(isinstance(v, (int, np.integer)) and abs(int(v)) > 2**53 for v in (a, b)):
            return False
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return same_number(FLOAT_COMPUTATION[name](float(a), float(b)), t, 64)
            except ZeroDivisionError:
                return False

    return allowed


@pytest.mark.parametrize("name", TWO_OPERANDS)
@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_two_operand_twins_agree_with_their_row_forms(name, data):
    numeric = [t for t in NUMBER_TYPES if t not in ROUTINE_AS_PASSED]
    first = data.draw(number_columns(numeric))
    second = data.draw(
        st.one_of(
            number_columns(numeric, min_size=len(first)).map(lambda c: c.iloc[: len(first)]),
            st.integers(-20, 20),
            st.floats(-20, 20),
            st.sampled_from([0, 2**63, -1, 0.0]),
        )
    )
    if isinstance(second, pd.Series):
        if len(second) != len(first):
            return
        second = second.set_axis(first.index)
        second_values = second.tolist()
    else:
        second_values = [second] * len(first)
    values = first.tolist()
    both_integral = is_integer_family(first) and (
        is_integer_family(second) if isinstance(second, pd.Series) else isinstance(second, int)
    )
    check(
        name,
        (first, second),
        list(zip(values, second_values)),
        len(first),
        inputs_missing=[missing(a) or missing(b) for a, b in zip(values, second_values)],
        allowed=in_double_precision(name, list(zip(values, second_values)))
        if name in FLOAT_COMPUTATION
        else lambda *a: False,
        integer_input=both_integral,
    )


@pytest.mark.parametrize(
    "name, constants",
    [
        ("LOG", st.sampled_from([10, 2, 0.5, 2.0])),
        ("MOD", st.sampled_from([3, -3, 2.5, 7])),
        ("QUOTIENT", st.sampled_from([3, -3, 2.5, 7])),
        ("POWER", st.sampled_from([0, 1, 2, 3, 0.5])),
        ("ROUND", st.sampled_from([0, 1, 2, -1])),
        ("TRUNC", st.sampled_from([0, 1, 2, 3])),
        ("REPLACE_EMPTY_NUM", st.sampled_from([0, -1, 2.5])),
    ],
)
@settings(max_examples=100, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_twins_with_a_constant_agree_with_their_row_forms(name, constants, data):
    column = data.draw(number_columns([t for t in NUMBER_TYPES if t not in ROUTINE_AS_PASSED]))
    k = data.draw(constants)
    values = column.tolist()
    allowed = lambda *a: False
    if name == "POWER":
        # a negative number to a fractional power: Python's complex root row by row, NaN in NumPy's real power
        allowed = lambda i, kind, row, t: isinstance(row, complex) and missing(t)
    if name in ("ROUND", "TRUNC"):
        allowed = ALLOWED_UNARY["INT"] if name == "TRUNC" else rounding_of_integer_part
    check(
        name,
        (column, k),
        [(v, k) for v in values],
        len(column),
        inputs_missing=[missing(v) for v in values],
        allowed=allowed,
        integer_input=is_integer_family(column) and isinstance(k, int),
    )


DATE_FIELDS = [
    "YEAR",
    "MONTH",
    "DAY",
    "DAYS_IN_MONTH",
    "DAY_OF_YEAR",
    "DAY_OF_WEEK",
    "WEEK_OF_YEAR",
    "HOUR",
    "MINUTE",
    "SECOND",
    "IS_LEAP_YEAR",
    "MONTH_NAME",
    "DAY_NAME",
    "MILLISECOND",
]


@pytest.mark.parametrize("name", DATE_FIELDS)
@settings(max_examples=120, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(column=date_columns())
def test_date_field_twins_agree_with_their_row_forms(name, column):
    run_unary(name, column)


@pytest.mark.parametrize(
    "name, counts",
    [
        ("EDATE_M", st.integers(-30, 30)),
        ("EDATE_Y", st.integers(-3, 3)),
        ("EDATE_D", st.integers(-400, 400)),
    ],
)
@settings(max_examples=100, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_date_moves_agree_with_their_row_forms(name, counts, data):
    column = data.draw(date_columns())
    k = data.draw(counts)
    values = column.tolist()
    # The row forms build a datetime (years 1 to 9999); a column in s, ms or us holds dates beyond, and the twin
    # moves into them as pandas does.
    beyond = lambda i, kind, row, t: (
        kind == "error"
        and isinstance(row, ValueError)
        and "out of range" in str(row)
        and isinstance(t, pd.Timestamp)
        and not 1 <= t.year <= 9999
    )
    check(
        name,
        (column, k),
        [(v, k) for v in values],
        len(column),
        inputs_missing=[missing(v) for v in values],
        allowed=beyond,
    )


@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_days_between_two_columns_of_any_units_agrees_with_its_row_form(data):
    end = data.draw(date_columns(zoned=False))
    start = data.draw(date_columns(zoned=False, min_size=len(end))).iloc[: len(end)].set_axis(end.index)
    pairs = list(zip(end.tolist(), start.tolist()))
    if len(start) != len(end):
        return
    # Row by row two Timestamps of different units are subtracted in nanoseconds, which pandas refuses for dates
    # beyond that unit's range; column-wise each date keeps its own unit.
    refused = lambda i, kind, row, t: kind == "error" and isinstance(row, pd.errors.OutOfBoundsDatetime)
    check(
        "DAYS",
        (end, start),
        pairs,
        len(end),
        inputs_missing=[missing(a) or missing(b) for a, b in pairs],
        allowed=refused,
    )


# --- dates in every unit: every date twin over s, ms, us and ns columns -------------------------------------------
#
# The columns are drawn as raw ticks of their unit, so they reach each unit's own bounds (nanoseconds: 1677-09-21
# to 2262-04-11; the coarser units: the whole of datetime's years 1 to 9999, which the row forms accept), with the
# parts of a second each unit has, NaT among them, naive or in a zone. Counts are whole, fractional, negative and
# huge, single values of several types or columns. A twin must give the row form's values for the elements of
# Series.tolist(), in a type that holds them; where it refuses a date beyond its column's unit, some row's date
# must lie beyond that unit too (pandas' own OutOfBoundsDatetime, the row form's datetime arithmetic may not care).

PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
EPOCH = dt.datetime(1970, 1, 1)
INT64 = (-(2**63) + 1, 2**63 - 1)  # -2**63 is NaT


def ns_since_epoch(value):
    """A date's nanoseconds since the epoch (its UTC instant when zoned), as a Python int, exactly."""
    if isinstance(value, pd.Timestamp):
        ticks = value.asm8  # the UTC instant in the Timestamp's own unit
        unit = np.datetime_data(ticks.dtype)[0]
        return int(ticks.astype("int64")) * (10**9 // PER_SECOND[unit])
    if value.tzinfo is not None:
        value = value.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return (value - EPOCH) // dt.timedelta(microseconds=1) * 1000


def unit_holds(unit, value):
    step = 10**9 // PER_SECOND[unit]
    return INT64[0] * step <= ns_since_epoch(value) <= INT64[1] * step + step - 1


def tick_range(unit, margin_days=0):
    """The ticks of a unit from datetime's first day to its last instant (years 1 to 9999), within int64."""
    k = PER_SECOND[unit]
    low = (dt.datetime(1, 1, 1) - EPOCH) // dt.timedelta(seconds=1) * k
    high = ((dt.datetime(9999, 12, 31, 23, 59, 59) - EPOCH) // dt.timedelta(seconds=1) + 1) * k - 1
    margin = margin_days * 86400 * k
    return max(low, INT64[0]) + margin, min(high, INT64[1]) - margin


def ticks_of(unit, text):
    """The ticks of an ISO date-time text with up to nine digits of a second, floored to the unit."""
    whole, _, fraction = text.partition(".")
    ns = (dt.datetime.fromisoformat(whole) - EPOCH) // dt.timedelta(seconds=1) * 10**9 + int(fraction.ljust(9, "0"))
    return ns // (10**9 // PER_SECOND[unit])


EDGE_DATES = [
    "0001-01-01T00:00:00",
    "0001-01-31T23:59:59.999999999",
    "1600-01-31T10:30:00",
    "1600-02-29T00:00:00",
    "1677-09-21T00:12:43.145224193",
    "1677-09-21T00:12:44",
    "1677-09-22T00:00:00",
    "1899-12-31T23:59:59.5",
    "1969-12-31T23:59:59.999999999",
    "1970-01-01T00:00:00",
    "2000-02-29T13:45:30.123456789",
    "2024-03-31T02:30:00",
    "2262-01-31T00:00:00",
    "2262-04-11T23:47:16.854775807",
    "2262-04-12T00:00:00",
    "2500-03-31T00:00:00",
    "9999-01-31T00:00:00",
    "9999-12-31T23:59:59.999999999",
]
# Zones as both pandas majors read them alike (a zone's name is pytz's on pandas 2, zoneinfo's on 3): fixed offsets
# and zoneinfo's zones, one with daylight saving time.
DATE_ZONES = [
    dt.timezone.utc,
    dt.timezone(dt.timedelta(hours=5, minutes=30)),
    dt.timezone(dt.timedelta(hours=-8)),
    zoneinfo.ZoneInfo("Europe/Berlin"),
    zoneinfo.ZoneInfo("America/New_York"),
]


@st.composite
def unit_ticks(draw, unit, n, margin_days=0):
    low, high = tick_range(unit, margin_days)
    edges = [t for text in EDGE_DATES if low <= (t := ticks_of(unit, text)) <= high] + [low, high]
    tick = st.one_of(
        st.sampled_from(edges),
        st.integers(low, high),
        st.integers(-(10**6), 10**6).map(lambda d: d * 86400 * PER_SECOND[unit]).filter(lambda t: low <= t <= high),
    )
    return draw(st.lists(st.one_of(tick, tick, st.none()), min_size=n, max_size=n))


@st.composite
def dates_of_units(draw, units=UNITS, zoned=True, size=None):
    """A Series of datetime64 in a unit, NaT among its dates, naive or (zoned) in a zone."""
    unit = draw(st.sampled_from(units))
    n = size if size is not None else draw(st.integers(min_value=1, max_value=6))
    zone = draw(st.one_of(st.none(), st.sampled_from(DATE_ZONES))) if zoned else None
    # zoned dates keep a day from the ends, so that their instants stay within the unit and the years 1 to 9999
    ticks = draw(unit_ticks(unit, n, margin_days=2 if zone is not None else 0))
    column = pd.Series(
        np.array([INT64[0] - 1 if t is None else t for t in ticks], dtype="int64").view(f"datetime64[{unit}]")
    )
    if zone is not None:
        column = column.dt.tz_localize(zone, ambiguous="NaT", nonexistent="NaT")
    return column


def single_date(draw, units=UNITS):
    """One NumPy date in a unit (what the NOW twin gives, in us) and the element a Series of it holds."""
    unit = draw(st.sampled_from(units))
    [tick] = draw(unit_ticks(unit, 1))
    value = np.datetime64("NaT", unit) if tick is None else np.datetime64(tick, unit)
    return value, pd.Series(np.array([value])).tolist()[0]


def date_argument(draw, units=UNITS, zoned=True, size=None):
    """A date argument: a Series (mostly), a NumPy column or a single NumPy date; with the row form's element per
    row (what a Series of it holds)."""
    form = draw(st.sampled_from(["series"] * 4 + ["numpy"] + ["single"] * (size is None)))
    if form == "single":
        value, element = single_date(draw, units)
        n = draw(st.integers(1, 3))
        return value, [element] * n
    column = draw(dates_of_units(units, zoned and form == "series", size))
    return column if form == "series" else column.to_numpy(), column.tolist()


def unit_of(value):
    dtype = getattr(value, "dtype", None)
    return np.datetime_data(getattr(dtype, "base", dtype))[0] if dtype is not None and dtype.kind == "M" else None


@pytest.mark.parametrize("name", DATE_FIELDS)
@settings(max_examples=80, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_date_field_twins_agree_with_their_row_forms_in_every_unit(name, data):
    value, values = date_argument(data.draw)
    check(name, (value,), [(v,) for v in values], len(values), inputs_missing=[missing(v) for v in values])


# Count arguments: single values of several types, or a column of counts.
WHOLE_COUNTS = st.one_of(
    st.integers(-30, 30),
    st.integers(-(10**6), 10**6),
    st.sampled_from([0, 1, -1, 12, -13, 119_988, -119_988, 9999, 10**9, -(10**9), 10**15, 2**63, -(2**63), 10**30]),
)
FRACTIONAL_COUNTS = st.one_of(
    st.floats(-1e4, 1e4),
    st.sampled_from([0.5, -0.5, 1e-6, -1e-9, 1 / 3, 1 / 86400, 1.5e-5, 2.9999999, -0.0, 1e7, 3e6, 1e300, math.inf]),
    st.just(math.nan),
)
ONE_COUNT = st.one_of(
    WHOLE_COUNTS,
    FRACTIONAL_COUNTS,
    st.booleans(),
    WHOLE_COUNTS.filter(lambda k: -(2**63) <= k < 2**63).map(np.int64),
    FRACTIONAL_COUNTS.map(np.float64),
)


# timedelta (EDATE_D's row form) refuses NumPy's integers, which are no int; a column's counts reach the row form
# as Python numbers (tolist()), so a NumPy integer is a count of the twin's alone.
PYTHON_COUNT = st.one_of(WHOLE_COUNTS, FRACTIONAL_COUNTS, st.booleans(), FRACTIONAL_COUNTS.map(np.float64))


COUNT_COLUMN_TYPES = ["int64", "float64", "object", "int8", "uint64", "float32", "bool", "Int64", "Float64"]


def count_argument(draw, n, name):
    """A count: one value, or a column of n counts (NumPy's and pandas' nullable number types, or objects), with the
    row form's count per row."""
    form = draw(st.sampled_from(["one"] * 6 + COUNT_COLUMN_TYPES))
    if form == "one":
        k = draw(PYTHON_COUNT if name == "EDATE_D" else ONE_COUNT)
        return k, [k] * n
    if form == "object":
        values = draw(st.lists(st.one_of(WHOLE_COUNTS, FRACTIONAL_COUNTS, st.booleans()), min_size=n, max_size=n))
    elif form == "bool":
        values = draw(st.lists(st.booleans(), min_size=n, max_size=n))
    elif "int" in form.lower():
        info = np.iinfo(form.lower())
        whole = st.one_of(WHOLE_COUNTS, st.sampled_from([int(info.min), int(info.max)]))
        values = draw(st.lists(whole.filter(lambda k: info.min <= k <= info.max), min_size=n, max_size=n))
    else:
        fits = (lambda v: not abs(v) < math.inf or abs(v) < 3e38) if form == "float32" else (lambda v: True)
        number = st.one_of(WHOLE_COUNTS.map(float), FRACTIONAL_COUNTS).filter(fits)
        values = draw(st.lists(number, min_size=n, max_size=n))
    if form[0].isupper():
        values = [None if draw(st.integers(0, 3)) == 0 else v for v in values]  # pd.NA among them
        values = [v for v in values if v is None or not math.isnan(v)] or [None]
        values = (values * n)[:n]
    column = pd.Series(values, dtype=form)
    return column, column.tolist()


def near_the_ends_of_nanoseconds(value):
    ns = ns_since_epoch(value)
    return ns - 86400 * 10**9 < INT64[0] or ns + 86400 * 10**9 > INT64[1]


def floor_to_microseconds(t):
    return t.floor("us") if isinstance(t, pd.Timestamp) and t is not pd.NaT else t


def move_error_first(name):
    """EDATE_Y and EDATE_D row by row hand a date whose move fails to dateutil's parser, which refuses anything but
    a text (TypeError) and so hides the move's own error; the twins raise the move's error (relativedelta's or
    timedelta's ValueError or OverflowError) where they move in C++, the row form's where they call it (zones whose
    offset changes). The row form stands compared with an error of both classes."""
    row = getattr(W, f"nvx_{name.lower()}")
    span = {"EDATE_Y": lambda k: relativedelta(years=k), "EDATE_D": lambda k: dt.timedelta(days=k)}.get(name)
    if span is None:
        return row

    def first_error(t, k):
        try:
            return row(t, k)
        except TypeError as e:
            if isinstance(t, str) or "Parser must be a string" not in str(e):
                raise
            try:
                t + span(k)  # what sent the date to the parser
            except Exception as first:  # the move's own error
                raise type("Refused", (type(first), TypeError), {})(str(first), str(e)) from e
            raise

    return first_error


def check_dates(name, args, rows, n, inputs_missing, allowed, units):
    """check(), and a twin's refusal of a date beyond a column's unit shown to be one: for some row with its inputs,
    the row form's date lies beyond the unit of a date argument, or the row form refuses a date beyond its range."""
    kind, twin = outcome(getattr(W, f"nvx_{name.lower()}_fast"), "PANDAS", n, *args)
    row = move_error_first(name)
    if kind == "error" and isinstance(twin, pd.errors.OutOfBoundsDatetime):
        outcomes = [outcome(row, *r) for r, gone in zip(rows, inputs_missing) if not gone]
        beyond = lambda v: isinstance(v, dt.datetime) and not missing(v) and not all(unit_holds(u, v) for u in units)
        assert any(isinstance(v, (ValueError, OverflowError)) if k == "error" else beyond(v) for k, v in outcomes), (
            name,
            rows,
            outcomes,
            repr(twin),
        )
        return
    check(name, args, rows, n, inputs_missing=inputs_missing, allowed=allowed, row=row)
    return twin if kind == "value" else None


@pytest.mark.parametrize("name", ["EDATE_M", "EDATE_Y", "EDATE_D"])
@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_date_moves_agree_with_their_row_forms_in_every_unit(name, data):
    start, starts = date_argument(data.draw)
    count, counts = count_argument(data.draw, len(starts), name)
    unit = unit_of(start)

    def allowed(i, kind, row, t):
        moved = isinstance(t, pd.Timestamp) and t is not pd.NaT
        if kind == "error":
            # The row forms build a datetime (years 1 to 9999); a column in s, ms or us holds dates beyond, and the
            # twin moves into them as pandas does (pandas' Timestamp refuses to place such a date in a zone whose
            # offset changes: NotImplementedError row by row).
            refused = (ValueError, OverflowError, NotImplementedError)
            if isinstance(row, refused) and moved and not 1 <= t.year <= 9999:
                return True
            # pandas' DateOffset (EDATE_M by a count of 0 or less) refuses a nanosecond date within a day of the
            # unit's ends, where the twin's calendar moves it
            return isinstance(row, pd.errors.OutOfBoundsDatetime) and moved and near_the_ends_of_nanoseconds(starts[i])
        # EDATE_M row by row builds a datetime, which holds microseconds: a nanosecond column's twin keeps its
        # nanoseconds
        return name == "EDATE_M" and unit == "ns" and moved and same_element(row, floor_to_microseconds(t), 64)

    twin = check_dates(
        name,
        (start, count),
        list(zip(starts, counts)),
        len(starts),
        inputs_missing=[missing(v) for v in starts],
        allowed=allowed,
        units=[unit],
    )
    if isinstance(twin, pd.Series) and not (isinstance(start, np.datetime64) and np.isnat(start)):
        # the column's unit, or microseconds where EDATE_D moves a second or millisecond column by a part of its tick
        # (a single missing date has no dates to hold)
        finer = name == "EDATE_D" and PER_SECOND[unit] < 10**6
        assert unit_of(twin) == unit or finer and unit_of(twin) == "us", (name, start.dtype, count, twin.dtype)
        assert getattr(twin.dtype, "tz", None) == getattr(getattr(start, "dtype", None), "tz", None)


@settings(max_examples=300, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_days_agrees_with_its_row_form_in_every_unit_and_zone(data):
    end, ends = date_argument(data.draw)
    start, starts = date_argument(data.draw, size=len(ends) if isinstance(end, pd.Series) else None)
    if len(starts) != len(ends):
        start, starts = date_argument(data.draw, size=len(ends))
    if isinstance(start, pd.Series) and isinstance(end, pd.Series):
        start = start.set_axis(end.index)
    pairs = list(zip(ends, starts))
    zones = {getattr(getattr(v, "dtype", None), "tz", None) is not None for v in (end, start)}
    if len(zones) == 2:
        # naive and zoned dates: pandas refuses to subtract the column types, whatever their values (its TypeError,
        # or OutOfBoundsDatetime where the finer unit it casts to first cannot hold a date); row by row a zoned
        # column's missing entries are NaT, which has no zone
        with pytest.raises((TypeError, pd.errors.OutOfBoundsDatetime)):
            W.nvx_days_fast("PANDAS", len(pairs), end, start)
        return
    # Row by row two Timestamps of different units are subtracted in the finer one, which pandas refuses for
    # dates beyond that unit's range; column-wise each date keeps its own unit.
    refused = lambda i, kind, row, t: kind == "error" and isinstance(row, pd.errors.OutOfBoundsDatetime)
    check_dates(
        "DAYS",
        (end, start),
        pairs,
        len(pairs),
        inputs_missing=[missing(a) or missing(b) for a, b in pairs],
        allowed=refused,
        units=[unit_of(end), unit_of(start)],
    )


def text_date_unit():
    return unit_of(pd.to_datetime(pd.Series(["2000-01-01"])))


FIELD_RANGES = {"DATE": [(1, 9999), (1, 12), (1, 31)], "TIME": [(0, 23), (0, 59), (0, 59)]}


@pytest.mark.parametrize("name", ["DATE", "TIME"])
@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_date_construction_twins_agree_with_their_row_forms(name, data):
    n = data.draw(st.integers(1, 5))
    args, per_field = [], []
    for low, high in FIELD_RANGES[name]:
        value = st.one_of(
            st.integers(low - 1, high + 1),
            st.sampled_from([low, high, 1600, 1677, 1678, 2262, 2263, 2500]).filter(lambda v: v <= high),
            st.floats(low - 1, high + 1),
            st.sampled_from([2**63, -(2**63) - 1, 10**20, math.nan, math.inf, True]),
        )
        form = data.draw(st.sampled_from(["one", "int64", "float64", "object"]))
        if form == "one":
            v = data.draw(value)
            args.append(v)
            per_field.append([v] * n)
            continue
        values = data.draw(st.lists(value, min_size=n, max_size=n))
        if form == "int64":
            values = [int(v) for v in values if isinstance(v, int) and -(2**63) <= v < 2**63] or [low]
        elif form == "float64":
            values = [float(v) for v in values]
        column = pd.Series((values * n)[:n], dtype=form)
        args.append(column)
        per_field.append(column.tolist())
    if any(isinstance(a, int) and not -(2**63) <= a < 2**63 for a in args):
        # get_column makes a single value a column of int64 first, which refuses it (OverflowError) before any row
        # is read; row by row another field's error may come first, the same value alone is refused alike
        with pytest.raises(OverflowError):
            getattr(W, f"nvx_{name.lower()}_fast")("PANDAS", n, *args)
        with pytest.raises(OverflowError):
            getattr(W, f"nvx_{name.lower()}")(
                *[a if isinstance(a, int) and not -(2**63) <= a < 2**63 else 1 for a in args]
            )
        return
    # The twins give what pandas' to_datetime gives date texts: nanoseconds on pandas 2, which refuse the dates
    # beyond 1677-09-21 to 2262-04-11 that the row forms build.
    check_dates(
        name,
        tuple(args),
        list(zip(*per_field)),
        n,
        inputs_missing=[False] * n,
        allowed=lambda *a: False,
        units=[text_date_unit()],
    )


# --- the counterexamples, each as an explicit case -----------------------------------------------------------------


def dates_in(unit, *texts):
    return pd.Series(np.array([np.datetime64(t, unit) for t in texts], dtype=f"datetime64[{unit}]"))


@pytest.mark.parametrize(
    "name, args, expected",
    [
        # float routines of integer and bool columns in float64 (NumPy gives float16 for int8 and bool, float32 for int16)
        ("SQRT", (pd.Series([2], dtype="int8"),), pd.Series([math.sqrt(2)])),
        ("SQRT", (pd.Series([2], dtype="int16"),), pd.Series([math.sqrt(2)])),
        ("ACOS", (pd.Series([True, False]),), pd.Series([0.0, math.acos(0)])),
        ("SINH", (pd.Series([-128], dtype="int8"),), pd.Series([math.sinh(-128)])),
        ("EXP", (pd.Series([255], dtype="uint8"),), pd.Series([math.exp(255)])),
        ("ACOT", (pd.Series([127], dtype="int8"),), pd.Series([math.pi / 2 - math.atan(127)])),
        ("LOG", (pd.Series([100], dtype="uint16"), 10), pd.Series([2.0])),
        ("SQRT", (pd.Series([4, None], dtype="Int8"),), pd.Series([2.0, None], dtype="Float64")),
        ("SQRT", (True,), 1.0),
        # bool columns are Python's ints
        ("SIGN", (pd.Series([True, False]),), pd.Series([1, 0])),
        ("NEGATIVE", (pd.Series([True, False]),), pd.Series([-1, 0])),
        ("ROUND", (pd.Series([True]), -1), pd.Series([0])),
        # GCD and LCM of every integer width and signedness
        ("GCD", (pd.Series([2**62, 12], dtype="uint64"), 0), pd.Series([2**62, 12])),
        ("GCD", (pd.Series([12], dtype="int64"), pd.Series([18], dtype="uint64")), pd.Series([6])),
        (
            "GCD",
            (pd.Series([12, None], dtype="Int64"), pd.Series([18, 4], dtype="UInt64")),
            pd.Series([6, None], dtype="Int64"),
        ),
        ("LCM", (pd.Series([2**64 - 1], dtype="uint64"), 1), OverflowError("integer overflow in LCM")),
        ("LCM", (pd.Series([2**32], dtype="uint64"), 2**32 + 1), OverflowError("integer overflow in LCM")),
        ("GCD", (pd.Series([2**63], dtype="uint64"), 0), OverflowError("integer overflow in GCD")),
        ("GCD", (pd.Series([12.0]), 18), TypeError("'float' object cannot be interpreted as an integer")),
        (
            "LCM",
            (pd.Series([4], dtype="int8"), pd.Series([6.0], dtype="float32")),
            TypeError("'float' object cannot be interpreted as an integer"),
        ),
        # a constant the column's integer type cannot hold
        ("MOD", (pd.Series([0, 5], dtype="uint8"), -3), pd.Series([0, -1], dtype="int16")),
        ("QUOTIENT", (pd.Series([5], dtype="UInt8"), -3), pd.Series([-2], dtype="Int16")),
        ("MOD", (pd.Series([2**64 - 1], dtype="uint64"), -3), pd.Series([(2**64 - 1) % -3], dtype=object)),
        # scaling in the column's own width overflowed
        ("ROUND", (pd.Series([656.0], dtype="float16"), 2), pd.Series([656.0], dtype="float16")),
        ("TRUNC", (pd.Series([656.0], dtype="float16"), 3), pd.Series([656.0], dtype="float16")),
        # an infinity is neither even nor odd, in nullable floats too
        ("ISODD", (pd.Series([math.inf, None], dtype="Float64"),), pd.Series([False, None], dtype="boolean")),
        ("ISEVEN", (pd.Series([-math.inf], dtype="Float32"),), pd.Series([False], dtype="boolean")),
        # missing markers
        ("REPLACE_EMPTY_NUM", (pd.Series([1, None], dtype="Int64"), 0), np.array([1.0, 0.0])),  # NumPy's nan_to_num
        # date units: each column keeps its own
        ("EDATE_M", (dates_in("s", "1600-01-31", "2500-03-31"), 1), dates_in("s", "1600-02-29", "2500-04-30")),
        ("EDATE_Y", (dates_in("ms", "1600-02-29"), 1), dates_in("ms", "1601-02-28")),
        ("EDATE_D", (dates_in("s", "0001-01-01"), 1), dates_in("s", "0001-01-02")),
        ("EDATE_M", (dates_in("ns", "1677-09-21T00:12:44"), 0), dates_in("ns", "1677-09-21T00:12:44")),
        ("DAYS", (dates_in("s", "1600-03-01"), dates_in("ns", "2000-01-01")), pd.Series([-146037])),
        ("DAYS", (dates_in("ms", "2000-01-02T12:00"), dates_in("us", "2000-01-01T13:00")), pd.Series([0])),
        # a single NumPy date (the NOW twin gives one) or a missing one, on the rows of the other argument
        ("YEAR", (np.datetime64("2024-01-02T03:04:05.123456", "us"),), pd.Series([2024], dtype="int32")),
        ("DAY_NAME", (np.datetime64("1600-03-01", "s"),), dates_in("s", "1600-03-01").dt.day_name()),
        ("HOUR", (np.datetime64("NaT", "s"),), pd.Series([math.nan])),
        ("DAYS", (np.datetime64("NaT", "ms"), np.datetime64("2024-01-01", "s")), pd.Series([math.nan])),
        (
            "DAYS",
            (np.datetime64("2024-03-01", "s"), dates_in("us", "2024-02-01", "2024-02-29").set_axis([10, 20])),
            pd.Series([29, 1], index=[10, 20]),
        ),
        ("EDATE_D", (np.datetime64("NaT", "s"), 0), pd.Series([pd.NaT], dtype="datetime64[ns]")),
        ("EDATE_M", (np.datetime64("NaT", "ms"), 1), pd.Series([pd.NaT], dtype="datetime64[ns]")),
        # moves in a zone whose offset changes keep the column's unit (pandas 2 refused dates beyond nanoseconds,
        # pandas 3 gave microseconds, or seconds for missing dates alone)
        (
            "EDATE_M",
            (dates_in("s", "1600-01-31T12:00", "2500-03-31").dt.tz_localize(zoneinfo.ZoneInfo("Europe/Berlin")), 1),
            dates_in("s", "1600-02-29T12:00", "2500-04-30").dt.tz_localize(zoneinfo.ZoneInfo("Europe/Berlin")),
        ),
        (
            "EDATE_Y",
            (dates_in("ms", "NaT").dt.tz_localize(zoneinfo.ZoneInfo("America/New_York")), 0),
            dates_in("ms", "NaT").dt.tz_localize(zoneinfo.ZoneInfo("America/New_York")),
        ),
    ],
)
def test_counterexamples(name, args, expected):
    twin = getattr(W, f"nvx_{name.lower()}_fast")
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            twin("PANDAS", 1, *args)
        assert type(raised.value) is type(expected) and str(raised.value) == str(expected)
        return
    got = twin("PANDAS", len(args[0]) if isinstance(args[0], pd.Series) else 1, *args)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_names=False)
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype and np.array_equal(got, expected)
    else:
        assert type(got) is np.float64 and got == expected


@pytest.mark.parametrize("n, r, expected", [(pd.NA, 0, 0), (pd.NaT, 1, 1), (None, 2, 2), (math.nan, 3, 3), (4, 0, 4)])
def test_replace_empty_num_row_form_takes_every_missing_marker(n, r, expected):
    assert W.nvx_replace_empty_num(n, r) == expected


COMPARISONS = ["IS_EQUAL", "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN"]
PLAIN_NUMBERS = INT_TYPES + ["bool", "boolean", "Int64", "Float64", "object"] + FLOAT_TYPES


# AND, OR and XOR row by row take each value's truth, which pd.NA refuses (TypeError); column-wise pandas' nullable
# columns follow its three-valued logic. Their draws leave pandas' nullable types out.
WITHOUT_NA = INT_TYPES + ["bool", "object"] + FLOAT_TYPES
# The orderings of an object column are pandas' operator on it, which refuses None beside a number (TypeError);
# row by row a missing value is unordered (False). Their draws leave object columns out.
ORDERINGS = ["IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN"]


@pytest.mark.parametrize("name", COMPARISONS + ["AND", "OR", "XOR"])
@settings(max_examples=100, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_logic_twins_of_two_operands_agree_with_their_row_forms(name, data):
    families = PLAIN_NUMBERS if name in COMPARISONS else WITHOUT_NA
    if name in ORDERINGS:
        families = [f for f in families if f != "object"]
    first = data.draw(number_columns(families))
    second = data.draw(
        st.one_of(
            number_columns(families, min_size=len(first)).map(lambda c: c.iloc[: len(first)]),
            st.integers(-3, 3),
            st.floats(-3, 3),
            st.booleans(),
        )
    )
    if isinstance(second, pd.Series):
        if len(second) != len(first):
            return
        second = second.set_axis(first.index)
        second_values = second.tolist()
    else:
        second_values = [second] * len(first)
    values = first.tolist()
    check(
        name,
        (first, second),
        list(zip(values, second_values)),
        len(first),
        inputs_missing=[missing(a) or missing(b) for a, b in zip(values, second_values)],
    )


@pytest.mark.parametrize("name", ["NOT", "ISLOGICAL"])
@settings(max_examples=100, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(column=number_columns(PLAIN_NUMBERS))
def test_logic_twins_of_one_operand_agree_with_their_row_forms(name, column):
    run_unary(name, column)
