"""Runs the Spark steps (spark_wrangle/) in a pytest process of their own, with a
real local session: the engine tests of this process use a PySpark stand-in."""

import importlib.util
import os
import shutil
import sys

import pandas as pd
import pytest

import child_processes

HERE = os.path.dirname(__file__)


@pytest.mark.skipif(
    importlib.util.find_spec("pyspark") is None or shutil.which("java") is None,
    reason="needs pyspark and a Java runtime",
)
@pytest.mark.skipif(int(pd.__version__.split(".")[0]) >= 3, reason="pyspark.pandas needs pandas < 3")
def test_spark_steps_in_their_own_process():
    env = {**os.environ, "NVX_SPARK_SESSION_RUN": "1"}
    proc = child_processes.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-n",
            "0",  # one Spark session, one process
            os.path.join(HERE, "spark_wrangle"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        cwd=os.path.dirname(os.path.dirname(HERE)),
    )
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-3000:]
