"""Fixtures of the preparation tests."""
import os
import sys

import pytest

STAND_INS = os.path.join(os.path.dirname(__file__), "stand_ins")
_STAND_IN_MODULES = ("pyspark", "dask_cuda")


@pytest.fixture
def stand_ins(monkeypatch):
    """Puts the stand-ins of PySpark and dask-cuda on the path for one test and
    forgets them afterwards, so no other test sees them."""
    monkeypatch.syspath_prepend(STAND_INS)
    yield STAND_INS
    for name in list(sys.modules):
        if name.split(".")[0] in _STAND_IN_MODULES:
            del sys.modules[name]
