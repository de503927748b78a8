"""A stand-in of Apache Airflow for the workflow task tests: only `airflow.models` with `Param` and `Variable`.

The real package configures logging on import, writes under AIRFLOW_HOME and needs a migrated database, so the
tests put this one first on sys.path instead (standin_airflow.py)."""
