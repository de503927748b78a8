"""Fixtures of the workflow task tests: the Airflow stand-in (packages/airflow) importable for one test, or no Airflow
at all."""

import os
import sys

import pytest

PACKAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packages")


def _forget():
    for name in [n for n in sys.modules if n == "airflow" or n.startswith("airflow.")]:
        del sys.modules[name]


@pytest.fixture
def airflow(monkeypatch):
    """The stand-in first on sys.path and freshly imported, so its variable store starts empty; gone from sys.path
    and sys.modules after the test. Gives `airflow.models` (script `Variable.store` and `Variable.fail_at`)."""
    _forget()
    monkeypatch.syspath_prepend(PACKAGES)
    import airflow.models

    try:
        yield airflow.models
    finally:
        _forget()


@pytest.fixture
def no_airflow(monkeypatch):
    """Importing airflow fails (ModuleNotFoundError), whatever the environment holds."""
    _forget()
    monkeypatch.setitem(sys.modules, "airflow", None)
    monkeypatch.setitem(sys.modules, "airflow.models", None)
    yield
