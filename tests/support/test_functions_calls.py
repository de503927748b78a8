"""Calls of the package's function type against a `def` of the same parameters: a call that gives every
parameter by position enters the body straight, every other call is bound first; both must give the def's result
or its TypeError with the same message, also through a method binding."""
import math
import sys
import types

import pytest

from norvanecore.wrangle2 import WrangleC2


class Plain:
    """The defs the formulas stand for, under the same qualified names."""

    def nvx_log(n, b=10):
        return math.log(n, b)

    def nvx_acos(n):
        return math.acos(n)

    def nvx_pi():
        return math.pi + 0.0

    def nvx_gcd(n1, n2):
        return math.gcd(n1, n2)


Plain.__qualname__ = "WrangleC2"
for _f in vars(Plain).values():
    if isinstance(_f, types.FunctionType):
        _f.__qualname__ = f"WrangleC2.{_f.__name__}"


def outcome(call):
    try:
        return ("returns", call())
    except Exception as e:  # the type and the message are what is compared
        return ("raises", type(e), str(e))


CALLS = [
    ((), {}), ((8.0,), {}), ((8.0, 2), {}), ((8.0, 2, 3), {}), ((), {"n": 8.0}), ((8.0,), {"b": 2}),
    ((), {"b": 2}), ((), {"n": 8.0, "b": 2}), ((8.0,), {"n": 3.0}), ((8.0, 2), {"b": 3}), ((8.0,), {"c": 1}),
    ((8.0, 2), {"b\udcff": 1}), ((-1.0,), {}), ((2.0,), {}), (("x",), {}), ((True, 2), {}), ((0.5, 2, 3, 4), {}),
]


@pytest.mark.parametrize("name", ["nvx_log", "nvx_acos", "nvx_pi", "nvx_gcd"])
@pytest.mark.parametrize("args, kwargs", CALLS, ids=[repr(c) for c in CALLS])
def test_a_call_binds_as_the_def_does(name, args, kwargs):
    ours, plain = getattr(WrangleC2, name), getattr(Plain, name)
    assert outcome(lambda: ours(*args, **kwargs)) == outcome(lambda: plain(*args, **kwargs))


@pytest.mark.parametrize("name", ["nvx_log", "nvx_acos", "nvx_gcd"])
@pytest.mark.parametrize("args, kwargs", CALLS[:12], ids=[repr(c) for c in CALLS[:12]])
def test_a_method_binding_passes_its_object_first_as_the_def_does(name, args, kwargs):
    ours = WrangleC2.__dict__[name].__func__.__get__(100)
    plain = types.MethodType(getattr(Plain, name), 100)
    assert outcome(lambda: ours(*args, **kwargs)) == outcome(lambda: plain(*args, **kwargs))


def test_a_call_by_position_keeps_no_reference_and_takes_a_subclass_as_it_is():
    class Num(float):
        pass

    value = Num(0.5)
    before = sys.getrefcount(value)
    for _ in range(1000):
        assert WrangleC2.nvx_acos(value) == math.acos(value)
        assert WrangleC2.nvx_log(value, 2) == math.log(value, 2)
    assert sys.getrefcount(value) == before


def test_a_twin_called_by_position_goes_through_the_twins_entry():
    # A twin's function is made from a copy of its Def given the entry that lays a Dask column's result back
    # on its partitions: a call by position must take that entry too, as a call by keyword does.
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    col = dd.from_pandas(pd.DataFrame({"A": [1.0, -2.0, 3.0, 4.0]}), npartitions=2)["A"]
    by_position = WrangleC2.nvx_negative_fast(None, 4, col)
    by_keyword = WrangleC2.nvx_negative_fast(None, 4, col=col)
    assert type(by_position.expr) is type(by_keyword.expr)
    assert by_position.compute().tolist() == by_keyword.compute().tolist() == [-1.0, 2.0, -3.0, -4.0]
    with pytest.raises(TypeError, match=r"^WrangleC2\.nvx_negative_fast\(\) takes 3 positional arguments but 4 were given$"):
        WrangleC2.nvx_negative_fast(None, 2, col, 1)
