"""The text twins on pandas' own text column (pandas 3's "str", Arrow-backed) of 10k, 100k and 1M entries
(short ASCII, mixed Unicode, few distinct texts), side by side with the accessor call each stands for, the
nearest pyarrow.compute kernel and the same twin on an object column of the same texts, in alternating rounds,
each round starting one call further on (medians). Ratios > 1 mean the twin is faster.
Run: python bench/bench_text_columns.py [sizes...]"""

import os
import random
import statistics
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from norvanecore.wrangle2 import WrangleC2 as W
from timing import best_of

WORDS_ASCII = ["alpha", "Beta", "gamma 1", "delta-x", "EPS", "zeta z", "eta", "theta9"]
WORDS_MIXED = [
    "stra\u00dfe",
    "\u00e9t\u00e9",
    "na\u00efve",
    "Ma\u00f1ana",
    "abc",
    "\u0130stanbul",
    "\u03a3\u03bf\u03c6",
    "caf\u00e9 1",
]


def texts(kind, n):
    rng = random.Random(7)
    if kind == "low-cardinality":
        return [rng.choice(WORDS_ASCII[:3]) for _ in range(n)]
    words = WORDS_ASCII if kind == "short ASCII" else WORDS_MIXED
    # distinct texts: a word and a number
    return [f"{rng.choice(words)}{i % 997}" for i in range(n)]


def arrow(s):
    return s.array._pa_array


# (name, twin call, pandas expression, pyarrow.compute kernel or None)
ROWS = [
    (
        "UPPER",
        lambda s: W.nvx_upper_fast("PANDAS", len(s), s),
        lambda s: s.str.upper(),
        lambda s: pc.utf8_upper(arrow(s)),
    ),
    (
        "LOWER",
        lambda s: W.nvx_lower_fast("PANDAS", len(s), s),
        lambda s: s.str.lower(),
        lambda s: pc.utf8_lower(arrow(s)),
    ),
    ("LEN", lambda s: W.nvx_len_fast("PANDAS", len(s), s), lambda s: s.str.len(), lambda s: pc.utf8_length(arrow(s))),
    (
        "FIND",
        lambda s: W.nvx_find_fast("PANDAS", len(s), "a", s),
        lambda s: s.str.find("a") + 1,
        lambda s: pc.find_substring(arrow(s), "a"),
    ),
    (
        "STARTSWITH",
        lambda s: W.nvx_startswith_fast("PANDAS", len(s), s, "al"),
        lambda s: s.str.startswith("al"),
        lambda s: pc.starts_with(arrow(s), "al"),
    ),
    (
        "CONTAINS",
        lambda s: W.nvx_contains_fast("PANDAS", len(s), s, "ta"),
        lambda s: s.str.contains("ta", regex=False),
        lambda s: pc.match_substring(arrow(s), "ta"),
    ),
    (
        "COUNTT",
        lambda s: W.nvx_countt_fast("PANDAS", len(s), s, "a"),
        lambda s: s.str.count("a"),
        lambda s: pc.count_substring(arrow(s), "a"),
    ),
    (
        "TITLE",
        lambda s: W.nvx_title_fast("PANDAS", len(s), s),
        lambda s: s.str.title(),
        lambda s: pc.utf8_title(arrow(s)),
    ),
    (
        "ISALPHA",
        lambda s: W.nvx_isalpha_fast("PANDAS", len(s), s),
        lambda s: s.str.isalpha(),
        lambda s: pc.utf8_is_alpha(arrow(s)),
    ),
    (
        "LEFT",
        lambda s: W.nvx_left_fast("PANDAS", len(s), s, 3),
        lambda s: s.str[:3],
        lambda s: pc.utf8_slice_codeunits(arrow(s), 0, 3),
    ),
    (
        "TRIM",
        lambda s: W.nvx_trim_fast("PANDAS", len(s), s),
        lambda s: s.str.split().str.join(" "),
        lambda s: pc.utf8_trim_whitespace(arrow(s)),
    ),
    (
        "CONCATENATE",
        lambda s: W.nvx_concatenate_fast("PANDAS", len(s), s, "-", s),
        lambda s: s + "-" + s,
        lambda s: pc.binary_join_element_wise(
            arrow(s), pa.scalar("-", pa.large_string()), arrow(s), pa.scalar("", pa.large_string())
        ),
    ),
    ("TEXTJOIN2", lambda s: W.nvx_textjoin2_fast("PANDAS", len(s), s, "-", s), lambda s: s + "-" + s, None),
    ("CONCAT", lambda s: W.nvx_concat_fast("PANDAS", len(s), s, "-", s), lambda s: s + "-" + s, None),
    ("TEXT", lambda s: W.nvx_text_fast("PANDAS", len(s), s), lambda s: s.astype(str), None),
    ("STR", lambda s: W.nvx_str_fast("PANDAS", len(s), s), lambda s: s.astype(str), None),
]


def main(sizes):
    print(f"load average {os.getloadavg()[0]:.1f} at the start")
    print("| twin | texts | n | twin ms | vs accessor | vs pyarrow.compute | vs twin on object | result dtype |")
    print("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for kind in ["short ASCII", "mixed Unicode", "low-cardinality"]:
            values = texts(kind, n)
            s = pd.Series(values, dtype="str")
            o = pd.Series(values, dtype=object)
            repeat = 8 if n <= 100_000 else 4  # a multiple of the four calls: each starts as many rounds
            for name, twin, expression, kernel in ROWS:
                # the four calls in alternating rounds (others build on this machine), each the median; each
                # round starts one call further on, so that every call comes after the object-column twin
                # (whose run at 1M leaves the caches cold for the next) in as many rounds as the others
                calls = [
                    lambda: twin(s),
                    lambda: expression(s),
                    (lambda: kernel(s)) if kernel else None,
                    lambda: twin(o),
                ]
                times = [[] for _ in calls]
                for round_ in range(repeat):
                    turn = round_ % len(calls)
                    for call, taken in (list(zip(calls, times)) * 2)[turn : turn + len(calls)]:
                        if call:
                            taken.append(best_of(call, 1))
                t, e, k, ob = (statistics.median(taken) if taken else float("nan") for taken in times)
                dtype = getattr(twin(s), "dtype", "-")
                print(
                    f"| {name} | {kind} | {n:,} | {t * 1e3:.2f} | {e / t:.2f}x | {k / t:.2f}x | {ob / t:.2f}x | "
                    f"{dtype} |"
                )
            sys.stdout.flush()
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000])
