"""Every text twin against its row form, on every text column type: object, "str" (pyarrow and Python
storage, missing NaN), "string" (pyarrow and Python storage, missing pd.NA) and category, with texts from every
Unicode general category and the missing markers of each type. The twin's entries must equal the row form
applied to each entry of Series.tolist(): the same value, the same missing entries, or the same error class.
Generated (hypothesis, seeded and bounded), then the counterexamples it found kept as explicit cases."""

import math
import re
import unicodedata

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from arrow_columns import from_buffers
from hypothesis import HealthCheck, given, settings, strategies as st

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN = float("nan")

# Letters whose full case mappings, classes or lengths differ between Python's rules and others'.
SPECIAL = [
    "\u00df",
    "\ufb01",
    "\u0130",
    "\u03a3",
    "\u03c2",
    "\u01c5",
    "\u01c6",
    "\u00bd",
    "\u00b2",
    "\u0661",
    "\u3000",
    "\u0149",
    "\u0390",
    "\u1e9e",
    "\U0001d400",
    "\u2160",
    "\u00a0",
    "\u0345",
    "a",
    "B",
    "1",
    " ",
    "-",
    ".",
    "x",
    "S",
]

CHARACTERS = st.one_of(st.sampled_from(SPECIAL), st.characters(exclude_categories=("Cs",)))
TEXTS = st.text(CHARACTERS, max_size=6)


def series_of(family, entries):
    """A column of `entries` (texts and missing markers) of the named type family."""
    if family == "object":
        return pd.Series(entries, dtype=object)
    if family == "category":
        return pd.Series(entries, dtype="category")
    if family == "string[pyarrow] chunked":
        # several chunks, the first one read from an offset
        head = pd.Series(["pad"] + entries[: len(entries) // 2], dtype="string[pyarrow]")
        tail = pd.Series(entries[len(entries) // 2 :], dtype="string[pyarrow]")
        return pd.concat([head.iloc[1:], tail], ignore_index=True)
    if family == "str sliced":
        # read from an offset that is not a whole byte of the validity bits, missing entries before it
        return (
            pd.Series(["pad", None, "pad", None, "pad"] + entries, dtype=pd.StringDtype("pyarrow", na_value=np.nan))
            .iloc[5:]
            .reset_index(drop=True)
        )
    dtypes = {
        "str": pd.StringDtype("pyarrow", na_value=np.nan),
        "str[python]": pd.StringDtype("python", na_value=np.nan),
        "string[python]": pd.StringDtype("python"),
        "string[pyarrow]": pd.StringDtype("pyarrow"),
    }
    return pd.Series(entries, dtype=dtypes[family])


FAMILIES = [
    "object",
    "str",
    "str[python]",
    "string[python]",
    "string[pyarrow]",
    "string[pyarrow] chunked",
    "str sliced",
    "category",
]
MISSING = st.sampled_from([None, NAN, pd.NA])
ENTRIES = st.lists(st.one_of(TEXTS, TEXTS, TEXTS, MISSING), max_size=7)
SMALL = st.integers(-4, 6)
BOUND = st.one_of(st.none(), SMALL)
PATTERNS = st.one_of(
    TEXTS,
    st.sampled_from(["", ".", "a.c", r"\d", r"\w+", "[a-z]", "(", "(a)", "\u00df", "S+", r"\s", "^a", "x$", "a|B"]),
)
FILL = st.one_of(st.sampled_from(["*", "\u00df", " "]), st.characters(exclude_categories=("Cs",)))


# Each twin: how its row form and twin take the column `c` and the generated constants `k`.
def column_first(name):
    return (lambda c, *k: (c, *k)), (lambda v, *k: (v, *k))


def within_second(name):
    return (lambda c, needle, *k: (needle, c, *k)), (lambda v, needle, *k: (needle, v, *k))


TWINS = {
    "LEFT": (column_first, st.tuples(SMALL)),
    "MID": (column_first, st.tuples(SMALL, SMALL)),
    "LEN": (column_first, st.tuples()),
    "TRIM": (column_first, st.tuples()),
    "REPT": (column_first, st.tuples(st.one_of(st.integers(-1, 3), st.sampled_from([1.5, 0.5])))),
    "UPPER": (column_first, st.tuples()),
    "LOWER": (column_first, st.tuples()),
    "PROPER": (column_first, st.tuples()),
    "TITLE": (column_first, st.tuples()),
    "CASEFOLD": (column_first, st.tuples()),
    "SWAPCASE": (column_first, st.tuples()),
    **{
        name: (column_first, st.tuples())
        for name in [
            "ISALNUM",
            "ISALPHA",
            "ISDIGIT",
            "ISSPACE",
            "ISLOWER",
            "ISUPPER",
            "ISTITLE",
            "ISNUMERIC",
            "ISDECIMAL",
        ]
    },
    "FIND": (within_second, st.tuples(TEXTS, SMALL)),
    "SEARCH": (within_second, st.tuples(TEXTS, SMALL)),
    "FIND2": (within_second, st.tuples(TEXTS, SMALL, BOUND)),
    "SEARCH2": (within_second, st.tuples(TEXTS, SMALL, BOUND)),
    "REPLACE2": (column_first, st.tuples(st.one_of(TEXTS, st.just("")), TEXTS, st.one_of(st.none(), SMALL))),
    "SUBSTITUTE2": (column_first, st.tuples(TEXTS, TEXTS)),
    "TEXT": (column_first, st.tuples()),
    "STR": (column_first, st.tuples()),
    "RJUST": (column_first, st.tuples(SMALL, FILL)),
    "LJUST": (column_first, st.tuples(SMALL, FILL)),
    "ZFILL": (column_first, st.tuples(SMALL)),
    "PAD": (column_first, st.tuples(SMALL, st.sampled_from(["left", "right", "both"]), FILL)),
    "SLICE": (column_first, st.tuples(BOUND, BOUND, st.one_of(st.none(), st.sampled_from([1, 2, -1, -2])))),
    "SLICE_REPL": (column_first, st.tuples(BOUND, BOUND, st.one_of(st.none(), TEXTS))),
    "CONTAINS": (column_first, st.tuples(PATTERNS)),
    "COUNTT": (column_first, st.tuples(PATTERNS)),
    "STARTSWITH": (column_first, st.tuples(st.one_of(TEXTS, st.tuples(TEXTS, TEXTS)))),
    "ENDSWITH": (column_first, st.tuples(st.one_of(TEXTS, st.tuples(TEXTS, TEXTS)))),
    "LTRIM": (column_first, st.tuples(st.one_of(st.none(), TEXTS))),
    "RTRIM": (column_first, st.tuples(st.one_of(st.none(), TEXTS))),
    "ISBLANK": (column_first, st.tuples()),
    # the joining twins: the column, a constant text, the column again
    "CONCAT": (column_first, st.tuples(TEXTS)),
    "CONCATENATE": (column_first, st.tuples(TEXTS)),
    "TEXTJOIN2": (column_first, st.tuples(TEXTS)),
    "TEXTCONCAT": (column_first, st.tuples(TEXTS)),
}
JOINING = {"CONCAT", "CONCATENATE", "TEXTJOIN2", "TEXTCONCAT"}
# CONCAT's texts are astype(str)'s joined by the add, whose text type pandas decides ("str" from any column on
# pandas 3); every other twin giving texts gives them in the column's own text type.

# Twins whose forms may differ, and why; they are not swept here.
DIFFERING = {
    # the twin is the library's equality of the column and the value as passed: a missing entry compares as
    # the column type has it (pd.NA on "string"), where the row form answers False
    "EXACT": "the library's own equality",
    # they read integer columns, not texts: the code columns are the numeric sweep's
    "CHAR": "reads codes, not texts",
    "UNICHAR": "reads codes, not texts",
}


def catalogue_text_twins():
    return sorted(row[1] for row in W.arr_fn if row[0] == "TEXT" and hasattr(W, "nvx_" + row[1].lower() + "_fast"))


def test_every_text_twin_is_swept_or_listed_with_its_reason():
    assert sorted(set(TWINS) | set(DIFFERING)) == catalogue_text_twins()


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v))


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the error's class is the outcome
        return Raised(type(e))


class Raised:
    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return f"Raised({self.kind.__name__})"


def entries_of(result):
    if isinstance(result, pd.Series):
        return result.tolist()
    if isinstance(result, np.ndarray):
        return result.tolist()
    return list(result)


def row_form(name):
    return getattr(W, "nvx_" + name.lower())


def row_args_for(name, value, constants):
    if name in JOINING:
        return (value, *constants, value)
    return TWINS[name][0](name)[1](value, *constants)


def twin_and_rows(name, column, constants):
    shape, _ = TWINS[name]
    twin_args, row_args = shape(name)
    twin = getattr(W, "nvx_" + name.lower() + "_fast")
    row = getattr(W, "nvx_" + name.lower())
    if name in JOINING:
        got = outcome(twin, "PANDAS", len(column), column, *constants, column)
        expected = [outcome(row, v, *constants, v) for v in column.tolist()]
    else:
        got = outcome(twin, "PANDAS", len(column), *twin_args(column, *constants))
        expected = [outcome(row, *row_args(v, *constants)) for v in column.tolist()]
    return got, expected


def assert_same(name, column, constants):
    got, expected = twin_and_rows(name, column, constants)
    failed = [e.kind for e in expected if isinstance(e, Raised)]
    where = f"{name}{constants!r} on {column.dtype} {column.tolist()!r}"
    if failed:
        assert isinstance(got, Raised) and got.kind in failed, f"{where}: twin {got!r}, row forms {expected!r}"
        return
    if isinstance(got, Raised) and not any(isinstance(v, str) for v in column.tolist()):
        # a twin checks its constant arguments once per call (a pattern compiled once); with no text in the
        # column no row form reads them, so the twin's refusal must be the row form's for any text
        assert isinstance(outcome(row_form(name), *row_args_for(name, "", constants)), Raised), where
        return
    assert not isinstance(got, Raised), f"{where}: twin {got!r}, row forms {expected!r}"
    values = entries_of(got)
    assert len(values) == len(expected), where
    for i, (g, e) in enumerate(zip(values, expected)):
        if is_missing(e):
            assert is_missing(g), f"{where}: entry {i} {g!r}, row form {e!r}"
            continue
        assert not is_missing(g), f"{where}: entry {i} {g!r}, row form {e!r}"
        if isinstance(e, bool):
            assert isinstance(g, (bool, np.bool_)) and bool(g) == e, f"{where}: entry {i} {g!r}, row form {e!r}"
        elif isinstance(e, int):
            assert not isinstance(g, (bool, np.bool_)) and g == e, f"{where}: entry {i} {g!r}, row form {e!r}"
        else:
            assert type(g) is type(e) and g == e, f"{where}: entry {i} {g!r}, row form {e!r}"
    texts = [e for e in expected if not is_missing(e)]
    if name != "CONCAT" and texts and all(isinstance(e, str) for e in texts):
        # texts come back in the column's own text type (a category's: its categories')
        kept = text_dtype(column)
        assert got.dtype == kept and type(got.dtype) is type(kept), f"{where}: {got.dtype!r}, column's {kept!r}"


def text_dtype(column):
    if isinstance(column.dtype, pd.CategoricalDtype):
        categories = column.cat.categories
        return categories.dtype if len(categories) else np.dtype(object)
    return column.dtype


@pytest.mark.parametrize("name", sorted(TWINS))
def test_twin_equals_its_row_form_on_every_text_column_type(name):
    _, constants = TWINS[name]

    @settings(max_examples=40, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(family=st.sampled_from(FAMILIES), entries=ENTRIES, constants=constants)
    def check(family, entries, constants):
        assert_same(name, series_of(family, entries), constants)

    check()


# The counterexamples the sweep found, each on every column type.
CASES = [
    ("UPPER", ["\u00df", "\ufb01", "a\u0149"], ()),
    ("LOWER", ["\u0130", "\u03a3\u03a3", "A\u03a3"], ()),
    ("SWAPCASE", ["\u01c5", "\u00df"], ()),
    ("PROPER", ["\u01c6a b", "\ufb01x"], ()),
    ("TITLE", ["\u01c5\u01c5"], ()),
    ("CASEFOLD", ["\u1e9e", "\u03a3"], ()),
    ("ISDIGIT", ["\u00bd", "\u00b2", "1"], ()),
    ("ISNUMERIC", ["\u2160", "\u00bd"], ()),
    ("ISDECIMAL", ["\u0661", "\u00b2"], ()),
    ("ISALPHA", ["\u0345", "\U0001d400"], ()),
    ("ISTITLE", ["\u01c5a", "Ab"], ()),
    ("ISSPACE", ["\u3000", "\x1c"], ()),
    ("ISLOWER", ["\u00aa"], ()),
    ("ISUPPER", ["\u2160"], ()),
    ("ISALNUM", ["\u00bd"], ()),
    ("LEN", ["\u00df\U0001d400", "a"], ()),
    ("LEFT", ["\U0001d400bc"], (2,)),
    ("MID", ["\u00e9\u00e9x"], (2, 1)),
    ("SEARCH", ["\u00dfx", "ss"], ("x", 1)),
    ("SEARCH", ["\u00df"], ("\u00df", 1)),
    ("SEARCH2", ["\u00dfx"], ("x", 0, None)),
    ("FIND", ["\u00e9b"], ("b", 1)),
    ("FIND2", ["\u00e9\u00e9b"], ("b", 0, None)),
    ("CONTAINS", ["a1", "\u0661"], (r"\d",)),
    ("CONTAINS", ["a"], ("(",)),
    ("COUNTT", ["\u00e9\u00e9", ""], ("",)),
    ("COUNTT", ["a"], ("[",)),
    ("STARTSWITH", ["ab"], ("a",)),
    ("ENDSWITH", ["ab"], (("x", "b"),)),
    ("TRIM", ["\u3000a  b\u00a0"], ()),
    ("REPT", ["\u00e9"], (2,)),
    ("ZFILL", ["-\u00df"], (4,)),
    ("RJUST", ["\u00df"], (3, "\u00e9")),
    ("SLICE", ["a\U0001d400b"], (None, None, -1)),
    ("SLICE_REPL", ["\u00e9\u00e9\u00e9"], (1, 2, "\U0001d400")),
    ("LTRIM", ["\u00e9\u00e9a"], ("\u00e9",)),
    ("REPLACE2", ["\u00e9a\u00e9"], ("\u00e9", "x", 1)),
    ("SUBSTITUTE2", ["\u00df\u00df"], ("\u00df", "s")),
    ("ISBLANK", ["", "a"], ()),
    ("TEXT", ["\u00df"], ()),
    ("STR", ["\u00df"], ()),
    ("CONCAT", ["a", "\u00df"], ("-",)),
    ("CONCATENATE", ["a", "\u00df"], ("-",)),
    ("TEXTJOIN2", ["a"], ("-",)),
    ("TEXTCONCAT", ["a"], ("-",)),
]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("name, texts, constants", CASES)
def test_found_cases_with_each_missing_marker(name, texts, constants, family):
    for marker in (None, NAN, pd.NA):
        assert_same(name, series_of(family, texts + [marker]), constants)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("name, constants", list(dict.fromkeys((name, constants) for name, _, constants in CASES)))
def test_empty_and_all_missing_columns(name, constants, family):
    for entries in ([], [None], [NAN, NAN], [pd.NA, None, NAN]):
        assert_same(name, series_of(family, entries), constants)


# Bytes no str holds, in a column pyarrow did not check (built from buffers): every text twin reads such a
# column either not at all (its answer that of the same column with valid bytes there) or through the check
# that raises the decoder's own error; never past an entry, its buffer or a table. TEXT and STR of a text
# column hand its Arrow data on unread (as `astype(str)` does): their answer is those very bytes.
HANDED_ON = {"TEXT", "STR"}


@pytest.mark.parametrize("bad", [b"\xf7\xbf\xbf\xbf", b"a\xe0", b"\xed\xa0\x80", b"\xc0\x80"])
@pytest.mark.parametrize("name", sorted(TWINS))
def test_every_text_twin_refuses_bytes_that_are_not_utf8(name, bad):
    _, constants = TWINS[name]

    @settings(max_examples=5, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(constants=constants)
    def check(constants):
        def run(middle):
            column = from_buffers([b"ab \xc3\xa9", middle, b"x" * 20])
            twin = getattr(W, "nvx_" + name.lower() + "_fast")
            if name in JOINING:
                return column, outcome(twin, "PANDAS", len(column), column, *constants, column)
            return column, outcome(twin, "PANDAS", len(column), *TWINS[name][0](name)[0](column, *constants))

        column, got = run(bad)
        if isinstance(got, Raised) and got.kind is UnicodeDecodeError:
            return
        if name in HANDED_ON and not isinstance(got, Raised):
            assert pa.array(getattr(got, "array", got)).equals(pa.array(column.array))
            return
        _, expected = run(b"zz")
        assert isinstance(got, Raised) == isinstance(expected, Raised), (got, expected)
        if isinstance(got, Raised):
            assert got.kind is expected.kind, (got, expected)
        else:
            assert entries_of(got) == entries_of(expected), (got, expected)

    check()
