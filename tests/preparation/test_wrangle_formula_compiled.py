"""The compiled formula kept between steps: a step after the first of the same
text gives the same result and the same errors; a changed catalogue, engine,
row count or column-wise flag gets code of its own; a text whose compile warns
warns at every step; the calling code's __future__ flags are part of the code.
The catalogue read in the rewriting is also checked on catalogues that are no
plain list of lists."""

import __future__
import ast
import warnings

import numpy as np
import pandas as pd
import pytest

import norvanecore.wrangle as wrangle_module
from norvanecore.core_spec import NVXEng
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2


def formula_step(formula, name="R"):
    s = Step()
    s.step_type = StepType.RUN_FORMULA
    s.step_params = {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: formula}
    return s


def run(df, formula):
    return WrangleC().run_step(df, formula_step(formula))


def plain_compile(text):
    """What the gate compiles, without anything kept."""
    return compile(ast.parse(text, "<formula>", "eval"), "<formula>", "eval")


class Recording:
    """The real catalogue; ABS's twin and LEN record what they are given."""

    arr_fn = WrangleC2.arr_fn
    seen = []

    @staticmethod
    def nvx_abs(n):
        return abs(n)

    @staticmethod
    def nvx_abs_fast(engine, row_count, col):
        Recording.seen.append((engine, row_count))
        return col.abs()

    @staticmethod
    def nvx_len(s):
        Recording.seen.append("rows")
        return len(s)


@pytest.fixture
def recording(monkeypatch):
    monkeypatch.setattr(wrangle_module, "WrangleC2", Recording)
    Recording.seen = []
    return Recording


@pytest.mark.parametrize(
    "formula, frame, expected",
    [
        ("ABS(col[A]) * 2 + col[B]", {"A": [-1.5, 2.0], "B": [1.0, 0.5]}, [4.0, 4.5]),
        ("SUMSQ(col[A], 2) + LEN(RIGHT(col[S], 2))", {"A": [3, -1], "S": ["abc", "d"]}, [15, 6]),
        ("IF(col[A] > 0, 'pos', 'neg')", {"A": [1, -1]}, ["pos", "neg"]),
        ("col[A] + 1", {"A": [1, 2]}, [2, 3]),
    ],
)
def test_a_second_step_of_the_same_text_gives_the_same_column(formula, frame, expected):
    first, second = pd.DataFrame(frame), pd.DataFrame(frame)
    run(first, formula)
    run(second, formula)
    assert first["R"].tolist() == second["R"].tolist() == expected
    assert first["R"].dtype == second["R"].dtype


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("df['A'].to_csv('p.csv')", RuntimeError, "Accessing attributes other than formula functions is not supported"),
        ("(x := 1)", RuntimeError, "Using := is not supported"),
        ("df", RuntimeError, "Using df is not supported"),
        ("WrangleC2.nvx_abs(_nvx_row['A']", SyntaxError, None),
        ("1 +", SyntaxError, None),
    ],
)
def test_a_refused_text_is_refused_at_every_call(text, error, message):
    for _ in range(3):
        with pytest.raises(error) as e:
            WrangleC._get_lambda_compiled(text)
        if message is not None:
            assert e.value.args == (message,)
        else:
            assert e.value.filename == "<formula>"


@pytest.mark.parametrize(
    "formula, error",
    [
        ("abs(col[A])", NameError),  # compiles; the evaluation binds no built-ins
        ("ABS(col[Z])", KeyError),  # no such column
        ("FOO(col[A])", NameError),  # no such formula
        ("ABS(col[A]", SyntaxError),
    ],
)
def test_a_failing_step_fails_the_same_way_again(formula, error):
    df = pd.DataFrame({"A": [-1, 2]})
    for _ in range(2):
        with pytest.raises(error):
            run(df, formula)
        assert list(df.columns) == ["A"]


def test_kept_code_equals_what_the_gate_compiles():
    text = "WrangleC2.nvx_abs_fast('PANDAS', 3,df['A']) * 2 + df['B']"
    first, second = WrangleC._get_lambda_compiled(text), WrangleC._get_lambda_compiled(text)
    plain = plain_compile(text)
    for code in (first, second):
        assert code.co_code == plain.co_code and code.co_consts == plain.co_consts
        assert code.co_names == plain.co_names and code.co_filename == "<formula>"


def test_row_count_and_engine_reach_the_twin_at_every_step(recording):
    run(pd.DataFrame({"A": [-1, 2, -3]}), "ABS(col[A])")
    run(pd.DataFrame({"A": [-1, 2, -3, 4, -5]}), "ABS(col[A])")
    run(pd.DataFrame({"A": [-1, 2, -3]}), "ABS(col[A])")
    dd = pytest.importorskip("dask.dataframe")
    ddf = dd.from_pandas(pd.DataFrame({"A": [-1, 2, -3, 4]}), npartitions=2)
    run(ddf, "ABS(col[A])")["R"].compute()
    assert recording.seen[:3] == [("PANDAS", 3), ("PANDAS", 5), ("PANDAS", 3)]
    assert recording.seen[3][0] == "DASK"


def test_a_changed_catalogue_is_read_at_every_step(recording, monkeypatch):
    df = pd.DataFrame({"A": [-1, 2], "S": ["ab", "c"]})
    run(df, "LEN(col[S])")
    assert recording.seen == ["rows", "rows"] and df["R"].tolist() == [2, 1]
    # a twin appears: the same formula is now column-wise
    monkeypatch.setattr(
        Recording,
        "nvx_len_fast",
        staticmethod(lambda engine, row_count, col: Recording.seen.append("columns") or col.str.len()),
        raising=False,
    )
    run(df, "LEN(col[S])")
    assert recording.seen == ["rows", "rows", "columns"] and df["R"].tolist() == [2, 1]
    # the name leaves the catalogue: refused, though the same text compiled before
    monkeypatch.setattr(Recording, "arr_fn", [row for row in WrangleC2.arr_fn if row[1] != "LEN"])
    with pytest.raises(NameError) as e:
        run(df, "LEN(col[S])")
    assert e.value.args == ("Unknown function LEN. ",)
    # another body under the same name: the kept code calls what the class holds now
    monkeypatch.setattr(Recording, "arr_fn", WrangleC2.arr_fn)
    monkeypatch.setattr(Recording, "nvx_abs_fast", staticmethod(lambda engine, row_count, col: col * 0 + 7))
    run(df, "ABS(col[A])")
    assert df["R"].tolist() == [7, 7]


@pytest.mark.parametrize("step_name", ["_validate_eval", "_replace_column_names_for_pandas", "_replace_function_names"])
def test_a_rewriting_step_replaced_after_a_conversion_is_called(monkeypatch, step_name):
    formula = "ABS(col[A]) + LEN(col[S])"
    expected = "WrangleC2.nvx_abs(_nvx_row['A']) + WrangleC2.nvx_len(_nvx_row['S'])"
    for _ in range(2):  # the second conversion of the same text
        assert WrangleC._convert_to_pandas_function(NVXEng.PANDAS, -1, formula, False) == expected
    calls = []
    real = getattr(WrangleC, step_name)

    def replaced(*args, **kwargs):
        calls.append(args)
        if step_name == "_validate_eval":
            raise RuntimeError("refused by the subclass")
        return real(*args, **kwargs) + " + 0"

    monkeypatch.setattr(WrangleC, step_name, staticmethod(replaced))
    if step_name == "_validate_eval":
        with pytest.raises(RuntimeError, match="refused by the subclass"):
            WrangleC._convert_to_pandas_function(NVXEng.PANDAS, -1, formula, False)
    else:
        assert WrangleC._convert_to_pandas_function(NVXEng.PANDAS, -1, formula, False).endswith(" + 0")
    assert calls
    monkeypatch.undo()
    assert WrangleC._convert_to_pandas_function(NVXEng.PANDAS, -1, formula, False) == expected


def catalogue_row(name, params):
    return ["MATH", name, "", "", "", "", [[p, "Integer", ""] for p in params], "Integer"]


# The twin check looks each call up in the catalogue, making the record of every row it passes: a row
# whose record cannot be made fails the check that reaches it, whatever form the check takes.
@pytest.mark.parametrize(
    "before, formula, expected",
    [
        ([], "ABS(col[A]) * 2 + col[B]", True),
        ([], "ABS(col[A]) + MEDIAN(col[A], 1)", False),
        ([], "FOO(col[A]) + ABS(1)", True),  # not in the catalogue: skipped
        ([catalogue_row("ZZ", ["!x", "*x"])], "ABS(col[A])", NameError),  # the same name once "!"/"*" are out
        ([catalogue_row("ZZ", ["x", "X"])], "ABS(col[A])", True),
        ([catalogue_row("ZZ", ["!a", "b!", "*c"])], "ABS(col[A])", True),
        ([["MATH", "ZZ", "", "", "", "", 5, ""]], "ABS(col[A])", TypeError),  # parameters without a length
        ([["MATH", "ZZ", "", "", "", "", [[1], [2]], ""]], "ABS(col[A])", AttributeError),
        ([["MATH", "ZZ", "", "", "", "", [1, 2], ""]], "ABS(col[A])", TypeError),
        ([["MATH", "ZZ", "", "", "", "", [("x",), ("y",)], ""]], "ABS(col[A])", True),
        ([["MATH", "ZZ", ""]], "ABS(col[A])", IndexError),  # a short row
        ([("MATH", "ZZ", "", "", "", "", [], "")], "ABS(col[A])", True),  # a tuple row reads as well
        ([catalogue_row("ZZ", ["x", "x"])], "col[A] + 1", True),  # no call: no look-up
        ([catalogue_row("ZZ", ["x", "x"])], "FOO(col[A])", NameError),
    ],
)
def test_the_twin_check_makes_the_records_it_passes(monkeypatch, before, formula, expected):
    class Other:
        arr_fn = before + [list(r) for r in WrangleC2.arr_fn]
        nvx_abs_fast = WrangleC2.nvx_abs_fast
        nvx_zz_fast = staticmethod(lambda engine, row_count, x: x)

    monkeypatch.setattr(wrangle_module, "WrangleC2", Other)
    for _ in range(2):
        if isinstance(expected, bool):
            assert WrangleC._all_f_has_fast(formula) is expected
        else:
            with pytest.raises(expected):
                WrangleC._all_f_has_fast(formula)


def test_the_twin_check_reaches_a_replaced_record_type(monkeypatch):
    import norvanecore.core_spec as core_spec

    made = []
    real_init = core_spec.NVXFunction.__init__

    def init(self, function_def):
        made.append(function_def[1])
        real_init(self, function_def)

    assert WrangleC._all_f_has_fast("ABS(col[A]) + MEDIAN(col[A], 1)") is False
    monkeypatch.setattr(core_spec.NVXFunction, "__init__", init)
    assert WrangleC._all_f_has_fast("ABS(col[A]) + MEDIAN(col[A], 1)") is False
    names = [r[1] for r in WrangleC2.arr_fn]
    assert made == names[: names.index("ABS") + 1] + names[: names.index("MEDIAN") + 1]
    monkeypatch.undo()

    class Record(core_spec.NVXFunction):
        def __init__(self, function_def):
            made.append("sub")
            super().__init__(function_def)

    made.clear()
    monkeypatch.setattr(wrangle_module, "NVXFunction", Record)
    assert WrangleC._all_f_has_fast("ABS(col[A])") is True and made == ["sub"]


def test_the_flag_gives_each_form_its_own_code():
    row_text = WrangleC._convert_to_pandas_function(NVXEng.PANDAS, -1, "ABS(col[A])", False)
    column_text = WrangleC._convert_to_pandas_function(NVXEng.PANDAS, 2, "ABS(col[A])", True)
    for _ in range(2):
        rows, columns = WrangleC._get_lambda_compiled(row_text), WrangleC._get_lambda_compiled(column_text)
        assert "nvx_abs" in rows.co_names and "nvx_abs_fast" in columns.co_names


# Texts the parser or the compiler warns about: each call warns again.
@pytest.mark.parametrize(
    "text",
    [
        "_nvx_row['A'] is 1",
        "_nvx_row['A'] is not 'x'",
        "WrangleC2.nvx_len('\\d')",
        "1if _nvx_row['A'] else 2",
        "(1)(2)",
        "[1]['a']",
        "(1)[0]",
    ],
)
def test_a_text_that_warns_warns_at_every_call(text):
    # The interpreter's own compile of the text says which warning (an invalid escape is a SyntaxWarning from
    # 3.12 on, a DeprecationWarning before).
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        compile(text, "<formula>", "eval")
    assert len(expected) == 1
    for _ in range(3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            WrangleC._get_lambda_compiled(text)
        assert [w.category for w in caught] == [w.category for w in expected]
    # warnings made errors: the compile refuses, every time
    for _ in range(2):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(SyntaxError):
                WrangleC._get_lambda_compiled(text)


def test_a_step_whose_text_warns_warns_at_every_step():
    df = pd.DataFrame({"A": [1, 2]})
    for _ in range(2):
        with pytest.warns(SyntaxWarning):
            run(df, "IF(col[A] is 1, 1, 0)")


def test_the_callers_future_flags_are_those_of_the_code():
    text = "WrangleC2.nvx_abs(_nvx_row['A']) + 1"
    source = "from __future__ import annotations\ndef compiled(text):\n    return WrangleC._get_lambda_compiled(text)\n"
    namespace = {"WrangleC": WrangleC}
    exec(compile(source, "<caller>", "exec"), namespace)
    flag = __future__.annotations.compiler_flag
    for _ in range(3):  # each from the store, then as the last code asked for, whichever was last
        assert not WrangleC._get_lambda_compiled(text).co_flags & flag
        assert not WrangleC._get_lambda_compiled(text).co_flags & flag
        assert namespace["compiled"](text).co_flags & flag
        assert namespace["compiled"](text).co_flags & flag


def test_many_texts_then_the_first_again():
    texts = [f"WrangleC2.nvx_abs(_nvx_row['A']) + {i}" for i in range(600)]
    for text in texts + texts[:3]:
        code = WrangleC._get_lambda_compiled(text)
        assert code.co_consts == plain_compile(text).co_consts


class Row(list):
    pass


class Name(str):
    pass


# The rewriting's catalogue of any form reads as the plain one.
@pytest.mark.parametrize(
    "catalogue",
    [
        lambda rows: [tuple(r) for r in rows],
        lambda rows: Row(rows),
        lambda rows: [Row(r) for r in rows],
        lambda rows: [[r[0], Name(r[1])] + list(r[2:]) for r in rows],
        lambda rows: tuple(rows),
    ],
    ids=["tuples", "list subclass", "row subclass", "name subclass", "tuple of rows"],
)
def test_catalogues_of_other_forms(monkeypatch, catalogue):
    class Other:
        arr_fn = catalogue(WrangleC2.arr_fn)

    monkeypatch.setattr(wrangle_module, "WrangleC2", Other)
    assert (
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "ABS(1) + LEN('x')", False)
        == "WrangleC2.nvx_abs(1) + WrangleC2.nvx_len('x')"
    )
    with pytest.raises(NameError) as e:
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "ABS(1) + FOO(2)", False)
    assert e.value.args == ("Unknown function FOO. ",)


# The catalogue is scanned in its order up to the row that has the name: a row that cannot be read
# fails the look-up that reaches it (an unknown name reaches every row), and rows past the match are not read.
@pytest.mark.parametrize(
    "rows, formula, expected",
    [
        ([["MATH"]], "FOO(1)", IndexError),  # a row without a name
        ([None], "FOO(1)", TypeError),
        ([["MATH"]], "ABS(1) + FOO(1)", IndexError),
        ([["MATH", 1]], "ABS(1)", "WrangleC2.nvx_abs(1)"),  # str() of the name: "1"
        ([["MATH", 1]], "FOO(1)", NameError),
        ([None], "ABS(1) + col[x]", "WrangleC2.nvx_abs(1) + col[x]"),
        ([["MATH"]], "col", "col"),  # no call: no look-up
    ],
)
@pytest.mark.parametrize("broken_first", [False, True])
def test_catalogue_rows_that_are_no_rows(monkeypatch, rows, formula, expected, broken_first):
    own = [list(r) for r in WrangleC2.arr_fn]

    class Other:
        arr_fn = rows + own if broken_first else own + rows

    monkeypatch.setattr(wrangle_module, "WrangleC2", Other)
    if broken_first and formula != "col" and rows != [["MATH", 1]]:
        expected = IndexError if rows == [["MATH"]] else TypeError  # the scan reaches it before any match
    for _ in range(2):  # the second time after a read of the catalogue as it is
        if isinstance(expected, str):
            assert WrangleC._replace_function_names(NVXEng.PANDAS, -1, formula, False) == expected
        else:
            with pytest.raises(expected):
                WrangleC._replace_function_names(NVXEng.PANDAS, -1, formula, False)


def test_a_changed_catalogue_row_is_read_again(catalogue_rows):
    """A name found before is confirmed only while the rows up to it are the ones read: a row replaced,
    emptied or renamed there changes the answer at the next look-up."""
    rows = catalogue_rows
    at = [r[1] for r in rows].index("LEN")
    assert WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False) == "WrangleC2.nvx_len('x')"
    rows[at][1] = "LEN2"
    with pytest.raises(NameError, match="Unknown function LEN. "):
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False)
    rows[at][1] = "".join(["LE", "N"])  # an equal text, another object
    assert WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False) == "WrangleC2.nvx_len('x')"
    rows[0] = None  # before LEN's row: the scan fails there
    with pytest.raises(TypeError):
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False)
    rows[0] = ["MATH"]
    with pytest.raises(IndexError):
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False)
    rows[0] = ("MATH", "ABS")  # a tuple row reads as well
    assert WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False) == "WrangleC2.nvx_len('x')"
    del rows[at]
    with pytest.raises(NameError):
        WrangleC._replace_function_names(NVXEng.PANDAS, -1, "LEN('x')", False)


def test_the_row_wise_step_matches_the_plain_expression():
    rng = np.random.default_rng(3)
    df = pd.DataFrame(
        {
            "I": rng.integers(-1000, 1000, 200),
            "F": rng.normal(size=200),
            "S": np.array(["abc", "de", "", "日本語"], dtype=object)[rng.integers(0, 4, 200)],
        }
    )
    expected = [abs(i) + (0 + f**2 + 2**2) + len(str(s)[-2:]) for i, f, s in zip(df["I"], df["F"], df["S"])]
    for _ in range(2):
        run(df, "ABS(col[I]) + SUMSQ(col[F], 2) + LEN(RIGHT(col[S], 2))")
        assert df["R"].tolist() == expected


def test_a_catalogue_changed_in_place_is_read_again(catalogue_rows):
    rows = catalogue_rows

    def convert(formula):
        return WrangleC._replace_function_names(NVXEng.PANDAS, -1, formula, False)

    def refused(formula):
        with pytest.raises(NameError) as e:
            convert(formula)
        return e.value.args

    assert convert("ABS(1)") == "WrangleC2.nvx_abs(1)"
    rows[0][1] = "ABZ"  # renamed where it stands
    assert refused("ABS(1)") == ("Unknown function ABS. ",)
    assert convert("ABZ(1)") == "WrangleC2.nvx_abz(1)"
    rows[0][1] = "".join(["AB", "Z"])  # an equal text, another object
    assert convert("ABZ(1)") == "WrangleC2.nvx_abz(1)"
    rows.append(["MATH", "NEWF"])
    assert convert("NEWF(1)") == "WrangleC2.nvx_newf(1)"
    del rows[-1]
    assert refused("NEWF(1)") == ("Unknown function NEWF. ",)
    rows[5] = ("MATH", "TUPLEROW")  # a row of another form
    assert convert("TUPLEROW(1)") == "WrangleC2.nvx_tuplerow(1)"


# A formula without calls looks nothing up: the twin check reads neither the catalogue nor the record
# type; the first call reads them where its look-up does.
@pytest.mark.parametrize(
    "formula, expected",
    [
        ("col[A] + 1", True),
        ("1", True),
        ("'ABS(x)'", True),
        ("ABS(col[A])", {"catalogue": AttributeError, "record type": NameError}),
    ],
)
@pytest.mark.parametrize("missing", ["catalogue", "record type"])
def test_the_twin_check_reads_what_a_call_looks_up_at_that_call(monkeypatch, missing, formula, expected):
    if missing == "catalogue":
        monkeypatch.setattr(wrangle_module, "WrangleC2", type("Bare", (), {}))
    else:
        monkeypatch.delattr(wrangle_module, "NVXFunction")
    for _ in range(2):
        if expected is True:
            assert WrangleC._all_f_has_fast(formula) is True
        else:
            with pytest.raises(expected[missing]):
                WrangleC._all_f_has_fast(formula)


class CountedRows(list):
    reads = 0

    def __iter__(self):
        CountedRows.reads += 1
        return super().__iter__()


class CountedName(str):
    def __str__(self):
        CountedRows.reads += 1
        return str.__str__(self)


# A conversion of a text converted before reads a catalogue whose reading runs code as the first did.
@pytest.mark.parametrize(
    "catalogue",
    [
        lambda rows: CountedRows(rows),
        lambda rows: [[r[0], CountedName(r[1])] + list(r[2:]) for r in rows],
    ],
    ids=["iterated by its class", "names of a str subclass"],
)
@pytest.mark.parametrize("use_fast, row_count", [(False, -1), (True, 4)])
def test_a_kept_conversion_reads_a_catalogue_of_another_form_as_the_first(monkeypatch, catalogue, use_fast, row_count):
    class Other:
        arr_fn = catalogue([list(r) for r in WrangleC2.arr_fn])

    monkeypatch.setattr(wrangle_module, "WrangleC2", Other)
    reads, texts = [], set()
    for _ in range(3):
        CountedRows.reads = 0
        texts.add(WrangleC._convert_to_pandas_function(NVXEng.PANDAS, row_count, "ABS(col[A]) + ABS(col[B])", use_fast))
        reads.append(CountedRows.reads)
    assert len(texts) == 1 and reads[0] > 0 and reads == reads[:1] * 3


class EngineText:
    """An engine given as an object of its own text form, counting its uses."""

    made = 0

    def __init__(self, text):
        self.text = text

    def __str__(self):
        EngineText.made += 1
        if self.text is None:
            raise KeyError("no text")
        return self.text


# The conversion validates first and writes the engine and the row count only then, once a conversion.
@pytest.mark.parametrize(
    "engine, row_count, formula, error",
    [
        (EngineText(None), 3, "FOO(col[A])", NameError),
        (EngineText(None), 3, "ABS(col[A].__class__)", RuntimeError),
        (EngineText(None), 3, "ABS(col[A)", None),
        (EngineText(None), 3, "ABS(col[A])", KeyError),
        (NVXEng.PANDAS, 10**5000, "FOO(col[A])", NameError),
        (NVXEng.PANDAS, 10**5000, "ABS(col[A])", ValueError),  # beyond int's text limit
    ],
    ids=[
        "unknown name",
        "refused construct",
        "unclosed reference",
        "engine text fails",
        "unknown name, huge row count",
        "huge row count",
    ],
)
def test_the_conversion_writes_the_engine_after_validating(engine, row_count, formula, error):
    for _ in range(2):
        with pytest.raises(AttributeError if error is None else error):
            WrangleC._convert_to_pandas_function(engine, row_count, formula, True)


def test_an_engine_of_its_own_text_form_is_written_once_a_conversion():
    engine = EngineText("PANDAS")
    for _ in range(3):
        EngineText.made = 0
        assert (
            WrangleC._convert_to_pandas_function(engine, 3, "ABS(col[A])", True)
            == "WrangleC2.nvx_abs_fast('PANDAS', 3,df['A'])"
        )
        assert EngineText.made == 1
