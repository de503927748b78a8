"""The mathematical formulas in both forms: the column machinery under the twins, trigonometric and hyperbolic
formulas, absolute value, exponents, logarithms, roots and signs, rounding and integer division."""

import math
import signal
import sys
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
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


@pytest.mark.parametrize(
    "col",
    [
        pd.Series([3, INT64_MIN, 4], name="i"),
        np.array([INT64_MIN]),
        np.int64(INT64_MIN),
        np.array([INT64_MIN, 1])[::2],
    ],
)
def test_integer_twins_refuse_to_wrap_around(col):
    with pytest.raises(OverflowError, match="^integer overflow in ABS$"):
        W.nvx_abs_fast("PANDAS", 1, col)


def test_loops_release_the_gil_and_stop_on_interrupts():
    """Another thread runs while a long loop runs, and a signal handler's error ends the loop."""

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    values = np.zeros(8 * 2**18)
    main = threading.get_ident()
    go, ran = threading.Event(), threading.Event()

    def interrupt():
        go.wait()
        ran.set()  # the loop let this thread run: the GIL is released
        signal.pthread_kill(main, signal.SIGUSR1)

    old, interval = signal.signal(signal.SIGUSR1, handler), sys.getswitchinterval()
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
        sys.setswitchinterval(interval)
        thread.join()
        signal.signal(signal.SIGUSR1, old)


def outcome(fn, *args):
    """(kind, value or (error type, message), warnings): what a caller can observe."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", fn(*args))
        except Exception as e:  # the exception itself is compared
            result = ("error", (type(e), str(e)))
    return result + (sorted((w.category.__name__, str(w.message)) for w in caught),)


def assert_same_outcome(got, expected):
    assert got[0] == expected[0] and got[2] == expected[2], (got, expected)
    if got[0] == "value":
        assert_same_result(got[1], expected[1])
    else:
        assert got[1] == expected[1]


NAN, INF = math.nan, math.inf
PI = math.pi

# --- row-wise: value and exact type ------------------------------------------------------------

ROW_CASES = [
    # trigonometric and hyperbolic: always a float
    ("acos", (1,), 0.0),
    ("acos", (-1,), PI),
    ("asin", (1,), PI / 2),
    ("atan", (1,), PI / 4),
    ("atan", (INF,), PI / 2),
    ("cos", (0,), 1.0),
    ("sin", (0,), 0.0),
    ("tan", (0,), 0.0),
    ("cot", (PI / 2,), 6.123233995736766e-17),
    ("cot", (NAN,), NAN),
    ("acot", (0,), 1.5707963267948966),
    ("acot", (1,), PI / 4),
    ("acot", (-1,), 2.356194490192345),
    ("acot", (INF,), 0.0),
    ("acot", (-INF,), PI),
    ("degrees", (PI,), 180.0),
    ("degrees", (1,), 57.29577951308232),
    ("degrees", (1e308,), INF),
    ("radians", (180,), PI),
    ("sinh", (0,), 0.0),
    ("cosh", (0,), 1.0),
    ("tanh", (0,), 0.0),
    ("tanh", (INF,), 1.0),
    ("arcsinh", (-INF,), -INF),
    ("arccosh", (1,), 0.0),
    ("arctanh", (0,), 0.0),
    ("cos", (True,), math.cos(1)),
    ("sin", (NAN,), NAN),
    # absolute value, exponent, logarithm, root, sign
    ("abs", (-3,), 3),
    ("abs", (-2.5,), 2.5),
    ("abs", (True,), 1),
    ("fact", (0,), 1.0),
    ("fact", (5,), 120.0),
    ("fact", (True,), 1.0),
    ("fact", (170,), 7.257415615307999e306),
    ("fact", (5.9,), 120.0),
    ("fact", (5.0,), 120.0),
    ("fact", (np.int64(4),), 24.0),
    ("log", (100,), 2.0),
    ("log", (8, 2), 3.0),
    ("log", (1000,), 2.9999999999999996),
    ("log10", (1000,), 3.0),
    ("log2", (8,), 3.0),
    ("log", (NAN,), NAN),
    ("ln", (1,), 0.0),
    ("ln", (math.e,), 1.0),
    ("ln", (10,), 2.302585092994046),
    ("power", (2, 10), 1024),
    ("power", (2, -1), 0.5),
    ("power", (-8, 1 / 3), (-8) ** (1 / 3)),
    ("power", (NAN, 0), 1.0),
    ("power", (10, 100), 10**100),
    ("power", (-1, 10**20), 1),
    ("power", (1, 10**30), 1),
    ("sign", (-0.5,), -1),
    ("sign", (0.0,), 0),
    ("sign", (-0.0,), 0),
    ("sign", (7,), 1),
    ("sign", (False,), 0),
    ("sign", (NAN,), NAN),
    ("sign", (np.float64("nan"),), np.float64("nan")),
    ("sign", (np.int64(-3),), -1),
    ("sqrt", (16,), 4.0),
    ("pi", (), 3.141592653589793),
    ("sqrtpi", (1,), 1.7724538509055159),
    ("sqrtpi", (2,), 2.5066282746310002),
    ("exp", (1,), 2.718281828459045),
    ("cbrt", (-8,), -2.0),
    ("cbrt", (8,), 2.0),
    ("cbrt", (64,), 3.9999999999999996),
    ("cbrt", (NAN,), NAN),
    ("square", (3,), 9),
    ("square", (-2.5,), 6.25),
    ("square", (3037000500,), 3037000500**2),
    ("square", (True,), 1),
    ("negative", (5,), -5),
    ("negative", (0.0,), -0.0),
    ("negative", (True,), -1),
    ("negative", ("text",), ""),
    ("negative", (-(2**63),), 2**63),
    # rounding and integer division
    ("int", (3.7,), 3),
    ("int", (-3.7,), -4),
    ("int", (-3.0,), -3),
    ("int", ("42",), 42),
    ("int", (True,), 1),
    ("int", (np.float64(-0.5),), -1),
    ("int", (np.int64(2**62 + 1),), 2**62 + 1),
    ("int", (Decimal("-3.5"),), -4),
    ("int", (Fraction(7, 2),), 3),
    ("int2", (3.7,), 3),
    ("int2", (-3.7,), -3),
    ("int2", ("42",), 42),
    ("mod", (-7, 3), 2),
    ("mod", (7, -3), -2),
    ("mod", (7.5, 2), 1.5),
    ("quotient", (-7, 2), -4),
    ("quotient", (7.5, 2), 3.0),
    ("around", (1,), 1),
    ("around", (3,), 3),
    ("around", (2.5,), 2),
    ("around", (3.5,), 4),
    ("around", (3.2,), 3),
    ("around", (-2.5,), -2),
    ("around", (True,), 1),
    ("around", (Fraction(5, 2),), 2),
    ("round", (2.5, 0), 2.0),
    ("round", (3.5, 0), 4.0),
    ("round", (2.675, 2), 2.67),
    ("round", (1250, -2), 1200),
    ("round", (1350, -2), 1400),
    ("round", (2.5, None), 2),
    ("round", (NAN, 1), NAN),
    ("trunc", (3.14159,), 3),
    ("trunc", (3.14159, 2), 3.14),
    ("trunc", (-3.7,), -3),
    ("trunc", (1234.5, -2), 1200),
    ("trunc", (-1234.5, -2), -1200),
    ("trunc", (2**60 + 1,), 2**60),
    ("trunc", (3.14159, 2.9), 3.14),
    ("trunc", (7, "1"), 7.0),
    ("ceiling", (2.345, 1), 3.0),
    ("ceiling", (2.345, 0.1), 2.4),
    ("ceiling", (2.345, 1.0), 3.0),
    ("ceiling", (2.1, 0.5), 2.5),
    ("ceiling", (2.675, 0.01), 2.68),
    ("ceiling", (-2.5, 1), -2.0),
    ("ceiling", (5, 1), 5.0),
    ("ceiling", (2.345, 0), 0.0),
    ("ceiling", ("2.31", 0.1), 2.4),
    ("ceiling", (1.1, 0.3), 1.2),
    ("ceiling", (NAN, 0.1), NAN),
    ("floor", (2.675, 0.01), 2.67),
    ("floor", (-2.5, 1), -3.0),
    ("floor", (-2.345, 0.01), -2.35),
    ("floor", (2.9, 0.5), 2.5),
    ("floor", (2.345, 0.0), 0.0),
    ("ceiling2", (-2.5,), -2),
    ("ceiling2", (2.1,), 3),
    ("floor2", (-2.5,), -3),
    ("floor2", (2.9,), 2),
    ("fix", (-2.5,), -2),
    ("fix", (2.5,), 2),
    ("fix", (-0.5,), 0),
]


@pytest.mark.parametrize("name, args, expected", ROW_CASES)
def test_row_wise_results(name, args, expected):
    assert same_value(getattr(W, "nvx_" + name)(*args), expected)


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("acos", (1.5,), ValueError, None),
        ("asin", (-INF,), ValueError, None),
        ("cos", (INF,), ValueError, None),
        ("cot", (0,), ZeroDivisionError, None),
        ("cot", (-0.0,), ZeroDivisionError, None),
        ("cot", (False,), ZeroDivisionError, None),
        ("sinh", (711,), OverflowError, None),
        ("cosh", (-711,), OverflowError, None),
        ("arccosh", (0.5,), ValueError, None),
        ("arctanh", (1,), ValueError, None),
        ("sin", (None,), TypeError, None),
        ("tan", ("1",), TypeError, None),
        ("cos", (10**400,), OverflowError, None),
        ("fact", (171,), OverflowError, "int too large to convert to float"),
        ("fact", (10**100,), OverflowError, "int too large to convert to float"),
        ("fact", (171.5,), OverflowError, None),
        ("fact", (-1,), ValueError, None),
        ("fact", (NAN,), ValueError, None),
        ("fact", ("5",), TypeError, None),
        ("fact", (None,), TypeError, None),
        ("log", (0,), ValueError, None),
        ("log", (5, 1), ZeroDivisionError, None),
        ("log", (5, 0), ValueError, None),
        ("log2", (-1,), ValueError, None),
        ("ln", (0,), ValueError, None),
        ("sqrt", (-1,), ValueError, None),
        ("sqrtpi", (-1,), ValueError, None),
        ("exp", (710,), OverflowError, None),
        ("power", (0, -1), ZeroDivisionError, None),
        ("power", (10.0, 400), OverflowError, None),
        ("power", (10, 10**10), OverflowError, "integer result too large"),
        ("power", (-3, 2**64), OverflowError, "integer result too large"),
        ("power", (2**10000, 2000), OverflowError, "integer result too large"),
        ("square", (1e200,), OverflowError, None),
        ("square", (None,), TypeError, None),
        ("sign", (None,), TypeError, None),
        ("sign", ("1",), TypeError, None),
        ("cbrt", (None,), TypeError, None),
        ("negative", (None,), TypeError, None),
        ("int", (NAN,), ValueError, "cannot convert float NaN to integer"),
        ("int", (-INF,), OverflowError, "cannot convert float infinity to integer"),
        ("int", ("3.7",), ValueError, None),
        ("int", (None,), TypeError, None),
        ("int2", (NAN,), ValueError, None),
        ("int2", ("3.7",), ValueError, None),
        ("mod", (7, 0), ZeroDivisionError, None),
        ("quotient", (7, 0), ZeroDivisionError, None),
        ("around", (NAN,), ValueError, None),
        ("around", (INF,), OverflowError, None),
        ("around", ("2",), TypeError, None),
        ("round", (2.5, 1.0), TypeError, None),
        ("trunc", (NAN,), ValueError, None),
        ("trunc", (INF, 2), OverflowError, None),
        ("trunc", (5, 400), OverflowError, None),
        ("trunc", (5, -400), ZeroDivisionError, None),
        ("trunc", ("3",), TypeError, None),
        ("ceiling", (2.5, 1.5), NotImplementedError, "^significance > 1 not supported$"),
        ("floor", (2.5, -0.1), NotImplementedError, "^significance < 0 not supported$"),
        ("ceiling", (2.5, "0.1"), TypeError, None),
        ("floor", (2.5, None), TypeError, None),
        ("ceiling", (INF, 0.1), __import__("decimal").InvalidOperation, None),
        ("ceiling", (None, 0.1), __import__("decimal").InvalidOperation, None),
        ("ceiling2", (NAN,), ValueError, None),
        ("floor2", (INF,), OverflowError, None),
        ("floor2", ("1",), TypeError, None),
        ("fix", (NAN,), ValueError, None),
        ("fix", ("1",), TypeError, None),
    ],
)
def test_row_wise_errors(name, args, error, message):
    with pytest.raises(error, match=message):
        getattr(W, "nvx_" + name)(*args)


def test_unbounded_powers_are_refused_at_once(run_python):
    run = run_python(
        """
        import time
        from norvanecore.wrangle2 import WrangleC2
        start = time.perf_counter()
        for args in [(10, 10 ** 10), (7, 2 ** 40), (-(2 ** 64), 2 ** 20)]:
            try:
                WrangleC2.nvx_power(*args)
            except OverflowError as e:
                print(e)
        try:
            WrangleC2.nvx_square(2 ** (2 ** 24))
        except OverflowError as e:
            print(e)
        print(time.perf_counter() - start < 2)
    """,
        timeout=30,
    ).check()
    assert run.stdout.split("\n")[:-1] == ["integer result too large"] * 4 + ["True"]


def test_ceiling_and_floor_leave_the_decimal_context_alone():
    import decimal

    context = decimal.getcontext()
    before = (context.rounding, context.prec, dict(context.traps), dict(context.flags))
    assert W.nvx_ceiling(2.345, 0.01) == 2.35 and W.nvx_floor(2.345, 0.01) == 2.34
    assert (context.rounding, context.prec, dict(context.traps), dict(context.flags)) == before
    with decimal.localcontext(prec=3):  # the thread's precision still applies
        with pytest.raises(decimal.InvalidOperation):
            W.nvx_ceiling(12345.6, 0.1)


@pytest.mark.parametrize(
    "name, signature, annotations",
    [
        (
            "nvx_acos",
            "(n: 'Union[int, float]') -> 'Union[int, float]'",
            {"n": "Union[int, float]", "return": "Union[int, float]"},
        ),
        ("nvx_cot_fast", "(engine, row_count, col)", {}),
        ("nvx_fact", "(n: 'int') -> 'Union[int, float]'", {"n": "int", "return": "Union[int, float]"}),
        ("nvx_log", "(n: 'Union[int, float]', b: 'Union[int, float]' = 10) -> 'Union[int, float]'", None),
        ("nvx_log_fast", "(engine, row_count, col, b=10)", {}),
        ("nvx_power_fast", "(engine, row_count, col, p)", {}),
        ("nvx_sign", "(n: 'Union[int, float]') -> 'int'", None),
        ("nvx_pi", "() -> 'Union[int, float]'", {"return": "Union[int, float]"}),
        ("nvx_pi_fast", "(engine, row_count)", {}),
        ("nvx_int2", "(n: 'Union[int, float, str]') -> 'int'", None),
        ("nvx_round", "(n: 'Union[int, float]', d: 'int') -> 'Union[int, float]'", None),
        ("nvx_trunc", "(n: 'Union[int, float]', digits: 'int' = 0) -> 'int'", None),
        ("nvx_trunc_fast", "(engine, row_count, col, digits: 'int' = 0)", {"digits": "int"}),
        ("nvx_ceiling", "(n: 'Union[int, float]', significance: 'Union[float, int]') -> 'Union[int, float]'", None),
        ("nvx_ceiling2", "(n: 'Union[int, float]') -> 'int'", None),
        ("nvx_quotient_fast", "(engine, row_count, col, d)", {}),
    ],
)
def test_signatures(name, signature, annotations):
    import inspect

    f = getattr(W, name)
    assert str(inspect.signature(f)) == signature
    if annotations is not None:
        assert f.__annotations__ == annotations


def test_the_class_holds_the_families_in_row_order():
    members = [k for k in vars(W) if k.startswith("nvx_")]
    block = members[: members.index("nvx_arctanh_fast") + 1]
    rows = [
        "abs",
        "acos",
        "asin",
        "atan",
        "cos",
        "cot",
        "acot",
        "degrees",
        "fact",
        "int",
        "int2",
        "log",
        "log2",
        "log10",
        "mod",
        "power",
        "radians",
        "around",
        "round",
        "sinh",
        "cosh",
        "tanh",
        "arcsinh",
        "arccosh",
        "arctanh",
    ]
    assert block == [m for r in rows for m in ("nvx_" + r, "nvx_" + r + "_fast") if m != "nvx_fact_fast"]
    assert not hasattr(W, "nvx_ceiling_fast") and not hasattr(W, "nvx_floor_fast")


# --- twins against the NumPy expressions they stand for -------------------------------------------

CLEAN = [0.25, 1.5, -2.5, 3.7, -0.0, 0.5, 2.0]  # no element raises a floating-point flag: the C++ loops decide
EDGES = [-2.5, -0.0, 0.0, 1.0, 2.5, -3.7, 1e300, -1e300, NAN, INF, -INF, 0.29, 1234.5, 711.0, -1.0]
INTS = [-7, -1, 0, 1, 2, 7, 2097151]


def as_python_numbers(col):
    """A bool column or value as the ints Python computes with (True is 1), in the same form: the twins compute
    bool columns so (NumPy's own routines keep bool, or give float16)."""
    if isinstance(col, bool):
        return int(col)
    if isinstance(col, np.bool_):
        return np.int64(col)
    if isinstance(col, (pd.Series, np.ndarray)) and col.dtype == bool:
        return col.astype("int64")
    return col


def every_form(values, dtype):
    forms = columns(values, dtype)
    return forms + [forms[1][0].item()]  # and the Python number


def np_expression(name):
    return {
        "cot": lambda c: 1 / np.tan(c),
        "acot": lambda c: np.pi / 2 - np.arctan(c),
        "log": lambda c, b=10: np.log(c) / np.log(b),
        "ln": np.log,
        "power": np.power,
        "sqrtpi": lambda c: np.sqrt(c * np.pi),
        "mod": np.mod,
        "quotient": lambda c, d: np.divmod(c, d)[0],
        "trunc": lambda c, digits=0: np.trunc(10.0 ** int(digits) * c) / 10.0 ** int(digits),
        "ceiling2": np.ceil,
        "floor2": np.floor,
        "fix": np.trunc,
        "around": np.around,
        "acos": np.arccos,
        "asin": np.arcsin,
        "atan": np.arctan,
        "abs": np.absolute,
    }.get(name) or getattr(np, name)


TWIN_CASES = [
    (name, ())
    for name in [
        "acos",
        "asin",
        "atan",
        "cos",
        "cot",
        "acot",
        "degrees",
        "radians",
        "sinh",
        "cosh",
        "tanh",
        "arcsinh",
        "arccosh",
        "arctanh",
        "sin",
        "tan",
        "abs",
        "log2",
        "log10",
        "sign",
        "sqrt",
        "sqrtpi",
        "exp",
        "ln",
        "cbrt",
        "square",
        "negative",
        "around",
        "ceiling2",
        "floor2",
        "fix",
    ]
] + [
    ("log", ()),
    ("log", (2,)),
    ("log", (1,)),
    ("log", (0.5,)),
    ("log", (np.float64(3.0),)),
    ("power", (2,)),
    ("power", (3,)),
    ("power", (0,)),
    ("power", (0.5,)),
    ("power", (-1,)),
    ("power", (2.0,)),
    ("mod", (3,)),
    ("mod", (-3.0,)),
    ("mod", (0,)),
    ("mod", (0.0,)),
    ("mod", (-2,)),
    ("quotient", (2,)),
    ("quotient", (-2.0,)),
    ("quotient", (0,)),
    ("quotient", (-1,)),
    ("quotient", (0.5,)),
    ("trunc", ()),
    ("trunc", (2,)),
    ("trunc", (-2,)),
    ("trunc", (2.9,)),
    ("trunc", (-400,)),
]


@pytest.mark.parametrize(
    "values, dtype",
    [(CLEAN, "float64"), (EDGES, "float64"), (INTS, "int64"), ([True, False], "bool")],
    ids=["clean", "edges", "ints", "bools"],
)
@pytest.mark.parametrize("name, extra", TWIN_CASES)
def test_twins_give_numpys_result(name, extra, values, dtype):
    twin, reference = getattr(W, f"nvx_{name}_fast"), np_expression(name)
    for col in every_form(values, dtype):
        for engine in ("PANDAS", "RAPIDS"):
            # ABS keeps NumPy's absolute of a bool column: True, which is abs(True)
            operand = col if name == "abs" else as_python_numbers(col)
            assert_same_outcome(outcome(twin, engine, 5, col, *extra), outcome(reference, operand, *extra))


def hard_divisions():
    """Dividends at, just beside and between multiples of each divisor, up to quotients of 2**52, and magnitudes
    at the edges where the remainder is found without fmod; every sign."""
    divisors = [3.0, 0.1, -0.7, 2.5, 1e-3, 7e10, 2.0**-500, 2.0**-501, 2.0**450, 5e-324, 1e300]
    rng = np.random.default_rng(5)
    a, b = [], []
    for d in divisors:
        k = np.concatenate([np.arange(-40, 41), rng.integers(-(2**52), 2**52, 80), 2.0 ** np.arange(45, 54)])
        with np.errstate(over="ignore"):
            near = np.abs(k) * abs(d)
        for v in (near, np.nextafter(near, 0), np.nextafter(near, np.inf), near * 1.5, rng.uniform(0, 1e6, 80) * d):
            a.append(np.concatenate([v, -v]))
            b.append(np.full(2 * len(v), d))
    a.append(np.array([2.0**500, np.nextafter(2.0**500, np.inf), 5e-324, -0.0, 0.0, 1e-310]))
    b.append(np.array([3.0, 3.0, 1.0, 2.0, -2.0, 1e-300]))
    a, b = np.concatenate(a), np.concatenate(b)
    return a[np.isfinite(a)], b[np.isfinite(a)]


@pytest.mark.parametrize("name", ["mod", "quotient"])
def test_mod_and_quotient_twins_are_exact_on_hard_divisions(name):
    a, b = hard_divisions()
    twin, reference = getattr(W, f"nvx_{name}_fast"), np_expression(name)
    for x, y in [(a, b), (a[::3], b[::3]), (a[-100:], 3.0), (a[:500].copy(), -0.1)]:
        assert_same_outcome(outcome(twin, "PANDAS", len(x), x, y), outcome(reference, x, y))


@pytest.mark.parametrize("name, extra", [("mod", ()), ("quotient", ()), ("power", ())])
def test_two_column_twins_pair_columns_by_position_without_alignment(name, extra):
    twin, reference = getattr(W, f"nvx_{name}_fast"), np_expression(name)
    index = pd.Index([5, 3, 9])
    pairs = [
        (pd.Series([7.0, -7.5, 3.0], index=index, name="a"), pd.Series([2.0, 3.0, -0.5], index=index, name="a")),
        (pd.Series([7, -7, 3], index=index, name="a"), pd.Series([2, 3, 4], index=index, name="b")),
        (pd.Series([7, -7, 3], index=index), np.array([2, 3, 4])),
        (np.array([7.0, -7.0, 3.0]), pd.Series([2, 3, 4], index=index, name="b")),
        (np.array([7, -7, 3])[::-1], np.array([2.0, 3.0, 4.0])),
        # other index objects, even equal ones, pair by position on the first one's index
        (pd.Series([7.0, -7.0, 3.0], index=index), pd.Series([2.0, 3.0, 4.0], index=pd.Index([5, 3, 9]))),
        (pd.Series([7.0, -7.0, 3.0], index=index), pd.Series([2.0, 3.0, 4.0], index=[9, 5, 3])),
        (np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0])),
    ]
    for a, b in pairs:
        paired = b.set_axis(a.index) if isinstance(a, pd.Series) and isinstance(b, pd.Series) else b
        assert_same_outcome(outcome(twin, "PANDAS", 3, a, b), outcome(reference, a, paired))


def test_twins_report_what_numpy_reports_under_errstate():
    with np.errstate(all="raise"):
        for name, col, extra in [
            ("sqrt", np.array([4.0, -1.0]), ()),
            ("mod", np.array([1.0]), (0.0,)),
            ("quotient", np.array([1]), (0,)),
            ("square", np.array([1e200]), ()),
            ("trunc", np.array([1e300]), (10,)),
            ("sqrtpi", pd.Series([-1.0]), ()),
            ("cot", np.array([0.0]), ()),
            ("log", np.array([0.0]), ()),
        ]:
            with pytest.raises(FloatingPointError):
                getattr(W, f"nvx_{name}_fast")("PANDAS", 1, col, *extra)
    with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
        assert np.isnan(W.nvx_sqrt_fast("PANDAS", 1, np.array([-1.0]))).all()


@pytest.mark.parametrize(
    "name, col, extra",
    [
        ("abs", np.array([1, INT64_MIN]), ()),
        ("negative", pd.Series([INT64_MIN], name="x"), ()),
        ("negative", np.int64(INT64_MIN), ()),
        ("square", np.array([3037000500]), ()),
        ("square", np.array([-3037000500]), ()),
        ("power", np.array([2, 3]), (63,)),
        ("power", np.array([-2]), (65,)),
        ("power", np.array([10]), (np.array([19]),)),
        ("power", np.array([2**32]), (2,)),
    ],
)
def test_integer_twins_refuse_results_beyond_int64(name, col, extra):
    with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 1, col, *extra)


EXACT_INT = {"abs": lambda v: abs(v), "negative": lambda v: -v, "square": lambda v: v * v}


@pytest.mark.parametrize(
    "name, extra, edge",
    [
        ("abs", (), INT64_MIN),
        ("abs", (), INT64_MIN + 1),
        ("negative", (), INT64_MIN),
        ("negative", (), INT64_MAX),
        ("square", (), 3037000499),
        ("square", (), -3037000499),
        ("square", (), 3037000500),
        ("square", (), INT64_MIN),
        ("square", (), 2**31 + 1),
        ("square", (), -(2**31) - 1),
        ("square", (), 2**32 + 3),
        ("power", (2,), 2**31 + 1),
        ("power", (2,), -3037000499),
        ("power", (2,), 3037000500),
        ("power", (3,), -2097152),
        ("power", (3,), 2097152),
        ("power", (63,), -2),
        ("power", (63,), 2),
        ("power", (64,), -1),
        ("power", (1,), INT64_MIN),
        ("power", (0,), INT64_MIN),
        ("power", (5,), 6208),
        ("power", (5,), 6209),
        ("power", (np.int64(2),), 3037000500),
        ("power", (np.array(2),), -3037000499),
    ],
)
def test_integer_twins_are_exact_up_to_the_int64_bounds(name, extra, edge):
    """One value at the bound among small ones, past the first blocks, in the vectors of the last, partial block
    or in its last few elements (beyond the last full vector), and last in arrays shorter than two vectors; in a
    contiguous and a strided array."""
    for length, position in [(1003, 700), (1003, 990), (1003, 1001)] + [(n, n - 1) for n in range(1, 10)]:
        values = np.arange(-500, length - 500, dtype=np.int64)
        values[position] = edge
        exact = [EXACT_INT[name](v) if name in EXACT_INT else v ** int(extra[0]) for v in values.tolist()]
        for col in (values, np.repeat(values, 2)[::2]):
            if all(INT64_MIN <= v <= INT64_MAX for v in exact):
                result = getattr(W, f"nvx_{name}_fast")("PANDAS", len(values), col, *extra)
                assert result.dtype == np.int64 and result.tolist() == exact
            else:
                with pytest.raises(OverflowError, match=f"^integer overflow in {name.upper()}$"):
                    getattr(W, f"nvx_{name}_fast")("PANDAS", len(values), col, *extra)


@pytest.mark.parametrize(
    "name, extra", [("abs", ()), ("negative", ()), ("square", ()), ("power", (2,)), ("power", (3,))]
)
def test_integer_twins_of_empty_columns(name, extra):
    for col in (np.array([], dtype=np.int64), pd.Series([], dtype="int64", name="x")):
        assert_same_result(getattr(W, f"nvx_{name}_fast")("PANDAS", 0, col, *extra), np_expression(name)(col, *extra))


# --- twins whose NumPy form was mended ------------------------------------------------------------


@pytest.mark.parametrize("values, dtype", [(EDGES, "float64"), (INTS, "int64"), ([True, False], "bool")])
def test_int_twin_floors_into_a_plain_array(values, dtype):
    for col in every_form(values, dtype):
        assert_same_outcome(
            outcome(W.nvx_int_fast, "PANDAS", 9, col), outcome(np.floor, np.array(as_python_numbers(col)))
        )
    assert_same_result(W.nvx_int_fast("PANDAS", 2, pd.Series([3.7, -3.7], index=[4, 2])), np.array([3.0, -4.0]))
    assert_same_result(W.nvx_int_fast("PANDAS", 2, [3.7, -3.7]), np.array([3.0, -4.0]))
    with pytest.raises(TypeError):
        W.nvx_int_fast("PANDAS", 1, pd.Series(["3.7"]))


@pytest.mark.parametrize(
    "col, expected",
    [
        (pd.Series([3.7, -3.7, -0.5, 2**62], index=[5, 6, 7, 8]), np.array([3, -3, 0, 2**62])),
        (np.array([1, -2, 2**53 + 1]), np.array([1, -2, 2**53])),
        (np.array([True, False]), np.array([1, 0])),
        (pd.Series(["3.7", " -2.5 ", "1e3"]), np.array([3, -2, 1000])),
        (np.array([[1.5]])[:, 0], np.array([1])),
        ([4.9, -4.9], np.array([4, -4])),
        (np.float64(-7.9), np.int64(-7)),
        (2.5, np.int64(2)),
    ],
)
def test_int2_twin_truncates_into_int64(col, expected):
    assert_same_result(W.nvx_int2_fast("PANDAS", 2, col), expected)


@pytest.mark.parametrize(
    "col, error, message",
    [
        (np.array([1.0, NAN]), ValueError, "cannot convert float NaN to integer"),
        (pd.Series([INF]), OverflowError, "cannot convert float infinity to integer"),
        (np.array([-1e19]), OverflowError, "integer overflow in INT2"),
        (np.array([2.0**63]), OverflowError, "integer overflow in INT2"),
        (np.array([INT64_MAX]), OverflowError, "integer overflow in INT2"),  # as a float it is 2**63
        (pd.Series(["1", "x"]), ValueError, None),
    ],
)
def test_int2_twin_refuses_what_has_no_int64(col, error, message):
    with pytest.raises(error, match=message):
        W.nvx_int2_fast("PANDAS", 2, col)


ROUND_VALUES = [
    2379.65,
    2.675,
    0.125,
    0.375,
    2.5,
    3.5,
    -2.5,
    -0.4,
    1250.0,
    1350.0,
    1e300,
    -1e-300,
    5e-324,
    2.0**52,
    4503599627370495.5,
    0.1,
    NAN,
    INF,
    -INF,
    -0.0,
    1e16 + 2,
]


@pytest.mark.parametrize("d", [0, 1, 2, 3, -1, -2, 15, 22, -22, 23, 30, -30, 400, -400, True, np.int64(2)])
def test_round_twin_gives_pythons_round_for_every_float(d):
    expected = np.array([round(x, int(d)) for x in ROUND_VALUES])
    for col in columns(ROUND_VALUES, "float64")[:3]:
        result = W.nvx_round_fast("PANDAS", len(ROUND_VALUES), col, d)
        values = result.to_numpy() if isinstance(result, pd.Series) else result
        assert values.dtype == np.float64
        assert [same_value(float(a), float(b)) for a, b in zip(values, expected)] == [True] * len(expected), d
        if isinstance(col, pd.Series):
            assert (result.index is col.index) == (np.round(col).index is col.index)
            assert result.name == "x" and result.attrs == {"unit": "m"}
    assert same_value(W.nvx_round_fast("PANDAS", 1, np.float64(2.675), d), np.float64(round(2.675, int(d))))


@pytest.mark.parametrize(
    "col, d",
    [
        (np.array([1250, 1350, -1250]), -2),
        (pd.Series([1, 2]), 1),
        (np.array([True]), 0),
        (np.array([2.5]), 1.0),
        ([2.5, 3.5], 0),
    ],
)
def test_round_twin_leaves_other_columns_to_numpy(col, d):
    assert_same_outcome(outcome(W.nvx_round_fast, "PANDAS", 1, col, d), outcome(np.round, as_python_numbers(col), d))


def test_round_twin_matches_round_on_a_million_values():
    rng = np.random.default_rng(2024)
    halves = rng.integers(-(10**6), 10**6, 250_000) / 2 ** rng.integers(1, 4, 250_000)  # exact ties
    decimals = np.round(rng.uniform(-1e4, 1e4, 250_000), 3) + 0.0005  # near-ties in decimal
    wide = rng.normal(scale=1e6, size=250_000) * 10.0 ** rng.integers(-8, 8, 250_000)
    tiny = rng.uniform(-1, 1, 250_000)
    values = np.concatenate([halves, decimals, wide, tiny])
    for d in (0, 1, 2, 3, -1, -2, 5):
        got = W.nvx_round_fast("PANDAS", len(values), values, d)
        expected = np.array([round(x, d) for x in values.tolist()])
        mismatches = np.flatnonzero((got != expected) | (np.signbit(got) != np.signbit(expected)))
        assert mismatches.size == 0, (d, values[mismatches[:5]], got[mismatches[:5]], expected[mismatches[:5]])


@pytest.mark.parametrize(
    "name, col, extra, expected",
    [
        ("fix", np.array([-2.5, 2.5, -0.5]), (), np.array([-2.0, 2.0, -0.0])),
        ("fix", pd.Series([-2.5], index=[7], name="v"), (), pd.Series([-2.0], index=[7], name="v")),
        ("around", np.array([3.2, 2.5, 3.5, -0.5]), (), np.array([3.0, 2.0, 4.0, -0.0])),
        ("trunc", np.array([3.14159, 0.29, 1234.5, NAN]), (2,), np.array([3.14, 0.28, 1234.5, NAN])),
        ("trunc", np.array([1234.5]), (-2,), np.array([1200.0])),
        ("trunc", 3.14159, (), np.float64(3.0)),
        ("ceiling2", np.array([-2.5, 2.1]), (), np.array([-2.0, 3.0])),
        ("floor2", np.array([-2.5, 2.9]), (), np.array([-3.0, 2.0])),
        ("quotient", np.array([-7, 7]), (2,), np.array([-4, 3])),
        ("quotient", np.array([7.5]), (2,), np.array([3.0])),
        ("mod", np.array([-7, 7]), (3,), np.array([2, 1])),
        ("mod", np.array([7.5, -7.0]), (-3,), np.array([-1.5, -1.0])),
        ("sign", np.array([-0.5, 0.0, 7.0, NAN]), (), np.array([-1.0, 0.0, 1.0, NAN])),
        ("cot", np.array([0.0, -0.0]), (), np.array([INF, -INF])),
        ("acot", np.array([0.0, INF, -1.0]), (), np.array([PI / 2, 0.0, 2.356194490192345])),
        ("arctanh", np.array([1.0]), (), np.array([INF])),
        ("sinh", np.array([-711.0]), (), np.array([-INF])),
        ("log", np.array([0.0]), (), np.array([-INF])),
        ("exp", np.array([710.0]), (), np.array([INF])),
        ("power", np.array([2, 3]), (10,), np.array([1024, 59049])),
        ("square", np.array([3037000499]), (), np.array([3037000499**2])),
        ("negative", np.array([INT64_MAX]), (), np.array([-INT64_MAX])),
    ],
)
def test_twin_values(name, col, extra, expected):
    with np.errstate(all="ignore"):
        assert_same_result(getattr(W, f"nvx_{name}_fast")("PANDAS", 1, col, *extra), expected)


def test_single_values_stay_single_whatever_the_row_count():
    assert W.nvx_pi_fast("PANDAS", 10**6) == math.pi and type(W.nvx_pi_fast("PANDAS", 3)) is float
    for name, args in [
        ("cos", (0,)),
        ("sqrt", (4,)),
        ("log", (100,)),
        ("floor2", (2.5,)),
        ("mod", (7, 3)),
        ("trunc", (2.5, 1)),
        ("round", (2.5, 0)),
        ("sign", (-2,)),
    ]:
        assert np.ndim(getattr(W, f"nvx_{name}_fast")("PANDAS", 1000, *args)) == 0, name


# --- the twins' shortcuts for NumPy's and pandas' own objects, against the NumPy expression ------------------


class SubSeries(pd.Series):
    """A Series subclass: never taken for pandas' own Series."""


def odd_columns():
    """Columns beside the shortcuts' conditions: empty, one value, int64 extremes, objects, a subclass, bools."""
    index = pd.RangeIndex(5, 8, name="k")
    return {
        "empty float64": np.array([], dtype="float64"),
        "empty int64 Series": pd.Series([], dtype="int64", name="x"),
        "one value": np.array([2.5]),
        "one-value Series": pd.Series([-2.5], index=pd.Index(["a"]), name="x"),
        "NaN Series": pd.Series([NAN, INF, -0.0], index=index, name="x"),
        "int64 extremes": np.array([INT64_MAX, INT64_MIN + 1, 0]),
        "int64 extremes Series": pd.Series([INT64_MAX, INT64_MIN + 1, 0], index=index, name="x"),
        "object Series": pd.Series([1.5, 2, -3.25], index=index, dtype=object, name="x"),
        "Series subclass": SubSeries([1.5, -2.5, 3.5], index=index, name="x"),
        "bool Series": pd.Series([True, False, True], index=index, name="x"),
        "float32": np.array([1.25, -2.5], dtype="float32"),
    }


FIXED_COST_TWINS = [
    ("around", ()),
    ("negative", ()),
    ("quotient", (3,)),
    ("ceiling2", ()),
    ("round", (2,)),
    ("round", (-1,)),
    ("multiply", None),
]
ODD = odd_columns()


def reference_of(name, extra):
    if name == "round":
        return lambda c, d: np.round(c, d)
    if name == "multiply":
        return lambda a, b: np.multiply(a, b, dtype="float")
    return np_expression(name)


@pytest.mark.parametrize("form", sorted(ODD))
@pytest.mark.parametrize("name, extra", FIXED_COST_TWINS)
def test_twin_shortcuts_give_numpys_result_on_odd_columns(name, extra, form):
    col = ODD[form]
    args = (col, col) if extra is None else (col, *extra)
    got = outcome(getattr(W, f"nvx_{name}_fast"), "PANDAS", len(col), *args)
    if form.startswith("int64 extremes") and (name, extra) == ("round", (-1,)):
        # NumPy wraps INT64_MAX rounded to tens around; the formula refuses it
        assert got == ("error", (OverflowError, "integer overflow in ROUND"), [])
        return
    assert_same_outcome(got, outcome(reference_of(name, extra), *map(as_python_numbers, args)))


def module_copy(module, **changed):
    import types

    copy = types.ModuleType(module.__name__)
    copy.__dict__.update(module.__dict__)
    copy.__dict__.update(changed)
    return copy


def test_pi_twin_reads_the_numpy_module_sys_modules_holds(monkeypatch):
    assert W.nvx_pi_fast("PANDAS", 1) is np.pi
    monkeypatch.setitem(sys.modules, "numpy", module_copy(np, pi=3.0))
    assert W.nvx_pi_fast("PANDAS", 1) == 3.0
    monkeypatch.setitem(sys.modules, "numpy", np)
    assert W.nvx_pi_fast("PANDAS", 1) is np.pi


@pytest.mark.parametrize("name, extra", FIXED_COST_TWINS)
def test_twins_follow_other_numpy_and_pandas_module_objects(name, extra, monkeypatch):
    """Another module object under the same name (a reload, a wrapper) is resolved anew: the same results."""
    series = pd.Series([1.5, -2.5, 7.0], index=pd.RangeIndex(5, 8), name="x")
    twin, reference = getattr(W, f"nvx_{name}_fast"), reference_of(name, extra)
    for numpy_module, pandas_module in ((module_copy(np), pd), (np, module_copy(pd)), (np, pd)):
        monkeypatch.setitem(sys.modules, "numpy", numpy_module)
        monkeypatch.setitem(sys.modules, "pandas", pandas_module)
        for col in (series, series.to_numpy(), 2.5):
            args = (col, col) if extra is None else (col, *extra)
            assert_same_outcome(outcome(twin, "PANDAS", 3, *args), outcome(reference, *args))


# --- the size check of integer powers beyond int64 ------------------------------------------------


# (formula, sign and bit exponent of n, power): n = sign * 2 ** bits, beyond int64, its magnitude deciding
@pytest.mark.parametrize(
    "name, sign, bits, p, too_large",
    [
        ("square", 1, 70, 2, False),
        ("square", -1, 70, 2, False),
        ("square", -1, 2**23 + 1, 2, True),
        ("square", -1, 2**23 - 100, 2, False),
        ("power", -1, 100, 3, False),
        ("power", -1, 100, 200000, True),
        ("power", 1, 100, 100000, False),
    ],
)
def test_power_size_check_of_big_ints(name, sign, bits, p, too_large):
    n = sign * 2**bits
    args = (n,) if name == "square" else (n, p)
    f = getattr(W, f"nvx_{name}")
    if too_large:
        with pytest.raises(OverflowError, match="^integer result too large$"):
            f(*args)
    else:
        result = f(*args)
        assert type(result) is int and result == n**p
