"""Formula benchmarks: twins on 1M float64 and int64 values (Series and array)
against the NumPy expression each stands for, and row-wise forms over 1M Python
floats and ints against the plain Python expression; a ratio above 1 means the
formula is faster. Run: .venv/bin/python bench/bench_formulas.py
"""

import math
import random
import statistics
import time
import warnings

import numpy as np
import pandas as pd

from norvanecore.wrangle2 import WrangleC2

N = 1_000_000


def compare(label, ours, theirs, repeat=5):
    # Interleaved, so both sides meet the same cache and allocator state.
    a = b = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        ours()
        a = min(a, time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        b = min(b, time.perf_counter() - start)
    print(f"{label:<56} norvanecore {a * 1e3:8.2f} ms   reference {b * 1e3:8.2f} ms   ratio x{b / a:6.2f}")


def main():
    rng = np.random.default_rng(7)
    values = rng.normal(size=N)
    series = pd.Series(values, index=pd.RangeIndex(5, 5 + N), name="x")
    floats = [random.uniform(-1e6, 1e6) for _ in range(N)]
    nvx_abs, nvx_abs_fast = WrangleC2.nvx_abs, WrangleC2.nvx_abs_fast

    compare(
        "ABS twin, 1M float64 Series vs np.absolute",
        lambda: nvx_abs_fast("PANDAS", N, series),
        lambda: np.absolute(series),
    )
    compare(
        "ABS twin, 1M float64 array vs np.absolute",
        lambda: nvx_abs_fast("PANDAS", N, values),
        lambda: np.absolute(values),
    )
    compare(
        "ABS row-wise, 1M Python floats vs abs(x)",
        lambda: [nvx_abs(x) for x in floats],
        lambda: [abs(x) for x in floats],
    )
    compare(
        "ABS through the class, 1M floats vs abs(x)",
        lambda: [WrangleC2.nvx_abs(x) for x in floats],
        lambda: [abs(x) for x in floats],
    )


# --- trigonometric, hyperbolic, absolute value, exponent, logarithm, root, sign, rounding, division ---

# (formula, extra twin arguments, the NumPy expression its twin stands for, the plain Python expression of
# its row-wise form); the references are the unmended forms where a formula was mended.
TWINS = [
    ("ACOS", (), np.arccos, math.acos),
    ("ASIN", (), np.arcsin, math.asin),
    ("ATAN", (), np.arctan, math.atan),
    ("COS", (), np.cos, math.cos),
    ("COT", (), lambda c: 1 / np.tan(c), lambda x: 1 / math.tan(x)),
    ("ACOT", (), lambda c: np.pi / 2 - np.arctan(c), lambda x: math.pi / 2 - math.atan(x)),
    ("DEGREES", (), np.degrees, math.degrees),
    ("RADIANS", (), np.radians, math.radians),
    ("SINH", (), np.sinh, math.sinh),
    ("COSH", (), np.cosh, math.cosh),
    ("TANH", (), np.tanh, math.tanh),
    ("ARCSINH", (), np.arcsinh, math.asinh),
    ("ARCCOSH", (), np.arccosh, None),
    ("ARCTANH", (), np.arctanh, None),
    ("SIN", (), np.sin, math.sin),
    ("TAN", (), np.tan, math.tan),
    ("ABS", (), np.absolute, abs),
    ("LOG", (), lambda c: np.log(c) / np.log(10), lambda x: math.log(x, 10)),
    ("LOG", (2,), lambda c: np.log(c) / np.log(2), None),
    ("LOG2", (), np.log2, math.log2),
    ("LOG10", (), np.log10, math.log10),
    ("POWER", (2,), lambda c: np.power(c, 2), lambda x: x**2),
    ("SIGN", (), np.sign, None),
    ("SQRT", (), np.sqrt, math.sqrt),
    ("SQRTPI", (), lambda c: np.sqrt(c * np.pi), lambda x: math.sqrt(x * math.pi)),
    ("EXP", (), np.exp, None),
    ("LN", (), np.log, lambda x: math.log(x, math.e)),
    ("CBRT", (), np.cbrt, None),
    ("SQUARE", (), np.square, lambda x: x**2),
    ("NEGATIVE", (), np.negative, lambda x: x * -1),
    ("INT", (), lambda c: np.floor(np.asarray(c)), math.floor),
    ("INT2", (), lambda c: np.trunc(np.asarray(c).astype(float)).astype(int), int),
    ("MOD", (3,), lambda c: np.mod(c, 3), lambda x: x % 3),
    ("AROUND", (), np.around, round),
    ("ROUND", (2,), lambda c: np.round(c, 2), lambda x: round(x, 2)),
    ("TRUNC", (2,), lambda c: np.trunc(100.0 * c) / 100.0, lambda x: math.trunc(100.0 * x) / 100.0),
    ("QUOTIENT", (3,), lambda c: np.divmod(c, 3)[0], lambda x: x // 3),
    ("CEILING2", (), np.ceil, math.ceil),
    ("FLOOR2", (), np.floor, math.floor),
    ("FIX", (), np.trunc, math.trunc),
]


def domain(name, values):
    """Values inside the formula's domain, so no twin is measured on its NumPy fallback (integers stay int64)."""
    if values.dtype.kind == "i":
        return np.abs(values) + 1 if name in ("LOG", "LOG2", "LOG10", "LN", "SQRT", "SQRTPI", "ARCCOSH") else values
    if name in ("ACOS", "ASIN", "ARCTANH"):
        return np.clip(values, -0.999, 0.999)
    if name in ("LOG", "LOG2", "LOG10", "LN", "SQRT", "SQRTPI"):
        return np.abs(values) + 0.5
    if name == "ARCCOSH":
        return np.abs(values) + 1.0
    if name in ("SINH", "COSH", "EXP"):
        return np.clip(values, -700, 700)
    if name in ("COT",):
        return values + 0.5 * (values == 0)
    return values


def compare_families():
    rng = np.random.default_rng(11)
    floats64 = rng.normal(scale=100, size=N)
    ints64 = rng.integers(-(10**6), 10**6, N)
    index = pd.RangeIndex(5, 5 + N)
    row_floats = [random.uniform(0.5, 100.0) for _ in range(N)]
    row_ints = [random.randint(1, 10**6) for _ in range(N)]
    for name, extra, numpy_expression, python_expression in TWINS:
        twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
        for kind, values in (("float64", floats64), ("int64", ints64)):
            values = domain(name, values)
            series = pd.Series(values, index=index, name="x")
            compare(
                f"{name}{extra or ''} twin, 1M {kind} Series",
                lambda: twin("PANDAS", N, series, *extra),
                lambda: numpy_expression(series),
            )
            compare(
                f"{name}{extra or ''} twin, 1M {kind} array",
                lambda: twin("PANDAS", N, values, *extra),
                lambda: numpy_expression(values),
            )
        if python_expression is None:
            continue
        row = getattr(WrangleC2, f"nvx_{name.lower()}")
        inputs = [("floats", domain(name, np.array(row_floats)).tolist())]
        if name not in ("ACOS", "ASIN", "ARCTANH", "SINH", "COSH", "EXP"):
            inputs.append(("ints", row_ints))
        for kind, items in inputs:
            compare(
                f"{name} row-wise, 1M Python {kind}",
                lambda: [row(x, *extra) for x in items],
                lambda: [python_expression(x) for x in items],
            )


def several_numbers(rng):
    """SUM to NANPROD over three columns: one pass against NumPy's 3-by-n stack and its reduction."""
    cols = [pd.Series(rng.normal(size=N), index=pd.RangeIndex(5, 5 + N)) for _ in range(3)]
    cols[1][::7] = np.nan
    ints = [rng.integers(-1000, 1000, size=N) for _ in range(3)]
    for name, routine in (("sum", np.sum), ("nansum", np.nansum), ("product", np.prod), ("nanprod", np.nanprod)):
        twin = getattr(WrangleC2, f"nvx_{name}_fast")
        compare(
            f"{name.upper()} twin, 3 float64 Series vs np.{routine.__name__}",
            lambda: twin("PANDAS", N, *cols),
            lambda: routine(cols, axis=0, dtype="float"),
        )
        compare(
            f"{name.upper()} twin, 3 int64 arrays vs np.{routine.__name__}",
            lambda: twin("PANDAS", N, *ints),
            lambda: routine(ints, axis=0, dtype="float"),
        )
    triples = [(random.random(), random.random(), random.random()) for _ in range(N)]
    nvx_sum, nvx_sumsq = WrangleC2.nvx_sum, WrangleC2.nvx_sumsq
    compare(
        "SUM row-wise, 1M float triples vs 0 + a + b + c",
        lambda: [nvx_sum(a, b, c) for a, b, c in triples],
        lambda: [0 + a + b + c for a, b, c in triples],
    )
    compare(
        "SUMSQ row-wise, 1M float triples vs the squares' sum",
        lambda: [nvx_sumsq(a, b, c) for a, b, c in triples],
        lambda: [0 + a**2 + b**2 + c**2 for a, b, c in triples],
    )


def two_operands(rng):
    """The two-operand twins against their ufuncs (GCD and LCM check for overflow in their C++ pass)."""
    a, b = rng.normal(size=N), rng.normal(size=N)
    sa = pd.Series(a, index=pd.RangeIndex(5, 5 + N), name="a")
    sb = pd.Series(b, index=sa.index, name="b")
    i, j = rng.integers(-(10**6), 10**6, size=N), rng.integers(-(10**6), 10**6, size=N)
    for name in ("subtract", "divide", "remainder", "heaviside"):
        twin, ufunc = getattr(WrangleC2, f"nvx_{name}_fast"), getattr(np, name)
        compare(
            f"{name.upper()} twin, float64 Series vs np.{name}",
            lambda: twin("PANDAS", N, sa, sb),
            lambda: ufunc(sa, sb, dtype="float"),
        )
        compare(
            f"{name.upper()} twin, int64 arrays vs np.{name}",
            lambda: twin("PANDAS", N, i, j),
            lambda: ufunc(i, j, dtype="float"),
        )
    for name in ("gcd", "lcm"):
        twin, ufunc = getattr(WrangleC2, f"nvx_{name}_fast"), getattr(np, name)
        compare(
            f"{name.upper()} twin, int64 arrays vs np.{name}",
            lambda: twin("PANDAS", N, i, j),
            lambda: ufunc(i, j, dtype="int"),
        )
        compare(
            f"{name.upper()} twin, int64 Series and 360 vs np.{name}",
            lambda: twin("PANDAS", N, pd.Series(i), 360),
            lambda: ufunc(pd.Series(i), 360, dtype="int"),
        )
    pairs = [(random.uniform(-1e6, 1e6), random.uniform(-1e6, 1e6)) for _ in range(N)]
    int_pairs = [(random.randint(-(10**9), 10**9), random.randint(1, 10**9)) for _ in range(N)]
    nvx_add, nvx_remainder, nvx_gcd = WrangleC2.nvx_add, WrangleC2.nvx_remainder, WrangleC2.nvx_gcd
    compare(
        "ADD row-wise, 1M float pairs vs x + y",
        lambda: [nvx_add(x, y) for x, y in pairs],
        lambda: [x + y for x, y in pairs],
    )
    compare(
        "REMAINDER row-wise, 1M int pairs vs x % y",
        lambda: [nvx_remainder(x, y) for x, y in int_pairs],
        lambda: [x % y for x, y in int_pairs],
    )
    gcd = math.gcd
    compare(
        "GCD row-wise, 1M int pairs vs math.gcd",
        lambda: [nvx_gcd(x, y) for x, y in int_pairs],
        lambda: [gcd(x, y) for x, y in int_pairs],
    )


def conversions(rng):
    """Tests, replacements, conversions and indices against their NumPy and operator expressions."""
    values = rng.normal(size=N) * 1e3
    values[::9] = np.nan
    series = pd.Series(values, index=pd.RangeIndex(5, 5 + N), name="x")
    ints = rng.integers(-(10**6), 10**6, size=N)
    int_series = pd.Series(ints, name="i")
    nvx_iseven_fast, nvx_isodd_fast = WrangleC2.nvx_iseven_fast, WrangleC2.nvx_isodd_fast
    compare(
        "ISEVEN twin, float64 Series vs col % 2 == 0",
        lambda: nvx_iseven_fast("PANDAS", N, series),
        lambda: series % 2 == 0,
    )
    compare(
        "ISEVEN twin, int64 array vs col % 2 == 0", lambda: nvx_iseven_fast("PANDAS", N, ints), lambda: ints % 2 == 0
    )
    compare(
        "ISODD twin, int64 Series vs col % 2 != 0",
        lambda: nvx_isodd_fast("PANDAS", N, int_series),
        lambda: int_series % 2 != 0,
    )
    compare(
        "ISODD twin, float64 array vs col % 2 != 0",
        lambda: nvx_isodd_fast("PANDAS", N, values),
        lambda: values % 2 != 0,
    )
    nvx_replace_fast = WrangleC2.nvx_replace_empty_num_fast
    compare(
        "REPLACE_EMPTY_NUM twin, Series vs np.nan_to_num",
        lambda: nvx_replace_fast("PANDAS", N, series, 0),
        lambda: np.nan_to_num(series, True, 0),
    )
    compare(
        "REPLACE_EMPTY_NUM twin, array vs np.nan_to_num",
        lambda: nvx_replace_fast("PANDAS", N, values, 0),
        lambda: np.nan_to_num(values, True, 0),
    )
    nvx_value_fast, nvx_isnumber_fast = WrangleC2.nvx_value_fast, WrangleC2.nvx_isnumber_fast
    compare(
        "VALUE twin, int64 Series vs np.array(col).astype",
        lambda: nvx_value_fast("PANDAS", N, int_series),
        lambda: np.array(int_series).astype(float),
    )
    compare(
        "VALUE twin, float64 array vs col.astype(float)",
        lambda: nvx_value_fast("PANDAS", N, values),
        lambda: values.astype(float),
    )
    small = series.iloc[:100_000]

    def isnumber_expression(col):
        text = np.char.array(col)
        for ch in ",.-Ee":
            text = text.replace(ch, "")
        return text.isdigit()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compare(
            "ISNUMBER twin, 100k float64 vs the char.array chain",
            lambda: nvx_isnumber_fast("PANDAS", N, small),
            lambda: isnumber_expression(small),
        )
    texts = pd.Series([f"{x:,.2f}" for x in values[:100_000]], dtype=object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compare(
            "ISNUMBER twin, 100k texts vs the char.array chain",
            lambda: nvx_isnumber_fast("PANDAS", N, texts),
            lambda: isnumber_expression(texts),
        )
    compare(
        "CREATE_INDICES twin, 1M rows vs np.indices",
        lambda: WrangleC2.nvx_create_indices_fast("PANDAS", N),
        lambda: np.indices((N, 1))[0],
    )
    floats = values.tolist()
    nvx_isnumber, nvx_iseven = WrangleC2.nvx_isnumber, WrangleC2.nvx_iseven
    compare(
        "ISNUMBER row-wise, 1M floats vs the str chain",
        lambda: [nvx_isnumber(x) for x in floats],
        lambda: [
            str(x).replace(",", "").replace(".", "").replace("-", "").replace("E", "").replace("e", "").isdigit()
            for x in floats
        ],
    )
    int_list = ints.tolist()
    compare(
        "ISEVEN row-wise, 1M ints vs x % 2 == 0",
        lambda: [nvx_iseven(x) for x in int_list],
        lambda: [x % 2 == 0 for x in int_list],
    )


def compare_numbers():
    rng = np.random.default_rng(7)
    with np.errstate(all="ignore"):  # some timed expressions divide by zero on purpose
        several_numbers(rng)
        two_operands(rng)
        conversions(rng)


def text_columns():
    rng = random.Random(7)
    ascii_words = ["alpha", "Beta", "gamma delta", "  epsilon ", "ZETA", "eta42", "theta", ""]
    mixed_words = [
        "stra\u00dfe",
        "\u0130stanbul",
        "caf\u00e9 noir",
        "\u01c5ungla",
        "emoji \U0001f600",
        "\u4e2d\u6587",
        "ascii",
        "\u00b2\u00bd",
    ]
    for label, words in (("ASCII", ascii_words), ("mixed", mixed_words)):
        values = [rng.choice(words) for _ in range(N)]
        yield f"{label} object", pd.Series(values, dtype=object)
        yield f"{label} string", pd.Series(values, dtype="string")
        # the text type pandas gives a column of texts by default: pandas 3's "str", pandas 2's object
        yield f"{label} default ({pd.Series(values).dtype})", pd.Series(values)
    # every text its own object, as a column built text by text holds them (no result is shared)
    values = [f"{rng.choice(ascii_words)}{i % 1000}" for i in range(N)]
    yield "ASCII distinct object", pd.Series(values, dtype=object)
    yield "ASCII distinct string", pd.Series(values, dtype="string")


def compare_text():
    """Text twins against the accessor call they stand for; row forms against the plain str expression."""
    twins = [
        ("LEFT", lambda s: WrangleC2.nvx_left_fast("PANDAS", N, s, 3), lambda s: s.str[:3]),
        ("MID", lambda s: WrangleC2.nvx_mid_fast("PANDAS", N, s, 2, 3), lambda s: s.str[1:4]),
        ("LEN", lambda s: WrangleC2.nvx_len_fast("PANDAS", N, s), lambda s: s.str.len()),
        ("REPT", lambda s: WrangleC2.nvx_rept_fast("PANDAS", N, s, 2), lambda s: s.str.repeat(2)),
        ("TRIM", lambda s: WrangleC2.nvx_trim_fast("PANDAS", N, s), lambda s: s.str.split().str.join(" ")),
        ("UPPER", lambda s: WrangleC2.nvx_upper_fast("PANDAS", N, s), lambda s: s.str.upper()),
        ("TITLE", lambda s: WrangleC2.nvx_title_fast("PANDAS", N, s), lambda s: s.str.title()),
        ("ISALPHA", lambda s: WrangleC2.nvx_isalpha_fast("PANDAS", N, s), lambda s: s.str.isalpha()),
        ("FIND", lambda s: WrangleC2.nvx_find_fast("PANDAS", N, "a", s), lambda s: s.str.find("a") + 1),
        ("SEARCH", lambda s: WrangleC2.nvx_search_fast("PANDAS", N, "a", s), lambda s: s.str.upper().str.find("A") + 1),
        ("RJUST", lambda s: WrangleC2.nvx_rjust_fast("PANDAS", N, s, 12, "*"), lambda s: s.str.rjust(12, "*")),
        (
            "PAD",
            lambda s: WrangleC2.nvx_pad_fast("PANDAS", N, s, 12, "both", " "),
            lambda s: s.str.pad(12, "both", " "),
        ),
        ("ZFILL", lambda s: WrangleC2.nvx_zfill_fast("PANDAS", N, s, 8), lambda s: s.str.zfill(8)),
        ("LTRIM", lambda s: WrangleC2.nvx_ltrim_fast("PANDAS", N, s, None), lambda s: s.str.lstrip(None)),
        (
            "SLICE",
            lambda s: WrangleC2.nvx_slice_fast("PANDAS", N, s, None, None, -1),
            lambda s: s.str.slice(None, None, -1),
        ),
        (
            "SLICE_REPL",
            lambda s: WrangleC2.nvx_slice_repl_fast("PANDAS", N, s, 1, 3, "XY"),
            lambda s: s.str.slice_replace(1, 3, "XY"),
        ),
        (
            "CONTAINS literal",
            lambda s: WrangleC2.nvx_contains_fast("PANDAS", N, s, "ta"),
            lambda s: s.str.contains("ta"),
        ),
        (
            "CONTAINS pattern",
            lambda s: WrangleC2.nvx_contains_fast("PANDAS", N, s, "t.a"),
            lambda s: s.str.contains("t.a"),
        ),
        ("COUNTT literal", lambda s: WrangleC2.nvx_countt_fast("PANDAS", N, s, "a"), lambda s: s.str.count("a")),
        ("COUNTT pattern", lambda s: WrangleC2.nvx_countt_fast("PANDAS", N, s, "[ae]"), lambda s: s.str.count("[ae]")),
        (
            "STARTSWITH",
            lambda s: WrangleC2.nvx_startswith_fast("PANDAS", N, s, ("al", "Z")),
            lambda s: s.str.startswith(("al", "Z")),
        ),
        ("ISBLANK", lambda s: WrangleC2.nvx_isblank_fast("PANDAS", N, s), lambda s: pd.isna(s)),
    ]
    for column_label, col in text_columns():
        for name, ours, theirs in twins:
            compare(f"{name} twin, {column_label}", lambda: ours(col), lambda: theirs(col))
        if column_label.endswith("object"):
            values = col.tolist()
            compare(
                f"UPPER row, {column_label}",
                lambda: [WrangleC2.nvx_upper(v) for v in values],
                lambda: [v.upper() for v in values],
            )
            compare(
                f"LEN row, {column_label}",
                lambda: [WrangleC2.nvx_len(v) for v in values],
                lambda: [len(v) for v in values],
            )
    # ISBLANK's one pass on the columns pd.isna meets most: float64 with NaN, objects with None and NaN among texts
    rng = np.random.default_rng(5)
    floats = pd.Series(np.where(rng.random(N) < 0.2, np.nan, rng.random(N)))
    holes = np.array(["alpha", "", None, float("nan"), "beta"], dtype=object)[rng.integers(0, 5, N)]
    holes = pd.Series(holes, dtype=object)
    for label, col in (("float64", floats), ("texts with None and NaN object", holes)):
        compare(f"ISBLANK twin, {label}", lambda: WrangleC2.nvx_isblank_fast("PANDAS", N, col), lambda: pd.isna(col))
    compare_text_conversions()


def compare_text_conversions():
    """Joining, replacement and conversion twins against the calls their formulas name (REPLACE2 literal)."""
    twins = [
        ("TEXTJOIN2", lambda s: WrangleC2.nvx_textjoin2_fast("PANDAS", N, s, "-", s), lambda s: s + "-" + s),
        (
            "CONCAT",
            lambda s: WrangleC2.nvx_concat_fast("PANDAS", N, s, "-", s),
            lambda s: np.add(np.add(s.astype(str), "-"), s.astype(str)),
        ),
        (
            "REPLACE2",
            lambda s: WrangleC2.nvx_replace2_fast("PANDAS", N, s, "a", "o"),
            lambda s: s.str.replace("a", "o", regex=False),
        ),
        ("TEXT", lambda s: WrangleC2.nvx_text_fast("PANDAS", N, s), lambda s: s.astype(str)),
        ("STR", lambda s: WrangleC2.nvx_str_fast("PANDAS", N, s), lambda s: np.array(s).astype(str)),
    ]
    for column_label, col in text_columns():
        for name, ours, theirs in twins:
            compare(f"{name} twin, {column_label}", lambda: ours(col), lambda: theirs(col))
        if column_label.endswith("object"):
            values = col.tolist()
            compare(
                f"CONCATENATE row, {column_label}",
                lambda: [WrangleC2.nvx_concatenate(v, "-", v) for v in values],
                lambda: [str(v) + "-" + str(v) for v in values],
            )
            compare(
                f"REPLACE2 row, {column_label}",
                lambda: [WrangleC2.nvx_replace2(v, "a", "o") for v in values],
                lambda: [v.replace("a", "o") for v in values],
            )
    rng = np.random.default_rng(11)
    numbers = pd.Series(rng.normal(size=N))
    codes = pd.Series(rng.integers(32, 127, size=N))
    compare(
        "TEXTJOIN2 twin, 1M float64 and int64 Series",
        lambda: WrangleC2.nvx_textjoin2_fast("PANDAS", N, numbers, codes),
        lambda: numbers.astype(str) + codes.astype(str),
    )
    compare(
        "TEXT twin, 1M float64 Series",
        lambda: WrangleC2.nvx_text_fast("PANDAS", N, numbers),
        lambda: numbers.astype(str),
    )
    table = lambda: np.array([chr(i) for i in range(127)])  # noqa: E731
    compare("CHAR twin, 1M int64 Series", lambda: WrangleC2.nvx_char_fast("PANDAS", N, codes), lambda: table()[codes])


# --- logical connectives and comparisons ---------------------------------------------

# (formula, the NumPy expression its twin stands for); both on two columns.
LOGICAL_TWINS = [
    ("AND", np.logical_and),
    ("OR", np.logical_or),
    ("XOR", np.logical_xor),
    ("IS_EQUAL", np.equal),
    ("IS_UNEQUAL", np.not_equal),
    ("IS_LESS_THAN", np.less),
    ("IS_GREATER_THAN", np.greater),
    ("IS_LT_OR_EQ", np.less_equal),
    ("IS_GT_OR_EQ", np.greater_equal),
]


def compare_logic():
    rng = np.random.default_rng(13)
    index = pd.RangeIndex(5, 5 + N)
    for kind, a, b in (
        ("bool", rng.random(N) < 0.5, rng.random(N) < 0.5),
        ("float64", rng.normal(size=N), rng.normal(size=N)),
    ):
        sa, sb = pd.Series(a, index=index, name="x"), pd.Series(b, index=index, name="x")
        for name, numpy_expression in LOGICAL_TWINS:
            twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
            compare(
                f"{name} twin, 1M {kind} Series", lambda: twin("PANDAS", N, sa, sb), lambda: numpy_expression(sa, sb)
            )
            compare(f"{name} twin, 1M {kind} array", lambda: twin("PANDAS", N, a, b), lambda: numpy_expression(a, b))
        compare(
            f"NOT twin, 1M {kind} Series", lambda: WrangleC2.nvx_not_fast("PANDAS", N, sa), lambda: np.logical_not(sa)
        )
        compare(
            f"IF twin, 1M {kind} Series",
            lambda: WrangleC2.nvx_if_fast("PANDAS", N, sa, 1.0, 2.0),
            lambda: np.where(sa, 1.0, 2.0),
        )


# (formula, the pandas expression its twin stands for) on one date-time column.
DATE_PART_TWINS = [
    ("YEAR", lambda s: s.dt.year),
    ("MONTH", lambda s: s.dt.month),
    ("DAY", lambda s: s.dt.day),
    ("DAYS_IN_MONTH", lambda s: s.dt.daysinmonth),
    ("DAY_OF_YEAR", lambda s: s.dt.dayofyear),
    ("DAY_OF_WEEK", lambda s: s.dt.dayofweek),
    ("WEEK_OF_YEAR", lambda s: s.dt.isocalendar().week.astype(int)),
    ("HOUR", lambda s: s.dt.hour),
    ("MINUTE", lambda s: s.dt.minute),
    ("SECOND", lambda s: s.dt.second),
    ("MILLISECOND", lambda s: s.dt.microsecond // 1000),
    ("IS_LEAP_YEAR", lambda s: s.dt.is_leap_year),
    ("MONTH_NAME", lambda s: s.dt.month_name()),
    ("DAY_NAME", lambda s: s.dt.day_name()),
]


def compare_datetime():
    rng = np.random.default_rng(17)
    index = pd.RangeIndex(5, 5 + N)
    ticks = rng.integers(-2 * 10**18, 2 * 10**18, N)
    dates = pd.Series(ticks.view("datetime64[ns]"), index=index, name="d")
    starts = pd.Series(rng.integers(-2 * 10**18, 2 * 10**18, N).view("datetime64[ns]"), index=index, name="d")
    for name, pandas_expression in DATE_PART_TWINS:
        twin = getattr(WrangleC2, f"nvx_{name.lower()}_fast")
        compare(
            f"{name} twin, 1M datetime64[ns] Series", lambda: twin("PANDAS", N, dates), lambda: pandas_expression(dates)
        )
    compare(
        "EDATE_M twin (1 month), 1M datetime64[ns]",
        lambda: WrangleC2.nvx_edate_m_fast("PANDAS", N, dates, 1),
        lambda: dates + pd.DateOffset(months=1),
    )
    compare(
        "EDATE_Y twin (1 year), 1M datetime64[ns]",
        lambda: WrangleC2.nvx_edate_y_fast("PANDAS", N, dates, 1),
        lambda: dates + pd.DateOffset(years=1),
    )
    days = pd.Series(rng.integers(-1000, 1000, N), index=index, name="d")
    compare(
        "EDATE_D twin (int64 days), 1M datetime64[ns]",
        lambda: WrangleC2.nvx_edate_d_fast("PANDAS", N, dates, days),
        lambda: dates + pd.to_timedelta(days, unit="D"),
    )
    compare(
        "DAYS twin, 1M datetime64[ns] pairs",
        lambda: WrangleC2.nvx_days_fast("PANDAS", N, dates, starts),
        lambda: (dates - starts).dt.days,
    )
    year = pd.Series(rng.integers(1700, 2200, N), index=index, name="y")
    month = pd.Series(rng.integers(1, 13, N), index=index, name="m")
    day = pd.Series(rng.integers(1, 29, N), index=index, name="d")
    compare(
        "DATE twin, 1M int64 year, month, day",
        lambda: WrangleC2.nvx_date_fast("PANDAS", N, year, month, day),
        lambda: pd.to_datetime(pd.DataFrame({"year": year, "month": month, "day": day})),
    )
    hour, minute, second = (pd.Series(rng.integers(0, top, N), index=index) for top in (24, 60, 60))
    compare(
        "TIME twin, 1M int64 hour, minute, second",
        lambda: WrangleC2.nvx_time_fast("PANDAS", N, hour, minute, second),
        lambda: pd.Timestamp("2000-01-01") + pd.to_timedelta(hour * 3600 + minute * 60 + second, unit="s"),
    )


# --- statistics row-wise ---------------------------------------------------------------

ROWS = 2_000

# (formula, the direct call of `statistics` it stands for, on the row's values; the built-ins or a plain
# expression where `statistics` has no such function)
STATISTICS_ROWS = [
    ("STDEV", statistics.stdev),
    ("STDEV_S", statistics.stdev),
    ("STDEVA", statistics.stdev),
    ("STDEVP", statistics.pstdev),
    ("STDEV_P", statistics.pstdev),
    ("STDEVPA", statistics.pstdev),
    ("VAR", statistics.variance),
    ("VAR_S", statistics.variance),
    ("VARA", statistics.variance),
    ("VARP", statistics.pvariance),
    ("VAR_P", statistics.pvariance),
    ("VARPA", statistics.pvariance),
    ("MODE", statistics.mode),
    ("MODE_SNGL", statistics.mode),
    ("HARMEAN", statistics.harmonic_mean),
    ("AVERAGE", statistics.mean),
    ("AVERAGEA", statistics.mean),
    ("MAX", max),
    ("MIN", min),  # the built-ins
    ("AVEDEV", lambda v: sum(abs(x - sum(v) / len(v)) for x in v) / len(v)),  # the plain expression
]


def compare_statistics():
    """Row-wise statistics over rows of 8 Python floats, called as the step engine calls them
    (one value per argument), against the direct call on the row's list."""
    rng = random.Random(11)
    rows = [[rng.uniform(1, 100) for _ in range(8)] for _ in range(ROWS)]
    for name, direct in STATISTICS_ROWS:
        f = getattr(WrangleC2, f"nvx_{name.lower()}")
        compare(
            f"{name} row, {ROWS} rows of 8 floats",
            lambda: [f(*row) for row in rows],
            lambda: [direct(row) for row in rows],
        )
    for name, k, direct in (
        ("PERCENTILE", 0.3, lambda v: np.percentile(v, 30.0)),
        ("PERCENTILE_EXC", 0.3, lambda v: np.percentile(v, 30.0, method="weibull")),
        ("QUARTILE", 1, lambda v: np.quantile(v, 0.25)),
    ):
        f = getattr(WrangleC2, f"nvx_{name.lower()}")
        compare(
            f"{name} row, {ROWS} rows of 8 floats",
            lambda: [f(*row, k) for row in rows],
            lambda: [direct(row) for row in rows],
        )
    compare(
        f"RANK row, {ROWS} rows of 8 floats",
        lambda: [WrangleC2.nvx_rank(row[3], *row) for row in rows],
        lambda: [sorted(row, reverse=True).index(row[3]) + 1 for row in rows],
    )


if __name__ == "__main__":
    main()
    compare_families()
    compare_numbers()
    compare_logic()
    compare_text()
    compare_datetime()
    compare_statistics()
