"""Row-wise ABS on NumPy scalars: abs() itself, in the scalar's own type, and
the overflow refusal of a signed type's minimum (whose abs() NumPy wraps
around); subclasses, bools,
unsigned and float scalars and Python ints beside them."""

import numpy as np
import pytest

from norvanecore.wrangle2 import WrangleC2


class Int64Sub(np.int64):
    pass


SIGNED = [np.int8, np.int16, np.int32, np.int64, np.longlong, np.intc, np.short, np.byte]
UNSIGNED = [np.uint8, np.uint16, np.uint32, np.uint64, np.ulonglong]


def signed_cases():
    for t in SIGNED:
        info = np.iinfo(t)
        yield pytest.param(t(info.min), None, id=f"{t.__name__}-min")
        yield pytest.param(t(info.min + 1), t(info.max), id=f"{t.__name__}-min+1")
        yield pytest.param(t(-1), t(1), id=f"{t.__name__}--1")
        yield pytest.param(t(0), t(0), id=f"{t.__name__}-0")
        yield pytest.param(t(info.max), t(info.max), id=f"{t.__name__}-max")


def unsigned_cases():
    for t in UNSIGNED:
        yield pytest.param(t(np.iinfo(t).max), t(np.iinfo(t).max), id=f"{t.__name__}-max")
        yield pytest.param(t(0), t(0), id=f"{t.__name__}-0")


@pytest.mark.parametrize(
    "value, expected",
    [
        *signed_cases(),
        *unsigned_cases(),
        pytest.param(np.True_, np.True_, id="numpy-bool"),
        pytest.param(np.float32(-1.5), np.float32(1.5), id="float32"),
        pytest.param(np.float64(-0.0), np.float64(0.0), id="float64-negative-zero"),
        pytest.param(Int64Sub(np.iinfo(np.int64).min), None, id="int64-subclass-min"),
        pytest.param(Int64Sub(-5), np.int64(5), id="int64-subclass"),
        pytest.param(True, 1, id="bool"),
        pytest.param(-(2**70), 2**70, id="big-int"),
        pytest.param(-(2**63), 2**63, id="int-int64-min"),
    ],
)
def test_abs_of_numpy_and_other_scalars(value, expected):
    if expected is None:
        with pytest.raises(OverflowError) as e:
            WrangleC2.nvx_abs(value)
        assert e.value.args == ("integer overflow in ABS",)
        return
    result = WrangleC2.nvx_abs(value)
    assert type(result) is type(expected) and result == expected
    assert type(result) is type(abs(value)) and result == abs(value)
