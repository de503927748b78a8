"""Formulas against the Python and NumPy operations they stand for, on generated values.

Row-wise functions must give what the Python built-in gives (value, type, error
and warning); column-wise twins what the NumPy routine gives (dtype, values,
sign of zero, the Series' index and name).
"""

import math
import warnings

import numpy as np
import pandas as pd
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from norvanecore.wrangle2 import WrangleC2

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def outcome(fn, *args):
    """(kind, result or error, warnings): everything a caller can observe."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", fn(*args))
        except Exception as e:  # the exception itself is compared
            result = ("error", (type(e), str(e)))
    return result + ([(w.category, str(w.message)) for w in caught],)


def same_scalar(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return math.isnan(b)
    return a == b and (not isinstance(a, (float, np.floating)) or math.copysign(1, a) == math.copysign(1, b))


def assert_same_column(result, expected):
    assert type(result) is type(expected)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(result, expected, check_exact=True)
        assert result.index.equals(expected.index)
        result, expected = result.to_numpy(), expected.to_numpy()
    assert result.dtype == expected.dtype and result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)
    if result.dtype.kind == "f":
        assert np.array_equal(np.signbit(result), np.signbit(expected))


# --- ABS row-wise: Python's abs ------------------------------------------------------

numbers = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.sampled_from([INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MIN - 1, -0.0, math.nan, -math.inf]),
    st.floats(),
    st.booleans(),
    hnp.from_dtype(np.dtype("int64")).map(np.int64),
    hnp.from_dtype(np.dtype("float64")).map(np.float64),
    st.none(),
    st.text(max_size=3),
)


@settings(max_examples=300, deadline=None)
@given(numbers)
def test_abs_row_wise_is_pythons_abs(n):
    kind, got, got_warnings = outcome(WrangleC2.nvx_abs, n)
    expected_kind, expected, expected_warnings = outcome(abs, n)
    if type(n) is np.int64 and n == INT64_MIN:
        # NumPy wraps the most negative value around (with a warning); both forms refuse it, as the twin does.
        expected_kind, expected, expected_warnings = "error", (OverflowError, "integer overflow in ABS"), []
    assert kind == expected_kind and got_warnings == expected_warnings
    assert same_scalar(got, expected) if kind == "value" else got == expected


# --- ABS column-wise: NumPy's absolute -----------------------------------------------

KINDS = {
    "int64": st.integers(min_value=INT64_MIN, max_value=INT64_MAX) | st.sampled_from([INT64_MIN, INT64_MAX]),
    "float64": st.floats() | st.sampled_from([-0.0, math.nan, -math.inf]),
    "bool": st.booleans(),
}


@st.composite
def columns(draw):
    dtype = draw(st.sampled_from(sorted(KINDS)))
    values = draw(hnp.arrays(dtype, st.integers(0, 40), elements=KINDS[dtype]))
    values = values[:: draw(st.sampled_from([1, 2, -1, -3]))]  # strided and reversed buffers too
    if draw(st.booleans()):
        return values
    index = draw(st.sampled_from([None, "shuffled", "labels"]))
    if index == "shuffled":
        index = np.random.default_rng(len(values)).permutation(len(values))
    elif index == "labels":
        index = pd.Index([f"r{i}" for i in range(len(values))], name="row")
    return pd.Series(values, index=index, name=draw(st.sampled_from([None, "col", 3])))


@settings(max_examples=200, deadline=None)
@given(columns())
def test_abs_twin_is_numpys_absolute(col):
    kind, got, got_warnings = outcome(WrangleC2.nvx_abs_fast, "PANDAS", len(col), col)
    expected_kind, expected, expected_warnings = outcome(np.absolute, col)
    if col.dtype == "int64" and (np.asarray(col) == INT64_MIN).any():
        # NumPy wraps the most negative value around; the twin refuses it.
        expected_kind, expected = "error", (OverflowError, "integer overflow in ABS")
    assert (kind, got_warnings) == (expected_kind, expected_warnings)
    if kind == "value":
        assert_same_column(got, expected)
    else:
        assert got == expected
