"""Stand-in for the platform's ``uncompiled`` module: code that must stay Python."""

from __future__ import annotations


class SQLHelper:
    """Runs SQL on a data frame through DuckDB."""

    @staticmethod
    def run_sql(query, table__4__sql, sql: str):
        """Run ``sql`` with DuckDB's ``query`` function, which finds the frame by its
        local name ``table__4__sql`` here; the result is a pandas frame."""
        return query(sql).df()
