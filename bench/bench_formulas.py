"""Formula benchmarks: ABS column-wise on 1M float64 values against the NumPy
expression it stands for, and row-wise over 1M Python floats against the plain
Python expression. Run: .venv/bin/python bench/bench_formulas.py
"""
import random
import time

import numpy as np
import pandas as pd

from norvanecore.wrangle2 import WrangleC2

N = 1_000_000


def best_of(fn, repeat=5):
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


if __name__ == "__main__":
    main()
