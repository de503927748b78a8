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
    ((), {}),
    ((8.0,), {}),
    ((8.0, 2), {}),
    ((8.0, 2, 3), {}),
    ((), {"n": 8.0}),
    ((8.0,), {"b": 2}),
    ((), {"b": 2}),
    ((), {"n": 8.0, "b": 2}),
    ((8.0,), {"n": 3.0}),
    ((8.0, 2), {"b": 3}),
    ((8.0,), {"c": 1}),
    ((8.0, 2), {"b\udcff": 1}),
    ((-1.0,), {}),
    ((2.0,), {}),
    (("x",), {}),
    ((True, 2), {}),
    ((0.5, 2, 3, 4), {}),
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
    with pytest.raises(
        TypeError, match=r"^WrangleC2\.nvx_negative_fast\(\) takes 3 positional arguments but 4 were given$"
    ):
        WrangleC2.nvx_negative_fast(None, 2, col, 1)


class Quarter(float):
    pass


class Three(int):
    pass


# Rows whose bodies read their values borrowed from the call, with the names of their parameters.
BORROWING = [
    ("nvx_acos", ("n",)),
    ("nvx_floor2", ("n",)),
    ("nvx_ceiling2", ("n",)),
    ("nvx_fix", ("n",)),
    ("nvx_negative", ("n",)),
    ("nvx_abs", ("n",)),
    ("nvx_hypot", ("n1", "n2")),
]
EDGE_VALUES = [
    0.5,
    -0.0,
    2.0,
    math.nan,
    math.inf,
    -math.inf,
    7,
    -7,
    2**70,
    -(2**63),
    True,
    False,
    Quarter(0.25),
    Three(),
    "x",
    None,
]


def edge_values():
    np = pytest.importorskip("numpy")
    return EDGE_VALUES + [np.float64(-0.5), np.int64(-3), np.float32(0.5)]


def settled(call):
    """The outcome with a float's bits (NaN and -0.0 compare as themselves)."""
    kind, *rest = outcome(call)
    if kind == "returns" and isinstance(rest[0], float):
        return kind, type(rest[0]), math.copysign(1.0, rest[0]), repr(rest[0])
    return (kind, type(rest[0]) if kind == "returns" else None, *rest)


@pytest.mark.parametrize("name, params", BORROWING, ids=[n for n, _ in BORROWING])
def test_a_borrowing_body_gives_the_same_outcome_straight_bound_and_as_a_method(name, params):
    ours = getattr(WrangleC2, name)
    method = WrangleC2.__dict__[name].__func__.__get__(0.5)
    for v in edge_values():
        args = (v,) * len(params)
        straight = settled(lambda: ours(*args))
        assert settled(lambda: ours(**dict(zip(params, args)))) == straight, v
        assert settled(lambda: ours(*args[:-1], **{params[-1]: v})) == straight, v
        if len(params) == 2:
            assert settled(lambda: method(v)) == settled(lambda: ours(0.5, v)), v
        else:
            assert settled(lambda: method()) == settled(lambda: ours(0.5)), v


@pytest.mark.parametrize("name, params", BORROWING, ids=[n for n, _ in BORROWING])
def test_a_borrowing_body_refuses_the_calls_a_def_refuses_with_its_message(name, params):
    space = {}
    exec(f"def {name}({', '.join(params)}):\n    return None", space)
    plain = space[name]
    plain.__qualname__ = f"WrangleC2.{name}"
    ours = getattr(WrangleC2, name)
    args = (0.5,) * len(params)
    calls = [((), {}), (args + (1,), {}), (args, {"extra": 1}), (args, {params[0]: 1}), (args[1:], {})]
    if len(params) > 1:
        calls.append(((), {params[-1]: 0.5}))
    for a, k in calls:
        expected = outcome(lambda: plain(*a, **k))
        assert expected[0] == "raises" and outcome(lambda: ours(*a, **k)) == expected, (a, k)


def unchanged_by_the_calls(after, before):
    """A count the loops' 200 calls left as it was. Before 3.12, None, the booleans and small ints are not
    immortal: the interpreter's own work moves their counts by a few at any time, while a body that keeps or
    drops one reference per call moves them by hundreds."""
    return after == before if sys.version_info >= (3, 12) else abs(after - before) < 10


@pytest.mark.parametrize("name, params", BORROWING, ids=[n for n, _ in BORROWING])
def test_a_borrowing_body_leaves_its_values_reference_counts_as_they_were(name, params):
    ours = getattr(WrangleC2, name)
    for v in edge_values():
        args = (v,) * len(params)
        before = sys.getrefcount(v)
        for _ in range(200):
            outcome(lambda: ours(*args))
            outcome(lambda: ours(**dict(zip(params, args))))
            outcome(lambda: ours())
        assert unchanged_by_the_calls(sys.getrefcount(v), before), v


# Bodies with `*args`, entered straight by a call without keywords: the def each stands for, for its binding
# (MODE's values, a context manager's exit, which kills its process and returns None).
class Killed:
    def __init__(self):
        self.kills = 0

    def kill(self):
        self.kills += 1


def nvx_mode(*args):
    return None


def process_exit(self, *args):
    return None


def nvx_and_fast(engine, row_count, *args):  # a twin: bound by its own entry
    return None


def rest_functions():
    proc_hub = pytest.importorskip("norvanecore.proc_hub")
    process_exit.__qualname__ = "Process.__exit__"
    nvx_mode.__qualname__ = "WrangleC2.nvx_mode"
    nvx_and_fast.__qualname__ = "WrangleC2.nvx_and_fast"
    return [
        (WrangleC2.nvx_mode, nvx_mode, "args"),
        (proc_hub.Process.__dict__["__exit__"], process_exit, "self"),
        (WrangleC2.nvx_and_fast, nvx_and_fast, "engine"),
    ]


@pytest.mark.parametrize("which", [0, 1, 2], ids=["values only", "a value and the rest", "a twin"])
def test_a_body_with_rest_refuses_the_calls_a_def_refuses_with_its_message(which):
    ours, plain, first = rest_functions()[which]
    obj = Killed()
    calls = [
        ((), {}),
        ((obj,), {}),
        ((obj, 1, 2, 2), {}),
        ((), {first: obj}),
        ((obj,), {first: obj}),
        ((obj, 1), {"args": (1,)}),
        ((obj, 2, 2), {"x": 1}),
        ((obj,), {"args\udcff": 1}),
    ]
    for args, kwargs in calls:
        expected = outcome(lambda: plain(*args, **kwargs))
        got = outcome(lambda: ours(*args, **kwargs))
        # where the def takes the call, the body runs: its own outcome, no TypeError of the binding
        assert got == expected if expected[0] == "raises" else got[:2] != ("raises", TypeError), (args, kwargs)


def test_a_body_with_a_value_and_rest_takes_it_straight_and_by_keyword():
    exit_ = rest_functions()[1][0]
    obj = Killed()
    assert [exit_(obj), exit_(obj, None, None, None), exit_(self=obj), exit_(*[obj, 1])] == [None] * 4
    assert obj.kills == 4


@pytest.mark.parametrize(
    "values",
    [
        (),
        (1,),
        (2**70, 2**70, 3),
        (True, 1, 1.0),
        (Quarter(0.25), 0.25, Three()),
        (math.nan, math.nan),
        (-0.0, 0.0),
        ("x", [1]),
    ],
    ids=repr,
)
def test_a_body_with_rest_leaves_its_values_reference_counts_as_they_were(values):
    mode, _, _ = rest_functions()[0]
    exit_ = rest_functions()[1][0]
    obj = Killed()
    before = [sys.getrefcount(v) for v in values] + [sys.getrefcount(obj)]
    for _ in range(200):
        outcome(lambda: mode(*values))
        outcome(lambda: mode(*values, args=1))
        outcome(lambda: exit_(obj, *values))
        outcome(lambda: exit_(*values))
    after = [sys.getrefcount(v) for v in values] + [sys.getrefcount(obj)]
    assert all(unchanged_by_the_calls(a, b) for a, b in zip(after, before)), (after, before)
