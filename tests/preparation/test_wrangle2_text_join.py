"""The text formulas in both forms: joining; replacement and substitution; conversion and character codes.
Twins are compared with the pandas accessor or, where the two forms were made to agree, with the row-wise
form element by element, over the shared table of twin inputs."""

import datetime
import inspect
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

from norvanecore.wrangle2 import WrangleC2
from preparation.test_wrangle2_text import INPUTS, NAN, accessor_answer, outcome, same

W = WrangleC2
STR_TYPE = str


def row_values(col):
    """What the row path hands the row-wise forms for a column's rows."""
    if isinstance(col.dtype, np.dtype) and col.dtype.kind not in "mM":
        return list(col.to_numpy())
    return list(col.array)


def check_row(name, args, expected):
    got = outcome(getattr(W, "nvx_" + name), *args)
    if isinstance(expected, tuple):  # (error type, message or None)
        assert isinstance(got, tuple) and got[0] is expected[0], got
        if expected[1] is not None:
            assert got[1] == expected[1]
    elif expected is None or expected is pd.NA or expected is pd.NaT:
        assert got is expected
    else:
        assert same(got, expected), (got, expected)


# --- joining -------------------------------------------------------------------------------------------------

JOINS = ["textjoin2", "textconcat", "concat", "concatenate"]
PLAIN_JOINS = ["textjoin2", "textconcat", "concatenate"]

JOIN_CASES = [
    (("a", 1, None, 2.5), "a1None2.5"),
    (("x",), "x"),
    ((5,), "5"),
    ((True, 1.0, NAN), "True1.0nan"),
    ((1e16,), "1e+16"),
    ((datetime.datetime(2024, 1, 1), "|"), "2024-01-01 00:00:00|"),
    (("a", "", "b"), "ab"),
    (("", ""), ""),
    (("a", "\u00e9", "\U0001f600", "\u4e2d"), "a\u00e9\U0001f600\u4e2d"),  # wider texts after narrower ones
    ((pd.NA, np.int64(3), np.float64(0.5)), "<NA>30.5"),
    ((), (IndexError, "tuple index out of range")),
]


@pytest.mark.parametrize("name", JOINS)
@pytest.mark.parametrize("args, expected", JOIN_CASES)
def test_join_row_wise(name, args, expected):
    check_row(name, args, expected)


@pytest.mark.parametrize("name", JOINS)
def test_joins_take_values_by_position_only(name):
    with pytest.raises(TypeError):
        getattr(W, "nvx_" + name)(args="a")
    with pytest.raises(IndexError):
        getattr(W, f"nvx_{name}_fast")("PANDAS", 2)
    with pytest.raises(TypeError):
        getattr(W, f"nvx_{name}_fast")("PANDAS")


AB, CD = ["a", "b"], ["c", "d"]


@pytest.mark.parametrize("name", JOINS)
@pytest.mark.parametrize(
    "values, expected",
    [
        ((AB, CD), ["ac", "bd"]),
        ((AB, "-", CD), ["a-c", "b-d"]),
        (("x", AB), ["xa", "xb"]),
        (([1, 2], [3, 4]), ["13", "24"]),  # the plain-addition twins join number columns as the row form does
        ((["\u00df", "\U0001f600"], "\u4e2d"), ["\u00df\u4e2d", "\U0001f600\u4e2d"]),
    ],
)
def test_join_twins_on_columns(name, values, expected):
    args = [pd.Series(v) if isinstance(v, list) else v for v in values]
    before = [a.copy() for a in args if isinstance(a, pd.Series)]
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", 2, *args)
    assert got.tolist() == expected
    for a, b in zip([a for a in args if isinstance(a, pd.Series)], before):
        pd.testing.assert_series_equal(a, b)


@pytest.mark.parametrize("name", PLAIN_JOINS)
@pytest.mark.parametrize("input_name", INPUTS)
def test_plain_join_twins_agree_with_the_row_form(name, input_name):
    col = INPUTS[input_name]
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col, "-", col)
    row = getattr(W, "nvx_" + name)
    assert got.tolist() == [row(v, "-", v) for v in row_values(col)]
    assert got.index is col.index and got.name == col.name and got.attrs == col.attrs


@pytest.mark.parametrize("name", PLAIN_JOINS)
def test_plain_join_twins_on_other_columns(name):
    twin = getattr(W, f"nvx_{name}_fast")
    numbers = pd.Series([1.5, NAN], index=[7, 8], name="n")
    dates = pd.Series(pd.to_datetime(["2024-01-01", None]), index=numbers.index)
    assert twin("PANDAS", 2, numbers, dates).tolist() == ["1.52024-01-01 00:00:00", "nanNaT"]
    assert twin("PANDAS", 2, numbers, dates).name == "n"
    # a column that is an array joins by position; only single values give one text
    assert twin("PANDAS", 2, pd.Series(AB), np.array([1, 2])).tolist() == ["a1", "b2"]
    after_array = twin("PANDAS", 2, np.array(AB, dtype=object), pd.Series(CD, index=[5, 6], name="n"))
    pd.testing.assert_series_equal(after_array, pd.Series(["ac", "bd"], index=[5, 6], name="n", dtype=object))
    assert twin("PANDAS", 2, "a", 1, None) == "a1None"
    # columns on different indexes pair by position, on the first one's index, not by label
    shuffled = twin("PANDAS", 2, pd.Series(AB, index=[0, 1]), pd.Series(CD, index=[1, 0]))
    assert shuffled.tolist() == ["ac", "bd"] and list(shuffled.index) == [0, 1]
    with pytest.raises(ValueError):
        twin("PANDAS", 2, pd.Series(AB, index=[0, 1]), pd.Series(CD[:1], index=[1]))


def test_join_twin_reads_a_column_after_a_str_that_changes_it():
    index = pd.RangeIndex(3)
    texts = np.array(["".join(("old", str(i))) for i in range(3)], dtype=object)
    later = pd.Series(texts, index=index, dtype=object, copy=False)  # its values are `texts`

    class Rewriting:
        def __init__(self, i):
            self.i = i

        def __str__(self):
            texts[self.i] = "".join(("new", str(self.i)))  # drops the text the row joins next
            return "v"

    first = pd.Series([Rewriting(i) for i in range(3)], index=index, dtype=object)
    assert W.nvx_textjoin2_fast("PANDAS", 3, later, first, later).tolist() == ["old0vnew0", "old1vnew1", "old2vnew2"]


def test_join_twin_rows_of_the_same_objects_in_other_combinations():
    # a row shares the result of an earlier row only where every piece is the same object
    x, y = "".join(("x", "1")), "".join(("y", "2"))
    index = pd.RangeIndex(8)
    a = pd.Series([x, x, y, y, x, y, x, "x1"], index=index, dtype=object)
    b = pd.Series([x, y, x, y, x, y, y, "y2"], index=index, dtype=object)
    assert W.nvx_textjoin2_fast("PANDAS", 8, a, "-", b, a).tolist() == [f"{p}-{q}{p}" for p, q in zip(a, b)]


def test_concat_twin_makes_columns_texts_and_adds():
    col = pd.Series(["a", None, NAN], dtype=object)
    numbers = pd.Series([1, 2, 3])
    got = W.nvx_concat_fast("PANDAS", 3, col, "-", numbers)
    # a missing entry is written as its str(), as the row form writes it, on pandas 2 and 3 alike
    assert got.tolist() == ["a-1", "None-2", "nan-3"]
    assert got.tolist() == [W.nvx_concat(a, "-", b) for a, b in zip(col.tolist(), numbers.tolist())]
    assert W.nvx_concat_fast("PANDAS", 1, "a", "b") == np.add("a", "b")
    with pytest.raises(TypeError):
        W.nvx_concat_fast("PANDAS", 2, pd.Series(AB), 5)  # a single number meets texts


def texts_of(v):
    """A column made texts: astype(str), a missing entry that keeps (pandas' inferred strings) written as its
    str() as the row form writes it."""
    texts = v.astype(str)
    if isinstance(texts, pd.Series) and texts.isna().any():
        missing = texts.isna().to_numpy()
        texts = texts.copy()
        texts[missing] = [str(x) for x in v.to_numpy(dtype=object)[missing]]
    return texts


def arrow_backed(col):
    return isinstance(col.dtype, pd.StringDtype) and col.dtype.storage != "python"


def concat_chain(*values):
    """CONCAT's twin as its rule reads: the first value copied, columns made texts, added with NumPy's add; a
    Series on another index paired by position with the first Series."""
    running = values[0]
    try:
        running = running.copy()
    except Exception:
        pass
    if hasattr(running, "astype"):
        running = texts_of(running)
    anchor = next((v for v in values if isinstance(v, pd.Series)), None)
    for v in values[1:]:
        if isinstance(v, pd.Series) and v.index is not anchor.index:
            v = v.set_axis(anchor.index)
        running = np.add(running, texts_of(v) if hasattr(v, "astype") else v)
    return running


class Text(str):
    def __add__(self, other):
        return "sub"


def same_index(*cols):
    index = pd.RangeIndex(len(cols[0][0]))
    return [pd.Series(c, index=index, name=n, dtype=d) for c, n, d in cols]


MARKED = (["a", None, NAN, pd.NA, "\u00df"], "m", object)
CONCAT_ARGS = {
    "col - col": lambda c: (c, "-", c),
    "text col": lambda c: ("x", c),
    "texts col": lambda c: ("x", "\U0001f600", c),
    "col alone": lambda c: (c,),
    "col number": lambda c: (c, pd.Series(range(len(c)), index=c.index)),
}
CONCAT_COLUMNS = {
    # names kept where every column shares one, else None
    "shared name": lambda: same_index((["a", "b"], "n", object), (["c", "d"], "n", "string")),
    "other names": lambda: same_index((["a", "b"], "n", object), (["c", "d"], "o", object)),
    "name then none": lambda: same_index((["a", "b"], "n", object), (["c", "d"], None, object)),
    "names back to one": lambda: same_index(
        (["a", "b"], "n", object), (["c", "d"], "o", object), (["e", "f"], "n", object)
    ),
    "int and bool names": lambda: same_index((["a", "b"], 1, object), (["c", "d"], True, object)),
    "float names": lambda: same_index((["a", "b"], NAN, object), (["c", "d"], NAN, object)),
    # markers made texts; other entries and other indexes as the chain gives them
    "markers": lambda: same_index(MARKED, (["x"] * 5, "m", "string")),
    "string markers": lambda: same_index((["a", None, "b", None, "c"], None, "string"), MARKED),
    "numpy nan": lambda: same_index((["a", np.float64("nan")], None, object), (["b", "c"], None, object)),
    "text subclass": lambda: same_index((["a", Text("b")], None, object), (["c", "d"], None, object)),
    "other index": lambda: [pd.Series(["a", "b"]), pd.Series(["c", "d"], index=[1, 0])],
    "equal index": lambda: [pd.Series(["a", "b"]), pd.Series(["c", "d"], index=pd.RangeIndex(2))],
}


@pytest.mark.parametrize("shape", CONCAT_ARGS)
@pytest.mark.parametrize("input_name", INPUTS)
def test_concat_twin_gives_what_its_chain_gives(input_name, shape):
    col = INPUTS[input_name]
    args = CONCAT_ARGS[shape](col)
    before = col.copy()
    expected, got = outcome(concat_chain, *args), outcome(W.nvx_concat_fast, "PANDAS", len(col), *args)
    if isinstance(expected, tuple):
        assert got == expected
        return
    if arrow_backed(col) and all(isinstance(v, str) or arrow_backed(v) for v in args):
        # Arrow texts and single texts joined in one pass stay in the column's own text type
        assert got.dtype == col.dtype
        expected = expected.astype(col.dtype)
    pd.testing.assert_series_equal(got, expected, check_exact=True)
    assert (got.index is col.index) == (expected.index is col.index) and got.attrs == expected.attrs
    pd.testing.assert_series_equal(col, before)


@pytest.mark.parametrize("columns", CONCAT_COLUMNS)
def test_concat_twin_names_and_entries(columns):
    cols = CONCAT_COLUMNS[columns]()
    args = [cols[0], "-", *cols[1:]]
    expected, got = concat_chain(*args), W.nvx_concat_fast("PANDAS", 2, *args)
    pd.testing.assert_series_equal(got, expected, check_exact=True)
    first = cols[0].index  # the result holds a view of it, as the copy does
    assert (got.index is first, got.index.is_(first)) == (expected.index is first, expected.index.is_(first))


@pytest.mark.parametrize("copy_on_write", [False, "warn", True])
@pytest.mark.parametrize("shape", ["text col", "texts col", "col - col", "col alone"])
@pytest.mark.parametrize("na_value", [pd.NA, NAN], ids=["string", "str"])
def test_concat_twin_on_arrow_texts_keeps_the_chains_index_under_each_copy_mode(copy_on_write, shape, na_value):
    # Arrow texts are joined in one pass; the result must stand on the index object the chain gives, which
    # pandas 2 decides the same way whatever its copy-on-write option (pandas 3 ignores the option)
    index = pd.RangeIndex(3)
    col = pd.Series(["a", None, "\u00df"], index=index, name="n", dtype=pd.StringDtype("pyarrow", na_value=na_value))
    with pd.option_context("mode.copy_on_write", copy_on_write):
        args = CONCAT_ARGS[shape](col)
        expected, got = concat_chain(*args), W.nvx_concat_fast("PANDAS", 3, *args)
        pd.testing.assert_series_equal(got, expected.astype(col.dtype), check_exact=True)
        assert (got.index is index, got.index.is_(index)) == (expected.index is index, expected.index.is_(index))


@pytest.mark.parametrize("shape", ["col - col", "text col", "col alone"])
def test_concat_twin_writes_missing_entries_under_inferred_strings(shape):
    # with pandas' future.infer_string, astype(str) makes a "str" column that keeps missing entries missing;
    # the twin writes them as the row form does
    col = pd.Series(["a", None, NAN, pd.NA], dtype=object)
    args = CONCAT_ARGS[shape](col)
    with pd.option_context("future.infer_string", True):
        expected, got = concat_chain(*args), W.nvx_concat_fast("PANDAS", 4, *args)
    pd.testing.assert_series_equal(got, expected, check_exact=True)


class GpuColumn:
    """A column whose type is named like a GPU frame's."""

    __module__ = "cudf.core.series"

    def __init__(self, values):
        self.values = values
        self.dtype = "int64"

    def copy(self):
        return GpuColumn(list(self.values))

    def astype(self, t):
        return [t(v) for v in self.values]

    def __array__(self, dtype=None, copy=None):
        return np.array(self.values, dtype=dtype)


@pytest.fixture
def cupy(monkeypatch):
    """A CuPy stand-in that records its calls and otherwise computes with NumPy."""
    calls = []
    module = types.ModuleType("cupy")
    module.ndarray = np.ndarray

    def recorded(name, numpy_name):
        def call(*a, **k):
            calls.append(name)
            return getattr(np, numpy_name)(*a, **k)

        return call

    for name, numpy_name in (("add", "add"), ("array", "array"), ("asnumpy", "asarray")):
        setattr(module, name, recorded(name, numpy_name))
    monkeypatch.setitem(sys.modules, "cupy", module)
    return calls


def test_array_module_of_concat_char_and_str(cupy, monkeypatch):
    col = GpuColumn([1, 2])
    assert W.nvx_concat_fast("RAPIDS", 2, col, col).tolist() == ["11", "22"] and cupy == ["add"]
    cupy.clear()
    # CuPy holds no texts: the codes come to the host and the texts are made there
    assert W.nvx_str_fast("RAPIDS", 2, col).tolist() == ["1", "2"] and cupy == ["asnumpy"]
    cupy.clear()
    assert W.nvx_char_fast("RAPIDS", 2, np.array([72, 105])).dtype == object and cupy == []  # NumPy's column
    monkeypatch.setitem(sys.modules, "cupy", None)  # CuPy cannot be imported: NumPy takes over
    assert W.nvx_concat_fast("RAPIDS", 2, col, col).tolist() == ["11", "22"]


@pytest.mark.parametrize("module, calls", [("cudf.\udc80", ["add"]), ("\udc80", [])])
def test_array_module_of_a_type_whose_module_holds_a_lone_surrogate(cupy, module, calls):
    col = type("Odd", (GpuColumn,), {"__module__": module})([1, 2])
    assert W.nvx_concat_fast("RAPIDS", 2, col, col).tolist() == ["11", "22"] and cupy == calls


# --- replacement and substitution ---------------------------------------------------------------------------

REPLACE_CASES = [
    ("replace", ("abcdef", 2, 3, "X"), "aXef"),
    ("replace", ("abcdef", 1, 0, "X"), "Xabcdef"),
    ("replace", ("abc", 10, 2, "X"), "abcX"),
    ("replace", ("abc", 10**30, 10**30, "X"), "abcX"),
    ("replace", ("abc", 2, 10**30, "X"), "aX"),
    ("replace", ("abcdef", 2.9, 1, "X"), "aXcdef"),
    ("replace", ("abcdef", "2", " 1 ", "X"), "aXcdef"),
    ("replace", ("abcdef", True, 2, "X"), "Xcdef"),
    ("replace", (12345, 2, 2, 0), "1045"),
    ("replace", ("a\U0001f600bc", 2, 1, "X"), "aXbc"),
    ("replace", (None, 1, 1, "X"), "Xone"),
    # a start before the text or a negative count is refused (it misplaced or repeated text)
    ("replace", ("abc", 0, 1, "X"), (ValueError, "start_num must be 1 or more")),
    ("replace", ("abc", 0.5, 0, "X"), (ValueError, "start_num must be 1 or more")),
    ("replace", ("abcdef", 4, -2, "X"), (ValueError, "num_chars must not be negative")),
    ("replace", ("abc", "2.5", 1, "X"), (ValueError, "invalid literal for int() with base 10: '2.5'")),
    ("replace", ("abc", "x", None, "X"), (ValueError, None)),  # the start is converted first
    ("replace", ("abc", 1, None, "X"), (TypeError, None)),
    ("replace2", ("a.b.c", ".", "-"), "a-b-c"),
    ("replace2", ("a.b.c", ".", "-", 1), "a-b.c"),
    ("replace2", ("a.b.c", ".", "-", -1), "a-b-c"),
    ("replace2", ("a.b.c", ".", "-", 0), "a.b.c"),
    ("replace2", ("a.b.c", ".", "-", None), "a-b-c"),
    ("replace2", ("ab", "", "-"), "-a-b-"),
    ("replace2", ("ab", "", "-", 2), "-a-b"),
    ("replace2", ("Aa", "a", "x"), "Ax"),
    ("replace2", ("\u00df\u00df", "\u00df", "ss", True), "ss\u00df"),
    ("replace2", (None, ".", "-"), None),
    ("replace2", (NAN, ".", "-"), NAN),
    ("replace2", (pd.NA, ".", "-"), pd.NA),
    ("replace2", (5, "5", "6"), (AttributeError, "'int' object has no attribute 'replace'")),
    ("replace2", ("a", 1, "b"), (TypeError, "replace() argument 1 must be str, not int")),
    ("replace2", ("a", "a", 1), (TypeError, "replace() argument 2 must be str, not int")),
    ("replace2", ("a", "a", "b", 1.5), (TypeError, "'float' object cannot be interpreted as an integer")),
    ("substitute", ("a-b-c", "-", "+"), "a+b+c"),
    ("substitute", ("a-b-c", "-", "+", 2), "a-b+c"),
    ("substitute", ("a-b-c", "-", "+", 3), "a-b-c"),
    ("substitute", ("a-b-c", "-", "+", -1), "a-b-c"),
    ("substitute", ("a-b-c", "-", "==", 1), "a==b-c"),
    ("substitute", ("aaa", "aa", "X", 2), "aX"),
    ("substitute", ("abc", "", "X", 2), "aXbc"),
    ("substitute", ("abc", "", "X", 4), "abcX"),
    ("substitute", ("abc", "", "X", 5), "abc"),
    ("substitute", ("a-b", "-", "+", 0.0), "a+b"),
    ("substitute", ("a-b", "-", "+", False), "a+b"),
    ("substitute", (12, 1, 7), "72"),
    ("substitute", (None, "o", "0"), "N0ne"),
    ("substitute", ("x\U0001f600y\U0001f600", "\U0001f600", "-", 2), "x\U0001f600y-"),
    ("substitute", ("aaa", "a", "X", 10**30), "aaa"),
    ("substitute", (12, 1, 7, -1), "12"),  # no occurrence is looked for
    ("substitute", (12, 1, 7, 1), (TypeError, "must be str, not int")),
    ("substitute", ("a-b", "-", "+", 2.0), (TypeError, "'float' object cannot be interpreted as an integer")),
    ("substitute", ("a-b", "-", "+", None), (TypeError, None)),
    ("substitute", ("a-b", "-", "+", "1"), (TypeError, None)),
    ("substitute2", ("a.b.c", ".", "-"), "a-b-c"),
    ("substitute2", ("ab", "", "-"), "-a-b-"),
    ("substitute2", (None, ".", "-"), None),
    ("substitute2", (pd.NaT, ".", "-"), pd.NaT),
    ("substitute2", (5, "5", "6"), (AttributeError, None)),
    ("substitute2", ("a", "a", "b", 1), (TypeError, None)),
]


@pytest.mark.parametrize("name, args, expected", REPLACE_CASES)
def test_replacement_row_wise(name, args, expected):
    check_row(name, args, expected)


REPLACEMENTS = [
    ("b", "X", None),
    ("b", "X", 1),
    ("b", "X", 0),
    (".", "-", None),
    ("", "-", 2),
    ("\u00df", "ss", None),
    ("(a)", r"[\1]", None),
    ("l", "\u00e9", None),
    ("ab", "", None),
    ("b", "XYZ", 1),
    ("b", "XYZ", 2),
    ("  ", "_", -1),
    ("bb", "b", None),
    ("Hello World", "", None),
]


@pytest.mark.parametrize("input_name", INPUTS)
@pytest.mark.parametrize("old, new, count", REPLACEMENTS)
def test_replace2_twin_replaces_literally(input_name, old, new, count):
    col = INPUTS[input_name]
    before = col.copy()
    expected = outcome(
        lambda: accessor_answer(lambda s: s.str.replace(old, new, n=-1 if count is None else count, regex=False), col)
    )
    if isinstance(expected, tuple):  # a column the accessor refuses is refused alike
        with pytest.raises(expected[0]):
            W.nvx_replace2_fast("PANDAS", len(col), col, old, new, count)
        return
    got = W.nvx_replace2_fast("PANDAS", len(col), col, old, new, count)
    pd.testing.assert_series_equal(got, expected, check_exact=True)
    assert got.attrs == expected.attrs
    for value, g in zip(col.tolist(), got.tolist()):
        if isinstance(value, str):
            assert g == W.nvx_replace2(value, old, new, count)
    if count is None:
        pd.testing.assert_series_equal(W.nvx_substitute2_fast("PANDAS", len(col), col, old, new), expected)
    pd.testing.assert_series_equal(col, before)


@pytest.mark.parametrize("row_count", [3, 0])
def test_replacement_twins_on_a_single_value(row_count):
    for got in (
        W.nvx_replace2_fast("PANDAS", row_count, "a.b.c", ".", "-", 1),
        W.nvx_substitute2_fast("PANDAS", row_count, "a.b", ".", "-"),
    ):
        assert got.dtype == "string" and list(got.index) == list(range(row_count))
    assert W.nvx_replace2_fast("PANDAS", row_count, "a.b.c", ".", "-", 1).tolist() == ["a-b.c"] * row_count


@pytest.mark.parametrize(
    "old, new, count, message",
    [
        (1, "-", None, "replace() argument 1 must be str, not int"),
        (".", None, None, "replace() argument 2 must be str, not NoneType"),
        (".", "-", 1.5, "'float' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize("col", [pd.Series(["a.b"]), pd.Series([], dtype=object), INPUTS["pyarrow"]])
def test_replace2_twin_refuses_what_the_row_form_refuses(old, new, count, message, col):
    with pytest.raises(TypeError) as info:
        W.nvx_replace2_fast("PANDAS", len(col), col, old, new, count)
    assert str(info.value) == message


class OwnReplace(str):
    """A text whose replace is its own."""

    def replace(self, *args):
        return "own"


@pytest.mark.parametrize("count", [None, 1])
def test_replace2_twin_calls_a_text_subclass_own_replace(count):
    col = pd.Series(["a.b", OwnReplace("a.b"), None], dtype=object)
    got = W.nvx_replace2_fast("PANDAS", 3, col, ".", "-", count)
    assert got.tolist() == ["a-b", "own", None]
    pd.testing.assert_series_equal(got, col.str.replace(".", "-", n=-1 if count is None else count, regex=False))
    assert got[1] == W.nvx_replace2(col[1], ".", "-", count)


def test_replace2_twin_survives_a_replace_that_changes_the_column():
    texts = np.empty(3, dtype=object)

    class Rewriting(str):
        def replace(self, *args):
            texts[:] = ["b.b"] * len(texts)  # drops the column's texts while they are read
            return "own"

    texts[:] = [Rewriting("a.a" * 20 + str(i)) for i in range(3)]
    col = pd.Series(texts, dtype=object, copy=False)  # its values are `texts`
    assert W.nvx_replace2_fast("PANDAS", 3, col, ".", "-").tolist() == ["own", "b-b", "b-b"]


class CountingReplace(str):
    """A text whose own replace answers differently at each call."""

    calls = 0

    def replace(self, *args):
        CountingReplace.calls += 1
        return str(CountingReplace.calls)


@pytest.mark.parametrize("dtype", [object, "string"])
def test_replace2_twin_calls_a_text_subclass_own_replace_at_each_entry(dtype):
    # one subclass object many times: its replace is called for each entry, as the accessor calls it
    text = CountingReplace("a.b")
    col = pd.Series([text] * 5, dtype=dtype)
    CountingReplace.calls = 0
    expected = col.str.replace(".", "-", regex=False)
    CountingReplace.calls = 0
    pd.testing.assert_series_equal(W.nvx_replace2_fast("PANDAS", 5, col, ".", "-", None), expected)


def test_substitute2_twin_reads_replace2_twin_through_the_class(monkeypatch):
    calls = []
    monkeypatch.setattr(W, "nvx_replace2_fast", staticmethod(lambda *a: calls.append(a) or "patched"))
    assert W.nvx_substitute2_fast("PANDAS", 1, "t", "o", "n") == "patched"
    assert calls == [("PANDAS", 1, "t", "o", "n")]


# --- conversion and character codes -------------------------------------------------------------------------

CONVERSION_CASES = [
    ("text", (3.5, "0.00"), "3.5"),
    ("text", (None,), "None"),
    ("text", (True,), "True"),
    ("text", (1e16,), "1e+16"),
    ("text", (NAN,), "nan"),
    ("text", (datetime.date(2024, 1, 2),), "2024-01-02"),
    ("text", (pd.NA,), "<NA>"),
    ("str", (12,), "12"),
    ("str", ("abc",), "abc"),
    ("str", (2.5,), "2.5"),
    ("str", (b"x",), "b'x'"),
    ("char", (65,), "A"),
    ("char", (8364,), "\u20ac"),
    ("char", (0,), "\x00"),
    ("char", (0x10FFFF,), "\U0010ffff"),
    ("char", (True,), "\x01"),
    ("char", (np.int64(97),), "a"),
    ("char", (65.0,), (TypeError, "'float' object cannot be interpreted as an integer")),
    ("char", (-1,), (ValueError, "chr() arg not in range(0x110000)")),
    ("char", (0x110000,), (ValueError, "chr() arg not in range(0x110000)")),
    ("char", (None,), (TypeError, None)),
    ("char", ("A",), (TypeError, None)),
    ("code", ("Abc",), 65),
    ("code", (65,), 54),
    ("code", (None,), 78),
    ("code", (2.5,), 50),
    ("code", ("\U0001f600x",), 0x1F600),
    ("code", ("\u00dfa",), 0xDF),
    ("code", ("",), (ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0")),
]


@pytest.mark.parametrize(
    "name, args, expected",
    CONVERSION_CASES
    + [({"char": "unichar", "code": "unicode"}[n], a, e) for n, a, e in CONVERSION_CASES if n in ("char", "code")],
)
def test_conversion_row_wise(name, args, expected):
    check_row(name, args, expected)


def test_str_gives_a_text_itself():
    t = "abc\U0001f600"
    assert W.nvx_str(t) is t and W.nvx_text(t) is t


def test_code_requires_its_value():
    with pytest.raises(TypeError):
        W.nvx_code()


def conversion_inputs():
    inputs = dict(INPUTS)
    inputs.update(
        {
            "float": pd.Series([2.5, 1e16, NAN, -0.0, 0.1], name="f"),
            "int": pd.Series([1, -2, -(2**63), 2**63 - 1], index=[5, 6, 7, 8]),
            "bool": pd.Series([True, False]),
            "datetime": pd.Series(pd.to_datetime(["2024-01-01 00:00", None, "2024-01-01 10:30"])),
            "Int64": pd.Series([1, None], dtype="Int64"),
        }
    )
    return inputs


CONVERSION_INPUTS = conversion_inputs()


@pytest.mark.parametrize("input_name", CONVERSION_INPUTS)
def test_text_and_str_twins_write_each_value_as_the_row_form(input_name):
    col = CONVERSION_INPUTS[input_name]
    texts = [W.nvx_text(v) for v in row_values(col)]
    got = W.nvx_text_fast("PANDAS", len(col), col, "0.00")
    # texts of a text column stay in its own text type
    dtype = col.dtype if isinstance(col.dtype, pd.StringDtype) else np.dtype(object)
    pd.testing.assert_series_equal(got, pd.Series(texts, index=col.index, name=col.name, dtype=dtype))
    assert got.attrs == col.attrs
    array = W.nvx_str_fast("PANDAS", len(col), col)
    assert array.dtype == dtype and list(array) == texts
    assert isinstance(array, np.ndarray) or isinstance(dtype, pd.StringDtype)


def test_text_and_str_twins_on_single_values_and_arrays():
    assert W.nvx_text_fast("PANDAS", 3, 7).tolist() == ["7"] * 3
    assert W.nvx_text_fast("PANDAS", 2, None).tolist() == ["None"] * 2
    assert W.nvx_text_fast("PANDAS", 0, 7).tolist() == []
    for value, text in [(7, "7"), (None, "None"), (np.float64(2.5), "2.5")]:
        got = W.nvx_str_fast("PANDAS", 3, value)
        assert got.shape == () and got.dtype == object and got[()] == text
    grid = W.nvx_str_fast("PANDAS", 4, np.array([[1, 2], [3, 4]]))
    assert grid.shape == (2, 2) and grid.tolist() == [["1", "2"], ["3", "4"]]
    assert W.nvx_str_fast("PANDAS", 2, np.array([0.5, 1e16])).tolist() == ["0.5", "1e+16"]


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("text", [1, 2.5], pd.Series(["1", "2.5"], dtype=object)),
        ("text", (None, "a"), pd.Series(["None", "a"], dtype=object)),
        ("str", [1, 2], np.array(["1", "2"], dtype=object)),
        ("str", [[1, 2], [3, 4]], np.array([["1", "2"], ["3", "4"]], dtype=object)),
        ("char", [72, 105], np.array(["H", "i"], dtype=object)),
        ("char", (8364,), np.array(["\u20ac"], dtype=object)),
    ],
)
def test_conversion_twins_take_a_lists_entries(name, value, expected):
    # a list is a column's entries to the column helper and to the array module, not one value
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", 2, value)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    else:
        assert got.dtype == object and got.shape == expected.shape and got.tolist() == expected.tolist()


def test_text_twin_refuses_a_list_of_another_length():
    with pytest.raises(ValueError):
        W.nvx_text_fast("PANDAS", 3, [1, 2])


CODES = [72, 105, 126, 0, 127, 128, 8364, 0x10FFFF]


@pytest.mark.parametrize("name", ["char", "unichar"])
@pytest.mark.parametrize(
    "col",
    [
        pd.Series(CODES, index=list("abcdefgh")),
        np.array(CODES),
        np.array(CODES * 2)[::2],
        pd.Series(CODES, dtype=object),
        pd.Series(CODES, dtype="Int64"),
        pd.Series([True, False], dtype=object),
    ],
    ids=["series", "array", "strided", "object", "Int64", "bools"],
)
def test_char_twins_give_chr_of_each_code(name, col):
    got = getattr(W, f"nvx_{name}_fast")("PANDAS", len(col), col)
    assert isinstance(got, np.ndarray) and got.dtype == object
    assert got.tolist() == [getattr(W, "nvx_" + name)(v) for v in np.asarray(col, dtype=object)]


def chr_error(code):
    """What chr() raises for the code, on this interpreter (3.13 refuses a huge int with ValueError, 3.12 with
    OverflowError)."""
    try:
        chr(code)
    except Exception as e:
        return type(e)
    raise AssertionError(f"chr({code}) raised nothing")


@pytest.mark.parametrize("name", ["char", "unichar"])
@pytest.mark.parametrize(
    "col, error",
    [
        (pd.Series([65, -1]), ValueError),
        (pd.Series([0x110000]), ValueError),
        (pd.Series([65.0]), TypeError),
        (pd.Series([65, None]), TypeError),
        (pd.Series(["A"]), TypeError),
        (np.array([2**40]), chr_error(2**40)),
        (-1, ValueError),
        (65.0, TypeError),
    ],
)
def test_char_twins_raise_chr_errors(name, col, error):
    with pytest.raises(error) as info:
        getattr(W, f"nvx_{name}_fast")("PANDAS", 2, col)
    with pytest.raises(error) as row_info:
        for v in row_values(col) if isinstance(col, pd.Series) else list(col) if isinstance(col, np.ndarray) else [col]:
            getattr(W, "nvx_" + name)(v)
    assert str(info.value) == str(row_info.value)


def test_char_twin_single_values():
    assert W.nvx_char_fast("PANDAS", 3, 65) == "A"
    assert W.nvx_unichar_fast("PANDAS", 3, np.int64(8364)) == "\u20ac"


@pytest.mark.parametrize("name", ["char", "unichar", "str"])
@pytest.mark.parametrize(
    "codes", [[72, 105], [0], [-1], [126], [127], [255], [0x10FFFF], [0x110000], [0, 255, 127]], ids=str
)
def test_text_twins_on_a_gpu_column_give_what_pandas_gives(cupy, name, codes):
    twin = getattr(W, f"nvx_{name}_fast")
    try:
        expected = twin("PANDAS", len(codes), pd.Series(codes))
    except ValueError as e:  # chr's own error, on either path
        with pytest.raises(ValueError, match=re.escape(str(e))):
            twin("RAPIDS", len(codes), GpuColumn(codes))
        return
    got = twin("RAPIDS", len(codes), GpuColumn(codes))
    assert cupy == ["asnumpy"]
    assert isinstance(got, np.ndarray) and got.dtype == object and got.tolist() == expected.tolist()


def test_annotations():
    assert W.nvx_textjoin2.__annotations__ == {"return": "str"}
    assert W.nvx_concat.__annotations__ == {"args": "str", "return": "str"}
    assert W.nvx_textjoin2_fast.__annotations__ == {}
    assert W.nvx_replace.__annotations__ == {
        "t": "str",
        "start_num": "int",
        "num_chars": "int",
        "new_text": "str",
        "return": "str",
    }
    assert W.nvx_replace2.__annotations__ == {"t": "str", "old": "str", "new": "str", "return": "str"}
    assert W.nvx_replace2_fast.__annotations__ == {"old": "str", "new": "str"}
    assert W.nvx_substitute.__annotations__["instance_num"] == "int"
    assert W.nvx_text.__annotations__ == {"x": "str", "return": "str"}
    assert W.nvx_str.__annotations__ == {"return": "str"}
    assert W.nvx_char.__annotations__ == {"n": "int", "return": "str"}
    assert W.nvx_code.__annotations__ == {"t": "str", "return": "int"}
    assert W.nvx_str_fast.__annotations__ == {} and W.nvx_char_fast.__annotations__ == {}


@pytest.mark.parametrize(
    "name, params",
    [
        ("replace2", "t, old, new, max_count=None"),
        ("replace2_fast", "engine, row_count, col, old, new, max_count=None"),
        ("substitute", "text, old_text, new_text, instance_num=0"),
        ("substitute2", "t, old, new"),
        ("substitute2_fast", "engine, row_count, t, old, new"),
        ("text", "x, format_ignored=None"),
        ("text_fast", "engine, row_count, col, format_ignored=None"),
        ("str_fast", "engine, row_count, col"),
        ("textconcat", "*args"),
        ("concat_fast", "engine, row_count, *args"),
    ],
)
def test_parameters(name, params):
    sig = inspect.signature(getattr(W, "nvx_" + name))
    bare = sig.replace(
        parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()], return_annotation=sig.empty
    )
    assert str(bare) == f"({params})"
