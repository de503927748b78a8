"""Formulas in the step engine: rewriting, validation, the compile gate, the
formula step on pandas, Dask and the GPU stand-ins, the one-row preview and the
Spark texts. Formula bodies not in the library yet come from the small class
`Formulas`, bound as the module global WrangleC2."""

import gc
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import norvanecore.wrangle as wrangle_module
from norvanecore.core_spec import NVXEng
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2

dd = pytest.importorskip("dask.dataframe")
NAN = float("nan")


class Formulas:
    """The real catalogue; a few bodies, MEDIAN and LEN without a twin."""

    arr_fn = WrangleC2.arr_fn
    nvx_abs = WrangleC2.nvx_abs
    nvx_abs_fast = WrangleC2.nvx_abs_fast

    @staticmethod
    def nvx_power(n, p):
        return n**p

    @staticmethod
    def nvx_power_fast(engine, row_count, n, p):
        return n**p

    @staticmethod
    def nvx_median(*args):
        return float(np.median(args))

    @staticmethod
    def nvx_len(s):
        return len(s)

    @staticmethod
    def nvx_pi():
        return math.pi

    @staticmethod
    def nvx_pi_fast(engine, row_count):
        return math.pi

    @staticmethod
    def nvx_if_fast(engine, row_count, cond, a, b):
        # widens its constants on 0..n-1, as the library's twins do
        return pd.Series(np.where(cond, a, b), index=pd.RangeIndex(row_count))


@pytest.fixture
def formulas(monkeypatch):
    monkeypatch.setattr(wrangle_module, "WrangleC2", Formulas)
    return Formulas


def formula_step(name, formula, return_type=None):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: formula}
    if return_type is not None:
        s.step_params[StepParam.FORMULA_RETURN_TYPE] = return_type
    return s


def run(df, formula, name="R", return_type=None):
    return WrangleC().run_step(df, formula_step(name, formula, return_type))


# --- rewriting -------------------------------------------------------------------------------------------------

FAST = "WrangleC2.nvx_%s_fast('PANDAS', 1000,"


@pytest.mark.parametrize(
    "formula, fast, row_text, column_text",
    [
        (
            "POWER(col[Price], 2)",
            True,
            "WrangleC2.nvx_power(_nvx_row['Price'], 2)",
            "WrangleC2.nvx_power_fast('PANDAS', 1000,df['Price'], 2)",
        ),
        ("MEDIAN(col[A], col[B])", False, "WrangleC2.nvx_median(_nvx_row['A'], _nvx_row['B'])", None),
        (
            "col[Unit Price] * col[Qty]",
            True,
            "_nvx_row['Unit Price'] * _nvx_row['Qty']",
            "df['Unit Price'] * df['Qty']",
        ),
        (
            "IF(col[Qty] > 10, 'bulk', 'single')",
            True,
            "WrangleC2.nvx_if(_nvx_row['Qty'] > 10, 'bulk', 'single')",
            "WrangleC2.nvx_if_fast('PANDAS', 1000,df['Qty'] > 10, 'bulk', 'single')",
        ),
        ("PI()", True, "WrangleC2.nvx_pi()", "WrangleC2.nvx_pi_fast('PANDAS', 1000,)"),
        (
            "UPPER(col[First]) + UPPER(col[Last])",
            False,
            "WrangleC2.nvx_upper(_nvx_row['First']) + WrangleC2.nvx_upper(_nvx_row['Last'])",
            "WrangleC2.nvx_upper_fast('PANDAS', 1000,df['First']) + WrangleC2.nvx_upper_fast('PANDAS', 1000,df['Last'])",
        ),
        ("FOO(col[A])", True, None, None),  # not in the catalogue: does not count for the flag
        ("", True, "", ""),
        ("col[ A ] + col[]", True, "_nvx_row[' A '] + _nvx_row['']", "df[' A '] + df['']"),
        ("LEN(col[A]", False, "WrangleC2.nvx_len(_nvx_row['A']", None),
        ("abs(col[A])", True, "abs(_nvx_row['A'])", "abs(df['A'])"),
        # a shorter name inside a longer one, and tokens inside literals or names, stay what they are
        (
            "SIN(col[x]) + ASIN(col[x])",
            False,
            "WrangleC2.nvx_sin(_nvx_row['x']) + WrangleC2.nvx_asin(_nvx_row['x'])",
            None,
        ),
        ("T(col[s]) + INT(col[n])", False, "WrangleC2.nvx_t(_nvx_row['s']) + WrangleC2.nvx_int(_nvx_row['n'])", None),
        (
            "ABS(col[A]) + 'ABS(x)' + col[LEN(]",
            True,
            "WrangleC2.nvx_abs(_nvx_row['A']) + 'ABS(x)' + _nvx_row['LEN(']",
            "WrangleC2.nvx_abs_fast('PANDAS', 1000,df['A']) + 'ABS(x)' + df['LEN(']",
        ),
        ("xABS(col[A])", True, "xABS(_nvx_row['A'])", "xABS(df['A'])"),
        # names are written as escaped literals
        ("col[x'].to_csv('p.csv') + df['x]", True, r"_nvx_row['x\'']" + ".to_csv('p.csv') + df['x]", None),
        ("col[a\\b] + col[t\tn\x01]", True, r"_nvx_row['a\\b'] + _nvx_row['t\tn\x01']", r"df['a\\b'] + df['t\tn\x01']"),
    ],
)
def test_rewriting(formulas, formula, fast, row_text, column_text):
    assert WrangleC._all_f_has_fast(formula) is fast
    if row_text is not None:
        assert (
            WrangleC._replace_function_names(
                NVXEng.PANDAS, -1, WrangleC._replace_column_names_for_pandas(formula), False
            )
            == row_text
        )
    if column_text is not None:
        assert WrangleC._convert_to_pandas_function(NVXEng.PANDAS, 1000, formula, True) == column_text


def test_escaped_names_read_their_own_column(formulas):
    df = pd.DataFrame({"x'": [1, 2], "a\\b": [10, 20], "x]": [5, 5]})
    assert run(df, "col[x'] + col[a\\b]")["R"].tolist() == [11, 22]
    with pytest.raises(SyntaxError):  # the rest of the text stays outside the name
        run(df, "col[x'].to_csv('p.csv') + df['x]")


def test_surrogate_in_a_name():
    name = "caf\udce9"
    text = WrangleC._convert_to_pandas_function(NVXEng.PANDAS, 3, "col[%s] * 2" % name, True)
    assert text == r"df['caf\udce9'] * 2"
    df = pd.DataFrame([[1], [2], [3]], columns=pd.Index([name], dtype=object))  # "str" holds no lone surrogate
    assert run(df, "col[%s] * 2" % name)["R"].tolist() == [2, 4, 6]


@pytest.mark.parametrize(
    "statement, safe",
    [
        ("Unit Price (USD)", "Unit_Price_USD_"),
        ("a__b", "a_b"),
        (" lead", "_lead"),
        ("", ""),
        ("Ab12", "Ab12"),
        ("Préço", "Pr_o"),
    ],
)
def test_safe_names(statement, safe):
    assert WrangleC._get_python_safe_name(statement) == safe


def test_catalogue_lookups(formulas):
    assert WrangleC._find_f("sum") is None
    assert WrangleC._find_f("SUM").name == "SUM"
    assert WrangleC._has_fast_f("POWER") and not WrangleC._has_fast_f("MEDIAN")
    assert WrangleC._has_fast_f("abs")


def test_operations_reach_each_other_through_the_class(formulas, monkeypatch):
    calls = []

    def spy(name):
        real = getattr(WrangleC, name)

        def wrapper(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(WrangleC, name, staticmethod(wrapper))

    for name in (
        "_validate_eval",
        "_replace_column_names_for_pandas",
        "_replace_function_names",
        "_find_f",
        "_has_fast_f",
        "_convert_to_pandas_function",
        "_get_lambda_compiled",
    ):
        spy(name)
    df = pd.DataFrame({"A": range(25)})
    run(df, "POWER(col[A], 2)")
    assert [c[0] for c in calls] == [
        "_find_f",
        "_has_fast_f",
        "_convert_to_pandas_function",
        "_validate_eval",
        "_replace_column_names_for_pandas",
        "_replace_function_names",
        "_replace_column_names_for_pandas",
        "_replace_function_names",
        "_get_lambda_compiled",
    ]
    assert calls[2][1] == (NVXEng.PANDAS, 25, "POWER(col[A], 2)", True)
    assert calls[4] == (
        "_replace_column_names_for_pandas",
        ("POWER(col[A], 2)",),
        {"use_fast": False, "remove_col_names": True},
    )
    assert calls[5][1] == (NVXEng.PANDAS, -1, "POWER(_col_name_, 2)") and calls[5][2] == {"use_fast": False}
    calls.clear()
    run(df, "MEDIAN(col[A], 1)")
    assert calls[2][1] == (NVXEng.PANDAS, -1, "MEDIAN(col[A], 1)", False)


# --- validation and the gate -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "formula, error, message",
    [
        ("POWER(col[Price], 2)", None, None),
        ("col[import date] + 1", None, None),
        ("col[lambda]", None, None),
        ("IF(col[A] > 0, 'IMPORT', 'Lambda')", None, None),
        ("LEN('a__b')", None, None),
        ("", None, None),
        ("LEN('im' + 'port')", RuntimeError, "Importing libraries is not supported"),
        ("IF(col[A] > 0, 'important', '')", RuntimeError, "Importing libraries is not supported"),
        ("CONCAT('last.', col[A])", RuntimeError, "Using ast is not supported"),
        ("col[Name].__class__", RuntimeError, "Accessing private members with __ is not supported"),
        ("lamb da x: 1", RuntimeError, "Using lambda functions is not supported"),
        ("LEN('ev' 'al(')", RuntimeError, "Using eval is not supported"),
        ("exec(1)", RuntimeError, "Using exec is not supported"),
        ("__import__('os')", RuntimeError, "Accessing private members with __ is not supported"),
        ("ABS(col[A]", None, None),
        ("ABS(col[A) + FOO(1)", AttributeError, "Formula does not have closing ] for col["),
        ("'import' + FOO(1)", NameError, "Unknown function FOO. "),
        ("STDEV.S(col[x])", NameError, "Unknown function STDEV.S. "),
    ],
)
def test_validation(formula, error, message):
    if error is None:
        assert WrangleC._validate_eval(formula) is None
    else:
        with pytest.raises(error) as e:
            WrangleC._validate_eval(formula)
        assert e.value.args == (message,)


@pytest.mark.parametrize(
    "text, message",
    [
        ("WrangleC2.nvx_abs(_nvx_row['A'])", None),
        ("WrangleC2.nvx_pi_fast('PANDAS', 3,) * df['A'] + 1", None),
        ("[x for x in df['A']]", None),
        ("df['A'].to_csv('p.csv')", "Accessing attributes other than formula functions is not supported"),
        ("WrangleC2.get_pdx('x')", "Accessing attributes other than formula functions is not supported"),
        ("(1).real", "Accessing attributes other than formula functions is not supported"),
        ("(x := 1)", "Using := is not supported"),
        ("df", "Using df is not supported"),
        ("df[df['A'] > 0]", "Using df is not supported"),
        ("WrangleC2", "Using WrangleC2 is not supported"),
        ("WrangleC2.nvx_abs(_nvx_row)", "Using _nvx_row is not supported"),
    ],
)
def test_compile_gate(text, message):
    if message is None:
        assert WrangleC._get_lambda_compiled(text).co_filename == "<formula>"
    else:
        with pytest.raises(RuntimeError) as e:
            WrangleC._get_lambda_compiled(text)
        assert e.value.args == (message,)


ATTRIBUTES = "Accessing attributes other than formula functions is not supported"


# Whatever reaches past columns and formula functions is refused wherever it stands in the expression.
@pytest.mark.parametrize(
    "construct, message",
    [
        ("(1).real", ATTRIBUTES),
        ("WrangleC2.get_pdx", ATTRIBUTES),
        ("_nvx_row['A'].to_csv", ATTRIBUTES),
        ("(x := 1)", "Using := is not supported"),
        ("df", "Using df is not supported"),
        ("df[0]", "Using df is not supported"),
        ("_nvx_row", "Using _nvx_row is not supported"),
        ("WrangleC2", "Using WrangleC2 is not supported"),
    ],
)
@pytest.mark.parametrize(
    "place",
    [
        "WrangleC2.nvx_abs({})",
        "WrangleC2.nvx_abs(x={})",
        "[{} for x in _nvx_row['A']]",
        "(x for x in [1] if {})",
        "(lambda: {})",
        "f'{{{}}}'",
        "f'{{1:{{{}}}}}'",
        "_nvx_row['A'] if {} else 0",
        "{{1: {}}}",
        "_nvx_row['A'][{}:]",
        "(*{},)",
        "not {}",
    ],
)
def test_the_gate_refuses_wherever_it_stands(construct, message, place):
    with pytest.raises(RuntimeError) as e:
        WrangleC._get_lambda_compiled(place.format(construct))
    assert e.value.args == (message,)


def test_syntax_errors_name_the_formula_and_come_before_any_row(formulas, monkeypatch):
    monkeypatch.setattr(Formulas, "nvx_len", staticmethod(lambda s: pytest.fail("evaluated")), raising=False)
    with pytest.raises(SyntaxError) as e:
        run(pd.DataFrame({"A": ["x"]}), "LEN(col[A]")
    assert e.value.filename == "<formula>"


# --- the formula step ------------------------------------------------------------------------------------------


@pytest.fixture
def filtered():
    df = pd.DataFrame({"A": [-1, 2, -3, 4, 5], "B": [1.5, 2.5, 3.5, 4.5, 5.5]}, index=[10, 11, 12, 13, 14])
    return df[df["A"] != 2]


@pytest.mark.parametrize("engine", ["pandas", "rapids"])
def test_filtered_frame_column_wise_twin_widening(formulas, filtered, engine, request):
    if engine == "rapids":
        cudf, _ = request.getfixturevalue("rapids")
        filtered = cudf.DataFrame(filtered)
    out = run(filtered, "IF(col[A] > 0, 'pos', 'neg')")
    assert out is filtered
    assert out["R"].tolist() == ["neg", "neg", "pos", "pos"]
    assert list(out.index) == [10, 12, 13, 14]


def test_column_wise_and_row_wise_agree_on_mixed_types(formulas):
    big = 2**53 + 1
    df = pd.DataFrame({"I": [7, big, 3], "F": [0.5, 2.0, 1.0]}, index=[9, 4, 1])[lambda d: d["I"] != 7]
    run(df, "POWER(col[I], 1) - LEN('x') + 1", "rows")
    run(df, "POWER(col[I], 1)", "fast")
    assert df["rows"].tolist() == df["fast"].tolist() == [big, 3]


def test_row_wise_values_are_the_columns_own(formulas, monkeypatch):
    seen = []
    monkeypatch.setattr(Formulas, "nvx_len", staticmethod(lambda *v: seen.append(v) or 0), raising=False)
    df = pd.DataFrame({"I": [1], "F": [0.5], "T": pd.to_datetime(["2024-01-02"]), "S": ["x"]})
    run(df, "LEN(col[I], col[F], col[T], col[S])")
    assert [type(v) for v in seen[0]] == [type(df[c].iloc[0]) for c in "IFTS"]
    assert seen[0] == tuple(df[c].iloc[0] for c in "IFTS")


def test_the_row_type_cannot_be_made_from_python(formulas):
    # A row made outside the evaluator has no columns to read: reading it crashed.
    run(pd.DataFrame({"S": ["x"]}), "LEN(col[S])")
    # type(o), not isinstance: a weak proxy among the objects whose referent has gone raises ReferenceError.
    rows = [o for o in gc.get_objects() if issubclass(type(o), type) and o.__name__ == "_FormulaRow"]
    assert rows
    with pytest.raises(TypeError):
        rows[0]()


@pytest.mark.parametrize("formula", ["LEN(col[S])", "POWER(col[N], 2)"])
def test_replacing_a_column_keeps_its_place(formulas, formula):
    df = pd.DataFrame({"S": ["ab", "c"], "N": [2, 3], "Z": [0, 0]})
    run(df, formula, "S")
    assert list(df.columns) == ["S", "N", "Z"]


def test_zero_rows_row_wise_gives_an_empty_object_column(formulas):
    df = pd.DataFrame({"S": pd.Series([], dtype=object)})
    out = run(df, "LEN(col[S])")
    assert list(out.columns) == ["S", "R"] and out["R"].dtype == object and len(out) == 0
    with pytest.raises(SyntaxError):
        run(df, "LEN(col[S]")


@pytest.mark.parametrize(
    "formula, error",
    [
        ("LEN(col[Missing])", KeyError),
        ("len(col[S]) + LEN('x')", NameError),
        ("abs(col[N])", NameError),
        ("LEN(col[N])", TypeError),
    ],
)
def test_errors_leave_the_frame_unchanged(formulas, formula, error):
    df = pd.DataFrame({"S": ["ab"], "N": [1]})
    with pytest.raises(error):
        run(df, formula)
    assert list(df.columns) == ["S", "N"]


def test_missing_parameters_raise_key_errors(formulas):
    s = formula_step("R", "1")
    del s.step_params[StepParam.FORMULA_EXPRESSION]
    with pytest.raises(KeyError):
        WrangleC().run_step(pd.DataFrame({"A": [1]}), s)


# --- Dask --------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "return_type, meta",
    [
        (None, "object"),
        ("Text", "object"),
        ("String", "object"),
        ("Integer", "int64"),
        ("Decimal", "float64"),
        ("Double", "float64"),
        ("Date Time", "datetime64[ns]"),
        ("Boolean", "bool"),
        ("None", "object"),
        ("", "object"),
    ],
)
def test_dask_row_wise_meta(formulas, return_type, meta):
    ddf = dd.from_pandas(pd.DataFrame({"S": ["ab", "c", "def"]}), npartitions=2)
    out = run(ddf, "LEN(col[S])", return_type=return_type)
    assert str(out["R"].dtype) == meta
    if meta in ("object", "int64"):
        assert out.compute()["R"].tolist() == [2, 1, 3]


def test_dask_column_wise_gets_the_computed_row_count(formulas, monkeypatch):
    seen = []
    monkeypatch.setattr(Formulas, "nvx_pi_fast", staticmethod(lambda e, n: seen.append((e, n)) or 3.0))
    ddf = dd.from_pandas(pd.DataFrame({"A": range(7)}), npartitions=3)
    out = run(ddf, "PI() + col[A]").compute()
    assert seen == [("DASK", 7)] and type(seen[0][1]) is int
    assert out["R"].tolist() == [3.0 + i for i in range(7)]


def test_dask_row_wise_keeps_mixed_values_per_partition(formulas):
    big = 2**53 + 1
    ddf = dd.from_pandas(pd.DataFrame({"I": [big, 1, 2], "F": [0.5, 1.0, 2.0]}), npartitions=2)
    out = run(ddf, "POWER(col[I], 1) - LEN('') ", return_type="Integer").compute()
    assert out["R"].tolist() == [big, 1, 2]


def test_gpu_engines(formulas, rapids):
    cudf, dask_cudf = rapids
    frame = cudf.DataFrame(pd.DataFrame({"S": ["ab", "c"], "N": [1, 2]}))
    with pytest.raises(AttributeError) as e:
        run(frame, "LEN(col[S])", return_type="Integer")
    assert e.value.args == ("Wrong engine RAPIDS",)
    with pytest.raises(SyntaxError):  # the refusal comes after compilation
        run(frame, "LEN(col[S]", return_type="Integer")
    assert run(frame, "LEN(col[S])")["R"].tolist() == [2, 1]
    assert run(frame, "POWER(col[N], 2)", return_type="Integer")["R"].tolist() == [1, 4]


@pytest.mark.parametrize(
    "column",
    [
        pd.Series([None, NAN, "", " ", "a", ""], dtype=object),
        pd.Series([1.5, NAN, 0.0, 2.0, NAN, 3.0]),
        pd.Series(["x", "", None, "", " ", "y"], dtype="string"),
    ],
    ids=["texts", "numbers", "string dtype"],
)
def test_isblank_step_on_dask_gives_what_pandas_gives(column):
    # Its twin gave a NumPy array, which a Dask frame refuses as a column.
    pdf = pd.DataFrame({"S": column}, index=range(10, 16))
    expected = run(pdf.copy(), "ISBLANK(col[S])")["R"]
    out = run(dd.from_pandas(pdf, npartitions=3), "ISBLANK(col[S])")
    assert isinstance(out, dd.DataFrame)
    got = out.compute()["R"]
    assert got.tolist() == expected.tolist() and list(got.index) == list(expected.index)
    assert got.dtype == bool


DASK_ROWS = pd.DataFrame(
    {
        "N": [72, 105, 0, 8364, 65, 66],
        "F": [1.5, 2.0, NAN, 4.0, -0.5, 9.0],
        "B": [True, False, True, True, False, False],
        "D": pd.to_datetime(
            ["2024-01-31", "2024-02-29", None, "2023-12-31T13:45:10", "2024-03-01", "2020-02-29"], format="ISO8601"
        ),
        "I": pd.array([1, None, 3, -4, None, 6], dtype="Int64"),
        "S": ["ab", " Cd ", None, "x1", "", "Hello"],  # Dask keeps these as pyarrow strings
        "Z": pd.to_datetime(["2024-01-31", None, "2024-02-29", "2023-12-31", "2024-03-01", "2020-02-29"]).tz_localize(
            "UTC"
        ),
    },
    index=[10, 11, 12, 13, 14, 15],
)


@pytest.mark.parametrize("divisions", ["known", "unknown"])
@pytest.mark.parametrize(
    "formula",
    [
        "CHAR(col[N])",
        "UNICHAR(col[N])",
        "STR(col[F])",  # texts made in an object array
        "SUM(col[N], col[F])",
        "NANSUM(col[N], col[F])",
        "PRODUCT(col[N], 2)",  # NumPy reductions
        "INT(col[F])",
        "FLOAT(col[N])",
        "ISNUMBER(col[F])",
        "IF(col[B], col[N], 0)",
        "CREATE_INDICES()",
        "EDATE_M(col[D], 1)",
        "EDATE_Y(col[D], -1)",
        "EDATE_D(col[D], col[N])",  # Series on the twins' 0..n-1 rows
        "IFNA(col[F], 0)",
        "YEAR(col[D])",
        "MONTH(col[D])",
        "DAY(col[D])",
        "DAYS_IN_MONTH(col[D])",
        "DAY_OF_YEAR(col[D])",  # dates read
        "DAY_OF_WEEK(col[D])",
        "WEEK_OF_YEAR(col[D])",
        "HOUR(col[D])",
        "MINUTE(col[D])",
        "SECOND(col[D])",  # from a
        "MILLISECOND(col[D])",
        "IS_LEAP_YEAR(col[D])",
        "MONTH_NAME(col[D])",
        "DAY_NAME(col[D])",  # Dask column
        "DAYS(col[D], col[D])",
        "ABS(col[I])",  # a nullable integer result
        # Twins given the Dask columns in memory, as the pandas step has them
        "ROUND(col[F], 1)",
        "ROUND(col[F], 2)",
        "AROUND(col[F])",  # NumPy's round(out=) on Dask
        "QUOTIENT(col[F], 2)",
        "QUOTIENT(col[F], col[F])",  # no divmod on Dask
        "LEN(col[S])",
        "ISALPHA(col[S])",
        "ISTEXT(col[F])",
        "EXACT(col[S], col[S])",
        "EXACT(col[S], 'a')",
        "TEXTJOIN2(col[S], 'a')",
        "TEXTCONCAT(col[S], col[S])",
        "CONTAINS(col[S], 'a')",
        "COUNTT(col[S], 'a')",
        "STARTSWITH(col[S], 'a')",
        "ENDSWITH(col[S], 'a')",
        "CONCAT(col[S], 'a')",
        "CONCATENATE(col[S], col[S])",
        "SLICE(col[S], col[N], col[N], col[N])",
        "SLICE_REPL(col[S], col[N], col[N], col[S])",
        "LTRIM(col[S], col[S])",
        "RTRIM(col[S], 'a')",
        "IFNA(col[F], col[F])",
        "IFNA(col[I], 0)",
        "IFNA(col[S], 'none')",
        "EDATE_M(col[Z], 1)",
        "EDATE_M(col[Z], -13)",  # zoned dates
        "ABS(col[N]) + col[F]",
        "col[F] * ROUND(col[F], 1)",
        "ABS(ROUND(col[F], 1))",  # with the frame's columns
    ],
)
def test_column_wise_step_on_dask_gives_what_pandas_gives(formula, divisions):
    # Twins compute with NumPy and pandas: the array a Dask frame refused as a column, or a Series it
    # aligned by label (0..5 against 10..15: every value missing, and twelve rows).
    ddf = dd.from_pandas(DASK_ROWS, npartitions=3)
    if divisions == "unknown":
        ddf = ddf.clear_divisions()
    try:
        expected = run(DASK_ROWS.copy(), formula)["R"]
    except Exception as refused:  # Arrow-backed texts refuse bounds that are columns: so does the Dask step
        if DASK_ROWS["S"].dtype == object:  # texts as Python objects refuse nothing here: the step itself failed
            raise
        with pytest.raises(type(refused)):
            run(ddf, formula).compute()
        return
    out = run(ddf, formula)
    assert isinstance(out, dd.DataFrame)
    got = out.compute()
    assert list(got.index) == list(DASK_ROWS.index) and got.columns.tolist() == [*DASK_ROWS.columns, "R"]
    if expected.dtype != object:  # Dask keeps texts in its own string type
        assert got["R"].dtype == expected.dtype
    pd.testing.assert_series_equal(got["R"], expected, check_index_type=False, check_dtype=False)


def test_the_row_function_survives_pickling_on_a_process_cluster():
    distributed = pytest.importorskip("distributed")
    rows = wrangle_module._FormulaRows("WrangleC2.nvx_abs(_nvx_row['A']) * 2")
    assert pickle.loads(pickle.dumps(rows))(pd.Series({"A": -3})) == 6
    with (
        distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        distributed.Client(cluster),
    ):
        ddf = dd.from_pandas(pd.DataFrame({"A": [-1, 2, -3, 4]}), npartitions=2)
        got = ddf.map_partitions(rows.over_frame, meta=("R", "i8")).compute()
        assert got.tolist() == [2, 4, 6, 8]
        step_out = run(ddf, "ABS(col[A]) * 2").compute()
        assert step_out["R"].tolist() == [2, 4, 6, 8]


# --- the one-row preview -----------------------------------------------------------------------------------------


@pytest.fixture
def frame25():
    return pd.DataFrame(
        {"A": [float(i) for i in range(25)], "S": ["s%d" % i for i in range(25)]}, index=range(100, 125)
    )


@pytest.mark.parametrize(
    "formula, row_no, expected",
    [
        ("POWER(col[A], 2)", 0, 0.0),
        ("POWER(col[A], 2)", 7, 49.0),
        ("POWER(col[A], 2)", -2, 529.0),
        ("LEN(col[S])", -2, 3),
        ("IF(col[A] > 5, 'big', 'small')", 7, "big"),
        ("POWER(2, 3) + 1", -1, 9),
    ],
)
def test_instant_eval(formulas, frame25, formula, row_no, expected):
    before = frame25.copy()
    assert WrangleC.instant_eval(formula, frame25, row_no) == expected
    pd.testing.assert_frame_equal(frame25, before)


def test_instant_eval_widens_to_the_rows_it_evaluates(formulas, frame25, monkeypatch):
    seen = []
    monkeypatch.setattr(Formulas, "nvx_pi_fast", staticmethod(lambda e, n: seen.append(n) or 3.0))
    assert WrangleC.instant_eval("PI() + col[A]", frame25, 7) == 10.0
    assert seen == [1]


@pytest.mark.parametrize(
    "formula, row_no, error",
    [
        ("POWER(col[A], 2)", -1, NameError),
        ("POWER(col[A], 2)", 25, IndexError),
        ("LEN(col[S])", 25, IndexError),
        ("LEN(col[Nope])", 3, KeyError),
        ("LEN(col[S]", 3, SyntaxError),
    ],
)
def test_instant_eval_errors(formulas, frame25, formula, row_no, error):
    with pytest.raises(error):
        WrangleC.instant_eval(formula, frame25, row_no)
    assert "__NVX_FORMULA_RESULT__" not in frame25.columns


# --- Spark texts -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "formula, spark_eval, col_args",
    [
        ("col[price] * col[qty] + col[price]", "args[0] * args[1] + args[0]", "price, qty"),
        ("col[b] + col[a]", "args[0] + args[1]", "b, a"),
        ("ABS(2)", "ABS(2)", ""),
        ("col[unit price] + 1", "args[0] + 1", "unit price"),
    ],
)
def test_spark_texts(formula, spark_eval, col_args):
    assert WrangleC._get_spark_eval(formula) == spark_eval
    assert WrangleC._get_formula_col_args(formula) == col_args


@pytest.mark.parametrize("operation", ["_get_spark_eval", "_get_formula_col_args"])
def test_spark_texts_unclosed(operation):
    with pytest.raises(AttributeError) as e:
        getattr(WrangleC, operation)("ABS(col[price")
    assert e.value.args == ("Formula does not have closing ] for column statement col[",)


@pytest.mark.parametrize(
    "name, function_name",
    [
        ("Net Price ($)", "_nvx_formula_net_price_"),
        ("Q3 Sales", "_nvx_formula_q3_sales"),
        ("%%", "_nvx_formula__"),
    ],
)
def test_spark_function_name(name, function_name):
    assert WrangleC._get_spark_final_formula_name(name) == function_name
