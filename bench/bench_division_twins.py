"""QUOTIENT and DIVIDE twins against the NumPy call each stands for: QUOTIENT(int64 column, 3) against
np.floor_divide, DIVIDE of two float64 and of two int64 columns against np.divide(..., dtype="float"), on 10M-value
Series and arrays, and their fixed cost on one-value Series. Alternating rounds, median and worst of the per-round
ratios (twin time / NumPy time: above 1 the twin is slower). Run: .venv/bin/python bench/bench_division_twins.py
"""

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from norvanecore.wrangle2 import WrangleC2 as W  # noqa: E402


def rounds(ours, theirs, count, loops):
    a, b = [], []
    for _ in range(count):
        for fn, out in ((ours, a), (theirs, b)):
            start = time.perf_counter()
            for _ in range(loops):
                fn()
            out.append((time.perf_counter() - start) / loops)
    return a, b


def show(label, a, b):
    ratios = sorted(x / y for x, y in zip(a, b))
    extra = statistics.median(x - y for x, y in zip(a, b))
    print(
        f"{label:<44} twin {fmt(statistics.median(a)):>10}  NumPy {fmt(statistics.median(b)):>10}"
        f"  {'+' if extra >= 0 else '-'}{fmt(abs(extra)):>9}  x{statistics.median(ratios):5.2f} median,"
        f" x{ratios[-1]:5.2f} worst"
    )


def fmt(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def main(count):
    rng = np.random.default_rng(5)
    print(f"{count} alternating rounds; load average {os.getloadavg()[0]:.2f}")
    for n, loops in ((10_000_000, 1), (1, 2000)):
        ints = pd.Series(rng.integers(-(10**12), 10**12, n))
        ints2 = pd.Series(rng.integers(1, 1000, n))
        floats = pd.Series(rng.normal(size=n))
        floats2 = pd.Series(rng.normal(size=n))
        cases = [
            (
                "QUOTIENT(int64, 3), Series",
                lambda: W.nvx_quotient_fast("PANDAS", n, ints, 3),
                lambda: np.floor_divide(ints, 3),
            ),
            (
                "DIVIDE(float64, float64), Series",
                lambda: W.nvx_divide_fast("PANDAS", n, floats, floats2),
                lambda: np.divide(floats, floats2, dtype="float"),
            ),
            (
                "DIVIDE(int64, int64), Series",
                lambda: W.nvx_divide_fast("PANDAS", n, ints, ints2),
                lambda: np.divide(ints, ints2, dtype="float"),
            ),
        ]
        if n > 1:
            a, a2, f, f2 = ints.to_numpy(), ints2.to_numpy(), floats.to_numpy(), floats2.to_numpy()
            cases += [
                (
                    "QUOTIENT(int64, 3), array",
                    lambda: W.nvx_quotient_fast("PANDAS", n, a, 3),
                    lambda: np.floor_divide(a, 3),
                ),
                (
                    "DIVIDE(float64, float64), array",
                    lambda: W.nvx_divide_fast("PANDAS", n, f, f2),
                    lambda: np.divide(f, f2, dtype="float"),
                ),
            ]
        for label, ours, theirs in cases:
            show(f"{label}, {n:,}", *rounds(ours, theirs, count, loops))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
