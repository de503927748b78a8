"""Formula step benchmarks (not run by the tests). Each row runs ours and the peer in alternating rounds and
prints the median and the worst of the per-round ratios (peer time / ours: above 1 is faster than the peer).
(a) a row-wise formula step on 1M rows of int, float and text columns against
    df.apply(lambda r: ..., axis=1) with the same calls and the assignment;
(b) a column-wise step, ABS(col[A]) * 2 + col[B] on 1M float64 rows, against
    the NumPy expression on the column arrays and the assignment;
(c) the fixed cost of one step on a one-row frame;
(d) the row-wise step ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2)) (SUMSQ has no twin) against
    df.apply of the plain Python expression with the assignment; for information, a zip/list comprehension
    of the plain expression and one of the same WrangleC2 calls, each with the assignment;
(e) the column-wise step ABS(col[A]) * 2 + col[B] at 1 row, 10k and 1M rows against the hand-written pandas
    expression df["R"] = df["A"].abs() * 2 + df["B"]; at one row the difference is the step's fixed cost;
    for information, the step's compiled text evaluated and assigned alone (the step less its machinery).
Run: .venv/bin/python bench/bench_formula_step.py [rounds]
"""

import os
import statistics
import sys
import time

# OpenBLAS's idle threads spin after NumPy's import and take cores from both sides on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import norvanecore.wrangle as wrangle_module  # noqa: E402
from norvanecore.steps import Step, StepParam, StepType  # noqa: E402
from norvanecore.wrangle import WrangleC  # noqa: E402
from norvanecore.wrangle2 import WrangleC2  # noqa: E402

N = 1_000_000


class Formulas:
    """The library's catalogue and ABS, plus a LEN without a twin, so that the
    formula of (a) is evaluated row by row."""

    arr_fn = WrangleC2.arr_fn
    nvx_abs = WrangleC2.nvx_abs
    nvx_abs_fast = WrangleC2.nvx_abs_fast
    nvx_len = staticmethod(len)


def timed(fn, loops):
    start = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - start) / loops


def alternate(label, ours, peers, rounds, loops=1, setup=None):
    """ours and each peer in turn, rounds times; one line per peer: the times and the ratios."""
    times = {"ours": []}
    times.update({name: [] for name in peers})
    for _ in range(rounds):
        if setup:
            setup()
        times["ours"].append(timed(ours, loops))
        for name, fn in peers.items():
            times[name].append(timed(fn, loops))
    ours_t = statistics.median(times["ours"])
    for name in peers:
        ratios = [p / o for p, o in zip(times[name], times["ours"])]
        print(
            f"{label:<44} ours {fmt(ours_t):>10}  {name:<26} {fmt(statistics.median(times[name])):>10}"
            f"   x{statistics.median(ratios):5.2f} median  x{min(ratios):5.2f} worst"
        )
        label = ""
    return times


def fmt(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def formula_step(formula):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula}
    return s


def mixed_frame(n, rng):
    return pd.DataFrame(
        {
            "I": rng.integers(-1000, 1000, n),
            "F": rng.normal(size=n),
            "S": np.array(["abc", "de", "fghij", ""], dtype=object)[rng.integers(0, 4, n)],
        }
    )


def main(rounds):
    rng = np.random.default_rng(7)
    mixed = mixed_frame(N, rng)
    floats = pd.DataFrame({"A": rng.normal(size=N), "B": rng.normal(size=N)})
    engine = WrangleC()
    print(f"{rounds} alternating rounds; load average {os.getloadavg()[0]:.2f}")

    # (a) the catalogue with a LEN of no twin
    wrangle_module.WrangleC2 = Formulas
    nvx_abs, nvx_len = Formulas.nvx_abs, Formulas.nvx_len
    row_step = formula_step("ABS(col[I]) + ABS(col[F]) * 2 + LEN(col[S])")

    def reference_rows():
        mixed["R"] = mixed.apply(lambda r: nvx_abs(r["I"]) + nvx_abs(r["F"]) * 2 + nvx_len(r["S"]), axis=1)

    alternate(
        "(a) row-wise step, 1M rows vs apply",
        lambda: engine.run_step(mixed, row_step),
        {"df.apply": reference_rows},
        max(1, rounds // 3),
    )
    one_rows = pd.DataFrame({"I": [1], "F": [0.5], "S": ["x"]})
    t = alternate("(c) row-wise step on one row", lambda: engine.run_step(one_rows, row_step), {}, rounds, 200)
    print(f"{'(c) fixed cost of one row-wise step':<44} {fmt(statistics.median(t['ours'])):>10}")
    wrangle_module.WrangleC2 = WrangleC2

    # (d) the issue's row-wise formula, the catalogue as it is
    issue_step = formula_step("ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2))")
    W = WrangleC2

    def apply_plain():
        mixed["R"] = mixed.apply(lambda r: abs(r["I"]) + (0 + r["F"] ** 2 + 2**2) + len(str(r["S"])[-2:]), axis=1)

    def zip_plain():
        mixed["R"] = [
            abs(i) + (0 + f**2 + 2**2) + len(str(s)[-2:]) for i, f, s in zip(mixed["I"], mixed["F"], mixed["S"])
        ]

    def zip_calls():
        mixed["R"] = [
            W.nvx_abs(i) + W.nvx_sumsq(f, 2) + W.nvx_len(W.nvx_right(s, 2))
            for i, f, s in zip(mixed["I"], mixed["F"], mixed["S"])
        ]

    engine.run_step(mixed, issue_step)
    ours_r = mixed["R"].copy()
    apply_plain()
    assert ours_r.equals(mixed["R"]), "the step and the plain expression differ"
    alternate(
        "(d) ABS+SUMSQ+LEN(RIGHT) row-wise, 1M rows",
        lambda: engine.run_step(mixed, issue_step),
        {"df.apply plain": apply_plain, "zip comprehension plain": zip_plain, "zip comprehension of calls": zip_calls},
        max(1, rounds // 3),
    )

    # (b) and (e) column-wise
    column_step = formula_step("ABS(col[A]) * 2 + col[B]")

    def numpy_columns():
        floats["R"] = np.absolute(floats["A"].to_numpy()) * 2 + floats["B"].to_numpy()

    alternate(
        "(b) column-wise step, 1M float64 rows",
        lambda: engine.run_step(floats, column_step),
        {"NumPy expression": numpy_columns},
        rounds,
    )
    for n, loops in ((1, 500), (10_000, 100), (N, 3)):
        frame = floats.iloc[:n].copy()

        def pandas_columns(frame=frame):
            frame["R"] = frame["A"].abs() * 2 + frame["B"]

        # The step's own compiled text evaluated and assigned as the step does, without the step's
        # machinery around it (dispatch, twin check, rewriting, index check): the twin's share.
        text = WrangleC._convert_to_pandas_function(WrangleC.get_eng(frame), n, "ABS(col[A]) * 2 + col[B]", True)
        code = WrangleC._get_lambda_compiled(text)

        def compiled_only(frame=frame, code=code):
            frame["R"] = eval(code, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "df": frame})

        t = alternate(
            f"(e) column-wise step, {n:,} rows",
            lambda frame=frame: engine.run_step(frame, column_step),
            {"pandas expression": pandas_columns, "compiled text only": compiled_only},
            rounds,
            loops,
        )
        if n == 1:
            fixed = statistics.median(t["ours"]) - statistics.median(t["pandas expression"])
            print(f"{'(e) fixed cost of the step (ours - pandas)':<44} {fmt(fixed):>10}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
