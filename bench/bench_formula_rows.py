"""Row-wise formula functions (`WrangleC2.nvx_<name>` on Python scalars) against the plain Python a user would
write for the same expression: the `math` function itself where the expression is one call of it (the harder
bar: a built-in the interpreter calls on its own fast path, with no Python frame), else the expression as a
Python function of the same parameters. Both sides run in the same list comprehension, called the same way, over
the same values. Rounds alternate ours and the peer; each row prints the median and the worst of the per-round
ratios (peer time / ours: above 1 is faster than the plain Python), and the last line the median over all rows.
The floor of a one-call row is the call itself: a callable of a minimal C type of its own (bench/call_floor.c,
built here with the system's C compiler; no built-in function, so the interpreter calls it through its generic
call, as it calls the package's function type) whose call only makes the row's result with the same C routine
(HYPOT's algorithm is the math module's own: its floor hands the two values on to math.hypot).
It runs in the same alternating rounds; the row prints its median and worst ratio (floor time / ours: at or above
0.91 is within 10% of the floor). The last rows compare NEGATIVE, whose body only makes the result float, with
`operator.neg` and with the floor.
Run: .venv/bin/python bench/bench_formula_rows.py [rounds] [values]
"""

import os

# OpenBLAS's idle threads spin after NumPy's import and take cores from both sides on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import operator  # noqa: E402
import random  # noqa: E402
import importlib.util  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

from norvanecore.wrangle2 import WrangleC2

# (formula, the plain Python, the values: "unit" within -1..1, "positive" 0.5..100, "mixed" -100..100, "ints",
#  the floor: how call_floor makes a callable that only makes the same result, or None for an expression)
ROWS = [
    ("ACOS", math.acos, "unit", ("routine", "acos")),
    ("ASIN", math.asin, "unit", ("routine", "asin")),
    ("ATAN", math.atan, "mixed", ("routine", "atan")),
    ("COS", math.cos, "mixed", ("routine", "cos")),
    ("SIN", math.sin, "mixed", ("routine", "sin")),
    ("TAN", math.tan, "mixed", ("routine", "tan")),
    ("COT", lambda n: 1 / math.tan(n), "positive", None),
    ("ACOT", lambda n: math.pi / 2 - math.atan(n), "mixed", None),
    ("DEGREES", math.degrees, "mixed", ("routine", "degrees")),
    ("RADIANS", math.radians, "mixed", ("routine", "radians")),
    ("SINH", math.sinh, "unit", ("routine", "sinh")),
    ("COSH", math.cosh, "unit", ("routine", "cosh")),
    ("TANH", math.tanh, "mixed", ("routine", "tanh")),
    ("ARCSINH", math.asinh, "mixed", ("routine", "asinh")),
    ("ARCCOSH", math.acosh, "positive1", ("routine", "acosh")),
    ("ARCTANH", math.atanh, "unit", ("routine", "atanh")),
    ("SQRT", math.sqrt, "positive", ("routine", "sqrt")),
    ("EXP", math.exp, "unit", ("routine", "exp")),
    ("LOG2", math.log2, "positive", ("routine", "log2")),
    ("LOG10", math.log10, "positive", ("routine", "log10")),
    ("LOG", lambda n, b=10: math.log(n, b), "positive", None),
    ("LN", lambda n: math.log(n, math.e), "positive", None),
    ("SQRTPI", lambda n: math.sqrt(n * math.pi), "positive", None),
    ("CEILING2", math.ceil, "mixed", ("rounding", "ceil")),
    ("FLOOR2", math.floor, "mixed", ("rounding", "floor")),
    ("FIX", math.trunc, "mixed", ("rounding", "trunc")),
    ("FLOOR2", math.floor, "ints", ("rounding", "floor")),
    ("ACOS", math.acos, "unit ints", ("routine", "acos")),
    ("SQRT", math.sqrt, "ints", ("routine", "sqrt")),
    ("PI", lambda: math.pi, None, ("constant", math.pi)),
    ("FACT", lambda n: float(math.factorial(n)), "counts", None),
    ("HYPOT", math.hypot, "pairs", ("forward", math.hypot)),
    ("GCD", math.gcd, "int pairs", None),
    ("LCM", math.lcm, "int pairs", None),
]
# A body that only makes the result, against a built-in that only makes it.
FLOOR = [("NEGATIVE", operator.neg, "mixed", ("negative", None))]


def call_floor():
    """The floor's module, compiled from bench/call_floor.c into a temporary folder; None without a compiler."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if not compiler:
        return None
    source = pathlib.Path(__file__).with_name("call_floor.c")
    built = pathlib.Path(tempfile.mkdtemp(prefix="call_floor_")) / (
        "call_floor" + sysconfig.get_config_var("EXT_SUFFIX")
    )
    subprocess.run(
        [
            compiler,
            "-O2",
            "-shared",
            "-fPIC",
            "-I",
            sysconfig.get_paths()["include"],
            str(source),
            "-o",
            str(built),
            "-lm",
        ],
        check=True,
    )
    spec = importlib.util.spec_from_file_location("call_floor", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
    if kind == "counts":
        return [rng.randint(0, 170) for _ in range(count)]
    if kind == "pairs":
        return [(rng.uniform(-100.0, 100.0), rng.uniform(-100.0, 100.0)) for _ in range(count)]
    if kind == "int pairs":
        return [(rng.randint(1, 10**6), rng.randint(1, 10**6)) for _ in range(count)]
    return [rng.randint(1, 10**6) for _ in range(count)]


# The same comprehension for both sides: a local name called with the row's value.
def loop_of_one(f, items):
    return [f(x) for x in items]


def loop_of_two(f, items):
    return [f(x, y) for x, y in items]


def loop_of_none(f, items):
    return [f() for _ in items]


def timed(loop, f, items):
    start = time.perf_counter()
    loop(f, items)
    return time.perf_counter() - start


def main(rounds, count):
    rng = random.Random(7)
    floors = call_floor()
    print(
        f"{'row-wise formula':<22} {'ours ns':>8} {'plain ns':>9} {'median':>7} {'worst':>7}   "
        f"{'floor ns':>8} {'median':>7} {'worst':>7}"
    )
    print(
        f"{'':<22} {'':>8} {'':>9} {'plain / ours':>15}   {'':>8} {'floor / ours':>15}   "
        f"({rounds} alternating rounds of {count:,} calls)"
    )
    medians, to_floor = [], []
    for name, plain, kind, floor in ROWS + FLOOR:
        if (name, plain, kind, floor) == FLOOR[0]:
            print(
                f"{'median of the rows':<22} {'':>8} {'':>9} {statistics.median(medians):>7.2f} {min(medians):>7.2f}"
                + (f"   {'':>8} {statistics.median(to_floor):>7.2f} {min(to_floor):>7.2f}" if to_floor else "")
            )
            print("the call alone: a body that only makes the result, against a built-in and the floor:")
        ours = getattr(WrangleC2, f"nvx_{name.lower()}")
        peers = [plain]
        if floors and floor:
            maker, argument = floor
            peers.append(getattr(floors, maker)(*(() if argument is None else (argument,))))
        items = values(kind, count, rng) if kind else [None] * count
        loop = loop_of_none if not kind else loop_of_two if kind.endswith("pairs") else loop_of_one
        times = [[] for _ in range(1 + len(peers))]
        for _ in range(rounds):
            for t, f in zip(times, [ours] + peers):
                t.append(timed(loop, f, items))
        ratios = [[p / o for o, p in zip(times[0], t)] for t in times[1:]]
        medians.append(statistics.median(ratios[0]))
        label = f"{name} ({kind})" if kind else name
        line = (
            f"{label:<22} {statistics.median(times[0]) / count * 1e9:>8.1f} "
            f"{statistics.median(times[1]) / count * 1e9:>9.1f} {medians[-1]:>7.2f} {min(ratios[0]):>7.2f}"
        )
        if len(peers) > 1:
            if (name, plain, kind, floor) not in FLOOR:
                to_floor.append(statistics.median(ratios[1]))
            line += (
                f"   {statistics.median(times[2]) / count * 1e9:>8.1f} {statistics.median(ratios[1]):>7.2f} "
                f"{min(ratios[1]):>7.2f}"
            )
        print(line)
    if not floors:
        print("(no C compiler: the floor rows are left out)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15, int(sys.argv[2]) if len(sys.argv) > 2 else 200_000)
