"""Worksheet steps benchmark: one formula step through WorksheetManager.run_step_list (a new step engine per
step, as the README's tour runs it, and one engine handed in) against the pandas expression a user would write,
by frame width (10 to 3,000 columns) and length (1, 10k and 1M rows); and a filter step against the boolean
mask. Alternating rounds, median and worst. Run: .venv/bin/python bench/bench_worksheet_steps.py
"""

import os
import statistics
import time

import numpy as np
import pandas as pd

from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC

# The activity log asks for the login name at every entry; without USER set that is a passwd look-up.
os.environ.setdefault("USER", "bench")

FORMULA = Step(
    StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "total", StepParam.FORMULA_EXPRESSION: "col[c0] * col[c1]"}
)
FILTER = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[c0] > 0.5"})


def frame(rows, width):
    rng = np.random.default_rng(1)
    return pd.DataFrame(rng.random((rows, width)), columns=[f"c{i}" for i in range(width)])


def rounds(ours, theirs, repeat, count=15):
    a, b = [], []
    for _ in range(count):
        for fn, out in ((ours, a), (theirs, b)):
            start = time.perf_counter()
            for _ in range(repeat):
                fn()
            out.append((time.perf_counter() - start) / repeat)
    return a, b


def show(label, a, b):
    extra = [x - y for x, y in zip(a, b)]
    ratios = sorted(x / y for x, y in zip(a, b))
    print(
        f"{label:<46} step {statistics.median(a) * 1e6:10.1f} us  pandas {statistics.median(b) * 1e6:10.1f} us"
        f"  +{statistics.median(extra) * 1e6:8.1f} us  x{statistics.median(ratios):5.2f} median, "
        f"x{ratios[-1]:5.2f} worst"
    )


def formula_rows():
    print("One formula step (col[c0] * col[c1]) against df['total'] = df['c0'] * df['c1']; ratio: step / pandas")
    for rows, width in ((1, 10), (10_000, 10), (1_000_000, 10), (10, 100), (10, 1000), (10, 3000)):
        manager = WorksheetManager()
        manager.ws.df = frame(rows, width)
        manager.reset_col_view_stat_list()
        plain = frame(rows, width)
        engine = WrangleC()
        repeat = 3 if rows >= 1_000_000 else 20

        def pandas_expression():
            plain["total"] = plain["c0"] * plain["c1"]

        for label, step_list in (
            ("new engine", lambda: manager.run_step_list([FORMULA], record_step=False)),
            ("engine given", lambda: manager.run_step_list([FORMULA], dpc=engine, record_step=False)),
        ):
            show(f"{rows:>9,} rows x {width:>5} columns, {label}", *rounds(step_list, pandas_expression, repeat))


def filter_rows():
    print("A filter step (col[c0] > 0.5) against df[df['c0'] > 0.5]; ratio: step / mask")
    for rows in (10_000, 1_000_000):
        source = frame(rows, 10)
        manager = WorksheetManager()
        engine = WrangleC()

        def step():
            manager.ws.df = source
            manager.run_step_list([FILTER], dpc=engine, record_step=False)

        def mask():
            return source[source["c0"] > 0.5]

        show(f"{rows:>9,} rows x    10 columns, engine given", *rounds(step, mask, 3 if rows >= 1_000_000 else 20))


if __name__ == "__main__":
    formula_rows()
    filter_rows()
