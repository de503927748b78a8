"""The text formulas in both forms: extraction, length and cleaning; case conversion and character classes;
search. Twins are compared with the pandas accessor (or, where the two forms were made to agree, with the
row-wise form element by element)."""

import math

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2

W = WrangleC2
NAN = float("nan")


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the error's type and message are the outcome
        return type(e), str(e)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and a != a:
        return b != b
    return type(a) is type(b) and a == b


ROW_CASES = [
    # extraction, length, cleaning
    ("left", ("abc",), "a"),
    ("left", ("abc", 0), ""),
    ("left", ("abc", 10), "abc"),
    ("left", ("abc", -1), "ab"),
    ("left", ("a\U0001f600b", 2), "a\U0001f600"),
    ("left", (None, 2), None),
    ("right", ("abc",), "c"),
    ("right", ("abc", 2), "bc"),
    ("right", ("abc", 0), ""),
    ("right", ("abc", -1), "bc"),
    ("right", (12345, 2), "45"),
    ("right", (2.5, 2), ".5"),
    ("right", (None, 2), None),
    ("right", (NAN, 2), NAN),
    ("mid", ("abcdef", 2, 3), "bcd"),
    ("mid", ("abcdef", 2, 0), ""),
    ("mid", ("abcdef", 5, 10), "ef"),
    ("mid", ("abcdef", 0, 3), ""),
    ("mid", (pd.NA, 1, 1), pd.NA),
    ("len", ("",), 0),
    ("len", ("a\U0001f600",), 2),
    ("len", (None,), None),
    ("len", (NAN,), NAN),
    ("trim", ("  a  b\t",), "a b"),
    ("trim", ("\u00a0x\n y ",), "x y"),
    ("trim", (None,), None),
    ("clean", ("Hello, World 42",), "Hello, World 42"),
    ("clean", ("a\tb\x00c\u200bd",), "abcd"),
    ("clean", ("\u00c9\u4e2d",), "\u00c9\u4e2d"),
    ("exact", ("abc", "ABC"), False),
    ("exact", ("abc", "abc"), True),
    ("exact", (1, 1.0), True),
    ("exact", (1, "1"), False),
    ("exact", (None, None), False),
    ("exact", (NAN, NAN), False),
    ("t", ("abc",), "abc"),
    ("t", ("12",), "12"),
    ("t", ("nan",), "nan"),
    ("t", (12,), ""),
    ("t", (True,), ""),
    ("t", (None,), None),
    ("rept", ("ab", 3), "ababab"),
    ("rept", ("ab", 0), ""),
    ("rept", ("ab", -2), ""),
    ("rept", ("ab", 2.5), "ababab"),
    ("rept", (5, 0), ""),
    ("rept", (None, 3), None),
    ("rept", ("ab", True), "ab"),
    # TEXTJOIN: every value by its text form, the delimiter only between values
    ("textjoin", ("-", False, "a", "b", "c"), "a-b-c"),
    ("textjoin", ("-", False, "a", "", "c"), "a--c"),
    ("textjoin", ("-", False, "a", 1.5, "c"), "a-1.5-c"),
    ("textjoin", ("-", False, NAN, "b"), "-b"),
    ("textjoin", ("-", False, "a", 1), "a-1"),
    ("textjoin", ("-", False, "a", None), "a-"),
    ("textjoin", ("-", True, "a", "", "c"), "a-c"),
    ("textjoin", ("-", True, "", "b"), "b"),
    ("textjoin", ("-", True, "a", None), "a"),
    ("textjoin", ("-", True, "a", 1), "a-1"),
    ("textjoin", ("-", False), ""),
    ("textjoin", ("-", False, 7), "7"),
    ("textjoin", ("-", "a", "b"), "a-b"),
    ("textjoin", ("-", "", "b"), "-b"),
    ("textjoin", ("-", np.True_, "", "b"), "b"),
    # case conversion and character classes
    ("proper", ("hello WORLD",), "Hello World"),
    ("title", ("it's 3rd",), "It'S 3Rd"),
    ("casefold", ("\u00df",), "ss"),
    ("lower", ("\u00df",), "\u00df"),
    ("upper", ("\u00df",), "SS"),
    ("swapcase", ("Hello",), "hELLO"),
    ("upper", (b"ab",), b"AB"),
    ("lower", (5,), "5"),
    ("lower", ("\u0130",), "i\u0307"),
    ("title", ("\u01c6a",), "\u01c5a"),
    ("isdigit", (5,), True),
    ("isdigit", (5.0,), False),
    ("isnumeric", (-1,), False),
    ("isdigit", ("\u00b2",), True),
    ("isdecimal", ("\u00b2",), False),
    ("isnumeric", ("\u00bd",), True),
    ("isdigit", ("\u00bd",), False),
    ("isupper", ("ABC1",), True),
    ("isupper", ("123",), False),
    ("isspace", ("",), False),
    ("istitle", ("\u01c5a",), True),
    ("isalpha", ("\U0001d400",), True),
    ("isalpha", (None,), None),
    ("istitle", (NAN,), NAN),
    ("proper", (None,), None),
    ("upper", (None,), None),
    ("lower", (pd.NaT,), pd.NaT),
    ("isalpha", (2.5,), False),
    # search
    ("find", ("b", "abcb"), 2),
    ("find", ("b", "abcb", 3), 4),
    ("find", ("x", "abc"), 0),
    ("find", ("", "abc"), 1),
    ("find", ("c", "abc", 0), 3),
    ("find", ("", "abc", 9), 0),
    ("find", ("a", None), None),
    ("find2", ("b", "abcb"), 1),
    ("find2", ("b", "abcb", 2), 3),
    ("find2", ("b", "abcb", 0, 1), -1),
    ("find2", ("b", "abcb", -1), 3),
    ("find2", ("", "abc", 3), 3),
    ("find2", ("", "abc", 4), -1),
    ("search", ("B", "abc"), 2),
    ("search", ("C", "\u00dfc"), 3),
    ("search", ("SS", "\u00df"), 1),
    ("search2", ("b", "ABCB", 2), 3),
    ("search2", ("x", NAN), NAN),
]


@pytest.mark.parametrize("name, args, expected", ROW_CASES)
def test_row_wise_results(name, args, expected):
    got = getattr(W, "nvx_" + name)(*args)
    if expected is pd.NA or expected is pd.NaT or expected is None:
        assert got is expected
    else:
        assert same(got, expected), (got, expected)


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        ("left", (5,), TypeError, "'int' object is not subscriptable"),
        ("left", ("abc", 2.0), TypeError, "slice indices must be integers or None or have an __index__ method"),
        ("mid", ("abc", "1", 2), TypeError, None),
        ("len", (5,), TypeError, "object of type 'int' has no len()"),
        ("trim", (5,), AttributeError, None),
        ("clean", (5,), TypeError, "'int' object is not iterable"),
        ("rept", ("ab", NAN), ValueError, "cannot convert float NaN to integer"),
        ("rept", ("ab", math.inf), OverflowError, "cannot convert float infinity to integer"),
        ("rept", ("ab", "2"), TypeError, None),
        ("rept", (5, 1), TypeError, 'can only concatenate str (not "int") to str'),
        ("upper", (5,), AttributeError, "'int' object has no attribute 'upper'"),
        ("find", (1, "abc"), TypeError, None),
        ("find", ("a", 5), AttributeError, "'int' object has no attribute 'find'"),
        ("find", ("a", "abc", "1"), TypeError, None),
        ("find2", ("a", "abc", 1.0), TypeError, None),
        ("search", (1, "abc"), AttributeError, "'int' object has no attribute 'upper'"),
    ],
)
def test_row_wise_errors(name, args, error, message):
    with pytest.raises(error) as info:
        getattr(W, "nvx_" + name)(*args)
    if message is not None:
        assert str(info.value) == message


def test_rept_builds_a_large_result_at_once():
    assert W.nvx_rept("xy", 10**6) == "xy" * 10**6


@pytest.mark.parametrize(
    "name, keyword, accepted",
    [("lower", "n", True), ("lower", "t", False), ("upper", "t", True), ("isalpha", "t", True)],
)
def test_keyword_names(name, keyword, accepted):
    fn = getattr(W, "nvx_" + name)
    if accepted:
        assert fn(**{keyword: "Ab"}) in ("ab", "AB", True)
    else:
        with pytest.raises(TypeError):
            fn(**{keyword: "Ab"})


def test_annotations():
    assert W.nvx_left.__annotations__ == {"t": "str", "chars": "int", "return": "str"}
    assert W.nvx_left_fast.__annotations__ == {"chars": "int"}
    assert W.nvx_mid_fast.__annotations__ == {"start": "int", "how_many": "int", "return": "str"}
    assert W.nvx_rept_fast.__annotations__ == {"n": "int", "return": "str"}
    assert W.nvx_lower.__annotations__ == {"n": "str", "return": "str"}
    assert W.nvx_isalpha.__annotations__ == {"t": "str", "return": "bool"}
    assert W.nvx_find2.__annotations__ == {"find": "str", "within": "str", "start_pos": "int", "return": "int"}
    assert W.nvx_textjoin.__annotations__ == {
        "delimiter": "str",
        "ignore_empty": "bool",
        "args": "str",
        "return": "str",
    }
    assert W.nvx_len_fast.__annotations__ == {}


# --- twins -------------------------------------------------------------------------------------------------

UNICODE = ["\u00df", "\u0130x", "\u01c5a b", "e\u0301t\u00e9", "a\U0001f600b", "\U0001d400\U0001d41a", "\u00b2\u00bd"]
TEXTS = ["ab", "Hello World", "", "  a  b ", "abcb", "ABC1", "123", "it's 3rd"] + UNICODE


def twin_inputs():
    named = pd.Series(["Ab", None, "x\u00dfy"], index=pd.Index([10, 30, 20], name="k"), name="col")
    named.attrs["source"] = "t"
    return {
        "object": pd.Series(TEXTS, dtype=object),
        "object-missing": pd.Series(["ab", None, NAN, pd.NA, "Cd", pd.NaT], dtype=object),
        "object-non-text": pd.Series(["ab", 5, 2.5, b"x", "\u00df"], dtype=object),
        "object-only-missing": pd.Series([None, NAN, None], dtype=object),
        "object-only-nat": pd.Series([pd.NaT, None], dtype=object),
        "object-all-text-ints": pd.Series(["1", "22"], dtype=object),
        "string": pd.Series(TEXTS + [None], dtype="string"),
        "string-empty": pd.Series([], dtype="string"),
        "object-empty": pd.Series([], dtype=object),
        "named": named,
        "strided": pd.Series(TEXTS, dtype=object).iloc[::2],
        "pyarrow": pd.Series(TEXTS + [None], dtype="string[pyarrow]"),
    }


INPUTS = twin_inputs()

SEARCHES = ("find", "find2", "search", "search2")


def twin_args(name, col, extra):
    """The searches take the text searched for first, the column second."""
    return (extra[0], col) + tuple(extra[1:]) if name in SEARCHES else (col,) + tuple(extra)


def plus_one(found):
    """Positions from 1; missing entries stay as the accessor gives them."""
    if found.dtype != object:
        return found + 1
    out = found.copy()
    present = ~found.isna()
    out[present] = found[present] + 1
    return out


# (twin, extra arguments, the accessor call)
TWINS = (
    [
        ("left", (2,), lambda s: s.str[:2]),
        ("left", (-1,), lambda s: s.str[:-1]),
        ("mid", (2, 3), lambda s: s.str[1:4]),
        ("mid", (0, 3), lambda s: s.str[-1:2]),
        ("len", (), lambda s: s.str.len()),
        ("rept", (2,), lambda s: s.str.repeat(2)),
        ("rept", (0,), lambda s: s.str.repeat(0)),
        ("find", ("b",), lambda s: plus_one(s.str.find("b"))),
        ("find", ("b", 3), lambda s: plus_one(s.str.find("b", 2))),
        ("find", ("", 0), lambda s: plus_one(s.str.find("", -1))),
        ("find2", ("b", 1, -1), lambda s: s.str.find("b", 1, -1)),
        ("find2", ("\U0001f600",), lambda s: s.str.find("\U0001f600")),
        ("search", ("ss",), lambda s: plus_one(s.str.upper().str.find("SS"))),
        ("search2", ("b", 1), lambda s: s.str.upper().str.find("B", 1)),
    ]
    + [
        (m, (), (lambda m: lambda s: getattr(s.str, m)())(m))
        for m in [
            "title",
            "casefold",
            "swapcase",
            "upper",
            "lower",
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
    ]
    + [
        ("proper", (), lambda s: s.str.title()),
    ]
)


@pytest.mark.parametrize("input_name", INPUTS)
@pytest.mark.parametrize("name, extra, accessor", TWINS, ids=[f"{t[0]}{t[1]}" for t in TWINS])
def test_twins_give_what_the_accessor_gives(name, extra, accessor, input_name):
    col = INPUTS[input_name]
    assert_twin_gives_what_the_accessor_gives(name, accessor, col, twin_args(name, col, extra))


def same_texts_in_python_storage(col):
    """Where the accessor's own answer is not the rule: Arrow-backed texts (Arrow's rules) and texts whose
    missing marker is NaN (their tests answer False for a missing entry): the same texts kept as Python objects,
    an object column for the NaN-marked."""
    dtype = col.dtype
    if not isinstance(dtype, pd.StringDtype):
        return None
    if dtype.na_value is pd.NA:
        return None if dtype.storage == "python" else col.astype(pd.StringDtype("python"))
    return col.astype(object)


def accessor_answer(accessor, col):
    """The accessor's answer as the twins must give it: Arrow-backed texts follow Python's str rules too, and a
    missing entry stays missing, so the accessor runs on the same texts kept as Python objects, its texts given
    back in the column's own type."""
    if col.dtype == object and len(col) and col.isna().all():
        # the accessor refuses a column of no texts; each missing entry stays missing
        return col.copy()
    python_storage = same_texts_in_python_storage(col)
    if python_storage is None:
        return accessor(col)
    expected = accessor(python_storage)
    if (
        isinstance(expected, pd.Series)
        and expected.dtype == python_storage.dtype
        and (expected.dtype != object or all(isinstance(v, str) or pd.isna(v) for v in expected))
    ):
        expected = expected.astype(col.dtype)
    return expected


def assert_twin_gives_what_the_accessor_gives(name, accessor, col, args):
    """The twin given `args` answers as `accessor` does on `col` (values, types, missing markers, index,
    attrs; or the same error type), and leaves `col` as it was."""
    before = col.copy()
    expected = outcome(accessor_answer, accessor, col)
    got = outcome(getattr(W, f"nvx_{name}_fast"), "PANDAS", len(col), *args)
    if isinstance(expected, tuple):
        assert got[0] is expected[0]
    else:
        pd.testing.assert_series_equal(got, expected, check_exact=True)
        assert got.attrs == expected.attrs
        # missing markers as the accessor keeps them
        for g, e in zip(got.tolist(), expected.tolist()):
            assert type(g) is type(e) or (g is pd.NA and e is pd.NA)
    pd.testing.assert_series_equal(col, before)


@pytest.mark.parametrize("row_count", [3, 0])
@pytest.mark.parametrize(
    "name, extra",
    [("left", (2,)), ("len", ()), ("upper", ()), ("isalpha", ()), ("find", ("b",)), ("rept", (2,)), ("mid", (1, 1))],
)
def test_a_single_value_becomes_row_count_rows(name, extra, row_count):
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", row_count, *twin_args(name, "abc", extra))
    row = getattr(W, f"nvx_{name}")(*twin_args(name, "abc", extra))
    assert isinstance(got, pd.Series)
    assert got.tolist() == [row] * row_count
    assert list(got.index) == list(range(row_count))


@pytest.mark.parametrize("values", [["  a  b\t", "x", "", None], ["\u00a0p  q\u2003", NAN, 5]])
def test_trim_twin_agrees_with_the_row_form(values):
    for col in (
        pd.Series(values, dtype=object),
        pd.Series([v for v in values if isinstance(v, str) or v is None], dtype="string"),
    ):
        got = W.nvx_trim_fast("PANDAS", 3, col)
        for v, g in zip(col.tolist(), got.tolist()):
            if isinstance(v, str):
                assert g == W.nvx_trim(v)
            else:
                assert pd.isna(g)
    assert W.nvx_trim_fast("PANDAS", 3, "  a  b ") == "a b"


def test_proper_twin_raises_every_word():
    assert W.nvx_proper_fast("PANDAS", 1, pd.Series(["hello WORLD"])).tolist() == ["Hello World"]


def test_exact_twin():
    a = pd.Series(["a", None, "b"], dtype=object)
    b = pd.Series(["a", None, "B"], dtype=object)
    assert W.nvx_exact_fast("PANDAS", 3, a, b).tolist() == [True, False, False]
    assert W.nvx_exact_fast("PANDAS", 3, "a", "a") is True
    assert W.nvx_exact_fast("PANDAS", 3, None, None) is False


@pytest.mark.parametrize(
    "name, extra, error",
    [
        ("find", (5,), TypeError),
        ("find2", (pd.Series(["b"]),), TypeError),
        ("search", (5,), AttributeError),
        ("find", ("b", 1.5), TypeError),
        ("rept", (NAN,), ValueError),
        ("rept", (math.inf,), OverflowError),
        ("left", (2.0,), TypeError),
    ],
)
def test_twin_errors(name, extra, error):
    with pytest.raises(error):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 2, *twin_args(name, pd.Series(["ab", "c"]), extra))


def test_twins_agree_with_the_row_form_on_texts():
    col = pd.Series(TEXTS, dtype=object)
    for name, extra in [
        ("left", (3,)),
        ("mid", (2, 2)),
        ("len", ()),
        ("rept", (2,)),
        ("title", ()),
        ("upper", ()),
        ("isdigit", ()),
        ("find", ("b", 2)),
        ("find2", ("b", 1, 3)),
        ("search", ("SS",)),
        ("search2", ("A",)),
    ]:
        row = [getattr(W, f"nvx_{name}")(*twin_args(name, t, extra)) for t in TEXTS]
        twin = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), *twin_args(name, col, extra))
        assert twin.tolist() == row, name
