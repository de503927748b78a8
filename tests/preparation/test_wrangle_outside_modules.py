"""The stand-ins for the platform modules that the step engine binds."""

import pandas as pd
import pytest

from norvanecore.api_base import ConnConfFactory, InMemoryConnConf, LocalDatasetConnConf
from norvanecore.uncompiled import SQLHelper
from norvanecore.util import CodeMetaUtil, SQLUtil


def test_connection_factory_kinds():
    assert ConnConfFactory.create_or_get(None) is None
    assert isinstance(
        ConnConfFactory.create_or_get({"conn_type": "LOCAL_DATASET", "file_path": "a.csv"}), LocalDatasetConnConf
    )
    conn = ConnConfFactory.create_or_get('{"conn_type": "IN_MEMORY"}')
    assert isinstance(conn, InMemoryConnConf) and conn.df is None
    assert ConnConfFactory.create_or_get(conn) is conn


CODE = """
import os

def helper(x):
    return x

@worker_required
def main(df, n, *rest):
    def inner(): pass
    return df

@tools.worker_required()
def remote(df):
    os.system("never run")
"""


def test_code_meta_is_parsed_never_run():
    last = CodeMetaUtil.get_last_function(CODE)
    assert last.name == "remote" and [a.arg for a in last.args.args] == ["df"]
    assert CodeMetaUtil.get_last_function("x = 1") is None
    assert [CodeMetaUtil.is_worker_required(CODE, name) for name in ("helper", "main", "remote", "nope")] == [
        False,
        True,
        True,
        False,
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT * FROM sales", "SELECT * FROM table__4__sql"),
        ('SELECT s.a FROM "sales" s JOIN sales_2 ON 1', "SELECT s.a FROM table__4__sql s JOIN sales_2 ON 1"),
        ("select sales.a from sales", "select table__4__sql.a from table__4__sql"),
    ],
)
def test_prepare_sql_table_name(sql, expected):
    assert SQLUtil.prepare_sql_table_name(sql=sql, table_name="sales") == expected


def test_run_sql_over_the_frame():
    duckdb = pytest.importorskip("duckdb")
    frame = pd.DataFrame({"a": [1, 2, 3]})
    result = SQLHelper.run_sql(
        query=duckdb.query, table__4__sql=frame, sql="SELECT sum(a) AS s FROM table__4__sql WHERE a > 1"
    )
    assert isinstance(result, pd.DataFrame) and result["s"].tolist() == [5]
