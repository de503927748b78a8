"""Every step type and every formula of the catalogue, run once on a pandas frame and once on the same frame as a
Dask collection (computed with the synchronous scheduler): the two results must agree. Agreeing means the same
columns in the same order, the same values (NaN equal to NaN), the same dtype family, the same missing marker (in
a text column any marker counts as missing), the same index labels and row order, and, where pandas raises, an
error of the same class.

The frames are generated from a seed (every dtype family, 0, 1, 7 and 1,000 rows, default, shuffled and text
indexes); the Dask side is `from_pandas` with 1, 3 or 7 partitions, or the same rows laid on partitions of which
some are empty. The product is sampled with a fixed seed so that each step case and formula meets each dtype
family. Differences the step engine keeps on purpose are named exclusions below, each with its reason."""

import base64
import contextlib
import io
import warnings
import math
import random

import numpy as np
import pandas as pd
import pytest

from norvanecore.api_base import InMemoryConnConf
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2

dd = pytest.importorskip("dask.dataframe")
dask = pytest.importorskip("dask")

# --- frames ------------------------------------------------------------------------------------------------------

# family -> column of the generated frame
FAMILIES = {
    "int": "i",
    "Int": "I",
    "float": "f",
    "bool": "b",
    "object": "o",
    "str": "s",
    "category": "c",
    "date": "d",
    "zoned": "z",
}
TEXTS = ["a-b", "x", "10", "7-8-9", "", "Hello World", "b-a", " c ", "-"]


def make_frame(rows, index_kind, seed):
    rng = np.random.default_rng(seed)

    def some(values, missing=None, share=0.2):
        picked = [values[k] for k in rng.integers(0, len(values), rows)]
        if missing is not None:
            picked = [missing if rng.random() < share else v for v in picked]
        return picked

    floats = np.round(rng.normal(0, 10, rows), 2)
    floats[rng.random(rows) < 0.15] = np.nan
    floats[rng.random(rows) < 0.05] = np.inf
    floats[rng.random(rows) < 0.05] = -np.inf
    days = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 40 * 24, rows), unit="h")
    dates = pd.Series(days).mask(rng.random(rows) < 0.15)
    frame = pd.DataFrame(
        {
            "i": rng.integers(-5, 20, rows).astype("int64"),
            "I": pd.array(some(list(range(-3, 9)), None), dtype="Int64"),
            "f": floats,
            "b": rng.random(rows) < 0.5,
            "o": pd.Series(some(TEXTS, None), dtype=object),
            "s": pd.Series(some(TEXTS, None), dtype="str"),  # pandas 2 makes it object
            "c": pd.Series(some(["lo", "mid", "hi"], None), dtype="category"),
            "d": dates.to_numpy(dtype="datetime64[ns]"),
        }
    )
    frame["z"] = pd.Series(pd.DatetimeIndex(frame["d"]).tz_localize("UTC"))
    if index_kind == "shuffled":
        frame.index = pd.Index(rng.permutation(rows) * 3 + 100, dtype="int64")
    elif index_kind == "text":
        frame.index = pd.Index([f"r{k}" for k in rng.permutation(rows)], dtype=object)
    return frame


def dask_frame(frame, layout, parts):
    """The frame as a Dask collection: from_pandas (sorted only where the index already is, so the rows keep the
    pandas order), or the rows cut at seeded places onto partitions of which some are empty."""
    if layout == "from_pandas":
        return dd.from_pandas(
            frame, npartitions=parts, sort=not isinstance(frame.index, pd.Index) or frame.index.is_monotonic_increasing
        )
    rng = random.Random(len(frame) * 31 + parts)
    cuts = sorted(rng.randint(0, len(frame)) for _ in range(parts - 1))
    bounds = [0, *cuts, len(frame)]
    pieces = [frame.iloc[a:b] for a, b in zip(bounds, bounds[1:])]
    pieces.insert(rng.randrange(len(pieces) + 1), frame.iloc[:0])  # at least one empty partition
    return dd.concat([dd.from_pandas(p, npartitions=1, sort=False) for p in pieces])


# --- steps -------------------------------------------------------------------------------------------------------


def make_step(step_type, **params):
    s = Step()
    s.step_type = StepType[step_type]
    s.step_params = {StepParam[k]: v for k, v in params.items()}
    return s


def code(text):
    return base64.b64encode(text.encode()).decode()


RIGHT = pd.DataFrame(
    {
        "key": [1, 2, 3, 3, -5, 10],
        "label": ["one", "two", "three", "drei", "minus", "ten"],
        "f": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5],
    }
)


def join_step(column, how, right=RIGHT):
    return make_step(
        "JOIN",
        CONN_CONF=InMemoryConnConf(df=right),
        LEFT_KEY_COLUMN_NAME=column,
        RIGHT_KEY_COLUMN_NAME="key",
        JOIN_TECHNIQUE=how,
        JOIN_SUFFIX_FOR_OVERLAP="_r",
        JOIN_SUMMARY_COLUMN=True,
    )


# Right frames of the join sweep: the key as numbers, as texts and as categories (among them values that the frame's
# texts and categories hold).
RIGHT_KEYS = {
    "int": RIGHT,
    "text": RIGHT.assign(key=["lo", "x", "10", "hi", "mid", "a-b"]),
    "category": RIGHT.assign(key=pd.Series(["lo", "x", "10", "hi", "lo", "mid"], dtype="category")),
}


ADD_COLUMN = "def add(df):\n    df['twice'] = df['i'] * 2\n    return df\n"
ONE_COLUMN = "def one(df):\n    return df['{c}']\n"
RENUMBERED = "def renumbered(df):\n    return df.reset_index(drop=True)\n"


def step_cases(c):
    """(case name, step) for the typical parameters of every step type, on the column c."""
    other = "i" if c != "i" else "f"
    yield "DELETE_COLUMNS", make_step("DELETE_COLUMNS", COLUMN_LIST=[c])
    yield "RENAME_COLUMN", make_step("RENAME_COLUMN", FROM_COLUMN_NAME=c, TO_COLUMN_NAME="renamed")
    yield "RENAME_COLUMN onto an existing name", make_step("RENAME_COLUMN", FROM_COLUMN_NAME=c, TO_COLUMN_NAME=other)
    yield "RENAME_COLUMNS", make_step("RENAME_COLUMNS", COLUMNS_DICT={c: "x1", other: "x2"})
    for type_name in ("Text", "Integer", "Decimal", "DateTime", "Boolean"):
        yield f"CHANGE_COLUMN_TYPE {type_name}", make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=c, COLUMN_TYPE=type_name)
    yield "RUN_FILTER not blank", make_step("RUN_FILTER", FILTER_EXPRESSION=f"col[{c}] != BLANK")
    yield "RUN_FILTER numbers", make_step("RUN_FILTER", FILTER_EXPRESSION="col[i] > 2 and col[f] < 5")
    yield "ONE_HOT", make_step("ONE_HOT", COLUMN_NAME=c, COLUMN_PREFIX="p")
    yield "CATEGORICAL_MAP", make_step("CATEGORICAL_MAP", COLUMN_NAME=c, COLUMN_SUFFIX="code")
    yield "SPLIT_COLUMN", make_step("SPLIT_COLUMN", COLUMN_NAME=c, SPLIT_USING="-")
    yield "SPLIT_COLUMN limit 2", make_step("SPLIT_COLUMN", COLUMN_NAME=c, SPLIT_USING="-", NUMBER_OF_SPLITS=2)
    for technique in ("delete", "custom", "minimum", "average", "maximum", "polynomial"):
        yield (
            f"HANDLE_MISSING {technique}",
            make_step(
                "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=[c], HANDLE_MISSING_CUSTOM_VALUE="7"
            ),
        )
    yield "HANDLE_MISSING delete all", make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete")
    yield "HANDLE_MISSING custom all", make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom")
    yield "UPDATE_VALUES", make_step("UPDATE_VALUES", COLUMN_NAME=c, OLD_VALUE="10", NEW_VALUE="3")
    yield "UPDATE_VALUES to missing", make_step("UPDATE_VALUES", COLUMN_NAME=c, OLD_VALUE="10", NEW_VALUE=None)
    yield "UPDATE_VALUES fill", make_step("UPDATE_VALUES", COLUMN_NAME=c, OLD_VALUE=None, NEW_VALUE="1")
    yield "RUN_CODE frame", make_step("RUN_CODE", CODE_BLOCK=code(ADD_COLUMN))
    yield "RUN_CODE column", make_step("RUN_CODE", CODE_BLOCK=code(ONE_COLUMN.format(c=c)))
    yield "RUN_CODE renumbered", make_step("RUN_CODE", CODE_BLOCK=code(RENUMBERED))
    yield "RUN_SQL", make_step("RUN_SQL", TABLE_NAME="t", CODE_BLOCK=code(f"SELECT {c}, i FROM t WHERE i > 3"))
    yield (
        "RUN_SQL group",
        make_step(
            "RUN_SQL", TABLE_NAME="t", CODE_BLOCK=code(f"SELECT {c}, SUM(i) AS n FROM t GROUP BY {c} ORDER BY {c}")
        ),
    )
    yield "SORT", make_step("SORT", COLUMN_LIST=[c])
    yield (
        "GROUP_BY",
        make_step("GROUP_BY", COLUMN_LIST=[c], GROUP_BY_AGG_DICT={other: ["sum", "max"], "f": ["mean", "count"]}),
    )
    for date in ("d", "z"):
        kind = " text" if c in "osc" else " over itself" if c == date else ""
        yield (
            f"TIME_SAMPLE {date}{kind}",
            make_step(
                "TIME_SAMPLE",
                TIME_SAMPLE_DATE_COL=date,
                TIME_SAMPLE_SUMMARY_COL=c,
                TIME_SAMPLE_AGG_METHOD="sum",
                TIME_SAMPLE_FREQUENCY="D",
            ),
        )
        yield (
            f"TIME_SAMPLE {date} mean{kind if kind != ' text' else ''}",
            make_step(
                "TIME_SAMPLE",
                TIME_SAMPLE_DATE_COL=date,
                TIME_SAMPLE_SUMMARY_COL=c,
                TIME_SAMPLE_AGG_METHOD="mean",
                TIME_SAMPLE_FREQUENCY="W",
            ),
        )
    for how in ("left", "inner", "right", "outer", "cross"):
        yield f"JOIN {how}", join_step(c, how)
    yield "PREDICT_API", make_step("PREDICT_API", PREDICT_API_URL="http://127.0.0.1:9/", PREDICT_API_TOKEN="t")


# A typical argument for a formula's parameter after the first, by its name, then by its declared type.
BY_NAME = {
    "Side": "'left'",
    "Fillchar": "'*'",
    "Date Format": "'%Y-%m-%d'",
    "Radix": "16",
    "Width": "6",
    "Digits": "1",
    "Significance": "2",
    "K": "2",
    "Quart": "1",
    "Month": "2",
    "Year": "1",
    "Day": "3",
    "Start Num": "1",
    "Num Chars": "2",
    "How Many": "2",
    "Instance Num": "1",
    "Base": "2",
}
BY_TYPE = {
    "Integer, Decimal": "col[i]",
    "Integer": "2",
    "Decimal": "col[f]",
    "Text": "'a'",
    "DateTime": "col[d]",
    "Boolean": "col[b]",
    "Any": "col[I]",
    "Integer, Decimal, Boolean": "col[f]",
    "Integer, Decimal, Text": "3",
}


def formula_text(row, c):
    """The formula of a catalogue row with the family's column as its first argument."""
    name, params = row[1], row[6]
    args = []
    for k, (label, kind, _help) in enumerate(params):
        bare = label.lstrip("!*")
        if k == 0:
            args.append(f"col[{c}]")
        elif label.startswith("!") or label.startswith("*"):
            args.append(BY_NAME.get(bare, BY_TYPE.get(kind, "col[i]")))
        if label.startswith("*"):
            args.append(f"col[{c}]" if k else BY_TYPE.get(kind, "col[i]"))
    return f"{name}({', '.join(args)})"


def formula_cases(c):
    for row in WrangleC2.arr_fn:
        text = formula_text(row, c)
        yield f"RUN_FORMULA {text}", make_step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=text)
    # Row-wise: a declared return type and a body without a twin run row by row.
    for text in (
        f"TYPE(col[{c}])",
        f"T(col[{c}])",
        f"TEXTJOIN('-', col[{c}], col[o])",
        f"IFNA(col[{c}], 0)",
        f"SUBSTITUTE(col[{c}], 'a', 'b')",
        f"UNICODE(col[{c}])",
        f"REPLACE(col[{c}], 1, 1, 'q')",
        f"MEDIAN(col[{c}], col[i])",
        f"STR(col[{c}]) + STR(7)",
        "ISNUMBER(7)",
        "STR(7)",
    ):
        yield f"RUN_FORMULA {text}", make_step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=text)
        yield (
            f"RUN_FORMULA {text} as Text",
            make_step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=text, FORMULA_RETURN_TYPE="Text"),
        )


# --- the comparison ----------------------------------------------------------------------------------------------


def family(dtype):
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if dtype == object or pd.api.types.is_string_dtype(dtype):
        return "text"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "date" if getattr(dtype, "tz", None) is None else f"date {dtype.tz}"
    return dtype.kind


def same_value(a, b, text):
    missing_a, missing_b = pd.isna(a) is True, pd.isna(b) is True
    if missing_a or missing_b:
        return missing_a and missing_b and (text or type(a) is type(b))
    if isinstance(a, float) or isinstance(b, float):
        try:
            return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-12) or float(a) == float(b)
        except (TypeError, ValueError):
            return False
    if text:
        return str(a) == str(b)
    return (
        type(a) is type(b)
        and a == b
        or (isinstance(a, (int, np.integer)) and isinstance(b, (int, np.integer)) and int(a) == int(b))
        or bool(a == b)
    )


def difference(expected, got):
    """What tells the Dask result from the pandas one, or None."""
    if isinstance(expected, pd.Series) or isinstance(got, pd.Series):
        if type(expected) is not type(got):
            return f"a {type(got).__name__} where pandas gives a {type(expected).__name__}"
        expected, got = expected.to_frame(), got.to_frame()
    if not isinstance(expected, pd.DataFrame) or not isinstance(got, pd.DataFrame):
        return None if type(expected) is type(got) else f"{type(got).__name__} for {type(expected).__name__}"
    if list(got.columns) != list(expected.columns):
        return f"columns {list(got.columns)} for {list(expected.columns)}"
    if len(got) != len(expected):
        return f"{len(got)} rows for {len(expected)}"
    if list(got.index) != list(expected.index):
        return f"index {list(got.index)[:8]} for {list(expected.index)[:8]}"
    for k, name in enumerate(expected.columns):
        e, g = expected.iloc[:, k], got.iloc[:, k]
        if family(e.dtype) != family(g.dtype):
            return f"column {name!r}: {g.dtype} for {e.dtype}"
        text = family(e.dtype) in ("text", "category")
        for row, (a, b) in enumerate(zip(e.tolist(), g.tolist())):
            if not same_value(a, b, text):
                return f"column {name!r} row {row}: {b!r} for {a!r}"
    return None


def outcome(run):
    # What each side gives or raises is compared; the libraries' own warnings on the way (Dask's merge dtype
    # notice, pandas' deprecations inside Dask) are no outcome of the step, so they are not raised here.
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return run(), None
        except Exception as error:  # the class is what is compared
            return None, error


def run_dask(ddf, step):
    result = WrangleC().run_step(ddf, step)
    if dask.is_dask_collection(result):
        return result.compute(scheduler="sync")
    return ("eager", result)


def one_hot_source(name, expected, got):
    """The one-hot step makes its source column categorical on Dask: compared as the values it holds."""
    step_column = name.split(" ", 1)[1]
    if isinstance(got, pd.DataFrame) and isinstance(expected, pd.DataFrame) and step_column in got.columns:
        got = got.copy()
        got[step_column] = got[step_column].astype(expected[step_column].dtype)
    return expected, got


def in_memory(name, expected, got):
    """A result in memory on Dask too, compared as it is; DuckDB reads the categorical columns of the partitions'
    Arrow stream as texts (a pandas frame's as its enumerations): compared by their values."""
    got = got[1] if isinstance(got, tuple) and got and got[0] == "eager" else got
    if isinstance(got, pd.DataFrame) and isinstance(expected, pd.DataFrame):
        for column in expected.columns:
            if isinstance(expected[column].dtype, pd.CategoricalDtype) and column in got.columns:
                got = got.assign(**{column: got[column].astype(expected[column].dtype)})
    return expected, got


def split_without_limit(name, expected, got):
    """Dask splits into 11 parts when no limit is given: the parts pandas has, then columns of missing parts."""
    if not isinstance(expected, pd.DataFrame) or not isinstance(got, pd.DataFrame):
        return expected, got
    extra = [c for c in got.columns if c not in expected.columns]
    if all(got[c].isna().all() for c in extra):
        return expected, got.drop(columns=extra)
    return expected, got


def texts_in_any_order(name, expected, got):
    """Time sampling on Dask sorts the rows by date: a bucket's texts are summed in that order, where pandas sums
    them in row order. Each text cell is compared as the characters it holds, every other value as it is."""
    if not isinstance(expected, pd.DataFrame) or not isinstance(got, pd.DataFrame) or len(got) != len(expected):
        return expected, got
    as_characters = lambda v: "".join(sorted(v)) if isinstance(v, str) else v
    for frame in (expected, got):
        for column in frame.columns:
            if family(frame[column].dtype) == "text":
                frame[column] = frame[column].map(as_characters).astype(frame[column].dtype)
    return expected, got


def order_key(value):
    """Where a value stands in the one order: any missing marker first, then numbers (bools among them, as the
    comparison takes True for 1), dates, texts, anything else by its text."""
    if pd.isna(value) is True:
        return (0,)
    if isinstance(value, (bool, int, float, np.number)):
        return (1, float(value))
    if isinstance(value, pd.Timestamp):
        return (2, str(value.tz), value.value)
    if isinstance(value, str):
        return (3, value)
    return (4, type(value).__name__, repr(value))


def in_one_order(name, expected, got):
    """A right or outer join on Dask gives its rows in Dask's order: both results are put in one order, by
    the values of every column, and numbered again from 0 where they hold the same row labels (otherwise the labels
    are left to tell them apart). Columns, dtypes, values and missing markers are then compared as for every step."""
    if (
        not isinstance(expected, pd.DataFrame)
        or not isinstance(got, pd.DataFrame)
        or list(got.columns) != list(expected.columns)
        or sorted(map(repr, expected.index)) != sorted(map(repr, got.index))
    ):
        return expected, got

    def ordered(frame):
        keys = list(zip(*(map(order_key, frame.iloc[:, k].tolist()) for k in range(frame.shape[1]))))
        rows = sorted(range(len(frame)), key=keys.__getitem__) if keys else list(range(len(frame)))
        return frame.iloc[rows].reset_index(drop=True)

    return ordered(expected), ordered(got)


# Differences the engine keeps on purpose: case name (or a formula's opening) -> (reason, None to leave the run out, or
# what makes the two results comparable: a function of the case, pandas' result and Dask's, giving both back).
EXCLUSIONS = {
    "SORT": ("Dask frames are not sorted: the step prints its note and returns the frame as it is", None),
    "PREDICT_API": ("prediction through a model API refuses every engine but pandas", None),
    "JOIN cross": ("Dask's merge has no cross join; the step prints that it is experimental", None),
    "JOIN right": (
        "a right join's rows come in Dask's order, which only a full sort would make pandas' order",
        in_one_order,
    ),
    "JOIN outer": ("as for the right join", in_one_order),
    "RUN_FORMULA NOW(": ("the time of evaluation differs between two runs", None),
    "RUN_FORMULA TODAY(": ("as NOW", None),
    "RUN_FORMULA RAND(": ("random numbers differ between two runs", None),
    "RUN_FORMULA RANDBETWEEN(": ("as RAND", None),
    "RUN_SQL": ("the query's result is DuckDB's, a pandas frame on every engine", in_memory),
    "RUN_SQL group": ("as for RUN_SQL", in_memory),
    "RENAME_COLUMN onto an existing name": (
        "Dask cannot compute a frame holding two columns of one name beside "
        "a categorical column: its concatenation of the partitions reindexes "
        "the columns by name",
        None,
    ),
    "TIME_SAMPLE d text": ("a bucket's texts are summed in the order the date sort gives them", texts_in_any_order),
    "TIME_SAMPLE z text": ("as for TIME_SAMPLE d text", texts_in_any_order),
    "ONE_HOT": ("its source column becomes categorical on Dask, in the frame passed in too", one_hot_source),
    "SPLIT_COLUMN": ("without a limit Dask splits into 11 parts, with columns of missing parts", split_without_limit),
}


# On pandas 3 the object column of texts reaches a Dask step as Arrow strings (Dask's convert-string option),
# which read as pandas' own "str" there, where pandas 2 reads them as the object column they came from. The steps
# whose answer tells the two apart (numbers of texts refuse with the Arrow strings' own errors, a missing number
# is <NA>, a bucket of no texts sums to '' rather than 0) are compared on pandas 3 with pandas' answer for the frame
# as Dask holds it: (case name or a formula's opening, family).
AS_DASK_HOLDS = {
    *(
        (f"RUN_FORMULA {f}(", "object")
        for f in (
            "ABS",
            "POWER",
            "AROUND",
            "ROUND",
            "SQRTPI",
            "ISEVEN",
            "ISODD",
            "IS_NTH_ELEMENT",
            "IS_GT_OR_EQ",
            "IS_LT_OR_EQ",
            "IS_GREATER_THAN",
            "IS_LESS_THAN",
            "MOD",
            "SQUARE",
            "NEGATIVE",
            "CBRT",
            "EXP",
            "SIGN",
            "TRUNC",
            "INT",
            "FIX",
            "ADD",
            "SUBTRACT",
            "MULTIPLY",
            "DIVIDE",
            "REMAINDER",
        )
    ),
    ("CHANGE_COLUMN_TYPE Decimal", "object"),
    ("TIME_SAMPLE d text", "object"),
    ("TIME_SAMPLE z text", "object"),
    # a join of no rows on both sides: pandas refuses "str" keys beside numbers, not object ones
    *((f"JOIN {how}", "object") for how in ("left", "inner", "right", "outer")),
    # row-wise formulas read a missing text as pandas' "str" holds it (NaN), not as the object column's None
    *((f"RUN_FORMULA {f}(", "object") for f in ("TYPE", "T", "TEXTJOIN", "REPLACE", "SUBSTITUTE", "UNICODE")),
}


def as_dask_holds(name, fam, frame):
    if int(pd.__version__.split(".")[0]) < 3 or not any(
        fam == f and (name == p or p.endswith("(") and name.startswith(p)) for p, f in AS_DASK_HOLDS
    ):
        return frame
    return frame.astype({FAMILIES[fam]: "str"})


def excluded(name):
    for prefix, (_reason, adjust) in EXCLUSIONS.items():
        if name == prefix or prefix.endswith("(") and name.startswith(prefix):
            return adjust if adjust is not None else False
    return None


# Refusals the engine makes on Dask only, on purpose: case name -> (the error's class, reason).
DASK_REFUSALS = {
    "HANDLE_MISSING polynomial": (
        NotImplementedError,
        "a polynomial through all of a column's points fills the "
        "values missing between them; no partition holds those points (where nothing is "
        "missing, or pandas refuses, Dask gives what pandas gives)",
    ),
}


def compare(name, frame, layout, parts, step, fam=None):
    expected, refused = outcome(lambda: WrangleC().run_step(as_dask_holds(name, fam, frame).copy(), step))
    got, dask_refused = outcome(lambda: run_dask(dask_frame(frame.copy(), layout, parts), step))
    adjust = excluded(name)
    if adjust is False:
        return None
    if name in DASK_REFUSALS and refused is None and isinstance(dask_refused, DASK_REFUSALS[name][0]):
        return None
    if refused is not None:
        if dask_refused is None:
            return f"pandas raises {type(refused).__name__}: {refused}; Dask does not"
        if not isinstance(dask_refused, type(refused)):
            return f"{type(dask_refused).__name__} ({dask_refused}) for {type(refused).__name__} ({refused})"
        return None
    if dask_refused is not None:
        return f"refused on Dask only: {type(dask_refused).__name__}: {dask_refused}"
    if adjust:
        expected, got = adjust(f"{name} {step.step_params.get(StepParam.COLUMN_NAME)}", expected, got)
    if isinstance(got, tuple) and got and got[0] == "eager":
        return f"not lazy: {type(got[1]).__name__}"
    return difference(expected, got)


# --- the sampled product -----------------------------------------------------------------------------------------

ROWS = (0, 1, 7, 1000)
INDEXES = ("default", "shuffled", "text")
LAYOUTS = [("from_pandas", 1), ("from_pandas", 3), ("from_pandas", 7), ("empties", 3), ("empties", 7)]


def sampled_runs():
    rng = random.Random(57)
    runs = []
    for fam, c in FAMILIES.items():
        cases = list(step_cases(c)) + list(formula_cases(c))
        for name, step in cases:
            # formulas mostly on short frames, the long one now and then: the bound on the run time
            rows = (
                rng.choice(ROWS)
                if not name.startswith("RUN_FORMULA") or rng.random() < 0.1
                else rng.choice((0, 1, 7, 7))
            )
            index = rng.choice(INDEXES)
            layout, parts = rng.choice(LAYOUTS)
            runs.append(
                pytest.param(
                    name, fam, rows, index, layout, parts, step, id=f"{name}-{fam}-{rows}-{index}-{layout}{parts}"
                )
            )
    return runs


FRAMES = {}


def frame_of(rows, index):
    if (rows, index) not in FRAMES:
        FRAMES[rows, index] = make_frame(rows, index, seed=rows * 7 + len(index))
    return FRAMES[rows, index]


@pytest.mark.parametrize("name, fam, rows, index, layout, parts, step", sampled_runs())
def test_a_step_on_dask_gives_what_it_gives_on_pandas(name, fam, rows, index, layout, parts, step):
    found = compare(name, frame_of(rows, index), layout, parts, step, fam)
    assert found is None, found


# The runs that told Dask's answer from pandas' before they agreed, one or two per cause:
# (case, family, rows, index, layout, partitions).
COUNTEREXAMPLES = [
    ("RUN_FORMULA ISNUMBER(7)", "int", 7, "default", "from_pandas", 3),  # one value, a 0-d array
    ("RUN_FORMULA STR(7)", "str", 7, "shuffled", "empties", 7),
    ("RUN_FORMULA CREATE_INDICES()", "Int", 0, "default", "empties", 3),  # chunks of no rows
    ("CATEGORICAL_MAP", "float", 7, "default", "empties", 7),  # Dask's unique() order, NaN
    ("ONE_HOT", "object", 1, "text", "from_pandas", 7),  # every text column categorical
    ("ONE_HOT", "float", 7, "default", "empties", 3),  # rows reordered by the join
    ("SPLIT_COLUMN limit 2", "object", 7, "text", "empties", 7),  # partitions with fewer parts
    ("SPLIT_COLUMN", "category", 7, "text", "from_pandas", 3),
    ("GROUP_BY", "int", 1000, "default", "from_pandas", 1),  # groups unsorted
    ("JOIN inner", "int", 1000, "shuffled", "empties", 7),  # merged rows numbered per partition
    ("RUN_CODE column", "float", 7, "default", "from_pandas", 7),  # a Dask column handed back
    ("RUN_CODE renumbered", "bool", 7, "default", "from_pandas", 3),
    ("RUN_CODE frame", "bool", 7, "shuffled", "empties", 3),
    ("RUN_SQL", "zoned", 1, "default", "empties", 7),  # DuckDB read no Dask frame
    ("RUN_SQL group", "category", 7, "shuffled", "from_pandas", 3),
    ("TIME_SAMPLE d", "Int", 7, "default", "from_pandas", 7),  # rows without a date
    ("TIME_SAMPLE d", "float", 1000, "default", "from_pandas", 7),  # buckets numbered per partition
    ("TIME_SAMPLE z", "float", 7, "text", "empties", 3),  # an empty bucket missing, not 0
    ("TIME_SAMPLE d mean", "int", 1, "text", "from_pandas", 3),  # one row
    ("TIME_SAMPLE d", "int", 0, "shuffled", "from_pandas", 7),  # no rows: the error's class
    ("HANDLE_MISSING average", "float", 1000, "default", "from_pandas", 1),  # both infinities: mean NaN
    ("GROUP_BY", "category", 1000, "default", "from_pandas", 1),  # a group's partial sum NaN
    ("GROUP_BY", "bool", 1000, "shuffled", "empties", 7),
    ("JOIN left", "bool", 0, "default", "from_pandas", 3),  # made-up rows typed the keys object
    ("JOIN inner", "category", 0, "text", "empties", 3),
    ("TIME_SAMPLE d over itself", "date", 7, "default", "from_pandas", 3),  # pandas' ValueError, naive dates
    ("TIME_SAMPLE z mean over itself", "zoned", 1000, "text", "empties", 7),  # and its TypeError, zoned ones
    ("TIME_SAMPLE d text", "object", 7, "default", "from_pandas", 3),  # an empty bucket of texts
    ("TIME_SAMPLE z text", "str", 7, "text", "empties", 7),
    ("TIME_SAMPLE d text", "str", 1000, "default", "from_pandas", 3),  # many texts in a bucket
    ("HANDLE_MISSING polynomial", "int", 7, "shuffled", "from_pandas", 3),  # nothing to fill
    ("HANDLE_MISSING polynomial", "Int", 7, "text", "empties", 3),  # pandas refuses a text index
    ("JOIN outer", "category", 1000, "text", "empties", 7),  # a categorical key merged as its values in some parts
    ("JOIN right", "object", 0, "text", "empties", 3),  # text keys beside numbers, no rows: refused
    ("JOIN right", "zoned", 0, "text", "from_pandas", 7),
]


# A polynomial fill of one column on Dask, where pandas' own answer needs no point of another partition or
# pandas refuses: (values, dtype, index).
POLYNOMIAL_FRAMES = [
    ([1, 2, 3, 4, 5, 6], "Int64", None),  # nothing missing: pandas' Float64 all the same
    ([None] * 5, "float64", None),  # nothing known
    ([1.0, None, None, 2.0, None, None], "float64", None),  # two points: fewer than a cubic needs
    ([None, 1.0, 2.0, 3.0, None, None, None], "float64", None),
    ([1.0, None, 3.0, 4.0, 5.0, 6.0], "float64", list("abcdef")),  # a text index
    ([], "float64", pd.Index([], dtype=object)),  # no rows
]


@pytest.mark.parametrize("values, dtype, index", POLYNOMIAL_FRAMES)
@pytest.mark.parametrize("layout, parts", [("from_pandas", 3), ("empties", 3)])
def test_a_polynomial_fill_on_dask_gives_what_pandas_gives(values, dtype, index, layout, parts):
    frame = pd.DataFrame({"v": pd.array(values, dtype=dtype)}, index=index)
    step = make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["v"])
    found = compare("a polynomial fill", frame, layout, parts, step)
    assert found is None, found


@pytest.mark.parametrize("name, fam, rows, index, layout, parts", COUNTEREXAMPLES)
def test_the_counterexamples_agree(name, fam, rows, index, layout, parts):
    c = FAMILIES[fam]
    step = dict([*step_cases(c), *formula_cases(c)])[name]
    found = compare(name, frame_of(rows, index), layout, parts, step, fam)
    assert found is None, found


def formula(text, return_type=None):
    params = {"FORMULA_RETURN_TYPE": return_type} if return_type else {}
    return make_step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=text, **params)


def with_missing_texts(rows, index):
    """The generated frame with missing texts in both text columns (seven rows may draw none), each marked as
    the generated ones are (None, or NaN in pandas 3's "str")."""
    frame = frame_of(rows, index).copy()
    for column, at in (("o", [1, 4]), ("s", [1, 5])):
        gaps = np.isin(np.arange(rows), at)
        frame[column] = frame[column].astype(object).where(~gaps, None).astype(frame[column].dtype)
    return frame


# Runs that told the two apart on one pandas or the other, each with the frame that shows it (the seven-row
# frame has missing dates and numbers): (what, step, frame, layout, partitions).
ONE_ANSWER_CASES = [
    # dates against numbers: on pandas 2 the twin compared a frame's columns (one index object) with NumPy,
    # which refuses, and the computed Dask columns with pandas' operator, which gives False
    *[
        (text, formula(text), frame_of(7, "default"), "from_pandas", 3)
        for text in (
            "IS_EQUAL(col[d], col[i])",
            "IS_EQUAL(col[z], col[f])",
            "IS_EQUAL(col[d], 3)",
            "IS_EQUAL(col[I], col[z])",
            "IS_UNEQUAL(col[i], col[d])",
            "IS_LESS_THAN(col[d], col[f])",
        )
    ],
    # a missing text made a text: 'None' as pandas 2 writes it, where Dask wrote '<NA>'
    *[
        (
            f"Text of {c} on {layout}",
            make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=c, COLUMN_TYPE="Text"),
            with_missing_texts(7, "shuffled"),
            layout,
            3,
        )
        for c in "os"
        for layout in ("from_pandas", "empties")
    ],
    # a twin's argument computed from the frame's own column, read again after the twin: on pandas 2 the
    # partition's column was relabelled 0..n-1 in place
    *[
        (text, formula(text), frame_of(7, "shuffled"), "from_pandas", 1)
        for text in ("ABS(col[f]) + col[f]", "ROUND(col[f], 1) - col[f]", "DAY(col[d]) + col[i]")
    ],
    # row-wise formulas over missing texts: Dask's Arrow strings read as <NA> where the rows hold None or NaN
    *[
        (f"RUN_FORMULA {text} as {kind}", formula(text, kind), with_missing_texts(7, "default"), layout, 3)
        for text in (
            "TYPE(col[s])",
            "TYPE(col[o])",
            "T(col[o])",
            "T(col[s])",
            "TEXTJOIN('-', col[s], col[o])",
            "REPLACE(col[s], 1, 1, 'q')",
            "REPLACE(col[o], 1, 1, 'q')",
            "SUBSTITUTE(col[o], 'a', 'b')",
            "SUBSTITUTE(col[s], 'a', 'b')",
            "UNICODE(col[s])",
            "UNICODE(col[o])",
        )
        for kind in (None, "Text")
        for layout in ("from_pandas", "empties")
    ],
    # a categorical key beside numbers, where both sides have rows: pandas merges it as its values, Dask's
    # partitions did so only where both of their sides met rows (a refusal of the concatenation on pandas 3, rows
    # mislabelled on pandas 2, where an outer merge of a categorical key that matches nothing also fails alone)
    ("JOIN outer", join_step("c", "outer"), frame_of(7, "default"), "from_pandas", 3),
    ("JOIN outer", join_step("c", "outer"), frame_of(7, "shuffled"), "empties", 7),
    ("JOIN outer", join_step("c", "outer"), frame_of(1000, "text"), "empties", 7),
    ("JOIN right", join_step("c", "right"), frame_of(7, "default"), "from_pandas", 3),
    ("JOIN right", join_step("c", "right"), frame_of(1, "shuffled"), "empties", 3),  # typed categorical
    ("JOIN left", join_step("c", "left", RIGHT_KEYS["category"]), frame_of(7, "text"), "from_pandas", 3),
    # text or date keys beside numbers where the frame has no rows: pandas leaves the keys as they are, Dask
    # refused them from made-up rows
    *[
        (f"JOIN {how}", join_step(c, how), frame_of(0, "text"), layout, parts)
        for c, how, layout, parts in (
            ("o", "right", "empties", 3),
            ("z", "right", "from_pandas", 7),
            ("s", "outer", "from_pandas", 1),
            ("d", "outer", "empties", 7),
            ("o", "left", "from_pandas", 3),
            ("d", "inner", "empties", 3),
        )
    ],
    # and where the right frame has none
    *[
        (f"JOIN {how}", join_step(c, how, RIGHT.iloc[:0]), frame_of(7, "shuffled"), "empties", 3)
        for c, how in (("o", "left"), ("z", "outer"), ("c", "right"), ("s", "inner"))
    ],
    # a bool key, outer: the rows in Dask's order, the values pandas' own
    ("JOIN outer", join_step("b", "outer"), frame_of(7, "text"), "from_pandas", 3),
]


def case_id(what, step, frame, layout, parts):
    if step.step_type == StepType.JOIN:
        right = step.step_params[StepParam.CONN_CONF].df
        what = f"{what} of {step.step_params[StepParam.LEFT_KEY_COLUMN_NAME]}, {len(frame)} and {len(right)} rows"
    return f"{what}-{layout}{parts}"


@pytest.mark.parametrize(
    "what, step, frame, layout, parts", ONE_ANSWER_CASES, ids=[case_id(*c) for c in ONE_ANSWER_CASES]
)
def test_the_reported_runs_agree(what, step, frame, layout, parts):
    found = compare(what, frame, layout, parts, step, "object" if "col[o]" in what else None)
    assert found is None, found


def join_run(how, fam, kind, right_rows, rows, index, layout, parts):
    step = join_step(FAMILIES[fam], how, RIGHT_KEYS[kind].iloc[:right_rows])
    return pytest.param(
        how, fam, rows, index, layout, parts, step, id=f"{how}-{fam}-{kind}{right_rows}-{rows}-{index}-{layout}{parts}"
    )


def join_runs():
    """Every key family against every kind of right key, the right frame with its rows and without, every technique
    with keys: a seeded draw of the frame's rows, index and partitions for each."""
    rng = random.Random(58)
    runs = []
    for fam in FAMILIES:
        for kind in RIGHT_KEYS:
            for right_rows in (6, 0):
                for how in ("left", "inner", "right", "outer"):
                    rows, index, (layout, parts) = rng.choice(ROWS), rng.choice(INDEXES), rng.choice(LAYOUTS)
                    runs.append(join_run(how, fam, kind, right_rows, rows, index, layout, parts))
    return runs


@pytest.mark.parametrize("how, fam, rows, index, layout, parts, step", join_runs())
def test_a_join_on_dask_gives_what_it_gives_on_pandas(how, fam, rows, index, layout, parts, step):
    found = compare(f"JOIN {how}", frame_of(rows, index), layout, parts, step, fam)
    assert found is None, found


# Joins that told the two apart on pandas 2: (technique, key family, right key kind, right rows, rows, index, layout,
# partitions).
JOIN_COUNTEREXAMPLES = [
    # neither side with rows, the frame's texts beside numbers: pandas 2 held them as objects, which it merges there,
    # Dask as pyarrow strings, which it refuses
    ("left", "str", "int", 0, 0, "shuffled", "from_pandas", 1),
    ("inner", "str", "int", 0, 0, "text", "from_pandas", 7),
    ("right", "object", "int", 0, 0, "default", "empties", 3),
    ("outer", "object", "int", 0, 0, "shuffled", "empties", 3),
    # keys of two kinds merged as objects, outer: pandas 2 fails on a partition whose keys lie in order (Dask's shuffle
    # lays equal keys together), where the frame's do not
    ("outer", "Int", "category", 6, 1000, "default", "from_pandas", 7),
    ("outer", "bool", "text", 6, 7, "default", "from_pandas", 7),
    ("outer", "bool", "text", 6, 1000, "default", "empties", 3),
    ("outer", "bool", "category", 6, 7, "default", "empties", 3),
    ("outer", "bool", "category", 6, 1000, "default", "empties", 3),
]


@pytest.mark.parametrize(
    "how, fam, rows, index, layout, parts, step", [join_run(*case) for case in JOIN_COUNTEREXAMPLES]
)
def test_the_join_counterexamples_agree(how, fam, rows, index, layout, parts, step):
    found = compare(f"JOIN {how}", frame_of(rows, index), layout, parts, step, fam)
    assert found is None, found
