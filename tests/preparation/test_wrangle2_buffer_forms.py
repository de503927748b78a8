"""The column-wise loops read a column's buffer in place: contiguous, strided, reversed, unaligned, a single value,
or long enough to run in several chunks. The form of the buffer never changes a twin's answer: each twin that runs a
C++ pass gives, for every form of its operands, what it gives for a contiguous copy of them (values, dtype, errors
and warnings alike), in every element kind the loops read (float64, int64, bool)."""

import warnings

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
CHUNK = 2**18  # the loops' chunk: a long column crosses it

VALUES = {
    "float64": [1.5, -0.0, np.nan, np.inf, -2.25, 1e300, 5e-324, -7.0, 0.1, 2.5, -1e-300, 3.0],
    "int64": [3, -2, 0, 7, -(2**31), 2**31 - 1, 12, -9, 1, 2**20, -1, 5],
    "bool": [True, False, True, True, False, True, False, False, True, True, False, True],
}


def unaligned(values):
    """The same elements in a buffer one byte off their alignment."""
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(values.dtype)
    out[:] = values
    assert not out.flags.aligned or values.itemsize == 1
    return out


FORMS = {
    "contiguous": lambda v: v.copy(),
    "strided": lambda v: np.repeat(v, 2)[::2],
    "negative stride": lambda v: np.ascontiguousarray(v[::-1])[::-1],
    "unaligned": unaligned,
    "unaligned series": lambda v: pd.Series(unaligned(v), copy=False, name="x"),
    "series on a view": lambda v: pd.Series(np.repeat(v, 2)[::2], copy=False, index=np.arange(len(v)) * 2, name="x"),
}


def long_values(kind):
    """A column longer than a chunk, its last elements the table's values (where an overflow or flag lands)."""
    base = np.array(VALUES[kind], dtype=kind)
    return np.concatenate([np.resize(base[:4], CHUNK + 3), base])


def contiguous(v):
    if isinstance(v, pd.Series):
        return pd.Series(np.ascontiguousarray(v.to_numpy()), index=v.index, name=v.name)
    if isinstance(v, np.ndarray):
        return np.ascontiguousarray(v)
    return v


def outcome(twin, rows, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = twin("PANDAS", rows, *args)
        except Exception as e:
            result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same(got, expected, form):
    assert type(got) is type(expected), form
    if isinstance(expected, tuple):
        assert got == expected, form
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True, obj=form)
    else:
        assert np.asarray(got).dtype == np.asarray(expected).dtype, form
        np.testing.assert_array_equal(got, expected, err_msg=form)


# twin, the kinds it is asked with, its arguments around the column (c) and a second column (d) of the same form
TWINS = [
    ("abs", ("float64", "int64", "bool"), lambda c, d: (c,)),
    ("negative", ("float64", "int64", "bool"), lambda c, d: (c,)),
    ("square", ("float64", "int64", "bool"), lambda c, d: (c,)),
    ("power", ("float64", "int64"), lambda c, d: (c, 3)),
    ("power", ("int64",), lambda c, d: (c, 2)),
    ("int2", ("float64", "int64", "bool"), lambda c, d: (c,)),
    ("sqrtpi", ("float64", "int64"), lambda c, d: (c,)),
    ("round", ("float64",), lambda c, d: (c, 1)),
    ("round", ("float64", "int64"), lambda c, d: (c, -1)),
    ("trunc", ("float64", "int64"), lambda c, d: (c, 2)),
    ("mod", ("float64", "int64"), lambda c, d: (c, d)),
    ("mod", ("float64", "int64"), lambda c, d: (c, 3)),
    ("quotient", ("float64", "int64"), lambda c, d: (c, d)),
    ("quotient", ("int64",), lambda c, d: (c, 7)),
    ("divide", ("float64", "int64", "bool"), lambda c, d: (c, d)),
    ("divide", ("float64", "int64"), lambda c, d: (2.5, c)),
    ("gcd", ("int64", "bool"), lambda c, d: (c, d)),
    ("lcm", ("int64",), lambda c, d: (c, 6)),
    ("sum", ("float64", "int64", "bool"), lambda c, d: (c, d)),
    ("nanprod", ("float64", "int64"), lambda c, d: (c, d, c)),
    ("is_equal", ("float64", "int64", "bool"), lambda c, d: (c, d)),
    ("is_less_than", ("float64", "int64"), lambda c, d: (c, d)),
]
CASES = [(name, kind, args) for name, kinds, args in TWINS for kind in kinds]


# the reductions spread a single value over the rows (get_column) rather than give a scalar
ELEMENTWISE = [case for case in CASES if case[0] not in ("sum", "nanprod")]


def case_id(case):
    name, kind, _ = case
    return f"{name}-{kind}"


@pytest.mark.parametrize("case", CASES, ids=[f"{case_id(c)}-{i}" for i, c in enumerate(CASES)])
def test_twins_give_the_same_answer_for_every_form_of_their_buffers(case):
    name, kind, arguments = case
    twin = getattr(W, f"nvx_{name}_fast")
    first = np.array(VALUES[kind], dtype=kind)
    second = np.roll(first, 5)
    if kind != "bool":
        second[second == 0] = 3  # a zero divisor is NumPy's, in every form alike; kept out to reach the C++ pass
    for form, make in FORMS.items():
        args = arguments(make(first), make(second))
        got, got_warnings = outcome(twin, len(first), args)
        expected, expected_warnings = outcome(twin, len(first), tuple(contiguous(a) for a in args))
        assert_same(got, expected, form)
        assert got_warnings == expected_warnings, form


@pytest.mark.parametrize("case", ELEMENTWISE, ids=[f"{case_id(c)}-{i}" for i, c in enumerate(ELEMENTWISE)])
def test_twins_give_the_same_answer_for_a_single_value_as_for_a_column_of_one(case):
    name, kind, arguments = case
    twin = getattr(W, f"nvx_{name}_fast")
    for value in VALUES[kind][:6]:
        single = np.array(value, dtype=kind)
        column = np.array([value], dtype=kind)
        got, got_warnings = outcome(twin, 1, arguments(single, single))
        expected, expected_warnings = outcome(twin, 1, arguments(column, column))
        if isinstance(expected, tuple):
            assert got == expected
        else:  # a single value gives NumPy's scalar, or a 0-d array where a routine keeps one
            assert np.ndim(got) == 0 and np.asarray(got).dtype == np.asarray(expected).dtype
            np.testing.assert_array_equal(np.asarray(got).reshape(1), expected)
        assert got_warnings == expected_warnings


@pytest.mark.parametrize("case", CASES, ids=[f"{case_id(c)}-{i}" for i, c in enumerate(CASES)])
def test_twins_over_several_chunks_agree_with_the_contiguous_copy(case):
    name, kind, arguments = case
    twin = getattr(W, f"nvx_{name}_fast")
    first = long_values(kind)
    second = np.roll(first, 1)
    if kind != "bool":
        second[second == 0] = 3
    args = arguments(unaligned(first), np.repeat(second, 2)[::2])
    got, got_warnings = outcome(twin, len(first), args)
    expected, expected_warnings = outcome(twin, len(first), tuple(contiguous(a) for a in args))
    assert_same(got, expected, "unaligned and strided, several chunks")
    assert got_warnings == expected_warnings
