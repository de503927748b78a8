"""The fixed cost of the column twins: the small numeric twins (100k values, a few tenths of a millisecond in
NumPy) on Series and arrays against the NumPy expression each stands for, the same on one value (the fixed cost
itself, in microseconds), PI's twin against `np.pi`; the DAYS twin against `(end - start).dt.days`; and the
statistics rows (called as the step engine calls them, one value per argument) against their floor, the
`statistics` function called on a ready list of the row's values.
Rounds alternate ours and the peer; each row prints the per-call times of the last round, and the median and
the worst of the per-round ratios (peer time / ours: above 1 is faster).
Run: .venv/bin/python bench/bench_formula_twins.py [rounds]
"""

import os

# OpenBLAS's idle threads spin after NumPy's import and take cores from both sides on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import random  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from norvanecore.wrangle2 import WrangleC2  # noqa: E402

SMALL = 100_000


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def calls_for(fn, budget=0.004):
    """Calls of fn that take about `budget` seconds, at least one."""
    one = per_call(fn, 1)
    return max(1, int(budget / max(one, 1e-7)))


def row(label, ours, theirs, rounds, unit="us"):
    ours(), theirs()  # warm both
    n = min(calls_for(ours), calls_for(theirs))
    ratios, a, b = [], 0.0, 0.0
    for _ in range(rounds):
        a = per_call(ours, n)
        b = per_call(theirs, n)
        ratios.append(b / a)
    scale, name = (1e6, "us") if unit == "us" else (1e3, "ms")
    print(
        f"{label:<52} ours {a * scale:9.2f} {name}  peer {b * scale:9.2f} {name}  "
        f"median x{statistics.median(ratios):5.2f}  worst x{min(ratios):5.2f}"
    )
    return ratios


# (formula, extra twin arguments, the NumPy expression its twin stands for)
TWINS = [
    ("AROUND", (), np.around),
    ("NEGATIVE", (), np.negative),
    ("QUOTIENT", (3,), lambda c: np.divmod(c, 3)[0]),
    ("CEILING2", (), np.ceil),
    ("ROUND", (2,), lambda c: np.round(c, 2)),
]


def small_twins(rounds):
    rng = np.random.default_rng(3)
    floats = rng.normal(scale=100, size=SMALL)
    ints = rng.integers(-(10**6), 10**6, SMALL)
    index = pd.RangeIndex(5, 5 + SMALL)
    other = rng.normal(size=SMALL)
    for values, kind in ((floats, "float64"), (ints, "int64")):
        series = pd.Series(values, index=index, name="x")
        for name, extra, expression in TWINS:
            twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
            for form, col in (("Series", series), ("array", values)):
                row(
                    f"{name} twin, 100k {kind} {form}",
                    lambda: twin("PANDAS", SMALL, col, *extra),
                    lambda: expression(col),
                    rounds,
                )
    multiply = WrangleC2.nvx_multiply_fast
    sa, sb = pd.Series(floats, index=index, name="a"), pd.Series(other, index=index, name="b")
    row(
        "MULTIPLY twin, 100k float64 Series",
        lambda: multiply("PANDAS", SMALL, sa, sb),
        lambda: np.multiply(sa, sb, dtype="float"),
        rounds,
    )
    row(
        "MULTIPLY twin, 100k float64 arrays",
        lambda: multiply("PANDAS", SMALL, floats, other),
        lambda: np.multiply(floats, other, dtype="float"),
        rounds,
    )


def fixed_costs(rounds):
    """One value: what is left is the cost of the call itself."""
    one = pd.Series([1.5], index=pd.RangeIndex(5, 6), name="x")
    one_array = np.array([1.5])
    for name, extra, expression in TWINS:
        twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
        row(
            f"{name} twin, 1-value Series (fixed cost)",
            lambda: twin("PANDAS", 1, one, *extra),
            lambda: expression(one),
            rounds,
        )
        row(
            f"{name} twin, 1-value array (fixed cost)",
            lambda: twin("PANDAS", 1, one_array, *extra),
            lambda: expression(one_array),
            rounds,
        )
    multiply = WrangleC2.nvx_multiply_fast
    row(
        "MULTIPLY twin, 1-value Series (fixed cost)",
        lambda: multiply("PANDAS", 1, one, one),
        lambda: np.multiply(one, one, dtype="float"),
        rounds,
    )
    pi = WrangleC2.nvx_pi_fast
    row("PI twin vs np.pi", lambda: pi("PANDAS", 1), lambda: np.pi, rounds)


def days(rounds):
    rng = np.random.default_rng(17)
    for n in (SMALL, 1_000_000):
        index = pd.RangeIndex(5, 5 + n)
        ends = pd.Series(rng.integers(-2 * 10**18, 2 * 10**18, n).view("datetime64[ns]"), index=index, name="d")
        starts = pd.Series(rng.integers(-2 * 10**18, 2 * 10**18, n).view("datetime64[ns]"), index=index, name="d")
        row(
            f"DAYS twin, {n:,} datetime64[ns] pairs",
            lambda: WrangleC2.nvx_days_fast("PANDAS", n, ends, starts),
            lambda: (ends - starts).dt.days,
            rounds,
            unit="ms",
        )


ROWS = 2_000

# (formula, the `statistics` function it calls on the row's values)
STATISTICS_ROWS = [
    ("STDEV", statistics.stdev),
    ("STDEVP", statistics.pstdev),
    ("VAR", statistics.variance),
    ("VARP", statistics.pvariance),
    ("MODE", statistics.mode),
    ("HARMEAN", statistics.harmonic_mean),
    ("AVERAGE", statistics.mean),
]


def statistics_rows(rounds):
    rng = random.Random(11)
    rows = [[rng.uniform(1, 100) for _ in range(8)] for _ in range(ROWS)]
    for name, direct in STATISTICS_ROWS:
        f = getattr(WrangleC2, f"nvx_{name.lower()}")
        row(
            f"{name} row, {ROWS} rows of 8 floats vs its floor",
            lambda: [f(*r) for r in rows],
            lambda: [direct(r) for r in rows],
            rounds,
            unit="ms",
        )
    int_rows = [[rng.randint(1, 5) for _ in range(8)] for _ in range(ROWS)]
    mode = WrangleC2.nvx_mode
    row(
        f"MODE row, {ROWS} rows of 8 small ints vs its floor",
        lambda: [mode(*r) for r in int_rows],
        lambda: [statistics.mode(r) for r in int_rows],
        rounds,
        unit="ms",
    )
    # the NumPy routine these rows call with the arguments they give it (k * 100, the quartile's fraction), on a
    # ready list, called straight from the comprehension as ours is (no Python function between)
    percentile, quantile, k = np.percentile, np.quantile, 0.3
    ours_percentile, ours_quartile = WrangleC2.nvx_percentile, WrangleC2.nvx_quartile
    row(
        f"PERCENTILE row, {ROWS} rows of 8 floats vs its floor",
        lambda: [ours_percentile(*r, k) for r in rows],
        lambda: [percentile(r, k * 100.0) for r in rows],
        rounds,
        unit="ms",
    )
    row(
        f"QUARTILE row, {ROWS} rows of 8 floats vs its floor",
        lambda: [ours_quartile(*r, 1) for r in rows],
        lambda: [quantile(r, 0.25) for r in rows],
        rounds,
        unit="ms",
    )
    rank = WrangleC2.nvx_rank
    row(
        f"RANK row, {ROWS} rows of 8 floats vs sorted().index",
        lambda: [rank(r[3], *r) for r in rows],
        lambda: [sorted(r, reverse=True).index(r[3]) + 1 for r in rows],
        rounds,
        unit="ms",
    )


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    print(f"load average {os.getloadavg()[0]:.2f}; {rounds} alternating rounds")
    small_twins(rounds)
    fixed_costs(rounds)
    days(rounds)
    statistics_rows(rounds)
