"""The formula library: catalogue, class surface, calling conventions, column helpers and ABS."""

import collections
import datetime as dt
import decimal
import fractions
import inspect
import math
import re
import sys
import textwrap
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from norvanecore import core_spec, engine_assist, wrangle2
from norvanecore.wrangle2 import WrangleC2

ROWS = WrangleC2.arr_fn
HELPERS = ["get_column", "get_column_n", "get_pdx"]


def member_name(row):
    return "nvx_" + row[1].replace(".", "_").lower()


def own_members():
    return [k for k in WrangleC2.__dict__ if not (k.startswith("__") and k.endswith("__"))]


# --- the catalogue -------------------------------------------------------------


def test_rows_have_eight_cells_in_category_blocks():
    assert len(ROWS) == 207
    assert ROWS[0][1] == "ABS" and ROWS[-1][1] == "VARPA"
    blocks = [(cat, len(list(group))) for cat, group in __import__("itertools").groupby(r[0] for r in ROWS)]
    assert blocks == [("MATH", 71), ("TEXT", 59), ("LOGIC", 19), ("DATETIME", 24), ("STATISTICS", 34)]
    for row in ROWS:
        assert type(row) is list and len(row) == 8, row
        category, name, description, example, help_url, keywords, params, return_type = row
        assert all(type(cell) is str for cell in (category, name, description, example, help_url, keywords)), row
        assert description and keywords == "", name
        assert type(params) is list and all(type(e) is list and len(e) == 3 for e in params), name
        assert all(type(cell) is str for e in params for cell in e), name
    assert [r[1] for r in ROWS if r[3]] == ["ISALPHA", "ZFILL", "DATEVALUE", "TIMEVALUE"]
    examples = {r[1]: r[3] for r in ROWS if r[3]}
    assert examples["DATEVALUE"] == "DATEVALUE('2000-01-01') = 36526"
    assert examples["TIMEVALUE"] == "TIMEVALUE('04:30') = 0.1875"
    assert "\u20180\u2019" in examples["ZFILL"]


def test_names_are_unique_upper_case_and_found_whole():
    names = [r[1] for r in ROWS]
    assert len(set(names)) == len(names)
    call = re.compile(r"[A-Z]+[A-Z0-9\.\_]*\(")
    for name in names:
        assert re.fullmatch(r"[A-Z]+[A-Z0-9\.\_]*", name) and "." not in name, name
        assert [m.group()[:-1] for m in call.finditer(f"1 + {name}(x)")] == [name]


def test_parameter_entries_follow_the_tag_rules():
    entries = [e for r in ROWS for e in r[6]]
    assert len(entries) == 306
    per_row = collections.Counter(len(r[6]) for r in ROWS)
    assert per_row == {0: 8, 1: 124, 2: 50, 3: 18, 4: 7}
    assert [r[1] for r in ROWS if not r[6]] == ["PI", "RAND", "CREATE_INDICES", "NA", "TRUE", "FALSE", "NOW", "TODAY"]
    prefixes = collections.Counter(e[0][0] if e[0][0] in "!*" else "" for e in entries)
    assert prefixes == {"!": 244, "*": 40, "": 22}
    for row in ROWS:
        tags = [e[0] for e in row[6]]
        starred = [i for i, t in enumerate(tags) if t.startswith("*")]
        assert starred in ([], [len(tags) - 1]), row[1]
        bare = [t.replace("*", "").replace("!", "") for t in tags]
        assert len(set(bare)) == len(bare) and all(bare), row[1]


def test_value_type_words_are_the_catalogue_vocabulary():
    accepted = collections.Counter(e[1] for r in ROWS for e in r[6])
    assert accepted == {
        "Integer, Decimal": 95,
        "Text": 81,
        "Integer": 64,
        "Any": 28,
        "DateTime": 19,
        "Decimal": 7,
        "Integer, Decimal, Boolean": 6,
        "Boolean": 5,
        "Integer, Decimal, Text": 1,
    }
    returns = collections.Counter(r[7] for r in ROWS)
    assert returns == {
        "Integer, Decimal": 46,
        "Decimal": 44,
        "Text": 38,
        "Boolean": 34,
        "Integer": 31,
        "DateTime": 7,
        "Any": 6,
        "GRID": 1,
    }
    assert [r[1] for r in ROWS if r[7] == "GRID"] == ["CREATE_INDICES"]


def link_kind(url):
    if not url:
        return "none"
    if url.startswith(("https://wiki.documentfoundation.org/", "https://help.libreoffice.org/")):
        return "sheet"
    if url.startswith("https://pandas.pydata.org/"):
        return "frame"
    if url.startswith("https://numpy.org/"):
        return "array"
    return "other"


def test_help_links_are_of_the_four_kinds():
    kinds = collections.Counter(link_kind(r[4]) for r in ROWS)
    assert kinds == {"sheet": 133, "frame": 37, "array": 25, "none": 12}
    by_name = {r[1]: r[4] for r in ROWS}
    shared = [
        ("ISTEXT", "ISNONTEXT", "ISBLANK", "ISERR", "ISERROR", "ISLOGICAL"),
        ("SECOND", "MILLISECOND"),
        ("EDATE_M", "EDATE_Y", "EDATE_D"),
        ("FLOOR", "FLOOR2"),
    ]
    for group in shared:
        assert len({by_name[n] for n in group}) == 1, group
    stats = [r[4] for r in ROWS if r[0] == "STATISTICS"]
    assert len(set(stats)) == len(stats)


def test_every_row_builds_a_function_record():
    for row in ROWS:
        record = core_spec.NVXFunction(row)
        assert record.name is row[1] and record.arr_param is row[6] and record.return_type is row[7]


# --- the class -------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [k for k in vars(wrangle2) if not k.startswith("__")]
    assert names == ["datetime", "pd", "NVXEng", "AllEngineTypes", "WrangleC2"]
    assert wrangle2.datetime is dt.datetime and wrangle2.pd is pd
    assert wrangle2.NVXEng is core_spec.NVXEng and wrangle2.AllEngineTypes is engine_assist.AllEngineTypes


def test_class_is_plain_and_its_namespace_follows_the_load_order():
    assert type(WrangleC2) is type and WrangleC2.__bases__ == (object,) and "formula" in WrangleC2.__doc__
    assert WrangleC2.__module__ == "norvanecore.wrangle2" and WrangleC2.__qualname__ == "WrangleC2"
    members = own_members()
    assert members[0] == "arr_fn" and members[-3:] == HELPERS
    # Each row's functions follow the previous row's: row-wise first, its twin right after it.
    position = {member_name(r): i for i, r in enumerate(ROWS)}
    functions = members[1:-3]
    keys = [(position[n.removesuffix("_fast")], n.endswith("_fast")) for n in functions]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    for name in functions:
        if name.endswith("_fast"):
            assert name.removesuffix("_fast") in functions, name


@pytest.mark.parametrize("name", ["nvx_abs", "nvx_abs_fast", *HELPERS])
def test_functions_are_static_and_named(name):
    assert isinstance(WrangleC2.__dict__[name], staticmethod)
    f = getattr(WrangleC2, name)
    assert WrangleC2.__dict__[name].__func__ is f and callable(f)
    assert f.__name__ == name and f.__qualname__ == "WrangleC2." + name
    assert f.__module__ == "norvanecore.wrangle2"
    with pytest.raises(AttributeError):
        f.__name__ = "other"


def _words(text):
    return " ".join(text.split())


@pytest.mark.parametrize("row", ROWS, ids=[r[1] for r in ROWS])
def test_formula_docstrings_are_the_catalogue_rows_texts(row):
    # help() on a formula function shows what the function listing shows: the row's description, each parameter
    # entry's name, types and help text, the return type, the example and the reference page.
    rowwise = getattr(WrangleC2, member_name(row))
    twin = getattr(WrangleC2, member_name(row) + "_fast", None)
    for f in [rowwise] + [twin] * (twin is not None):
        doc = _words(inspect.getdoc(f))
        assert _words(row[2]) in doc and f"Returns: {row[7]}" in doc, f.__name__
        for tag, types, text in row[6]:
            assert _words(f"{tag.lstrip('!*')} ({types}; ") in doc and _words(text) in doc, (f.__name__, tag)
        assert _words(row[3]) in doc and row[4] in doc, f.__name__
    assert inspect.getdoc(rowwise).startswith(row[1] + "(")
    if twin is not None:
        assert inspect.getdoc(twin).startswith("Column-wise " + row[1])


def filled(text, first="", indent=""):
    return textwrap.fill(
        text, width=100, initial_indent=first, subsequent_indent=indent, break_long_words=False, break_on_hyphens=False
    )


def reference_doc(row, twin):
    # The row's texts laid out with textwrap, piece by piece.
    name, description, example, url, entries, returns = row[1], row[2], row[3], row[4], row[6], row[7]
    parts, lines = [], []
    for tag, types, text in entries:
        given = {"!": "required", "*": "any number"}.get(tag[:1], "optional")
        bare = tag.lstrip("!*") if tag[:1] in "!*" else tag
        parts.append(bare + (", ..." if given == "any number" else ""))
        lines.append(filled(f"{bare} ({types}; {given}): {text}", "    ", "        ") + "\n")
    call = f"{name}({', '.join(parts)})"
    if twin:
        doc = filled(
            f"Column-wise {name}: takes the engine's text form and the frame's row count, then the values of {call},"
            " each a whole column or a constant; gives a column of one value per row, or one value where it is the"
            " same for every row."
        )
        doc += "\n\n" + filled(description) + "\n"
    else:
        doc = filled(f"{call}: {description}") + "\n"
    if lines:
        doc += "\nParameters:\n" + "".join(lines)
    doc += f"\nReturns: {returns}\n"
    if example:
        doc += "\n" + filled(example) + "\n"
    if url:
        doc += f"\nSee {url}\n"
    return doc


@pytest.mark.skipif(sys.flags.optimize >= 2, reason="-OO drops docstrings")
def test_formula_docstrings_are_laid_out_as_textwrap_lays_them_out():
    wrong = []
    for row in ROWS:
        for suffix, twin in (("", False), ("_fast", True)):
            f = getattr(WrangleC2, member_name(row) + suffix, None)
            if f is not None and f.__doc__ != reference_doc(row, twin):
                wrong.append(f.__name__)
    assert wrong == []


@pytest.mark.parametrize(
    "name, signature, annotations",
    [
        (
            "nvx_abs",
            "(n: 'Union[int, float]') -> 'Union[int, float]'",
            {"n": "Union[int, float]", "return": "Union[int, float]"},
        ),
        ("nvx_abs_fast", "(engine, row_count, col)", {}),
        ("get_column", "(pdx: 'pd', length, dtype, value)", {"pdx": "pd"}),
        ("get_column_n", "(pdx: 'pd', length, value)", {"pdx": "pd"}),
        ("get_pdx", "(engine: 'NVXEng')", {"engine": "NVXEng"}),
    ],
)
def test_signatures_and_declared_types(name, signature, annotations):
    f = getattr(WrangleC2, name)
    assert str(inspect.signature(f)) == signature
    assert f.__annotations__ == annotations and f.__defaults__ is None and f.__kwdefaults__ is None
    f.__annotations__["extra"] = "int"  # a copy: the declared types stay as they are
    assert f.__annotations__ == annotations


def test_declared_types_are_never_checked():
    assert WrangleC2.nvx_abs(decimal.Decimal("-1.5")) == decimal.Decimal("1.5")
    assert WrangleC2.get_column_n("not a library", "not a length", None) is None


def test_load_fails_when_a_bound_name_is_missing(run_python):
    run = run_python("""
        import sys
        sys.modules["norvanecore.engine_assist"] = None
        try:
            import norvanecore.wrangle2
        except ImportError as e:
            print("refused", "norvanecore.wrangle2" in sys.modules)
    """).check()
    assert run.stdout.split() == ["refused", "False"]


# --- argument binding --------------------------------------------------------------


class Reference:
    """Python functions of the same signatures, for the interpreter's own messages."""

    @staticmethod
    def nvx_abs(n):
        return "ok"

    @staticmethod
    def nvx_abs_fast(engine, row_count, col):
        return "ok"

    @staticmethod
    def get_column(pdx, length, dtype, value):
        return "ok"

    @staticmethod
    def get_pdx(engine):
        return "ok"


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("nvx_abs", (-1,), {}),
        ("nvx_abs", (), {"n": -1}),
        ("nvx_abs", (), {}),
        ("nvx_abs", (1, 2), {}),
        ("nvx_abs", (1,), {"n": 2}),
        ("nvx_abs", (), {"x": 1}),
        ("nvx_abs", (1, 2), {"x": 1}),
        ("nvx_abs", (1,), {"\udcff": 1}),  # a keyword that has no UTF-8 form
        ("nvx_abs_fast", ("PANDAS", 1, -1), {}),
        ("nvx_abs_fast", ("PANDAS",), {"col": -1, "row_count": 1}),
        ("nvx_abs_fast", (), {"engine": "PANDAS", "row_count": 1, "col": -1}),
        ("nvx_abs_fast", (), {}),
        ("nvx_abs_fast", ("PANDAS",), {}),
        ("nvx_abs_fast", ("PANDAS", 1), {"engine": "DASK"}),
        ("nvx_abs_fast", ("PANDAS", 1, 2, 3), {}),
        ("nvx_abs_fast", ("PANDAS",), {"col": 1}),
        ("get_column", (), {}),
        ("get_column", (pd,), {"value": 1}),
        ("get_column", (pd, 1, "", 5, 6), {}),
        ("get_pdx", (), {"engine": None}),
        ("get_pdx", (None, None), {}),
        ("get_pdx", (), {"engine": None, "other": 1}),
    ],
)
def test_binding_matches_python(name, args, kwargs):
    def outcome(f):
        try:
            f(*args, **kwargs)
            return "ok"
        except TypeError as e:
            return str(e).replace("Reference.", "WrangleC2.")

    assert outcome(getattr(WrangleC2, name)) == outcome(getattr(Reference, name))


# --- column helpers ---------------------------------------------------------------


@pytest.mark.parametrize("engine", [None, "PANDAS", "RAPIDS", "cudf", core_spec.NVXEng.SPARK])
def test_get_pdx_is_pandas_for_every_engine(engine):
    assert WrangleC2.get_pdx(engine) is pd


@pytest.mark.parametrize("value", [None, 5, "a", [1, 2], pd.Series([1])])
def test_get_column_n_passes_values_through(value):
    assert WrangleC2.get_column_n(pd, 3, value) is value


TEXTS = pd.Series(["a", "b"], index=[7, 3], name="t")
DATES = pd.Series(["2024-01-02", "2024-02-03"], index=[5, 6], name="d")
ARRAY = np.array([1.5, 2.5])


@pytest.mark.parametrize(
    "length, dtype, value, expected",
    [
        (2, "string", TEXTS, "same"),
        (2, "", ARRAY, "same"),
        (1, "float", np.float64(1.5), "same"),
        # A dtype that is not a text ends in the fallback too, which re-indexes the column.
        (2, np.dtype("datetime64[ns]"), DATES, pd.Series([pd.NaT, pd.NaT], dtype="datetime64[ns]", name="d")),
        (2, "datetime64[ns]", DATES, pd.Series(pd.to_datetime(["2024-01-02", "2024-02-03"]), index=[5, 6], name="d")),
        (2, "datetime64[ns]", "2024-01-02", pd.Series(pd.to_datetime(["2024-01-02"] * 2)).astype("datetime64[ns]")),
        (3, "", 5, pd.Series(["5", "5", "5"])),
        (3, None, 5, pd.Series(["5", "5", "5"])),
        (2, "float", 1, pd.Series([1.0, 1.0])),
        (0, "string", "a", pd.Series([], dtype="string")),
        (2, "int", [4, 5], pd.Series([4, 5], dtype="int")),
        # A failed date conversion falls back to a Series made from the column, on 0 .. length - 1.
        (
            2,
            "datetime64[ns]",
            pd.Series(["x", "y"], index=[10, 20]),
            pd.Series(["x", "y"], index=[10, 20]).pipe(lambda s: pd.Series(s, dtype="datetime64[ns]", index=range(2))),
        ),
    ],
)
@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_get_column(length, dtype, value, expected):
    result = WrangleC2.get_column(pd, length, dtype, value)
    if isinstance(expected, str):
        assert result is value
    else:
        pd.testing.assert_series_equal(result, expected)


NO_SERIES = types.ModuleType("frames")  # a library without a Series


@pytest.mark.parametrize(
    "pdx, length, dtype, value, error",
    [
        (pd, "3", "", 5, TypeError),
        (pd, 3, "", [1, 2], ValueError),
        (pd, 2, "int", "x", ValueError),
        # A single date beyond datetime64[ns] is refused, not wrapped around into the range.
        (pd, 2, "datetime64[ns]", dt.datetime(2300, 1, 1), pd.errors.OutOfBoundsDatetime),
        (pd, 2, "datetime64[ns]", "2300-01-01", pd.errors.OutOfBoundsDatetime),
        # The library's Series is looked up before the index is made.
        (NO_SERIES, "3", "", 5, AttributeError),
    ],
)
def test_get_column_errors_reach_the_caller(pdx, length, dtype, value, error):
    with pytest.raises(error):
        WrangleC2.get_column(pdx, length, dtype, value)


@pytest.mark.parametrize(
    "length, value",
    [
        (2, "abc"),
        (2, "2024-13-01"),
        (2, dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)),
        (2, "2024-01-01T00:00+02:00"),  # pandas converts the offset away
        (0, "2300-01-01"),  # no row to hold it
        (0, "abc"),
    ],
)
def test_get_column_single_dates_are_built_by_pandas(length, value):
    # Only dates beyond the range are refused first; pandas' construction decides the rest.
    def outcome(make):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return make()
        except Exception as e:
            return type(e), str(e)

    expected = outcome(lambda: pd.Series(value, dtype="datetime64[ns]", index=range(length)))
    got = outcome(lambda: WrangleC2.get_column(pd, length, "datetime64[ns]", value))
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    else:
        assert got == expected


# --- ABS ----------------------------------------------------------------------------


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b and (not isinstance(a, float) or math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize(
    "n",
    [
        -3,
        3,
        0,
        True,
        False,
        -2.5,
        2.5,
        -0.0,
        float("nan"),
        float("-inf"),
        -(2**63),
        -(2**63) + 1,
        2**63,
        -(2**80),
        np.int64(-4),
        np.float64(-1.5),
        np.bool_(True),
        decimal.Decimal("-2.5"),
        fractions.Fraction(-1, 3),
        -1j,
    ],
)
def test_abs_row_wise_is_pythons_abs(n):
    assert same_value(WrangleC2.nvx_abs(n), abs(n))


@pytest.mark.parametrize("n", [None, "-1", [1], dt.datetime(2024, 1, 1)])
def test_abs_row_wise_refuses_what_abs_refuses(n):
    with pytest.raises(TypeError) as expected:
        abs(n)
    with pytest.raises(TypeError, match=re.escape(str(expected.value))):
        WrangleC2.nvx_abs(n)


def twin_columns():
    index = pd.Index([30, 10, 20], name="k")
    series = [
        pd.Series([-1.5, 0.0, -0.0], index=index, name="f"),
        pd.Series([np.nan, -np.inf, 2.0]),
        pd.Series([-(2**63) + 1, -5, 7], dtype="int64", index=index, name="i"),
        pd.Series([True, False, True], index=index),
        pd.Series([-1, 2, None], dtype="Int64"),
        pd.Series([-1, 2.5, -3], dtype=object),
        pd.Series([-1, 2, -3], dtype="int32"),
        pd.Series([], dtype="float64"),
    ]
    arrays = [
        np.array([-1.5, 2.0]),
        np.array([-3, 4]),
        np.array([True, False]),
        np.arange(-6, 6)[::3],
        np.array([[-1.0, 2.0], [3.0, -4.0]]),
        np.array(-2.5),
        np.array([-1.0, 2.0], dtype=">f8"),
    ]
    scalars = [-3, -2.5, True, np.int64(-4), [-1, 2]]
    return series + arrays + scalars


def assert_same_result(result, expected):
    assert type(result) is type(expected)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(result, expected)
        assert result.index is expected.index or result.index.equals(expected.index)
        assert result.attrs == expected.attrs
    elif isinstance(expected, np.ndarray):
        assert result.dtype == expected.dtype and result.shape == expected.shape
        np.testing.assert_array_equal(result, expected)
        assert np.array_equal(np.signbit(result), np.signbit(expected)) if result.dtype.kind == "f" else True
    else:
        assert result == expected


@pytest.mark.parametrize("col", twin_columns(), ids=lambda c: type(c).__name__ + str(getattr(c, "dtype", "")))
def test_abs_twin_is_numpys_absolute(col):
    before = col.copy() if hasattr(col, "copy") else col
    expected = np.absolute(col)
    for engine in ("PANDAS", "RAPIDS"):
        assert_same_result(WrangleC2.nvx_abs_fast(engine, 3, col), expected)
    if isinstance(col, (pd.Series, np.ndarray)):
        np.testing.assert_array_equal(np.asarray(col), np.asarray(before))


def test_abs_twin_keeps_series_attrs_and_read_only_buffers():
    values = np.array([-1.0, 2.0, -3.0])
    values.flags.writeable = False
    s = pd.Series(values, index=["a", "b", "c"], name="x")
    s.attrs["unit"] = "m"
    assert_same_result(WrangleC2.nvx_abs_fast("PANDAS", 3, s), np.absolute(s))
    assert_same_result(WrangleC2.nvx_abs_fast("PANDAS", 3, values), np.absolute(values))


@pytest.mark.parametrize("copy_on_write", [False, True])
@pytest.mark.parametrize(
    "col",
    [pd.Series([-1.5, 2.0, -3.0], index=[7, 8, 9], name="x"), pd.Series([-1, 2, -3], index=[7, 8, 9], name="x")],
    ids=["float64", "int64"],
)
def test_abs_twin_series_owns_its_values_as_numpys_does(col, copy_on_write):
    """The result Series holds its own buffer: writing to it, or to a part of it, leaves the input alone,
    and a part taken under copy-on-write (always, from pandas 3 on) leaves the result alone, as with NumPy's
    result; the result shares the input's index exactly when NumPy's does."""

    def behaviour(make):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas 3 deprecates the option (copy-on-write is always on)
            context = pd.option_context("mode.copy_on_write", copy_on_write)
        with context:
            given = col.copy()
            result = make(given)
            shares_index = result.index is given.index
            part = result.iloc[:2]
            part.iloc[0] = 99
            part_writes_through = bool(result.iloc[0] == 99)
            result.iloc[2] = 42
            return result.name, shares_index, part_writes_through, given.iloc[2]

    ours = behaviour(lambda given: WrangleC2.nvx_abs_fast("PANDAS", 3, given))
    assert ours == behaviour(np.absolute)
    assert ours[0] == "x" and ours[3] == -3


def test_abs_twin_series_without_pandas_private_constructor(monkeypatch):
    """A pandas lacking the private manager constructor still gets its Series, through the public one."""
    col = pd.Series([-1, 2, -3], index=[7, 8, 9], name="x")
    col.attrs["unit"] = "m"
    expected = np.absolute(col)
    monkeypatch.delattr(pd.core.generic.NDFrame, "_from_mgr")
    result = WrangleC2.nvx_abs_fast("PANDAS", 3, col)
    # the input's index object itself where NumPy's result has it (pandas 2), else a view of it (pandas 3)
    assert (result.index is col.index) == (expected.index is col.index) and result.attrs == {"unit": "m"}
    pd.testing.assert_series_equal(result, expected)


def test_abs_twin_refuses_what_numpy_refuses():
    dates = pd.Series(pd.to_datetime(["2024-01-01"]))
    with pytest.raises(TypeError) as expected:
        np.absolute(dates)
    with pytest.raises(type(expected.value)):
        WrangleC2.nvx_abs_fast("PANDAS", 1, dates)
    with pytest.raises(TypeError):
        WrangleC2.nvx_abs_fast("PANDAS", 1, "text")


@pytest.fixture
def gpu_column(monkeypatch):
    """A column whose type is named like a GPU frame's, and a CuPy stand-in that records its calls."""
    calls = []
    cupy = types.ModuleType("cupy")
    cupy.absolute = lambda col: calls.append(col) or "cupy result"
    monkeypatch.setitem(sys.modules, "cupy", cupy)

    class Series:
        __module__ = "cudf.core.series"

        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return "numpy result"

    return Series(), calls


def test_abs_twin_computes_gpu_columns_with_cupy(gpu_column, monkeypatch):
    col, calls = gpu_column
    assert WrangleC2.nvx_abs_fast("RAPIDS", 1, col) == "cupy result" and calls == [col]
    monkeypatch.setitem(sys.modules, "cupy", None)  # CuPy cannot be imported: NumPy takes over
    assert WrangleC2.nvx_abs_fast("RAPIDS", 1, col) == "numpy result"
