"""The step engine WrangleC on pandas and real Dask frames; the GPU engines
through the pandas-backed stand-ins (the `rapids` fixture)."""

import functools
import os
import stat

import numpy as np
import pandas as pd
import pytest

from norvanecore.api_base import ConnConf, InMemoryConnConf, LocalDatasetConnConf
from norvanecore.core_spec import NVXConn, NVXEng, NVXFunction
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2

dd = pytest.importorskip("dask.dataframe")


def step(step_type, **params):
    """A step with exactly these parameters (built without validation, so a missing key can be tested)."""
    s = Step()
    s.step_type = step_type if step_type is None or not isinstance(step_type, str) else StepType[step_type]
    s.step_params = {StepParam[k]: v for k, v in params.items()}
    return s


def run(df, step_type, **params):
    return WrangleC().run_step(df, step(step_type, **params))


@pytest.fixture
def people():
    return pd.DataFrame({"Name": ["Ann", "Bob", None, "Abe"], "Age": [31, 25, 40, 5], "City": ["X", None, "Y", "Z"]})


# --- loading and the class -------------------------------------------------------------------------------------


def test_loading_binds_the_names_in_order_and_creates_nothing(run_python):
    out = (
        run_python("""
        import gc, sys
        import norvanecore.wrangle as w
        names = [n for n in vars(w) if not n.startswith("__")]
        print(names)
        print([m for m in ("dask", "duckdb", "requests", "lz4", "pyspark", "cudf", "norvanecore.snippets_assist")
               if m in sys.modules])
        print(sum(isinstance(o, w.WrangleC) for o in gc.get_objects()))
        print("arr_f" in vars(w.WrangleC), w.WrangleC.__annotations__["arr_f"])
    """)
        .check()
        .stdout.splitlines()
    )
    assert out[0] == str(
        [
            "base64",
            "os",
            "sys",
            "datetime",
            "BytesIO",
            "List",
            "Tuple",
            "Optional",
            "cast",
            "Any",
            "ast",
            "pd",
            "ConnConfFactory",
            "InMemoryConnConf",
            "LocalDatasetConnConf",
            "core_settings_glbl",
            "get_logger",
            "Log",
            "NVXFunction",
            "NVXEng",
            "CoreSpec",
            "WrangleC2",
            "AllEngineTypes",
            "Step",
            "StepType",
            "StepParam",
            "SQLHelper",
            "SQLUtil",
            "CodeMetaUtil",
            "WrangleC",
            "_FormulaRows",
            "_RowsByPosition",
            "_StepByPartition",
        ]
    )
    assert out[1:] == ["[]", "0", "False typing.List[norvanecore.core_spec.NVXFunction]"]


def test_class_attributes():
    import logging
    import datetime

    import norvanecore.wrangle as w

    assert WrangleC.logger is logging.getLogger("norvane.core")
    assert WrangleC.FORMULA_REGEX == r"[A-Z]+[A-Z0-9\.\_]*\("
    assert w.datetime is datetime.datetime


def test_arr_f_is_sorted_by_code_point_and_refilled_in_place():
    a, b = WrangleC(), WrangleC()
    names = [f.name for f in a.arr_f]
    assert a.arr_f is not b.arr_f and names == [f.name for f in b.arr_f]
    assert len(names) == len(WrangleC2.arr_fn) and names == sorted(names)
    assert names.index("DAY") < names.index("DAYS_IN_MONTH") < names.index("DAY_NAME")
    assert names.index("LOG") < names.index("LOG10") < names.index("LOG2")
    held = a.arr_f
    a.populate_arr_f()
    a.populate_arr_f()
    assert a.arr_f is held and [f.name for f in held] == names


def fields(record):
    return {k: v for k, v in vars(record).items()}


def records_match_the_rows(engine):
    rows = sorted(WrangleC2.arr_fn, key=lambda row: row[1])
    assert len(engine.arr_f) == len(rows)
    for record, row in zip(engine.arr_f, rows):
        assert type(record) is NVXFunction
        assert list(vars(record)) == [
            "category",
            "name",
            "description",
            "example",
            "help_url",
            "keywords",
            "arr_param",
            "return_type",
        ]
        assert all(getattr(record, k) is row[i] for i, k in enumerate(vars(record)))


def renamed(row, name):
    return [row[0], name] + row[2:]


@pytest.mark.parametrize(
    "change",
    [
        "none",
        "cell",
        "name",
        "appended",
        "removed",
        "tag",
        "duplicate tag",
        "entry",
        "record changed",
        "same list mutated",
        "text subclass name",
    ],
)
def test_each_build_makes_the_catalogue_records_anew(monkeypatch, change):
    # Builds follow every change to the rows, and no build shares a record with another.
    WrangleC(), WrangleC()
    rows = list(WrangleC2.arr_fn)
    rows[0] = list(rows[0])  # the test's own row, to change in place
    monkeypatch.setattr(WrangleC2, "arr_fn", rows)
    first = WrangleC()
    if change == "cell":
        rows[3] = rows[3][:2] + ["another description"] + rows[3][3:]
    elif change == "name":
        rows[3] = renamed(rows[3], "AAA_FIRST")
    elif change == "appended":
        rows.append(renamed(rows[0], "ZZZ_LAST"))
    elif change == "removed":
        del rows[5]
    elif change in ("tag", "duplicate tag"):
        row = next(r for r in rows if len(r[6]) >= 2)
        params = [list(p) for p in row[6]]
        params[1][0] = params[0][0] if change == "duplicate tag" else "!Other"
        rows[rows.index(row)] = row[:6] + [params] + row[7:]
    elif change == "entry":
        row = next(r for r in rows if len(r[6]) >= 1)
        rows[rows.index(row)] = row[:6] + [[list(row[6][0])] + row[6][1:]] + row[7:]
    elif change == "record changed":
        first.arr_f[0].name = "CHANGED"
    elif change == "same list mutated":
        rows[0][2] = "changed in place"
    elif change == "text subclass name":
        rows[3] = renamed(rows[3], type("Name", (str,), {})("AAB"))
    if change == "duplicate tag":
        with pytest.raises(NameError, match="has two parameters with the same name"):
            WrangleC()
        return
    second = WrangleC()
    records_match_the_rows(second)
    assert not {id(r) for r in first.arr_f} & {id(r) for r in second.arr_f}
    assert all(fields(a) == fields(b) for a, b in zip(second.arr_f, WrangleC().arr_f))


def test_builds_call_a_replaced_record_class_sort_and_constructor(monkeypatch):
    import builtins
    import norvanecore.wrangle as w

    WrangleC()
    made, sorts = [], []
    real_init, real_sorted = NVXFunction.__init__, builtins.sorted
    monkeypatch.setattr(NVXFunction, "__init__", lambda self, row: (made.append(row[1]), real_init(self, row))[1])
    assert len(WrangleC().arr_f) == len(made) == len(WrangleC2.arr_fn)
    monkeypatch.setattr(builtins, "sorted", lambda *a, **k: (sorts.append(1), real_sorted(*a, **k))[1])
    WrangleC()
    assert sorts == [1]

    class Record(NVXFunction):
        pass

    monkeypatch.setattr(w, "NVXFunction", Record)
    assert {type(r) for r in WrangleC().arr_f} == {Record}


@pytest.mark.parametrize("wrapped", [False, True], ids=["function", "functools.wraps"])
def test_a_replaced_constructor_is_called_at_every_build(monkeypatch, wrapped):
    # Not only at the first build after the change: each build's records are what the constructor makes then.
    real_init, calls = NVXFunction.__init__, []

    def init(self, row):
        real_init(self, row)
        calls.append(row[1])
        self.description = len(calls)

    monkeypatch.setattr(NVXFunction, "__init__", functools.wraps(real_init)(init) if wrapped else init)
    builds = [WrangleC() for _ in range(3)]
    assert len(calls) == 3 * len(WrangleC2.arr_fn)
    assert [b.arr_f[-1].description for b in builds] == [len(WrangleC2.arr_fn) * k for k in (1, 2, 3)]


def change_record_class(monkeypatch, change, calls):
    """Changes the record class (or puts another in its place) so that making a record is seen in `calls`; gives
    the class the builds then make their records of."""
    import norvanecore.wrangle as w

    if change == "__setattr__":

        def setattr_(self, name, value):
            calls.append(name)
            object.__setattr__(self, name, value.upper() if name == "description" else value)

        monkeypatch.setattr(NVXFunction, "__setattr__", setattr_, raising=False)
    elif change == "field property":

        def set_description(self, value):
            calls.append(value)
            self.__dict__["shown"] = "described: " + value

        described = property(lambda self: self.__dict__["shown"], set_description)
        monkeypatch.setattr(NVXFunction, "description", described, raising=False)
    elif change == "__getattribute__":

        def getattribute(self, name):
            calls.append(name)
            return object.__getattribute__(self, name)

        monkeypatch.setattr(NVXFunction, "__getattribute__", getattribute, raising=False)
    else:  # a subclass whose metaclass's call does more than type's

        class Making(type):
            def __call__(cls, row):
                calls.append(row[1])
                return super().__call__(row)

        class Record(NVXFunction, metaclass=Making):
            pass

        monkeypatch.setattr(w, "NVXFunction", Record)
        return Record
    return NVXFunction


@pytest.mark.parametrize("change", ["__setattr__", "field property", "__getattribute__", "metaclass"])
def test_each_build_makes_its_records_with_the_record_class_as_it_stands(monkeypatch, change):
    # The kept read stands for a call of the class only while the class is as it was: a change to it after the
    # builds that kept it (or a class of another metaclass in its place) is run at every build after the change.
    WrangleC(), WrangleC()
    calls = []
    record_class = change_record_class(monkeypatch, change, calls)
    rows = sorted(WrangleC2.arr_fn, key=lambda row: row[1])
    for _ in range(2):
        calls.clear()
        built = WrangleC().arr_f
        assert calls, "the build made no record through the record class"
        made = len(calls)
        calls.clear()
        expected = [record_class(row) for row in rows]
        assert made == len(calls)
        assert [type(r) for r in built] == [type(r) for r in expected]
        assert [fields(r) for r in built] == [fields(r) for r in expected]
        assert [r.description for r in built] == [r.description for r in expected]


def test_get_eng():
    assert WrangleC.get_eng(pd.DataFrame()) is NVXEng.PANDAS
    assert WrangleC.get_eng(dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1)) is NVXEng.DASK
    with pytest.raises(AttributeError, match="DataFrame type pandas.core.series.Series unknown"):
        WrangleC.get_eng(pd.Series([1]))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, "same"),
        ({"sampling_method": "", "sample_size": 10}, "same"),
        ({"sampling_method": None, "sample_size": 10}, "same"),
        ({"sampling_method": "TOP", "sample_size": None}, "same"),
        ({"sampling_method": "whatever", "sample_size": 2}, "same"),
        ({"sampling_method": "bottom", "sample_size": 3}, [2, 3, 4]),
        ({"sampling_method": "Top", "sample_size": 2}, [0, 1]),
        ({"sampling_method": "TOP", "sample_size": 0}, []),
    ],
)
def test_sample(kwargs, expected):
    df = pd.DataFrame({"a": range(5)})
    result = WrangleC.sample(df, **kwargs)
    if expected == "same":
        assert result is df
    else:
        assert result["a"].tolist() == expected and list(result.columns) == ["a"]


def test_sample_random_draws_without_replacement():
    df = pd.DataFrame({"a": range(5)})
    assert sorted(WrangleC.sample(df, "random", 5)["a"]) == list(range(5))
    with pytest.raises(ValueError):
        WrangleC.sample(df, "RANDOM", 6)


# --- dispatcher ---------------------------------------------------------------------------------------------------

_ROUTES = {
    "SAVE": "_step_save",
    "JOIN": "_step_join",
    "DELETE_COLUMNS": "_step_delete_columns",
    "RENAME_COLUMN": "_step_rename_column",
    "RENAME_COLUMNS": "_step_rename_columns",
    "CHANGE_COLUMN_TYPE": "_step_change_column_type",
    "RUN_FILTER": "_step_run_filter",
    "RUN_FORMULA": "_step_run_formula",
    "ONE_HOT": "_step_one_hot",
    "CATEGORICAL_MAP": "_step_categorical_map",
    "SPLIT_COLUMN": "_step_split_column",
    "HANDLE_MISSING": "_step_handle_missing",
    "UPDATE_VALUES": "_step_update_values",
    "RUN_CODE": "_step_run_code",
    "SORT": "_step_sort",
    "GROUP_BY": "_step_group_by",
    "TIME_SAMPLE": "_step_time_sample",
    "PREDICT_API": "_step_predict_with_api",
}


class Recording(WrangleC):
    """Every operation replaced by one that records how it was called."""

    def __init__(self):
        super().__init__()
        self.calls = []
        for name in [*_ROUTES.values(), "_step_run_sql"]:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "result"

        return record


@pytest.mark.parametrize("type_name, operation", sorted(_ROUTES.items()))
def test_dispatch_calls_the_operation_on_the_instance(type_name, operation):
    engine, df, s = Recording(), pd.DataFrame(), step(type_name)
    result = engine.run_step(df, s)
    assert engine.calls == [(operation, (df, s), {})]
    assert result is (df if type_name == "SAVE" else "result")


def test_dispatch_sql_by_keyword():
    engine, df, s = Recording(), pd.DataFrame(), step("RUN_SQL")
    assert engine.run_step(df, s) == "result"
    assert engine.calls == [("_step_run_sql", (), {"table__4__sql": df, "step": s})]


def test_subclass_operation_is_used():
    class Mine(WrangleC):
        @staticmethod
        def _step_sort(df, step):
            return "mine"

    assert Mine().run_step(pd.DataFrame(), step("SORT", COLUMN_LIST=["a"])) == "mine"


@pytest.mark.parametrize(
    "step_type, error, message",
    [
        ("LOAD", AttributeError, "^Unknown step LOAD$"),
        ("NODE_PREDICT", AssertionError, "^Worker steps need to be run in the child class at the Worker$"),
        ("NODE_RUN_SQL", AssertionError, "^Worker steps need to be run in the child class at the Worker$"),
        (None, AssertionError, "^$"),
    ],
)
def test_dispatch_refusals(step_type, error, message):
    engine = Recording()
    with pytest.raises(error, match=message):
        engine.run_step(pd.DataFrame(), step(step_type))
    assert engine.calls == []


# The dispatch under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "dispatch": """
        import pandas as pd
        from norvanecore.steps import Step, StepType
        from norvanecore.wrangle import WrangleC
        for t in (None, StepType.NODE_PREDICT):
            s = Step(); s.step_type = t
            try:
                WrangleC().run_step(pd.DataFrame(), s)
            except AttributeError as e:
                print(e)
    """,
}


def test_dispatch_checks_are_assertions(optimized_checks):
    out = optimized_checks["dispatch"].check().stdout.splitlines()
    assert out == ["Unknown step None", "Unknown step NODE_PREDICT"]


# --- column steps ------------------------------------------------------------------------------------------------


def test_delete_and_rename_leave_the_frame_unchanged(people):
    before = people.copy()
    assert list(run(people, "DELETE_COLUMNS", COLUMN_LIST=["City"]).columns) == ["Name", "Age"]
    assert list(run(people, "DELETE_COLUMNS", COLUMN_LIST=[]).columns) == ["Name", "Age", "City"]
    assert list(run(people, "RENAME_COLUMN", FROM_COLUMN_NAME="Age", TO_COLUMN_NAME="Years").columns) == [
        "Name",
        "Years",
        "City",
    ]
    assert list(run(people, "RENAME_COLUMN", FROM_COLUMN_NAME="Nope", TO_COLUMN_NAME="X").columns) == [
        "Name",
        "Age",
        "City",
    ]
    assert list(run(people, "RENAME_COLUMNS", COLUMNS_DICT={"Name": "N", "City": "C"}).columns) == ["N", "Age", "C"]
    assert list(run(people, "RENAME_COLUMNS", COLUMNS_DICT={}).columns) == ["Name", "Age", "City"]
    pd.testing.assert_frame_equal(people, before)
    with pytest.raises(KeyError):
        run(people, "DELETE_COLUMNS", COLUMN_LIST=["Nope"])


@pytest.mark.parametrize(
    "values, type_name, expected",
    [
        ([1, 2], "Text", ["1", "2"]),
        ([1, 2], "String", ["1", "2"]),
        ([1.0, 2.0], "Integer", [1, 2]),
        (["1.5", None], "Decimal", [1.5, np.nan]),
        (["1.5", "2"], "Double", [1.5, 2.0]),
        (["2024-01-02", "nonsense"], "Date Time", [pd.Timestamp("2024-01-02"), pd.NaT]),
        (["2024-01-02", "nonsense"], "DateTime", [pd.Timestamp("2024-01-02"), pd.NaT]),
        ([0, 3], "Boolean", [False, True]),
    ],
)
def test_change_column_type_in_place(values, type_name, expected):
    df = pd.DataFrame({"c": values})
    assert run(df, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=type_name) is df
    assert df["c"].tolist() == expected or pd.Series(df["c"]).equals(pd.Series(expected))


@pytest.mark.parametrize(
    "values, type_name, error",
    [
        ([1.0, None], "Integer", ValueError),  # pandas: cannot convert NaN
        (["x", "1"], "Decimal", ValueError),
        ([1], "text", AttributeError),
        ([1], "Date  Time", AttributeError),
    ],
)
def test_change_column_type_failures_leave_the_frame(values, type_name, error):
    df = pd.DataFrame({"c": values})
    before = df.copy()
    with pytest.raises(error) as info:
        run(df, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=type_name)
    if error is AttributeError:
        assert str(info.value) == f"Unknown data type {type_name} "
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "type_name, expected",
    [("Text", ["1", "2"]), ("Boolean", [True, True]), ("DateTime", [pd.Timestamp(1), pd.Timestamp(2)])],
)
def test_change_column_type_on_dask(type_name, expected):
    df = dd.from_pandas(pd.DataFrame({"c": [1, 2]}), npartitions=1)
    assert run(df, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=type_name) is df
    assert df["c"].compute().tolist() == expected


def test_change_column_type_keywords_by_engine(rapids):
    cudf, dask_cudf = rapids
    for module, kwargs in ((cudf, {"copy": True, "errors": "ignore"}), (dask_cudf, {})):
        df = module.DataFrame({"c": [1, 2]})
        run(df, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="String")
        assert module.calls == [("astype", "str", kwargs)] and df["c"].tolist() == ["1", "2"]
        run(df, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="Decimal")
        assert type(df["c"]) is module.Series


# --- filter ------------------------------------------------------------------------------------------------------

_TRANSLATIONS = [  # {q}: the quoting character of column names
    ("col[Age] > 30", "{q}Age{q} > 30"),
    ("col[Age] ==  BLANK", "{q}Age{q} .isnull()"),
    ("col[City] != BLANK", "{q}City{q} .notnull()"),
    (
        "col[Name].startswith('A') and col[City] != BLANK",
        "{q}Name{q}.str.startswith(na=False, pat='A') and {q}City{q} .notnull()",
    ),
    ("col[Name].contains('ab') or col[Age] <= 5", "{q}Name{q}.str.contains(na=False, pat='ab') or {q}Age{q} <= 5"),
    ("\ncol[A] > 1\nand col[B] < 2", "{q}A{q} > 1  and {q}B{q} < 2"),
    ("col[Name].endswith('e')", "{q}Name{q}.str.endswith(na=False, pat='e')"),
    ("col[A]==BLANK", "{q}A{q}==BLANK"),
    ("col[A] ==   BLANK", "{q}A{q} ==   BLANK"),
    ("col[A] == 'x == BLANK'", "{q}A{q} == 'x .isnull()'"),
    ("\t Age > 1", "Age > 1"),
    ("col[a b] > col[c]]", "{q}a b{q} > {q}c{q}]"),
]


@pytest.mark.parametrize("engine", [e for e in NVXEng if e is not NVXEng.AUTO])
@pytest.mark.parametrize("text, expected", _TRANSLATIONS)
def test_filter_translation(text, expected, engine):
    quote = "" if engine in (NVXEng.RAPIDS, NVXEng.RAPIDS_DASK) else "`"
    assert WrangleC._convert_filter_to_query(text, engine) == expected.format(q=quote)


def test_unclosed_tag_fails_instead_of_looping():
    with pytest.raises(AttributeError, match=r"^Filter does not have closing \] for col\[$"):
        WrangleC._convert_filter_to_query("col[A] > 1 and col[B < 2", NVXEng.PANDAS)


@pytest.mark.parametrize(
    "args, expected", [(("abc", 1, "XY"), "aXYc"), (("abc", 3, "!"), "abc!"), (("abc",), "bc"), (("abc", 2), "ab")]
)
def test_replace_str_index(args, expected):
    assert WrangleC._replace_str_index(*args) == expected


@pytest.mark.parametrize(
    "text, labels",
    [
        ("col[Age] > 30", [0, 2]),
        ("col[City] == BLANK", [1]),
        ("col[Name].startswith('A') and col[City] != BLANK", [0, 3]),
        ("col[Age].between(20, 35) and col[Name].notnull()", [0, 1]),
        ("col[Name].isin(['Bob', 'Abe'])", [1, 3]),
        ("abs(col[Age] - 30) < 2", [0]),
        ("col[Age] > 2.5e1 and col[Age] < 0x28", [0]),
        ("col[Name] == 'a@b' or col[City] == 'Z'", [3]),
        ("col[Name].contains('b') and\ncol[Age] < 30", [1, 3]),
    ],
)
def test_run_filter_on_pandas(people, text, labels):
    before = people.copy()
    result = run(people, "RUN_FILTER", FILTER_EXPRESSION=text)
    pd.testing.assert_frame_equal(result, people.loc[labels])
    pd.testing.assert_frame_equal(people, before)


@pytest.mark.parametrize(
    "text, message",
    [
        ("col[Age] > @limit", "Using @ is not supported in filters"),
        ("col[Age].to_csv('/tmp/x') > 0", r"Calling to_csv\(\) is not supported in filters"),
        ("col[Age].values.tofile('x') == 1", r"Calling tofile\(\) is not supported in filters"),
        ("col[Age].__class__ == 1", "Using __class__ is not supported in filters"),
        ("_secret > 1", "Using _secret is not supported in filters"),
        ("col[Age] == 1..__class__", "Using __class__ is not supported in filters"),
        ("col[Age] == 0x1f._x", "Using _x is not supported in filters"),
        ("eval('1') == 1", r"Calling eval\(\) is not supported in filters"),
        ("col[Age].pipe(print) == 1", r"Calling pipe\(\) is not supported in filters"),
        ("(col[Age])(1) == 1", r"Calling \.\.\.\(\) is not supported in filters"),
        ("col[Name].startswith('A').to_pickle('x')", r"Calling to_pickle\(\) is not supported in filters"),
    ],
)
def test_filter_refusals(people, text, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(people, "RUN_FILTER", FILTER_EXPRESSION=text)
    assert os.listdir(tmp_path) == []


def test_filter_library_errors_pass(people):
    with pytest.raises(Exception) as info:
        run(people, "RUN_FILTER", FILTER_EXPRESSION="col[Age] ==BLANK")
    assert not isinstance(info.value, RuntimeError)
    with pytest.raises(KeyError):
        run(people, "RUN_FILTER")


def test_run_filter_on_dask_and_rapids(people, rapids):
    ddf = dd.from_pandas(people, npartitions=2)
    assert run(
        ddf, "RUN_FILTER", FILTER_EXPRESSION="col[Age] > 20 and col[City] != BLANK"
    ).compute().index.tolist() == [0, 2]
    cudf, _ = rapids
    gdf = cudf.DataFrame(people)
    result = run(gdf, "RUN_FILTER", FILTER_EXPRESSION="col[Name].endswith('e') or col[Age] < 26")
    assert type(result) is cudf.DataFrame and result["Name"].tolist() == ["Bob", "Abe"]


# --- save and join -----------------------------------------------------------------------------------------------


def save(df, conn):
    s = step("SAVE")
    s.step_params = {StepParam.CONN_CONF: conn}
    return WrangleC().run_step(df, s)


def test_save_to_a_local_file_replaces_it(tmp_path, people):
    target = tmp_path / "out.csv"
    target.write_text("old")
    os.chmod(target, 0o600)
    assert save(people, LocalDatasetConnConf(file_path=target)) is people
    assert target.read_text(encoding="utf-8") == people.to_csv(index=False)
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o666 & ~umask
    assert os.listdir(tmp_path) == ["out.csv"]


def test_save_leaves_the_process_umask_alone(tmp_path, people, monkeypatch):
    """Setting the umask, even for a moment, gives files that other threads make meanwhile open modes."""
    masks = []
    real_umask = os.umask
    monkeypatch.setattr(os, "umask", lambda mask: masks.append(mask) or real_umask(mask))
    save(people, LocalDatasetConnConf(file_path=tmp_path / "out.csv"))
    assert masks == [] and os.listdir(tmp_path) == ["out.csv"]


def test_save_removes_the_leftovers_of_killed_saves_of_its_file_only(tmp_path, people):
    import fcntl

    def plant(name):
        (tmp_path / name).write_text("half a save")
        return tmp_path / name

    leftovers = [plant(".out.csv.0123456789ab.tmp"), plant(".out.csv.k2j_9xa1.tmp")]
    others = [plant(".other.csv.0123456789ab.tmp"), plant(".out.csv.0123456789ab.tmp.bak")]
    in_progress = plant(".out.csv.5a5a5a5a5a5a.tmp")
    with open(in_progress, "rb") as writer:  # another save, writing now, holds its file locked
        fcntl.flock(writer, fcntl.LOCK_EX)
        save(people, LocalDatasetConnConf(file_path=tmp_path / "out.csv"))
    assert not any(p.exists() for p in leftovers)
    assert all(p.exists() for p in others + [in_progress])


@pytest.mark.parametrize("failure", [OSError("disk full"), KeyboardInterrupt("disk full")])
def test_failed_save_keeps_the_old_file(tmp_path, failure):
    target = tmp_path / "out.csv"
    target.write_text("old")

    class FailingDataFrame(pd.DataFrame):
        def to_csv(self, path, **kwargs):
            with open(path, "w") as f:
                f.write("half")
            raise failure

    FailingDataFrame.__module__ = "pandas.failing"
    with pytest.raises(type(failure), match="disk full"):
        save(FailingDataFrame({"a": [1]}), LocalDatasetConnConf(file_path=str(target)))
    assert target.read_text() == "old" and os.listdir(tmp_path) == ["out.csv"]


def test_save_errors(tmp_path, people):
    (tmp_path / "folder.csv").mkdir()
    with pytest.raises(OSError):
        save(people, LocalDatasetConnConf(file_path=str(tmp_path / "folder.csv")))
    with pytest.raises(FileNotFoundError):
        save(people, LocalDatasetConnConf(file_path=str(tmp_path / "missing" / "x.csv")))
    for path in ("", None):
        with pytest.raises(AssertionError, match="^$"):
            save(people, LocalDatasetConnConf(file_path=path))
    with pytest.raises(SystemError, match="^Saving to S3 can only happen on Worker$"):
        save(people, {"conn_type": "S3"})
    assert sorted(os.listdir(tmp_path)) == ["folder.csv"]


def test_save_dask_writes_one_file(tmp_path, people, rapids):
    target = tmp_path / "out.csv"
    save(dd.from_pandas(people, npartitions=2), LocalDatasetConnConf(file_path=str(target)))
    assert target.is_file() and pd.read_csv(target)["Age"].tolist() == [31, 25, 40, 5]
    for module, single_file in zip(rapids, (None, True)):
        save(module.DataFrame(people), LocalDatasetConnConf(file_path=str(target)))
        assert module.calls == [("to_csv", single_file)]
    assert os.listdir(tmp_path) == ["out.csv"]


def test_save_in_memory_stores_a_copy(people):
    conn = InMemoryConnConf()
    save(people, conn)
    people.loc[0, "Age"] = 99
    assert conn.df is not people and conn.df.loc[0, "Age"] == 31


def join_step(conn, technique="inner", summary=False, suffix="_right"):
    return step(
        "JOIN",
        CONN_CONF=conn,
        LEFT_KEY_COLUMN_NAME="id",
        RIGHT_KEY_COLUMN_NAME="key",
        JOIN_TECHNIQUE=technique,
        JOIN_SUFFIX_FOR_OVERLAP=suffix,
        JOIN_SUMMARY_COLUMN=summary,
    )


@pytest.fixture
def sides():
    left = pd.DataFrame({"id": [1, 2, 3], "Price": [10, 20, 30]})
    right = pd.DataFrame({"key": [1, 3, 4], "Price": [7, 8, 9]})
    return left, InMemoryConnConf(df=right)


@pytest.mark.parametrize(
    "technique, summary, ids, columns",
    [
        ("Left", False, [1, 2, 3], ["id", "Price", "key", "Price_right"]),
        ("INNER", True, [1, 3], ["id", "Price", "key", "Price_right", "_join_summary"]),
        ("outer", True, [1, 2, 3, np.nan], ["id", "Price", "key", "Price_right", "_join_summary"]),
    ],
)
def test_join_in_memory(sides, technique, summary, ids, columns, capsys):
    left, conn = sides
    result = WrangleC().run_step(left, join_step(conn, technique, summary))
    assert list(result.columns) == columns
    assert result["id"].tolist() == ids or result["id"].equals(pd.Series(ids, name="id"))
    if summary:
        assert "both" in result["_join_summary"].tolist()
    assert capsys.readouterr().out == ""


def test_cross_join_prints_on_the_distributed_engines(sides, capsys):
    left, conn = sides
    assert len(WrangleC().run_step(left, join_step(conn, "cross"))) == 9
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="cross"):  # Dask's merge has no cross join
        WrangleC().run_step(dd.from_pandas(left, npartitions=1), join_step(conn, "Cross"))
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"


def test_join_needs_an_in_memory_connection(sides):
    left, _ = sides
    with pytest.raises(
        AssertionError, match="^Local norvanecore can only join in memory. Use Node for other connections$"
    ):
        WrangleC().run_step(left, join_step({"conn_type": "S3"}))


# --- one-hot, categorical map, split -----------------------------------------------------------------------------


@pytest.fixture
def colours():
    return pd.DataFrame({"c": ["red", "blue", "red", "green"], "n": [10, 2, 33, 2]})


def test_one_hot_on_pandas_and_dask(colours):
    result = run(colours, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p")
    assert sorted(result.columns[2:]) == ["p_blue", "p_green", "p_red"] and list(result.columns[:2]) == ["c", "n"]
    assert result["p_red"].tolist() == [True, False, True, False] and result["c"].equals(colours["c"])
    ddf = dd.from_pandas(colours, npartitions=2)
    result = run(ddf, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p").compute()
    assert sorted(result.columns[2:]) == ["p_blue", "p_green", "p_red"]
    assert str(result["c"].dtype) == "category" and str(ddf["c"].dtype) == "category"
    assert result["p_green"].astype(int).tolist() == [0, 0, 0, 1]
    with pytest.raises(ValueError):
        run(colours, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p").pipe(
            lambda df: run(df, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p")
        )


@pytest.mark.parametrize(
    "column, table, codes",
    [
        ("c", "{'blue': 1, 'green': 2, 'red': 3}", [3, 1, 3, 2]),
        ("n", "{2: 1, 10: 2, 33: 3}", [2, 1, 3, 1]),
    ],
)
def test_categorical_map(colours, column, table, codes, capsys):
    assert run(colours, "CATEGORICAL_MAP", COLUMN_NAME=column, COLUMN_SUFFIX="code") is colours
    assert capsys.readouterr().out == f"Categorical mapping used: \n{table}\n"
    assert colours[f"{column}_code"].tolist() == codes
    run(colours, "CATEGORICAL_MAP", COLUMN_NAME=column, COLUMN_SUFFIX="code")
    assert list(colours.columns) == ["c", "n", f"{column}_code"]
    capsys.readouterr()
    ddf = dd.from_pandas(colours[["c", "n"]], npartitions=2)
    run(ddf, "CATEGORICAL_MAP", COLUMN_NAME=column, COLUMN_SUFFIX="code")
    assert capsys.readouterr().out == f"Categorical mapping used: \n{table}\n"
    assert ddf[f"{column}_code"].compute().tolist() == codes


def test_categorical_map_edges(capsys):
    empty = pd.DataFrame({"c": pd.Series([], dtype=object)})
    run(empty, "CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="s")
    assert capsys.readouterr().out == "Categorical mapping used: \n{}\n" and list(empty.columns) == ["c", "c_s"]
    mixed = pd.DataFrame({"c": ["a", None, np.nan]})
    with pytest.raises(TypeError):
        run(mixed, "CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="s")
    assert list(mixed.columns) == ["c"]


def test_one_hot_and_categorical_map_on_rapids(colours, rapids, capsys):
    for module in rapids:
        gdf = module.DataFrame(colours)
        result = run(gdf, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p")
        assert type(result) is module.DataFrame and list(result.columns[2:]) == ["p_red", "p_blue", "p_green"]
        assert module.calls[-1] == ("one_hot_encoding", "c", "p", ["red", "blue", "green"])
        assert run(gdf, "CATEGORICAL_MAP", COLUMN_NAME="n", COLUMN_SUFFIX="s") is gdf
        assert capsys.readouterr().out == "Categorical mapping used: \n{2: 1, 10: 2, 33: 3}\n"
        assert gdf["n_s"].tolist() == [2, 1, 3, 1] and module.calls[-1] == ("to_pandas",)


@pytest.mark.parametrize(
    "params, columns, second_row",
    [
        ({}, ["code_1", "code_2", "code_3"], ["d", "e", None]),
        ({"NUMBER_OF_SPLITS": 1}, ["code_1", "code_2"], ["d", "e"]),
    ],
)
def test_split_column(params, columns, second_row):
    df = pd.DataFrame({"code": pd.Series(["a-b-c", "d-e"], dtype=object)})  # object texts: None fills the gap
    result = run(df, "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", **params)
    assert list(result.columns) == ["code", *columns] and list(df.columns) == ["code"]
    assert result.iloc[1, 1:].tolist() == second_row
    if params.get("NUMBER_OF_SPLITS") == 1:
        assert result.loc[0, "code_2"] == "b-c"
    with pytest.raises(ValueError):
        run(result, "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", **params)


@pytest.mark.parametrize(
    "params, parts",
    [({}, 11), ({"NUMBER_OF_SPLITS": 2}, 3), ({"NUMBER_OF_SPLITS": -1}, 11), ({"NUMBER_OF_SPLITS": -1.0}, 11)],
)
def test_split_column_limit_on_dask(params, parts, rapids):
    pdf = pd.DataFrame({"code": ["a-b-c-d", "d-e"]})
    ddf = dd.from_pandas(pdf, npartitions=1)
    result = run(ddf, "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", **params)
    assert list(result.columns) == ["code", *[f"code_{i}" for i in range(1, parts + 1)]]
    assert result.compute().loc[1, "code_2"] == "e"
    result = run(rapids[1].DataFrame(pdf), "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", **params)
    # The pandas-backed stand-in splits as pandas does, so the limit shows in the last part.
    assert result.iloc[0, -1] == ("c-d" if parts == 3 else "d")


# --- missing values ----------------------------------------------------------------------------------------------


@pytest.fixture
def gaps():
    return pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "t": ["x", None, "z", None], "i": [1, 2, 3, 4]})


@pytest.mark.parametrize(
    "value, used",
    [
        (None, 0),
        (5, 5),
        (5.0, 5),
        ("5.0", 5),
        ("1e3", 1000),
        (1e3, 1000),
        (" 7 ", 7),
        ("2.5", 2.5),
        (2.5, 2.5),
        ("n/a", "n/a"),
        ("", ""),
        ("inf", "inf"),
        (float("inf"), float("inf")),
        ("nan", "nan"),
        (True, 1),
        (False, 0),
        ([1], [1]),
    ],
)
def test_custom_value_typing(value, used):
    class Frame:  # pandas would recast the fill value in the column; this keeps the value handed over
        def fillna(self, value):
            return value

    params = {} if value is None else {"HANDLE_MISSING_CUSTOM_VALUE": value}
    got = run(Frame(), "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", **params)
    assert got == used and type(got) is type(used)


def test_delete_and_custom(gaps):
    before = gaps.copy()
    assert run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete").index.tolist() == [0, 2]
    assert run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["a"]).index.tolist() == [0, 2, 3]
    assert run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom").isna().sum().sum() == 0
    pd.testing.assert_frame_equal(gaps, before)
    assert (
        run(
            gaps,
            "HANDLE_MISSING",
            HANDLE_MISSING_TECHNIQUE="custom",
            COLUMN_LIST=["t"],
            HANDLE_MISSING_CUSTOM_VALUE="7.5",
        )
        is gaps
    )
    assert gaps["t"].tolist() == ["x", 7.5, "z", 7.5] and gaps["a"].isna().sum() == 1


@pytest.mark.parametrize(
    "technique, a, t",
    [
        ("minimum", [1, 1, 3, 4], ["x", "", "z", ""]),
        ("average", [1, 8 / 3, 3, 4], ["x", "", "z", ""]),
        ("maximum", [1, 4, 3, 4], ["x", "", "z", ""]),
    ],
)
def test_per_column_statistics_in_place(gaps, technique, a, t):
    assert run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["t", "a"]) is gaps
    assert gaps["a"].tolist() == pytest.approx(a) and gaps["t"].tolist() == t


def test_per_column_edges(gaps):
    df = pd.DataFrame({"a": [0.0, 1.0, np.nan, 27.0, 64.0], "t": ["x", None, "y", "z", "w"]})
    run(df, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["a", "t"])
    assert df["a"].tolist() == pytest.approx([0, 1, 8, 27, 64]) and df["t"].tolist()[1] == ""
    nullable = pd.DataFrame({"n": pd.array([1, None], dtype="Int64")})
    with pytest.raises(TypeError, match="Invalid value '' for dtype 'Int64'"):  # not numeric by its name
        run(nullable, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST=["n"])
    assert run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="median") is gaps
    run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="Delete", COLUMN_LIST=["t"])
    assert gaps["t"].tolist() == ["x", "", "z", ""]
    with pytest.raises(AttributeError, match="^Unknown technique Delete$"):
        run(gaps, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="Delete", COLUMN_LIST=["a"])
    with pytest.raises(SystemError, match=r"^Handling missing values using AI \(infer\) requires a Worker$"):
        WrangleC._step_node_handle_missing_infer(None, None)


def test_missing_values_on_dask(gaps):
    ddf = dd.from_pandas(gaps, npartitions=2)
    assert run(ddf, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a", "t"]) is ddf
    assert ddf["a"].compute().tolist() == pytest.approx([1, 8 / 3, 3, 4])
    run(ddf, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="-")
    assert ddf["t"].compute().tolist() == ["x", "", "z", ""]
    assert len(run(dd.from_pandas(gaps, npartitions=2), "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete")) == 2


# --- update values -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, dtype, old, new, expected",
    [
        ([True, False], bool, "false", "true", [True, True]),
        ([True, False], bool, "TRUE", "0", [False, False]),
        ([True, False], bool, "no", "FALSE", [False, False]),
        ([1, 2], "int64", " 2 ", "5", [1, 5]),
        ([1, 2], "uint8", "2", "5", [1, 5]),
        ([1.5, np.nan], "float64", None, "0", [1.5, 0.0]),
        ([1.5, 2.5], "float64", "2.5", None, [1.5, np.nan]),
        ([1.5, 2.5], "float32", "2.5", "1", [1.5, 2.5]),
        (["a", "b"], object, "a", None, [np.nan, "b"]),
        (["a", None], object, None, "z", ["a", "z"]),
    ],
)
def test_update_values(values, dtype, old, new, expected):
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    assert run(df, "UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE=old, NEW_VALUE=new) is df
    assert (
        df["c"].equals(pd.Series(expected, name="c").astype(df["c"].dtype))
        or df["c"].tolist() == expected
        or str(df["c"].tolist()) == str(expected)
    )


@pytest.mark.parametrize(
    "values, old, new, error",
    [
        ([1, 2], "x", "1", ValueError),
        ([1, 2], "1.5", "1", ValueError),
        ([True], 1, "1", AttributeError),
        ([1.0, np.nan], None, None, ValueError),
    ],
)
def test_update_values_failures_leave_the_frame(values, old, new, error):
    df = pd.DataFrame({"c": values})
    before = df.copy()
    with pytest.raises(error):
        run(df, "UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE=old, NEW_VALUE=new)
    pd.testing.assert_frame_equal(df, before)
    with pytest.raises(KeyError):
        run(df, "UPDATE_VALUES", COLUMN_NAME="nope", OLD_VALUE="1", NEW_VALUE="2")


def test_update_values_missing_marker_by_engine(rapids):
    ddf = dd.from_pandas(pd.DataFrame({"c": ["a", "b"]}), npartitions=1)
    run(ddf, "UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="a", NEW_VALUE=None)
    assert ddf["c"].compute().isna().tolist() == [True, False]
    for module in rapids:
        recorded = []

        class RecordingDataFrame(module.DataFrame):
            def __getitem__(self, key):
                column = super().__getitem__(key)
                column.replace = lambda old, new: recorded.append((old, new)) or column
                return column

        RecordingDataFrame.__module__ = module.__name__
        run(RecordingDataFrame({"c": ["a", "b"]}), "UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="a", NEW_VALUE=None)
        assert recorded == [("a", None)]


# --- sort, group-by, time sampling -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "params, order",
    [
        ({"COLUMN_LIST": ["g", "v"]}, [1, 0, 2, 3]),
        ({"COLUMN_LIST": ["g", "v"], "ASCENDING_LIST": []}, [1, 0, 2, 3]),
        ({"COLUMN_LIST": ["g", "v"], "ASCENDING_LIST": [True, False]}, [0, 1, 3, 2]),
        ({"COLUMN_LIST": ["v"], "ASCENDING_LIST": [False]}, [3, 0, 2, 1]),
    ],
)
def test_sort_keeps_labels(params, order):
    df = pd.DataFrame({"g": ["a", "a", "b", "b"], "v": [3, 1, 2, 4]})
    assert run(df, "SORT", **params).index.tolist() == order


def test_sort_on_dask_engines_returns_the_frame(rapids, capsys):
    for df in (dd.from_pandas(pd.DataFrame({"v": [2, 1]}), npartitions=1), rapids[1].DataFrame({"v": [2, 1]})):
        assert run(df, "SORT", COLUMN_LIST=["v"]) is df
        assert capsys.readouterr().out == "DASK engine does not support sorting\n"
    assert run(rapids[0].DataFrame({"v": [2, 1]}), "SORT", COLUMN_LIST=["v"])["v"].tolist() == [1, 2]


@pytest.fixture
def sales():
    return pd.DataFrame({"region": ["n", "s", "n"], "price": [1.0, 2.0, 3.0], "qty": [5, 6, 7], 7: [1, 1, 1]})


def test_group_by_flattened_names(sales):
    result = run(
        sales,
        "GROUP_BY",
        COLUMN_LIST=["region"],
        GROUP_BY_AGG_DICT={"price": ["sum", "mean"], "qty": ["max"], 7: ["count"]},
    )
    assert list(result.columns) == ["region", "price_sum", "price_mean", "qty_max", "7_count"]
    assert result.values.tolist() == [["n", 4.0, 2.0, 7, 2], ["s", 2.0, 2.0, 6, 1]]
    ddf = dd.from_pandas(sales.drop(columns=[7]), npartitions=2)
    result = run(ddf, "GROUP_BY", COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"price": ["sum"], "qty": ["max"]})
    assert result.compute().sort_values("region").values.tolist() == [["n", 4.0, 7], ["s", 2.0, 6]]
    with pytest.raises(ValueError):
        run(sales, "GROUP_BY", COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"price": "sum"})


@pytest.fixture
def days():
    return pd.DataFrame(
        {
            "when": pd.to_datetime(["2024-01-01", "2024-01-03", "2024-01-01 12:00", "2024-01-02"], format="ISO8601"),
            "v": [1, 4, 2, 1],
            "x": 0,
            "y": 0,
            "z": 0,
        }
    )


def test_time_sample(days, rapids):
    expected = [[pd.Timestamp("2024-01-01"), 3], [pd.Timestamp("2024-01-02"), 1], [pd.Timestamp("2024-01-03"), 4]]
    params = dict(
        TIME_SAMPLE_DATE_COL="when",
        TIME_SAMPLE_SUMMARY_COL="v",
        TIME_SAMPLE_AGG_METHOD="sum",
        TIME_SAMPLE_FREQUENCY="D",
    )
    for frame, compute in (
        (days, lambda r: r),
        (dd.from_pandas(days, npartitions=1), lambda r: r.compute()),
        (dd.from_pandas(days, npartitions=3), lambda r: r.compute()),
        (rapids[1].DataFrame(days), lambda r: r),
    ):
        result = compute(run(frame, "TIME_SAMPLE", **params))
        assert list(result.columns) == ["when", "v"] and result.values.tolist() == expected
    with pytest.raises(TypeError):
        run(days, "TIME_SAMPLE", **{**params, "TIME_SAMPLE_DATE_COL": "x"})
