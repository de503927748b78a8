"""Row-wise formula functions (`WrangleC2.nvx_<name>` on Python scalars) against the plain Python a user would
write for the same expression: the `math` function itself where the expression is one call of it (the harder
bar: a built-in with no Python frame), else the expression as a Python function of the same parameters. Both
sides run in the same list comprehension, called the same way, over the same values. Rounds alternate ours and
the peer; each row prints the median and the worst of the per-round ratios (peer time / ours: above 1 is faster
than the plain Python), and the last line the median over all rows.
The floor of a one-call row is the call itself: the last rows compare NEGATIVE, whose body only makes the
result float, with `operator.neg` (a built-in doing the same), the cost of the package's function type against
a built-in's, measured the same way.
Run: .venv/bin/python bench/bench_formula_rows.py [rounds] [values]
"""
import os

# OpenBLAS's idle threads spin after NumPy's import and take cores from both sides on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import operator  # noqa: E402
import random  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

from norvanecore.wrangle2 import WrangleC2

# (formula, the plain Python, the values: "unit" within -1..1, "positive" 0.5..100, "mixed" -100..100, "ints")
ROWS = [
    ("ACOS", math.acos, "unit"), ("ASIN", math.asin, "unit"), ("ATAN", math.atan, "mixed"),
    ("COS", math.cos, "mixed"), ("SIN", math.sin, "mixed"), ("TAN", math.tan, "mixed"),
    ("COT", lambda n: 1 / math.tan(n), "positive"), ("ACOT", lambda n: math.pi / 2 - math.atan(n), "mixed"),
    ("DEGREES", math.degrees, "mixed"), ("RADIANS", math.radians, "mixed"),
    ("SINH", math.sinh, "unit"), ("COSH", math.cosh, "unit"), ("TANH", math.tanh, "mixed"),
    ("ARCSINH", math.asinh, "mixed"), ("ARCCOSH", math.acosh, "positive1"), ("ARCTANH", math.atanh, "unit"),
    ("SQRT", math.sqrt, "positive"), ("EXP", math.exp, "unit"),
    ("LOG2", math.log2, "positive"), ("LOG10", math.log10, "positive"),
    ("LOG", lambda n, b=10: math.log(n, b), "positive"), ("LN", lambda n: math.log(n, math.e), "positive"),
    ("SQRTPI", lambda n: math.sqrt(n * math.pi), "positive"),
    ("CEILING2", math.ceil, "mixed"), ("FLOOR2", math.floor, "mixed"), ("FIX", math.trunc, "mixed"),
    ("FLOOR2", math.floor, "ints"), ("ACOS", math.acos, "unit ints"), ("SQRT", math.sqrt, "ints"),
    ("PI", lambda: math.pi, None),
]
# The floor: a body that only makes the result, against a built-in that only makes it.
FLOOR = [("NEGATIVE", operator.neg, "mixed")]


def values(kind, count, rng):
    if kind == "unit":
        return [rng.uniform(-0.999, 0.999) for _ in range(count)]
    if kind == "unit ints":
        return [rng.choice((-1, 0, 1)) for _ in range(count)]
    if kind == "positive":
        return [rng.uniform(0.5, 100.0) for _ in range(count)]
    if kind == "positive1":
        return [rng.uniform(1.0, 100.0) for _ in range(count)]
    if kind == "mixed":
        return [rng.uniform(-100.0, 100.0) for _ in range(count)]
    return [rng.randint(1, 10 ** 6) for _ in range(count)]


# The same comprehension for both sides: a local name called with the row's value.
def loop_of_one(f, items):
    return [f(x) for x in items]


def loop_of_none(f, items):
    return [f() for _ in items]


def timed(loop, f, items):
    start = time.perf_counter()
    loop(f, items)
    return time.perf_counter() - start


def main(rounds, count):
    rng = random.Random(7)
    print(f"{'row-wise formula':<22} {'ours ns':>8} {'plain ns':>9} {'median':>7} {'worst':>7}   "
          f"(plain / ours, {rounds} alternating rounds of {count:,} calls)")
    medians = []
    for name, plain, kind in ROWS + FLOOR:
        if (name, plain, kind) == FLOOR[0]:
            print(f"{'median of the rows':<22} {'':>8} {'':>9} {statistics.median(medians):>7.2f} {min(medians):>7.2f}")
            print("floor of a call (the package's function type against a built-in):")
        ours = getattr(WrangleC2, f"nvx_{name.lower()}")
        items = values(kind, count, rng) if kind else [None] * count
        loop = loop_of_one if kind else loop_of_none
        ours_t, plain_t = [], []
        for _ in range(rounds):
            ours_t.append(timed(loop, ours, items))
            plain_t.append(timed(loop, plain, items))
        ratios = [p / o for o, p in zip(ours_t, plain_t)]
        medians.append(statistics.median(ratios))
        label = f"{name} ({kind})" if kind else name
        print(f"{label:<22} {statistics.median(ours_t) / count * 1e9:>8.1f} "
              f"{statistics.median(plain_t) / count * 1e9:>9.1f} {medians[-1]:>7.2f} {min(ratios):>7.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15, int(sys.argv[2]) if len(sys.argv) > 2 else 200_000)
