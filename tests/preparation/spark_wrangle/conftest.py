"""One local Spark session for this process (started by test_wrangle_spark.py,
never beside the PySpark stand-in of the engine tests)."""

import os
import signal
import sys
import warnings

import pytest


@pytest.fixture(scope="session", autouse=True)
def spark():
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession

    # The context takes SIGINT for a handler of its own (it cancels the context's jobs) and keeps it after it
    # stops: this process's Ctrl-C stays Python's own, as every test here and the check after each one expect.
    interrupt = signal.getsignal(signal.SIGINT)
    session = (
        SparkSession.builder.master("local[1]")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .getOrCreate()
    )
    signal.signal(signal.SIGINT, interrupt)
    session.sparkContext.setLogLevel("OFF")
    warnings.filterwarnings("ignore", module="pyspark")
    yield session
    session.stop()
