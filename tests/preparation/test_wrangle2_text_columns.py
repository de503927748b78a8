"""The text formulas that pad, trim, slice, search and count, and the value type tests, in both forms. Twins
are compared with the pandas accessor over the shared twin inputs, or, where the two forms were made to agree,
with the row-wise form element by element."""

import decimal
import inspect
import re

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2
from preparation.test_wrangle2_text import (
    INPUTS,
    TEXTS,
    accessor_answer,
    assert_twin_gives_what_the_accessor_gives,
    same,
)

W = WrangleC2
NAN = float("nan")
MISSING = [None, NAN, pd.NA, pd.NaT, np.float64("nan")]

PADDING_ROWS = [
    ("rjust", ("abc", 5, "*"), "**abc"),
    ("rjust", ("abc", 2, "*"), "abc"),
    ("rjust", ("\u00df", 3, "\u00e9"), "\u00e9\u00e9\u00df"),
    ("ljust", ("abc", 5, "*"), "abc**"),
    ("ljust", ("", 2, "\U0001f600"), "\U0001f600\U0001f600"),
    ("zfill", ("-42", 5), "-0042"),
    ("zfill", ("+7", 4), "+007"),
    ("zfill", ("abc", 2), "abc"),
    ("zfill", ("", 2), "00"),
    ("pad", ("abc", 6, "both", "*"), "*abc**"),
    ("pad", ("ab", 5, "both", "*"), "**ab*"),
    ("pad", ("ab", 4, "left", "*"), "**ab"),
    ("pad", ("ab", 4, "right", "*"), "ab**"),
    ("ltrim", ("xxabcxx", "x"), "abcxx"),
    ("ltrim", ("  abc ", None), "abc "),
    ("ltrim", ("\u3000\nab", None), "ab"),
    ("rtrim", ("abc", "cb"), "a"),
    ("rtrim", ("ab\u00e9\u00e9", "\u00e9"), "ab"),
    ("rtrim", ("ab", ""), "ab"),
    # a float other than NaN gives NaN whatever the other arguments are
    ("rjust", (3.5, 5, "**"), NAN),
    ("zfill", (3.5, "x"), NAN),
    ("pad", (3.5, 6, "middle", "*"), NAN),
    ("ltrim", (3.5, 5), NAN),
    ("rtrim", (-0.0, None), NAN),
]

SLICING_ROWS = [
    ("slice", ("abcdef", 1, None, 2), "bdf"),
    ("slice", ("abcdef", -3, None, None), "def"),
    ("slice", ("a\U0001f600b", None, None, -1), "b\U0001f600a"),
    ("slice", ("abc", 10, None, None), ""),
    # pandas' slice_replace rule
    ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"),
    ("slice_repl", ("abcdef", 4, 2, "X"), "abcdXef"),
    ("slice_repl", ("abcdef", None, 2, "X"), "Xcdef"),
    ("slice_repl", ("abcdef", 2, None, "X"), "abX"),
    ("slice_repl", ("abcdef", None, None, "X"), "X"),
    ("slice_repl", ("abcdef", 1, 3, None), "adef"),
    ("slice_repl", ("abcdef", -2, -4, "X"), "abcdXef"),
    ("slice_repl", ("ab", 5, 7, "X"), "abX"),
    # patterns are regular expressions in both forms
    ("contains", ("abc", ""), True),
    ("contains", ("abc", "a.c"), True),
    ("contains", ("abc", "B"), False),
    ("contains", ("a-b", "-"), True),
    ("contains", ("ab", "^b"), False),
    ("contains", ("x\u00dfy", "\u00df"), True),
    ("countt", ("aaa", "aa"), 1),
    ("countt", ("abc", ""), 4),
    ("countt", ("a.b.", "."), 4),
    ("countt", ("a1b22", r"\d"), 3),
    ("countt", ("a1b22", r"\d+"), 2),
    ("startswith", ("abc", ("x", "a")), True),
    ("startswith", ("abc", "b"), False),
    ("endswith", ("abc", ("x", "c")), True),
    ("endswith", ("abc", ""), True),
    ("slice", (3.5, 0, 0, 0), NAN),
    ("slice_repl", (3.5, None, None, None), NAN),
    ("contains", (3.5, "("), NAN),
    ("countt", (2.0, "a"), NAN),
    ("startswith", (3.5, 5), NAN),
    ("endswith", (NAN, "a"), NAN),
]

TYPE_ROWS = [
    ("istext", ("",), True),
    ("istext", ("12",), True),
    ("istext", (12,), False),
    ("istext", (None,), False),
    ("istext", (NAN,), False),
    ("isnontext", ("",), False),
    ("isnontext", (12,), True),
    ("isnontext", (None,), True),
    ("isblank", ("",), True),
    ("isblank", (" ",), False),
    ("isblank", ("a",), False),
    ("isblank", (None,), True),
    ("isblank", (NAN,), True),
    ("isblank", (pd.NaT,), True),
    ("isblank", (0,), False),
    ("isblank", (False,), False),
    ("type", (5,), "int"),
    ("type", (1.5,), "float"),
    ("type", ("x",), "str"),
    ("type", (True,), "bool"),
    ("type", (None,), "NoneType"),
    ("type", (pd.Timestamp("2024-01-01"),), "Timestamp"),
    ("type", (np.float64(1),), "float64"),
]


@pytest.mark.parametrize("name, args, expected", PADDING_ROWS + SLICING_ROWS + TYPE_ROWS)
def test_row_wise_results(name, args, expected):
    got = getattr(W, "nvx_" + name)(*args)
    assert same(got, expected) or (isinstance(got, np.bool_) and got == expected), (got, expected)


ROWS_TAKING_A_TEXT = [
    ("rjust", (5, "*")),
    ("ljust", (5, "*")),
    ("zfill", (5,)),
    ("pad", (5, "both", "*")),
    ("ltrim", (None,)),
    ("rtrim", ("a",)),
    ("slice", (0, 2, None)),
    ("slice_repl", (0, 1, "X")),
    ("contains", ("a",)),
    ("countt", ("a",)),
    ("startswith", ("a",)),
    ("endswith", ("a",)),
]


@pytest.mark.parametrize("marker", MISSING, ids=repr)
@pytest.mark.parametrize("name, rest", ROWS_TAKING_A_TEXT)
def test_a_missing_marker_comes_back_unchanged(name, rest, marker):
    assert getattr(W, "nvx_" + name)(marker, *rest) is marker


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("rjust", ("abc", 5, "**"), TypeError, "The fill character must be exactly one character long"),
        ("rjust", (5, 7, "*"), AttributeError, "'int' object has no attribute 'rjust'"),
        ("zfill", ("abc", 2.0), TypeError, None),
        ("pad", ("abc", 6, "Left", "*"), ValueError, "Invalid side"),
        ("pad", ("abc", 6, "middle", "*"), ValueError, "Invalid side"),
        ("pad", ("abc", 6, None, "*"), ValueError, "Invalid side"),
        ("ltrim", ("abc", 5), TypeError, None),
        ("slice", ("abc", None, None, 0), ValueError, "slice step cannot be zero"),
        ("slice", (5, 0, 1, None), TypeError, "'int' object is not subscriptable"),
        ("slice_repl", ("abc", 1, 2, 5), TypeError, None),
        ("contains", ("abc", "("), re.error, None),
        ("contains", (5, "a"), TypeError, None),
        ("countt", ("abc", 5), TypeError, None),
        ("startswith", ("abc", 5), TypeError, None),
        ("endswith", (True, "a"), AttributeError, None),
    ],
)
def test_row_wise_errors(name, args, error, message):
    with pytest.raises(error) as info:
        getattr(W, "nvx_" + name)(*args)
    if message is not None:
        assert str(info.value) == message


def test_parameters_and_annotations():
    assert list(inspect.signature(W.nvx_pad).parameters) == ["args", "width", "side", "fillchar"]
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(W.nvx_rjust).parameters.values())
    with pytest.raises(TypeError):
        W.nvx_rjust("abc", 5)  # no default fill character
    assert W.nvx_rjust(args="a", width=3, fillchar="*") == "**a"
    assert W.nvx_countt(args="aa", counts="a") == 2
    assert W.nvx_endswith(args="ab", endswith="b") is True
    assert list(inspect.signature(W.nvx_slice_repl_fast).parameters) == [
        "engine",
        "row_count",
        "col",
        "start",
        "stop",
        "repl",
    ]
    assert W.nvx_rjust.__annotations__ == {"args": "str", "return": "str"}
    assert W.nvx_zfill.__annotations__ == {"args": "str", "width": "int", "return": "str"}
    assert W.nvx_countt.__annotations__ == {"args": "str", "return": "int"}
    assert W.nvx_contains.__annotations__ == {"args": "str", "return": "bool"}
    assert W.nvx_istext.__annotations__ == {"t": "Any", "return": "bool"}
    assert W.nvx_type.__annotations__ == {"t": "Any", "return": "str"}
    assert W.nvx_isblank.__annotations__ == {}
    assert W.nvx_rjust_fast.__annotations__ == {}
    assert not any(hasattr(W, f"nvx_{n}_fast") for n in ("istext", "isnontext", "type"))


# --- twins -------------------------------------------------------------------------------------------------

# (twin, extra arguments, the accessor call); arguments the accessor refuses or applies element by element
# (non-integer bounds, a tuple holding a number) are among them
TWINS = [
    ("rjust", (5, "*"), lambda s: s.str.rjust(5, "*")),
    ("rjust", (2, "\U0001f600"), lambda s: s.str.rjust(2, "\U0001f600")),
    ("rjust", (5, "**"), lambda s: s.str.rjust(5, "**")),
    ("ljust", (6, "\u00e9"), lambda s: s.str.ljust(6, "\u00e9")),
    ("ljust", (5.0, "*"), lambda s: s.str.ljust(5.0, "*")),
    ("zfill", (5,), lambda s: s.str.zfill(5)),
    ("zfill", (-1,), lambda s: s.str.zfill(-1)),
    ("pad", (6, "both", "*"), lambda s: s.str.pad(6, "both", "*")),
    ("pad", (7, "left", "\U0001f600"), lambda s: s.str.pad(7, "left", "\U0001f600")),
    ("pad", (5, "right", " "), lambda s: s.str.pad(5, "right", " ")),
    ("pad", (5, "middle", "*"), lambda s: s.str.pad(5, "middle", "*")),
    ("ltrim", (None,), lambda s: s.str.lstrip(None)),
    ("ltrim", ("a \u00df",), lambda s: s.str.lstrip("a \u00df")),
    ("rtrim", (None,), lambda s: s.str.rstrip(None)),
    ("rtrim", ("b\u00bd1",), lambda s: s.str.rstrip("b\u00bd1")),
    ("rtrim", (5,), lambda s: s.str.rstrip(5)),
    ("slice", (1, None, 2), lambda s: s.str.slice(1, None, 2)),
    ("slice", (-3, None, None), lambda s: s.str.slice(-3, None, None)),
    ("slice", (None, None, -1), lambda s: s.str.slice(None, None, -1)),
    ("slice", (10**20, -(10**20), -2), lambda s: s.str.slice(10**20, -(10**20), -2)),
    ("slice", (1.5, None, None), lambda s: s.str.slice(1.5, None, None)),
    ("slice", (None, None, 0), lambda s: s.str.slice(None, None, 0)),
    ("slice_repl", (1, 3, "X"), lambda s: s.str.slice_replace(1, 3, "X")),
    ("slice_repl", (4, 2, "X"), lambda s: s.str.slice_replace(4, 2, "X")),
    ("slice_repl", (None, 2, "\u00e9"), lambda s: s.str.slice_replace(None, 2, "\u00e9")),
    ("slice_repl", (1, None, None), lambda s: s.str.slice_replace(1, None, None)),
    ("slice_repl", (-2, -4, "\U0001f600"), lambda s: s.str.slice_replace(-2, -4, "\U0001f600")),
    ("slice_repl", (1, 3, 5), lambda s: s.str.slice_replace(1, 3, 5)),
    ("contains", ("b",), lambda s: s.str.contains("b")),
    ("contains", ("",), lambda s: s.str.contains("")),
    ("contains", ("^A|\\d",), lambda s: s.str.contains("^A|\\d")),
    ("contains", ("\u00df",), lambda s: s.str.contains("\u00df")),
    ("contains", (5,), lambda s: s.str.contains(5)),
    ("countt", ("b",), lambda s: s.str.count("b")),
    ("countt", ("",), lambda s: s.str.count("")),
    ("countt", ("[a-c]",), lambda s: s.str.count("[a-c]")),
    ("startswith", ("a",), lambda s: s.str.startswith("a")),
    ("startswith", (("x", "A", "\u00df"),), lambda s: s.str.startswith(("x", "A", "\u00df"))),
    ("startswith", (("a", 5),), lambda s: s.str.startswith(("a", 5))),
    ("endswith", ("b",), lambda s: s.str.endswith("b")),
    ("endswith", ("\U0001f600b",), lambda s: s.str.endswith("\U0001f600b")),
    ("endswith", (5,), lambda s: s.str.endswith(5)),
]


@pytest.mark.parametrize("input_name", INPUTS)
@pytest.mark.parametrize("name, extra, accessor", TWINS, ids=[f"{t[0]}{t[1]}" for t in TWINS])
def test_twins_give_what_the_accessor_gives(name, extra, accessor, input_name):
    col = INPUTS[input_name]
    assert_twin_gives_what_the_accessor_gives(name, accessor, col, (col, *extra))


@pytest.mark.parametrize("row_count", [3, 0])
@pytest.mark.parametrize(
    "name, extra",
    [
        ("rjust", (5, "*")),
        ("zfill", (5,)),
        ("pad", (5, "both", "-")),
        ("ltrim", ("a",)),
        ("slice", (None, None, -1)),
        ("slice_repl", (1, 2, "X")),
        ("contains", ("b.",)),
        ("countt", ("",)),
        ("startswith", ("ab",)),
        ("endswith", (("x", "c"),)),
    ],
)
def test_a_single_value_becomes_row_count_rows(name, extra, row_count):
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", row_count, "abc", *extra)
    assert isinstance(got, pd.Series)
    assert got.tolist() == [getattr(W, f"nvx_{name}")("abc", *extra)] * row_count
    assert list(got.index) == list(range(row_count))


@pytest.mark.parametrize(
    "name, extra",
    [
        ("contains", ("a.c",)),
        ("contains", ("B|\u00df",)),
        ("countt", ("b|\\s",)),
        ("countt", (".",)),
        ("slice_repl", (4, 2, "X")),
        ("slice_repl", (None, 2, "X")),
        ("slice_repl", (-1, None, None)),
        ("slice", (None, None, 2)),
        ("pad", (9, "both", "\u00e9")),
        ("zfill", (6,)),
        ("rtrim", (None,)),
        ("startswith", (("A", "\u00df"),)),
    ],
)
def test_mended_twins_agree_with_the_row_form(name, extra):
    values = TEXTS + ["abc", "a.c", "-7", None, NAN]
    for col in (pd.Series(values, dtype=object), pd.Series(values[:-1], dtype="string")):
        twin = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col, *extra)
        for v, got in zip(col.tolist(), twin.tolist()):
            row = getattr(W, f"nvx_{name}")(v, *extra)
            if isinstance(v, str):
                # counts beside missing entries are floats, as the accessor makes them
                assert same(got, row) or (type(row) is int and got == row), (v, got, row)
            else:  # missing stays missing (pd.NA in a "string" column)
                assert pd.isna(got) and pd.isna(row), (v, got, row)


# literal patterns are searched without re; these must give what re gives
@pytest.mark.parametrize(
    "pat", ["-", "#", " a", "&~", "\n", "a{2}", "a|b", "(a)", "\\d", "x$", "^a", "a*", "[b]", "\u00df", "\ud800"]
)
def test_literal_and_regular_patterns_give_what_re_gives(pat):
    values = ["a-b # a&~", "aa\nx", "b", "", "\u00df\ud800", "1a", "[b]"]
    regex = re.compile(pat)
    for v in values:
        assert W.nvx_contains(v, pat) is (regex.search(v) is not None)
        assert W.nvx_countt(v, pat) == len(regex.findall(v))
    col = pd.Series(values, dtype=object)
    assert W.nvx_countt_fast("PANDAS", len(col), col, pat).tolist() == [len(regex.findall(v)) for v in values]


def test_contains_twin_warns_of_groups_as_the_accessor_does():
    col = pd.Series(["ab", "cd"], dtype=object)
    with pytest.warns(UserWarning, match="has match groups"):
        assert W.nvx_contains_fast("PANDAS", 2, col, "(a)").tolist() == [True, False]
    with pytest.raises(re.error):
        W.nvx_countt_fast("PANDAS", 2, col, "(")


@pytest.mark.parametrize(
    "col, expected",
    [
        (pd.Series(["a", "", None, NAN], dtype=object), [False, True, True, True]),
        (pd.Series(["a", "", None], dtype="string"), [False, True, True]),
        (pd.Series(["a", "", None], dtype="string[pyarrow]"), [False, True, True]),
        (pd.Series(["", "x"], dtype="category"), [True, False]),
        (np.array(["", " ", None], dtype=object), [True, False, True]),
        (pd.Series([1.0, NAN]), [False, True]),
        (pd.Series([1, 2]), [False, False]),
        (pd.Series([5, "", pd.NaT], dtype=object), [False, True, True]),
    ],
)
def test_isblank_twin_counts_the_empty_text_blank(col, expected):
    got = W.nvx_isblank_fast("PANDAS", len(col), col)
    assert got.tolist() == expected
    assert got.dtype == bool
    if isinstance(col, pd.Series):
        assert got.index.equals(col.index)
        assert got.tolist() == [bool(W.nvx_isblank(v)) for v in col.tolist()]


class _Float(float):
    pass


ODD_MISSING = [
    np.datetime64("NaT", "ns"),
    np.timedelta64("NaT", "ns"),
    decimal.Decimal("nan"),
    np.float64("nan"),
    complex("nan"),
    pd.NA,
    _Float("nan"),
    np.float32("nan"),
    None,
    NAN,
    pd.NaT,
]
ODD_PRESENT = [
    np.datetime64("2020-01-01"),
    decimal.Decimal("1"),
    np.float64(2.0),
    complex(1, 2),
    _Float(1.0),
    [],
    ["", None],
    (),
    True,
    0,
    1.5,
    " ",
    "",
    "x",
    b"",
    np.int64(3),
]


@pytest.mark.parametrize(
    "col",
    [
        pd.Series(
            ODD_MISSING + ODD_PRESENT, dtype=object, index=range(10, 10 + len(ODD_MISSING + ODD_PRESENT)), name="c"
        ),
        np.array(ODD_MISSING + ODD_PRESENT, dtype=object)[::-2],
        np.array(ODD_PRESENT + ODD_MISSING, dtype=object),
        np.array([1.0, NAN, -np.inf, 0.0, NAN])[::2],
        np.array([1.0, NAN, 3.0], dtype=">f8"),
        pd.Series([1.0, NAN, np.inf], index=list("abc"), name="f"),
        pd.Series([], dtype=object),
        np.array([], dtype=float),
    ],
    ids=[
        "object series",
        "strided objects",
        "objects",
        "strided floats",
        "big-endian floats",
        "float series",
        "empty series",
        "empty floats",
    ],
)
def test_isblank_twin_counts_what_pd_isna_counts_and_the_empty_text(col):
    got = W.nvx_isblank_fast("PANDAS", len(col), col)
    expected = pd.isna(col) | np.array([isinstance(v, str) and v == "" for v in col], dtype=bool)
    assert type(got) is type(expected) and got.dtype == bool
    assert got.tolist() == expected.tolist()
    if isinstance(col, pd.Series):
        assert got.index.equals(col.index) and got.name == col.name


def test_isblank_twin_on_single_values_and_named_columns():
    assert [W.nvx_isblank_fast("PANDAS", 3, v) for v in ("", "a", None, NAN, 0)] == [True, False, True, True, False]
    named = INPUTS["named"]
    got = W.nvx_isblank_fast("PANDAS", 3, named)
    assert got.name == "col" and got.index.equals(named.index) and got.tolist() == [False, True, False]


# --- ASCII texts beside others in one column, and texts met many times -------------------------------------

BOUNDARY = [
    "abc",
    "ab\u00e7",
    "ABC",
    "\u01c5a",
    "a\x7f",
    "\x80",
    "Hello World",
    "",
    " \x1c\x1f\x0b",
    "\x85",
    "1\u00b2",
    "it's 3rd",
    "A1",
    "a1B",
    "12",
    "\t\n",
    "hELLO wORLD",
    "\u00c9t\u00e9",
    "I\u0307",
    "\x7f",
    "Ab Cd",
    "AB cd",
    "a\u00df",
]


def boundary_columns():
    # the same objects many times, equal texts as other objects, more distinct texts than are remembered, then
    # the first objects again for longer than the walk stops sharing after distinct texts
    values = BOUNDARY * 3 + ["".join(("ab", "c")), "".join(("A", "B", "C"))]
    values += [f"w{i}{'é' if i % 3 == 0 else 'x'}{i % 7}" for i in range(6000)] + BOUNDARY * 3000
    return [pd.Series(values, dtype=object), pd.Series(values + [None], dtype="string")]


BOUNDARY_TWINS = [
    (m, (), (lambda m: lambda s: getattr(s.str, m)())(m))
    for m in [
        "upper",
        "lower",
        "title",
        "swapcase",
        "casefold",
        "isalnum",
        "isalpha",
        "isdigit",
        "isspace",
        "islower",
        "isupper",
        "istitle",
        "isnumeric",
        "isdecimal",
    ]
] + [
    ("left", (2,), lambda s: s.str[:2]),
    ("mid", (2, 3), lambda s: s.str[1:4]),
    ("slice", (None, None, -2), lambda s: s.str.slice(None, None, -2)),
    ("slice_repl", (1, 2, "-"), lambda s: s.str.slice_replace(1, 2, "-")),
    ("pad", (8, "both", "\u00e9"), lambda s: s.str.pad(8, "both", "\u00e9")),
    ("ltrim", ("a \x1c",), lambda s: s.str.lstrip("a \x1c")),
    ("countt", ("b",), lambda s: s.str.count("b")),
]


@pytest.mark.parametrize("name, extra, accessor", BOUNDARY_TWINS, ids=[t[0] for t in BOUNDARY_TWINS])
def test_twins_on_ascii_and_other_texts_in_one_column(name, extra, accessor):
    for col in boundary_columns():
        got = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col, *extra)
        pd.testing.assert_series_equal(got, accessor_answer(accessor, col), check_exact=True)
