"""Row-wise `math` formulas computed without the math module's call: the same value, bit for bit, the same
result type, and the same error and message as the plain Python expression, for every kind of value."""

import math
import random
import struct

import numpy as np
import pytest

from norvanecore.wrangle2 import WrangleC2

# (formula, the plain Python expression)
ONE_VALUE = [
    ("acos", math.acos),
    ("asin", math.asin),
    ("atan", math.atan),
    ("cos", math.cos),
    ("sin", math.sin),
    ("tan", math.tan),
    ("sinh", math.sinh),
    ("cosh", math.cosh),
    ("tanh", math.tanh),
    ("arcsinh", math.asinh),
    ("arccosh", math.acosh),
    ("arctanh", math.atanh),
    ("sqrt", math.sqrt),
    ("exp", math.exp),
    ("log2", math.log2),
    ("log10", math.log10),
    ("degrees", math.degrees),
    ("radians", math.radians),
    ("ceiling2", math.ceil),
    ("floor2", math.floor),
    ("fix", math.trunc),
    ("cot", lambda n: 1 / math.tan(n)),
    ("acot", lambda n: math.pi / 2 - math.atan(n)),
    ("ln", lambda n: math.log(n, math.e)),
    ("sqrtpi", lambda n: math.sqrt(n * math.pi)),
    ("log", lambda n: math.log(n, 10)),
    ("abs", abs),
]


class Half(float):
    pass


def edge_values():
    rng = random.Random(5)
    floats = [
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        -0.5,
        0.999,
        1.0000001,
        2.5,
        -2.5,
        710.0,
        -745.5,
        1e-310,
        -5e-324,
        1e308,
        -1e308,
        2.0**52 + 0.5,
        1e16,
        math.pi / 2,
        math.nan,
        math.inf,
        -math.inf,
    ]
    floats += [rng.uniform(-2, 2) for _ in range(300)] + [rng.uniform(-1e3, 1e3) for _ in range(300)]
    floats += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(300)]
    ints = [
        0,
        1,
        -1,
        2,
        10,
        -7,
        2**30 - 1,
        -(2**30),
        2**30,
        2**53 + 1,
        10**400,
        -(10**400),
        -(2**30) + 1,
        -(2**30) - 1,
        -(2**63),
        2**63 - 1,
        -256,
        -257,
    ]
    others = [True, False, Half(0.25), np.float64(0.75), np.int64(3), "1", None]
    return floats + ints + others


def outcome(fn, value):
    try:
        r = fn(value)
    except Exception as e:  # the type and the message are what is compared
        return ("raises", type(e), str(e))
    if isinstance(r, float):
        return (type(r), struct.pack("<d", r))  # the bits: NaN and -0.0 included
    return (type(r), r)


@pytest.mark.parametrize("name, plain", ONE_VALUE, ids=[n for n, _ in ONE_VALUE])
def test_row_matches_the_plain_expression_bit_for_bit(name, plain):
    ours = getattr(WrangleC2, f"nvx_{name}")
    mismatches = [
        (v, outcome(ours, v), outcome(plain, v)) for v in edge_values() if outcome(ours, v) != outcome(plain, v)
    ]
    assert mismatches == []


@pytest.mark.parametrize(
    "n, b",
    [
        (8.0, 2),
        (8, 2.0),
        (100.0, 10.0),
        (5.0, 1),
        (5.0, 1.0),
        (0.0, 10),
        (-1.0, 10),
        (5.0, 0),
        (5.0, -2.0),
        (math.inf, 10),
        (10**400, 10),
        (3.0, math.nan),
        (7.5, 0.5),
        (2**30, 3),
    ],
)
def test_log_with_a_base_matches_math_log(n, b):
    assert outcome(lambda v: WrangleC2.nvx_log(v, b), n) == outcome(lambda v: math.log(v, b), n)


def test_a_blocked_math_module_fails_as_its_import_does(monkeypatch):
    """None in sys.modules blocks an import: the rows that call the math module fail with the import's
    error, as the plain expression's `import math` inside a function would."""
    import sys

    monkeypatch.setitem(sys.modules, "math", None)
    for name in ("cot", "acos", "sqrt"):  # a float subclass: the math module's own call
        with pytest.raises(ModuleNotFoundError, match="math"):
            getattr(WrangleC2, "nvx_" + name)(Half(0.5))


def test_pi_is_math_pi():
    assert outcome(lambda _: WrangleC2.nvx_pi(), None) == outcome(lambda _: math.pi + 0.0, None)


def test_an_int_is_its_own_floor():
    big = 10**30 + 1
    assert WrangleC2.nvx_floor2(big) is big and WrangleC2.nvx_ceiling2(big) is big and WrangleC2.nvx_fix(big) is big


class Count(int):
    pass


# FACT gives the float of math.factorial's result; its ints up to 170 come from a table made of those results.
# (No int far beyond 170: the plain expression would compute its factorial before the float conversion fails.)
FACT_VALUES = list(range(0, 175)) + [-1, -(2**40), 1000, True, False, Count(5), Count(171), np.int64(12)]


@pytest.mark.parametrize("n", FACT_VALUES, ids=repr)
def test_fact_of_an_int_is_the_float_of_math_factorial(n):
    assert outcome(WrangleC2.nvx_fact, n) == outcome(lambda v: float(math.factorial(v)), n)


# The two-value `math` rows the module computes itself: its function, called as the expression calls it.
TWO_VALUES = [
    (3, 4),
    (3.0, 4.0),
    (-0.0, 0.0),
    (math.inf, math.nan),
    (math.nan, 1.0),
    (1e308, 1e308),
    (12, -18),
    (0, 0),
    (2**70, 2**35),
    (True, 4),
    (np.int64(4), 6),
    (12.0, 18),
    ("3", 4),
    (None, 1),
]


@pytest.mark.parametrize("name, plain", [("hypot", math.hypot), ("gcd", math.gcd), ("lcm", math.lcm)])
def test_two_value_rows_match_the_math_function(name, plain):
    ours = getattr(WrangleC2, f"nvx_{name}")
    assert [outcome(lambda v: ours(*v), v) for v in TWO_VALUES] == [outcome(lambda v: plain(*v), v) for v in TWO_VALUES]


# TRUNC's steps: stepper = 10.0 ** int(digits); math.trunc(stepper * n) / stepper, an int for digits <= 0.
def plain_trunc(n, digits=0):
    stepper = 10.0 ** int(digits)
    kept = math.trunc(stepper * n) / stepper
    return int(kept) if int(digits) <= 0 else kept


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # NumPy's float64 times 1e308
@pytest.mark.parametrize("digits", [0, 2, -2, 2.9, "1", 308, -323])
def test_trunc_matches_its_steps_with_math_trunc(digits):
    values = [
        3.14159,
        -3.7,
        1234.5,
        -1234.5,
        0.29,
        -0.0,
        2**60 + 1,
        7,
        True,
        Half(2.75),
        np.float64(-8.5),
        1e300,
        math.nan,
        math.inf,
        -math.inf,
        "3",
        None,
    ]
    assert [outcome(lambda v: WrangleC2.nvx_trunc(v, digits), v) for v in values] == [
        outcome(lambda v: plain_trunc(v, digits), v) for v in values
    ]


@pytest.mark.parametrize(
    "bottom, top",
    [
        (1, 6),
        (6, 1),
        (0.5, 3.5),
        (-2.5, -0.5),
        (2, 2),
        (2.0, 2.0),
        (Half(0.25), 4),
        (np.float64(1.5), np.int64(9)),
        (1, math.inf),
        (math.nan, 3),
        ("1", 4),
    ],
)
def test_randbetween_draws_what_randint_draws_between_the_rounded_bounds(bottom, top):
    def plain(low, high):
        if high < low:
            low, high = high, low
        return random.randint(math.ceil(low), math.floor(high))

    def draws(fn):
        random.seed(11)
        return [outcome(lambda _: fn(bottom, top), None) for _ in range(20)]

    assert draws(WrangleC2.nvx_randbetween) == draws(plain)
