"""Fixtures of the preparation tests."""

import os
import sys

import pytest

STAND_INS = os.path.join(os.path.dirname(__file__), "stand_ins")
_STAND_IN_MODULES = ("pyspark", "dask_cuda")


@pytest.fixture
def stand_ins(monkeypatch):
    """Puts the stand-ins of PySpark and dask-cuda on the path for one test and
    forgets them afterwards, so no other test sees them. A real PySpark that an
    earlier test imported (MLflow imports it when it is installed) is set aside
    meanwhile, or the test would get it instead of the stand-in."""
    real = {name: sys.modules.pop(name) for name in list(sys.modules) if name.split(".")[0] in _STAND_IN_MODULES}
    monkeypatch.syspath_prepend(STAND_INS)
    yield STAND_INS
    for name in list(sys.modules):
        if name.split(".")[0] in _STAND_IN_MODULES:
            del sys.modules[name]
    sys.modules.update(real)


RAPIDS_STAND_INS = os.path.join(os.path.dirname(__file__), "rapids_stand_ins")
_RAPIDS_MODULES = ("cudf", "dask_cudf", "_rapids_frames")

# The Spark steps run against a real session in a pytest process of their own
# (test_wrangle_spark.py starts it), never beside the PySpark stand-in.
collect_ignore = [] if os.environ.get("NVX_SPARK_SESSION_RUN") else ["spark_wrangle"]


@pytest.fixture
def rapids(monkeypatch):
    """The pandas-backed cuDF and dask-cuDF stand-ins, for one test: (cudf, dask_cudf)."""
    monkeypatch.syspath_prepend(RAPIDS_STAND_INS)
    import cudf
    import dask_cudf

    yield cudf, dask_cudf
    for name in list(sys.modules):
        if name.split(".")[0] in _RAPIDS_MODULES:
            del sys.modules[name]


@pytest.fixture
def catalogue_rows(monkeypatch):
    """A copy of the formula catalogue's rows, read by the step engine in place of the library's own
    (the test changes them in place)."""
    import norvanecore.wrangle as wrangle_module
    from norvanecore.wrangle2 import WrangleC2

    rows = [list(r) for r in WrangleC2.arr_fn]

    class Catalogue:
        arr_fn = rows

    monkeypatch.setattr(wrangle_module, "WrangleC2", Catalogue)
    return rows
