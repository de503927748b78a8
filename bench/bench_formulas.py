"""Formula benchmarks: twins on 1M float64 and int64 values (Series and array)
against the NumPy expression each stands for, and row-wise forms over 1M Python
floats and ints against the plain Python expression; a ratio above 1 means the
formula is faster. Run: .venv/bin/python bench/bench_formulas.py
"""
import math
import random
import time

import numpy as np
import pandas as pd

from norvanecore.wrangle2 import WrangleC2

N = 1_000_000


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def compare(label, ours, theirs):
    a, b = best_of(ours), best_of(theirs)
    print(f"{label:<46} norvanecore {a * 1e3:8.2f} ms   reference {b * 1e3:8.2f} ms   ratio x{b / a:5.2f}")


def main():
    rng = np.random.default_rng(7)
    values = rng.normal(size=N)
    series = pd.Series(values, index=pd.RangeIndex(5, 5 + N), name="x")
    floats = [random.uniform(-1e6, 1e6) for _ in range(N)]
    nvx_abs, nvx_abs_fast = WrangleC2.nvx_abs, WrangleC2.nvx_abs_fast

    compare("ABS twin, 1M float64 Series vs np.absolute", lambda: nvx_abs_fast("PANDAS", N, series),
            lambda: np.absolute(series))
    compare("ABS twin, 1M float64 array vs np.absolute", lambda: nvx_abs_fast("PANDAS", N, values),
            lambda: np.absolute(values))
    compare("ABS row-wise, 1M Python floats vs abs(x)", lambda: [nvx_abs(x) for x in floats],
            lambda: [abs(x) for x in floats])
    compare("ABS through the class, 1M floats vs abs(x)", lambda: [WrangleC2.nvx_abs(x) for x in floats],
            lambda: [abs(x) for x in floats])


# --- trigonometric, hyperbolic, absolute value, exponent, logarithm, root, sign, rounding, division ---

# (formula, extra twin arguments, the NumPy expression its twin stands for, the plain Python expression of
# its row-wise form); the references are the unmended forms where a formula was mended.
TWINS = [
    ("ACOS", (), np.arccos, math.acos), ("ASIN", (), np.arcsin, math.asin), ("ATAN", (), np.arctan, math.atan),
    ("COS", (), np.cos, math.cos), ("COT", (), lambda c: 1 / np.tan(c), lambda x: 1 / math.tan(x)),
    ("ACOT", (), lambda c: np.pi / 2 - np.arctan(c), lambda x: math.pi / 2 - math.atan(x)),
    ("DEGREES", (), np.degrees, math.degrees), ("RADIANS", (), np.radians, math.radians),
    ("SINH", (), np.sinh, math.sinh), ("COSH", (), np.cosh, math.cosh), ("TANH", (), np.tanh, math.tanh),
    ("ARCSINH", (), np.arcsinh, math.asinh), ("ARCCOSH", (), np.arccosh, None),
    ("ARCTANH", (), np.arctanh, None), ("SIN", (), np.sin, math.sin), ("TAN", (), np.tan, math.tan),
    ("ABS", (), np.absolute, abs),
    ("LOG", (), lambda c: np.log(c) / np.log(10), lambda x: math.log(x, 10)),
    ("LOG", (2,), lambda c: np.log(c) / np.log(2), None),
    ("LOG2", (), np.log2, math.log2), ("LOG10", (), np.log10, math.log10),
    ("POWER", (2,), lambda c: np.power(c, 2), lambda x: x ** 2), ("SIGN", (), np.sign, None),
    ("SQRT", (), np.sqrt, math.sqrt), ("SQRTPI", (), lambda c: np.sqrt(c * np.pi), lambda x: math.sqrt(x * math.pi)),
    ("EXP", (), np.exp, None), ("LN", (), np.log, lambda x: math.log(x, math.e)), ("CBRT", (), np.cbrt, None),
    ("SQUARE", (), np.square, lambda x: x ** 2), ("NEGATIVE", (), np.negative, lambda x: x * -1),
    ("INT", (), lambda c: np.floor(np.asarray(c)), math.floor),
    ("INT2", (), lambda c: np.trunc(np.asarray(c).astype(float)).astype(int), int),
    ("MOD", (3,), lambda c: np.mod(c, 3), lambda x: x % 3),
    ("AROUND", (), np.around, round),
    ("ROUND", (2,), lambda c: np.round(c, 2), lambda x: round(x, 2)),
    ("TRUNC", (2,), lambda c: np.trunc(100.0 * c) / 100.0, lambda x: math.trunc(100.0 * x) / 100.0),
    ("QUOTIENT", (3,), lambda c: np.divmod(c, 3)[0], lambda x: x // 3),
    ("CEILING2", (), np.ceil, math.ceil), ("FLOOR2", (), np.floor, math.floor), ("FIX", (), np.trunc, math.trunc),
]


def domain(name, values):
    """Values inside the formula's domain, so no twin is measured on its NumPy fallback."""
    if name in ("ACOS", "ASIN", "ARCTANH"):
        return np.clip(values, -0.999, 0.999)
    if name in ("LOG", "LOG2", "LOG10", "LN", "SQRT", "SQRTPI"):
        return np.abs(values) + 0.5
    if name == "ARCCOSH":
        return np.abs(values) + 1.0
    if name in ("SINH", "COSH", "EXP"):
        return np.clip(values, -700, 700)
    if name in ("COT",):
        return values + 0.5 * (values == 0)
    return values


def compare_families():
    rng = np.random.default_rng(11)
    floats64 = rng.normal(scale=100, size=N)
    ints64 = rng.integers(-10 ** 6, 10 ** 6, N)
    index = pd.RangeIndex(5, 5 + N)
    row_floats = [random.uniform(0.5, 100.0) for _ in range(N)]
    row_ints = [random.randint(1, 10 ** 6) for _ in range(N)]
    for name, extra, numpy_expression, python_expression in TWINS:
        twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
        for kind, values in (("float64", floats64), ("int64", ints64)):
            values = domain(name, values) if kind == "float64" else values
            series = pd.Series(values, index=index, name="x")
            compare(f"{name}{extra or ''} twin, 1M {kind} Series", lambda: twin("PANDAS", N, series, *extra),
                    lambda: numpy_expression(series))
            compare(f"{name}{extra or ''} twin, 1M {kind} array", lambda: twin("PANDAS", N, values, *extra),
                    lambda: numpy_expression(values))
        if python_expression is None:
            continue
        row = getattr(WrangleC2, f"nvx_{name.lower()}")
        inputs = [("floats", domain(name, np.array(row_floats)).tolist())]
        if name not in ("ACOS", "ASIN", "ARCTANH", "SINH", "COSH", "EXP"):
            inputs.append(("ints", row_ints))
        for kind, items in inputs:
            compare(f"{name} row-wise, 1M Python {kind}", lambda: [row(x, *extra) for x in items],
                    lambda: [python_expression(x) for x in items])

if __name__ == "__main__":
    main()
    compare_families()
