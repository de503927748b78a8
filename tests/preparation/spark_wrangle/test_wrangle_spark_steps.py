"""The engine-dependent steps on the pandas API on Spark (a real local session)."""

import numpy as np
import pandas as pd
import pyspark.pandas as ps
import pytest

from norvanecore.api_base import InMemoryConnConf, LocalDatasetConnConf
from norvanecore.core_spec import NVXEng
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC


def run(df, step_type, **params):
    s = Step()
    s.step_type = StepType[step_type]
    s.step_params = {StepParam[k]: v for k, v in params.items()}
    return WrangleC().run_step(df, s)


def rows(kdf):
    return kdf.to_pandas().sort_index()


@pytest.fixture
def people():
    return ps.from_pandas(
        pd.DataFrame({"Name": ["Ann", "Bob", None, "Abe"], "Age": [31, 25, 40, 5], "City": ["X", None, "Y", "Z"]})
    )


def test_engine_and_columns(people):
    assert WrangleC.get_eng(people) is NVXEng.SPARK
    assert list(run(people, "DELETE_COLUMNS", COLUMN_LIST=["City"]).columns) == ["Name", "Age"]
    assert list(run(people, "RENAME_COLUMNS", COLUMNS_DICT={"Age": "Years"}).columns) == ["Name", "Years", "City"]


@pytest.mark.parametrize(
    "values, type_name, expected",
    [
        ([1, 2], "Text", ["1", "2"]),
        ([1.0, 2.0], "Integer", [1, 2]),
        (["1.5", "2"], "Double", [1.5, 2.0]),
        (["2024-01-02", "x"], "DateTime", [pd.Timestamp("2024-01-02"), pd.NaT]),
        ([0, 3], "Boolean", [False, True]),
    ],
)
def test_change_column_type(values, type_name, expected):
    kdf = ps.from_pandas(pd.DataFrame({"c": values}))
    assert run(kdf, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=type_name) is kdf
    got = rows(kdf)["c"]
    assert got.tolist() == expected or got.equals(pd.Series(expected, name="c"))


@pytest.mark.parametrize(
    "text, labels",
    [
        ("col[Age] > 30", [0, 2]),
        ("col[City] == BLANK", [1]),
        ("col[Name] != BLANK and col[Age] <  30", [1, 3]),
    ],
)
def test_filter_is_spark_sql(people, text, labels):
    assert rows(run(people, "RUN_FILTER", FILTER_EXPRESSION=text)).index.tolist() == labels


def test_filter_text_tests_and_refusals(people):
    with pytest.raises(Exception) as info:
        run(people, "RUN_FILTER", FILTER_EXPRESSION="col[Name].startswith('A')")
    assert not isinstance(info.value, RuntimeError)
    with pytest.raises(RuntimeError, match="Using @ is not supported in filters"):
        run(people, "RUN_FILTER", FILTER_EXPRESSION="col[Age] > @x")


def test_save_writes_one_file_and_replaces_it(people, tmp_path):
    target = tmp_path / "out.csv"
    for _ in range(2):
        s = Step()
        s.step_type = StepType.SAVE
        s.step_params = {StepParam.CONN_CONF: LocalDatasetConnConf(file_path=str(target))}
        assert WrangleC().run_step(people, s) is people
        assert target.is_file() and pd.read_csv(target)["Age"].tolist() == [31, 25, 40, 5]
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


@pytest.mark.parametrize("summary", [True, False])
def test_join_has_no_summary_column(summary):
    left = ps.from_pandas(pd.DataFrame({"id": [1, 2], "Price": [1, 2]}))
    right = pd.DataFrame({"key": [1, 3], "Price": [7, 8]})
    result = run(
        left,
        "JOIN",
        CONN_CONF=InMemoryConnConf(df=ps.from_pandas(right)),
        LEFT_KEY_COLUMN_NAME="id",
        RIGHT_KEY_COLUMN_NAME="key",
        JOIN_TECHNIQUE="Left",
        JOIN_SUFFIX_FOR_OVERLAP="_r",
        JOIN_SUMMARY_COLUMN=summary,
    )
    assert list(result.columns) == ["id", "Price", "key", "Price_r"]
    assert result.to_pandas().sort_values("id")["Price_r"].tolist()[:1] == [7]


def test_one_hot_and_categorical_map(capsys):
    kdf = ps.from_pandas(pd.DataFrame({"c": ["red", "blue", "red"], "n": [10, 2, 33]}))
    result = rows(run(kdf, "ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p"))
    assert sorted(result.columns[2:]) == ["p_blue", "p_red"] and result["p_red"].tolist() == [True, False, True]
    assert ps.get_option("compute.ops_on_diff_frames") is True
    assert run(kdf, "CATEGORICAL_MAP", COLUMN_NAME="n", COLUMN_SUFFIX="s") is kdf
    assert capsys.readouterr().out == "Categorical mapping used: \n{2: 1, 10: 2, 33: 3}\n"
    assert rows(kdf)["n_s"].tolist() == [2, 1, 3]


def test_split_column():
    kdf = ps.from_pandas(pd.DataFrame({"code": ["a-b-c", "d-e"]}))
    result = rows(run(kdf, "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", NUMBER_OF_SPLITS=2))
    assert list(result.columns) == ["code", "code_1", "code_2", "code_3"]
    assert result.loc[1, ["code_1", "code_2"]].tolist() == ["d", "e"]
    with pytest.raises(Exception):  # Spark cannot expand without a limit
        run(kdf, "SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-")


def test_missing_values_and_updates():
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0], "t": ["x", None, "z"]})
    kdf = ps.from_pandas(frame)
    assert len(run(kdf, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete")) == 2
    assert run(kdf, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a", "t"]) is kdf
    assert rows(kdf).values.tolist() == [[1.0, "x"], [2.0, ""], [3.0, "z"]]
    assert run(kdf, "UPDATE_VALUES", COLUMN_NAME="a", OLD_VALUE="2", NEW_VALUE=None) is kdf
    assert rows(kdf)["a"].isna().tolist() == [False, True, False]
    with pytest.raises(Exception):  # no polynomial interpolation on Spark
        run(ps.from_pandas(frame), "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["a"])


def test_sort_and_group_by():
    kdf = ps.from_pandas(pd.DataFrame({"g": ["a", "b", "a"], "v": [3, 1, 2]}))
    assert run(kdf, "SORT", COLUMN_LIST=["v"], ASCENDING_LIST=[False]).to_pandas().index.tolist() == [0, 2, 1]
    result = run(kdf, "GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"v": ["sum", "max"]})
    assert list(result.columns) == ["g", "v_sum", "v_max"]
    assert result.to_pandas().sort_values("g").values.tolist() == [["a", 5, 3], ["b", 1, 1]]


def test_what_spark_cannot_do_stays_its_error():
    kdf = ps.from_pandas(pd.DataFrame({"when": pd.to_datetime(["2024-01-01", "2024-01-02"]), "v": [1, 2]}))
    with pytest.raises(Exception):
        run(
            kdf,
            "TIME_SAMPLE",
            TIME_SAMPLE_DATE_COL="when",
            TIME_SAMPLE_SUMMARY_COL="v",
            TIME_SAMPLE_AGG_METHOD="sum",
            TIME_SAMPLE_FREQUENCY="D",
        ).to_pandas()
    with pytest.raises(NotImplementedError):
        WrangleC.sample(kdf, "RANDOM", 1)
    assert rows(WrangleC.sample(kdf, "TOP", 1))["v"].tolist() == [1]


# --- formulas: frames above compute.shortcut_limit, so the functions are shipped to the workers ----------------


@pytest.fixture
def numbers():
    rows = ps.get_option("compute.shortcut_limit") + 500
    return ps.from_pandas(pd.DataFrame({"A": np.arange(rows) - 700}))


def test_formula_column_wise(numbers):
    out = run(
        numbers, "RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="ABS(col[A]) * 2", FORMULA_RETURN_TYPE="Integer"
    )
    got = rows(out)
    assert (got["R"] == got["A"].abs() * 2).all()


def test_formula_row_function_is_shipped(numbers):
    import norvanecore.wrangle as wrangle_module

    f = wrangle_module._FormulaRows("WrangleC2.nvx_abs(_nvx_row['A']) + 1")
    got = numbers.apply(f, axis=1).to_pandas().sort_index()
    assert got.tolist() == (np.abs(np.arange(len(got)) - 700) + 1).tolist()


def test_formula_row_wise_with_a_return_type_is_refused(numbers):
    with pytest.raises(AttributeError) as e:
        run(
            numbers,
            "RUN_FORMULA",
            NEW_COLUMN_NAME="R",
            FORMULA_EXPRESSION="MEDIAN(col[A])",
            FORMULA_RETURN_TYPE="Integer",
        )
    assert e.value.args == ("Wrong engine SPARK",)
