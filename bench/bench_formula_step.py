"""Formula step benchmarks (not run by the tests):
(a) a row-wise formula step on 1M rows of int, float and text columns against
    df.apply(lambda r: ..., axis=1) with the same calls and the assignment;
(b) a column-wise step, ABS(col[A]) * 2 + col[B] on 1M float64 rows, against
    the NumPy expression on the column arrays and the assignment;
(c) the fixed cost of one step on a one-row frame.
Run: .venv/bin/python bench/bench_formula_step.py
"""

import numpy as np
import pandas as pd

import norvanecore.wrangle as wrangle_module
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2
from timing import best_of

N = 1_000_000


class Formulas:
    """The library's catalogue and ABS, plus a LEN without a twin, so that the
    formula below is evaluated row by row."""
    arr_fn = WrangleC2.arr_fn
    nvx_abs = WrangleC2.nvx_abs
    nvx_abs_fast = WrangleC2.nvx_abs_fast
    nvx_len = staticmethod(len)


def compare(label, ours, theirs, repeat=3):
    a, b = best_of(ours, repeat), best_of(theirs, repeat)
    print(f"{label:<58} norvanecore {a * 1e3:9.2f} ms   reference {b * 1e3:9.2f} ms   ratio x{b / a:5.2f}")


def formula_step(formula):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula}
    return s


def main():
    wrangle_module.WrangleC2 = Formulas
    rng = np.random.default_rng(7)
    mixed = pd.DataFrame({"I": rng.integers(-1000, 1000, N), "F": rng.normal(size=N),
                          "S": np.array(["abc", "de", "fghij", ""], dtype=object)[rng.integers(0, 4, N)]})
    floats = pd.DataFrame({"A": rng.normal(size=N), "B": rng.normal(size=N)})
    engine = WrangleC()
    nvx_abs, nvx_len = Formulas.nvx_abs, Formulas.nvx_len

    row_step = formula_step("ABS(col[I]) + ABS(col[F]) * 2 + LEN(col[S])")

    def reference_rows():
        mixed["R"] = mixed.apply(lambda r: nvx_abs(r["I"]) + nvx_abs(r["F"]) * 2 + nvx_len(r["S"]), axis=1)

    compare("(a) row-wise step, 1M rows (int, float, text) vs apply", lambda: engine.run_step(mixed, row_step),
            reference_rows, repeat=1)

    column_step = formula_step("ABS(col[A]) * 2 + col[B]")

    def reference_columns():
        floats["R"] = np.absolute(floats["A"].to_numpy()) * 2 + floats["B"].to_numpy()

    compare("(b) column-wise step, 1M float64 rows vs NumPy", lambda: engine.run_step(floats, column_step),
            reference_columns, repeat=5)

    one = pd.DataFrame({"A": [1.5], "B": [2.0]})
    per_step = best_of(lambda: [engine.run_step(one, column_step) for _ in range(200)], 3) / 200
    print(f"{'(c) fixed cost of one column-wise step on a one-row frame':<58} {per_step * 1e6:9.1f} us")
    one_rows = pd.DataFrame({"I": [1], "F": [0.5], "S": ["x"]})
    per_row_step = best_of(lambda: [engine.run_step(one_rows, row_step) for _ in range(200)], 3) / 200
    print(f"{'(c) fixed cost of one row-wise step on a one-row frame':<58} {per_row_step * 1e6:9.1f} us")


if __name__ == "__main__":
    main()
