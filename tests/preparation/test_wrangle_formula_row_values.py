"""The values a row-wise formula step reads from each column: the same objects,
of the same types, as iterating the column's array gives (missing values as the
dtype's own: NaN for the default text dtype, pd.NA for "string"), for text
columns of every storage, beside NumPy and other extension columns."""

import numpy as np
import pandas as pd
import pytest

import norvanecore.wrangle as wrangle_module
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2


class Cells:
    """The catalogue with CELL, a function of no twin that gives back its value and its type."""

    arr_fn = [list(r) for r in WrangleC2.arr_fn] + [
        ["TEXT", "CELL", "Its value and type.", "", "", "", [["!Value", "Text", "A value."]], "Text"]
    ]

    @staticmethod
    def nvx_cell(x):
        return (type(x), x)


@pytest.fixture
def cells(monkeypatch):
    monkeypatch.setattr(wrangle_module, "WrangleC2", Cells)


def seen(df, name):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: f"CELL(col[{name}])"}
    return WrangleC().run_step(df, s)["R"].tolist()


def same(value, want):
    """The same missing-value object; else equal values (NaN as NaN) of one type."""
    if want is None or want is pd.NA or want is np.nan:
        return value is want
    if type(value) is not type(want):
        return False
    return value == want or (want != want and value != value)


class TextSub(str):
    pass


TEXTS = ["abc", None, "", "日本語", "é😀", np.nan, " ", "x" * 40]


def text_dtypes():
    yield "str"
    yield "string"
    yield "string[python]"
    yield "string[pyarrow]"
    yield pd.StringDtype("python", na_value=np.nan)
    yield pd.StringDtype("pyarrow", na_value=np.nan)


@pytest.mark.parametrize(
    "values, dtype",
    [
        *[pytest.param(TEXTS, d, id=str(d)) for d in text_dtypes()],
        *[pytest.param([], d, id=f"empty-{d}") for d in text_dtypes()],
        *[pytest.param([None, None], d, id=f"all-missing-{d}") for d in text_dtypes()],
        pytest.param([TextSub("sub"), "a", None], "string[python]", id="str-subclass-python-storage"),
        pytest.param(["a", None, np.nan, TextSub("s"), 3], object, id="object"),
        pytest.param(["a", "b", None, "a"], "category", id="category"),
        pytest.param([1, None, -3], "Int64", id="Int64"),
        pytest.param([1, 2, -3], "int64", id="int64"),
        pytest.param([1.5, np.nan], "float64", id="float64"),
    ],
)
def test_the_row_reads_what_iterating_the_array_gives(cells, values, dtype):
    column = pd.Series(values, dtype=dtype)
    df = pd.DataFrame({"N": np.arange(len(values)), "S": column})
    expected = list(df["S"].array)
    got = seen(df, "S")
    assert len(got) == len(expected)
    for (kind, value), want in zip(got, expected):
        assert kind is type(want) and same(value, want)
    # the other column is read as before beside it
    assert [v for _, v in seen(df, "N")] == list(df["N"].to_numpy())


def test_a_text_formula_over_missing_values_of_each_text_dtype():
    for dtype in text_dtypes():
        df = pd.DataFrame({"S": pd.Series(["ab", None, "日本語"], dtype=dtype)})
        s = Step()
        s.step_type = StepType.RUN_FORMULA
        s.step_params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: "LEN(RIGHT(col[S], 2))"}
        got = WrangleC().run_step(df, s)["R"].tolist()
        want = pd.Series([WrangleC2.nvx_len(WrangleC2.nvx_right(v, 2)) for v in df["S"].array]).tolist()
        assert len(got) == len(want) and all(same(g, w) for g, w in zip(got, want)), dtype


class Counted(pd.arrays.IntegerArray):
    """An Int64 column that counts the passes made over its values."""

    passes = 0

    def __iter__(self):
        Counted.passes += 1
        return super().__iter__()

    def _from_backing_data(self, *a):
        return self


def counted(n):
    values = pd.array(range(n), dtype="Int64")
    return pd.Series(Counted(values._data, values._mask))


@pytest.mark.parametrize(
    "formula, named",
    [
        ("SUMSQ(col[A], col[B])", ["A", "B"]),
        ("SUMSQ(col[A], col[A], col[A])", ["A"]),
        ("MEDIAN(col[it's], 1)", ["it's"]),
        ("MEDIAN(col[a\\b], col[日本], 0)", ["a\\b", "日本"]),
        ("LEN(RIGHT(col[S], 2)) + SUMSQ(col[ A ])", ["S", " A "]),
        # a reference inside a literal is text, not a column
        ("MEDIAN(LEN('col[Z]'), col[A])", ["A"]),
        ("SUMSQ(2)", []),
    ],
)
def test_a_row_wise_step_reads_only_the_columns_it_names(formula, named):
    """Every column the formula does not name is a counted one: none of them is read, and the step gives what it
    gives on the frame of the named columns alone. A named counted column is read once, not once a row."""
    n = 5
    base = {
        "A": [1.5, -2.0, 3.0, 0.0, 7.25],
        "B": [1, 2, 3, 4, 5],
        "it's": [4.0, 1.0, 2.0, 8.0, 3.0],
        "a\\b": [1, 0, 1, 0, 1],
        "日本": [0.5] * n,
        "S": ["abc", "de", "", "日本語", "xyz"],
        " A ": [2, 2, 2, 2, 2],
        "Z": [9] * n,
    }
    narrow = pd.DataFrame({k: base[k] for k in named}, index=range(n))
    wide = narrow.copy()
    for i in range(50):
        wide[f"unused{i}"] = counted(n)
    for k in base:
        if k not in named:
            wide[k] = counted(n)

    def run(df):
        s = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})
        return WrangleC().run_step(df, s)["R"].tolist()

    want = run(narrow)
    Counted.passes = 0
    assert run(wide) == want
    assert Counted.passes == 0
    numeric = [k for k in named if k != "S"]
    if numeric:
        named_counted = narrow.copy()
        named_counted[numeric[0]] = counted(n)
        run(named_counted)
        assert Counted.passes == 1


@pytest.mark.parametrize(
    "formula",
    [
        "SUMSQ(col[A], 2)",
        "MEDIAN(*[x * 2 for x in [col[A], col[B]]])",
        "MEDIAN(*[SUMSQ(x) for x in [col[A]]])",
        "MEDIAN(*(SUMSQ(x) for x in [col[A]]))",
        "MEDIAN(*(x for x in [col[A]]))",
        "MEDIAN(col[A], undefined_name)",
    ],
)
def test_a_row_wise_step_evaluates_as_eval_does_with_its_two_namespaces(formula):
    """Per row, the code sees WrangleC2 and _nvx_row as locals and an empty built-ins: an inner scope (a generator
    expression; a comprehension before 3.12) reads globals only, so there those names are not defined."""
    df = pd.DataFrame({"A": [1.5, -2.0, 3.0], "B": [1, 2, 3]})
    text = WrangleC._convert_to_pandas_function(WrangleC.get_eng(df), -1, formula, False)
    code = WrangleC._get_lambda_compiled(text)

    def outcome(call):
        try:
            return call()
        except Exception as e:
            return type(e), str(e)

    want = outcome(
        lambda: [
            eval(code, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "_nvx_row": row}) for _, row in df.iterrows()
        ]
    )
    s = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})
    got = outcome(lambda: WrangleC().run_step(df.copy(), s)["R"].tolist())
    assert got == want
