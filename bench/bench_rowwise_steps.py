"""Row-wise formula steps benchmark: a step of each formula through WrangleC.run_step on 100k rows against the
loop a user who writes Python for speed writes, a zip over the columns' .tolist() calling the same WrangleC2
row-wise functions, with the assignment, and (for information) the same loop over the values the step hands
the functions (a NumPy column's own scalars, as df[name].iloc[i] gives them; .tolist() gives Python numbers, on
which the functions run faster and give other types and results: float division by zero raises, int64 wraps);
then one formula with 0, 10 and 50 columns the formula does not name
beside its own. Alternating rounds, median and worst of the per-round ratios (step time / loop time: above 1
the step is slower). Run: .venv/bin/python bench/bench_rowwise_steps.py [rounds]
"""

import os
import statistics
import sys
import time

# OpenBLAS's idle threads spin after NumPy's import and take cores from both sides on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from norvanecore.steps import Step, StepParam, StepType  # noqa: E402
from norvanecore.wrangle import WrangleC  # noqa: E402
from norvanecore.wrangle2 import WrangleC2 as W  # noqa: E402

N = 100_000

# Each formula (every one calls a function without a column-wise twin, so the step runs it row by row) and the
# loop over the columns' lists with the same calls.
FORMULAS = {
    "ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2))": (
        ("I", "F", "S"),
        lambda I, F, S: [W.nvx_abs(i) + W.nvx_sumsq(f, 2) + W.nvx_len(W.nvx_right(s, 2)) for i, f, s in zip(I, F, S)],
    ),
    "SUMSQ(col[F], col[G])": (("F", "G"), lambda F, G: [W.nvx_sumsq(f, g) for f, g in zip(F, G)]),
    "MAX(col[F], col[G], col[I])": (("F", "G", "I"), lambda F, G, I: [W.nvx_max(f, g, i) for f, g, i in zip(F, G, I)]),
    "RIGHT(col[S], 2)": (("S",), lambda S: [W.nvx_right(s, 2) for s in S]),
    "CODE(col[S]) + col[I]": (("S", "I"), lambda S, I: [W.nvx_code(s) + i for s, i in zip(S, I)]),
    # ABS of an integer column's value is an integer; the stub declares both number types
    "FACT(ABS(col[I]) % 10)": (("I",), lambda I: [W.nvx_fact(W.nvx_abs(i) % 10) for i in I]),  # type: ignore[arg-type]
}


def frame(n, unused, rng):
    df = pd.DataFrame(
        {
            "I": rng.integers(-1000, 1000, n),
            "F": rng.normal(size=n),
            "G": rng.normal(size=n),
            "S": np.array(["abc", "de", "fghij", "x"], dtype=object)[rng.integers(0, 4, n)],
        }
    )
    for i in range(unused):
        df[f"u{i}"] = rng.normal(size=n)
    return df


def step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})


def rounds(ours, theirs, count):
    a, b = [], []
    for _ in range(count):
        for fn, out in ((ours, a), (theirs, b)):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return a, b


def show(label, a, b, what="loop"):
    ratios = sorted(x / y for x, y in zip(a, b))
    print(
        f"{label:<58} step {statistics.median(a) * 1e3:8.2f} ms  {what} {statistics.median(b) * 1e3:8.2f} ms"
        f"  x{statistics.median(ratios):5.2f} median, x{ratios[-1]:5.2f} worst"
    )
    return statistics.median(ratios)


def step_values(column):
    """The values the step's row hands out for a column, in a list."""
    if isinstance(column.dtype, np.dtype) and column.dtype.kind not in "mM":
        return list(column.to_numpy())
    if isinstance(column.dtype, pd.StringDtype):
        return list(column.to_numpy(dtype=object))
    return list(column.array)


def main(count):
    rng = np.random.default_rng(3)
    engine = WrangleC()
    print(f"{count} alternating rounds, {N:,} rows; load average {os.getloadavg()[0]:.2f}")
    print("Each formula: the step against a zip over .tolist() of the same calls; ratio: step / loop")
    df = frame(N, 0, rng)
    medians, same_values = [], []
    for formula, (names, loop) in FORMULAS.items():
        s = step(formula)

        def user_loop(names=names, loop=loop):
            df["R"] = loop(*(df[name].tolist() for name in names))

        def values_loop(names=names, loop=loop):
            df["R"] = loop(*(step_values(df[name]) for name in names))

        medians.append(show(formula, *rounds(lambda s=s: engine.run_step(df, s), user_loop, count)))
        same_values.append(
            show(
                "  the same loop over the step's values",
                *rounds(lambda s=s: engine.run_step(df, s), values_loop, count),
                "same",
            )
        )
    print(f"{'median over the formulas, against .tolist()':<58} x{statistics.median(medians):5.2f}")
    print(f"{'median over the formulas, against the same values':<58} x{statistics.median(same_values):5.2f}")
    print("The first formula with columns it does not name; ratio: step / loop")
    names, loop = FORMULAS["ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2))"]
    s = step("ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2))")
    for unused in (0, 10, 50):
        wide = frame(N, unused, rng)

        def wide_loop(wide=wide):
            wide["R"] = loop(*(wide[name].tolist() for name in names))

        show(f"{unused} unused columns", *rounds(lambda wide=wide: engine.run_step(wide, s), wide_loop, count))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
