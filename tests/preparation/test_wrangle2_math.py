"""The mathematical formulas in both forms: the column machinery under the twins, trigonometric and hyperbolic
formulas, absolute value, exponents, logarithms, roots and signs, rounding and integer division."""
import math
import signal
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1
W = WrangleC2


def same_value(a, b):
    """Equal values of one type, NaN equal to NaN and the sign of zero kept."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating, complex)) and a != a:
        return b != b
    if isinstance(a, (float, np.floating)) and a == 0:
        return b == 0 and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def assert_same_result(result, expected):
    assert type(result) is type(expected), (type(result), type(expected))
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(result, expected, check_exact=True)
        assert result.index is expected.index or result.index.equals(expected.index)
        assert result.attrs == expected.attrs
        result, expected = result.to_numpy(), expected.to_numpy()
    if isinstance(expected, np.ndarray):
        assert result.dtype == expected.dtype and result.shape == expected.shape
        np.testing.assert_array_equal(result, expected)
        if result.dtype.kind == "f":
            assert np.array_equal(np.signbit(result), np.signbit(expected))
    else:
        assert same_value(result, expected), (result, expected)


def columns(values, dtype="float64"):
    """The same values as a named Series on a non-range index with attrs, an array, a strided array, a scalar."""
    data = np.array(values, dtype=dtype)
    series = pd.Series(data, index=pd.Index([10 * i + 3 for i in range(len(data))], name="k"), name="x")
    series.attrs["unit"] = "m"
    strided = np.repeat(data, 2)[::2]
    assert not strided.flags.contiguous or len(data) < 2
    return [series, data, strided, data[0], np.asarray(data[0])]


# --- the column machinery -------------------------------------------------------------


@pytest.mark.parametrize("col", [
    pd.Series([3, INT64_MIN, 4], name="i"),
    np.array([INT64_MIN]),
    np.int64(INT64_MIN),
    np.array([INT64_MIN, 1])[::2],
])
def test_integer_twins_refuse_to_wrap_around(col):
    with pytest.raises(OverflowError, match="^integer overflow in ABS$"):
        W.nvx_abs_fast("PANDAS", 1, col)


def test_loops_release_the_gil_and_stop_on_interrupts(monkeypatch):
    """Another thread runs while a long loop runs, and a signal handler's error ends the loop."""
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    values = np.zeros(8 * 2 ** 18)
    main = threading.get_ident()
    go, ran = threading.Event(), threading.Event()

    def interrupt():
        go.wait()
        ran.set()  # the loop let this thread run: the GIL is released
        signal.pthread_kill(main, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    monkeypatch.setattr(sys, "getswitchinterval", sys.getswitchinterval)
    sys.setswitchinterval(30)  # this thread keeps the GIL unless it releases it itself
    try:
        thread = threading.Thread(target=interrupt)
        thread.start()
        with pytest.raises(Interrupted):
            go.set()
            for _ in range(50):
                W.nvx_abs_fast("PANDAS", len(values), values)
        assert ran.is_set()
    finally:
        sys.setswitchinterval(0.005)
        thread.join()
        signal.signal(signal.SIGUSR1, old)
