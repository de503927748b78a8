"""The SQL step, run for real with DuckDB over the frame."""

import base64
import binascii

import pandas as pd
import pytest

import norvanecore.wrangle as wrangle_module
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.util import SQLUtil
from norvanecore.wrangle import WrangleC

pytest.importorskip("duckdb")


def sql_step(sql, table_name="t", encoded=None):
    s = Step()
    s.step_type = StepType.RUN_SQL
    s.step_params = {
        StepParam.CODE_BLOCK: encoded if encoded is not None else base64.b64encode(sql.encode()).decode(),
        StepParam.TABLE_NAME: table_name,
    }
    return s


@pytest.fixture
def sales():
    return pd.DataFrame({"total": [5, 7, 9], "note": ["t", "x", "t"], "Größe": ["S", "M", "L"]})


def test_query_runs_over_the_frame_under_the_table_name(sales):
    # the column total and the literal 't' keep their texts although the table is t
    result = WrangleC().run_step(sales, sql_step("SELECT count(*) AS n, sum(total) AS s FROM t WHERE note = 't'"))
    assert result.to_dict("list") == {"n": [2], "s": [14]}
    assert list(sales.columns) == ["total", "note", "Größe"]


def test_non_ascii_query_and_a_number_as_table_name(sales):
    # the number 5 in the query stays a number
    result = WrangleC().run_step(sales, sql_step('SELECT "Größe", \'é\' AS e FROM "5" WHERE total > 5 LIMIT 5', 5))
    assert result.to_dict("list") == {"Größe": ["M", "L"], "e": ["é", "é"]}


def test_bad_code_blocks_fail_before_the_outside_modules(sales, monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def prepare_sql_table_name(sql, table_name):
            calls.append(sql)
            return sql

    monkeypatch.setattr(wrangle_module, "SQLUtil", Recorder)
    with pytest.raises(binascii.Error):
        WrangleC().run_step(sales, sql_step(None, encoded="U0VMRUNU1"))
    with pytest.raises(UnicodeDecodeError):
        WrangleC().run_step(sales, sql_step(None, encoded=base64.b64encode(b"SELECT '\xff'").decode()))
    assert calls == []
    with pytest.raises(KeyError):
        WrangleC._step_run_sql(WrangleC(), sales, Step())


def test_errors_of_the_query_pass_unchanged(sales):
    import duckdb

    with pytest.raises(duckdb.Error, match="nope"):
        WrangleC().run_step(sales, sql_step("SELECT nope FROM t"))


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT total FROM t", "SELECT total FROM table__4__sql"),
        ("SELECT t.a, 't', 'it''s t' FROM t", "SELECT table__4__sql.a, 't', 'it''s t' FROM table__4__sql"),
        (
            'SELECT "t", "t""x", x.t FROM "t" -- from t\n/* t */',
            'SELECT table__4__sql, "t""x", x.t FROM table__4__sql -- from t\n/* t */',
        ),
        ("SELECT t_1, t2, _t FROM t", "SELECT t_1, t2, _t FROM table__4__sql"),
        ("SELECT 'unterminated t", "SELECT 'unterminated t"),
        # a backslash escapes a quote only in E'...'; dollar-quoted texts end at the same delimiter; comments nest
        ("SELECT E'it\\'s t', e'\\\\', 'a\\' FROM t", "SELECT E'it\\'s t', e'\\\\', 'a\\' FROM table__4__sql"),
        ("SELECT $$ t $$, $q$ it's $$ t $q$, $1 FROM t", "SELECT $$ t $$, $q$ it's $$ t $q$, $1 FROM table__4__sql"),
        ("SELECT /* a /* b */ it's t */ a FROM t", "SELECT /* a /* b */ it's t */ a FROM table__4__sql"),
    ],
)
def test_table_name_is_replaced_as_a_whole_identifier(sql, expected):
    assert SQLUtil.prepare_sql_table_name(sql=sql, table_name="t") == expected
