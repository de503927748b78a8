"""Compute engines: Spark (through a recording stand-in of PySpark), Dask on a
real in-process cluster, RAPIDS Dask through a stand-in of dask-cuda, the
engine dispatch, the engines facade and the data-frame helpers."""

import base64
import json
import os
import socket
import sys
import types
import typing

import numpy as np
import pandas as pd
import pytest

from log_capture import listening

import norvanecore.engine_assist as ea
from norvanecore.api_base import ConnConf, EngConf, S3ConnConf, SparkEngConf
from norvanecore.core_spec import CoreSpec, NVXConn, NVXEng

INSTANCE = "w1"
NAMESPACE = "ns1"
DEFAULT_IMAGE = "docker.io/norvaneai/norvane-spark:24.8.0"
STAND_INS = os.path.join(os.path.dirname(__file__), "stand_ins")


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch):
    """Every test starts with the process-wide engine state of a fresh load."""
    for cls, name, value in [
        (ea.SparkHelper, "_singleton_session", None),
        (ea.SparkHelper, "_executing_in_user_session", True),
        (ea.DaskHelper, "_singleton_client", None),
        (ea.RapidsDaskHelper, "_singleton_client", None),
        (ea.EngineAssist, "_worker_singleton_dist_eng_conf", None),
    ]:
        monkeypatch.setattr(cls, name, value)


@pytest.fixture
def records(caplog):
    """Records of the core and engines loggers (they do not propagate), at DEBUG."""
    with listening(caplog, "norvane.core", "norvane.core.engines") as logs:
        yield logs


def messages(logs, level=None):
    return [r.getMessage() for r in logs.records if level is None or r.levelname == level]


class Worker:
    """The run-time context of a process on a Kubernetes worker, through the
    real core_scope_glbl: environment variables and its is_k8s flag."""

    def __init__(self, monkeypatch):
        self.mp = monkeypatch
        scope = ea.core_scope_glbl
        monkeypatch.setattr(scope, "is_k8s", True)
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", INSTANCE)
        monkeypatch.setenv("NVX_NAMESPACE", NAMESPACE)
        monkeypatch.delenv("NVX_DISTRIBUTED_CONF", raising=False)
        for name in ("NVX_K8S_API_SERVER_URL", "NVX_K8S_SERVICE_DNS_SUFFIX", "NVX_SPARK_IMAGE_REGISTRY"):
            monkeypatch.delenv(name, raising=False)
        self.probe(False)

    def distributed(self, conf: dict):
        raw = base64.b64encode(json.dumps(conf).encode()).decode()
        self.mp.setenv("NVX_DISTRIBUTED_CONF", raw)

    def probe(self, answer: bool):
        self.mp.setattr(ea.SparkHelper, "is_spark_active_on_worker", staticmethod(lambda: answer))


@pytest.fixture
def spark(stand_ins):
    """The PySpark stand-in, reset."""
    import pyspark.pandas.config as ps_config
    import pyspark.sql

    pyspark.sql.reset()
    ps_config.options.clear()
    return types.SimpleNamespace(SparkSession=pyspark.sql.SparkSession, options=ps_config.options)


@pytest.fixture
def worker(monkeypatch, spark):
    return Worker(monkeypatch)


def settings(session) -> dict:
    return dict(session.conf.getAll())


def user_session(spark):
    """A session the user made without the helper, active in the process."""
    from pyspark import SparkConf

    conf = SparkConf().set("spark.app.name", "mine").set("spark.hadoop.fs.s3a.secret.key", "USER-SECRET")
    return spark.SparkSession.builder.config(conf=conf).getOrCreate()


S3_FULL = dict(
    conn_type="S3",
    aws_access_key_id="AKIA-ID",
    aws_secret_access_key="S3CRET-VALUE",
    endpoint_url="http://minio:9000",
    aws_session_token="TOKEN-VALUE",
)


# ---------------------------------------------------------------------------
# Module load and data-frame helpers
# ---------------------------------------------------------------------------


def test_module_loads_without_engine_libraries(run_python):
    out = run_python(
        """
        import sys, typing
        import norvanecore.engine_assist as ea
        print(sorted(m for m in ("pyspark", "dask", "distributed", "dask_cuda", "cudf", "dask_cudf") if m in sys.modules))
        args = typing.get_args(ea.AllEngineTypes)
        print(args[0] is ea.pd.DataFrame, [a.__forward_arg__ for a in args[1:]])
        print(issubclass(ea.SparkError, RuntimeError), ea.TYPE_CHECKING, ea.os.path.sep)
        print(ea.SparkHelper.logger.name, ea.DaskHelper.logger.name, ea.EngineAssist.logger.name)
        """
    ).check()
    lines = out.stdout.splitlines()
    assert lines[0] == "[]"
    assert lines[1] == "True ['SparkPandasDataFrame', 'DaskDataFrame', 'RapidsDataFrame', 'RapidsDaskDataFrame']"
    assert lines[2] == "True False /"
    assert lines[3] == "norvane.core.engines norvane.core norvane.core"


@pytest.mark.parametrize(
    "cls, name, declared",
    [
        ("SparkHelper", "_singleton_session", typing.Optional["SparkSession"]),  # noqa: F821 (declared texts)
        ("DaskHelper", "_singleton_client", typing.Optional["DaskClient"]),  # noqa: F821
        ("RapidsDaskHelper", "_singleton_client", typing.Optional["DaskClient"]),  # noqa: F821
        ("EngineAssist", "_worker_singleton_dist_eng_conf", typing.Optional[EngConf]),
    ],
)
def test_declared_types_of_the_class_state(cls, name, declared):
    # what a class body's annotation gives: forward references, not plain texts
    assert getattr(ea, cls).__annotations__ == {name: declared}


@pytest.mark.parametrize(
    "dtypes, others, dates",
    [
        ({}, {}, None),
        ({"a": "int64", "b": "object"}, {"a": "int64", "b": "object"}, None),
        ({"d2": "datetime64[ns]", "d1": "datetime64[ns, UTC]"}, {}, ["d2", "d1"]),
        ({"a": "int64", "d": "datetime64[ns]", "s": "object"}, {"a": "int64", "s": "object"}, ["d"]),
        # the test is a case-sensitive prefix: none of these is a date
        (
            {"x": "Datetime64", "y": "timedelta64[ns]", "z": "date"},
            {"x": "Datetime64", "y": "timedelta64[ns]", "z": "date"},
            None,
        ),
    ],
)
def test_split_dates(dtypes, others, dates):
    before = dict(dtypes)
    assert ea.DataFrameUtil.split_dates(dtypes) == (others, dates)
    assert dtypes == before


@pytest.mark.parametrize("bad", [None, 5, {"a": 3}])
def test_split_dates_refuses_what_is_not_a_type_mapping(bad):
    with pytest.raises(AttributeError):
        ea.DataFrameUtil.split_dates(bad)


@pytest.mark.parametrize(
    "frame, expected",
    [
        (pd.DataFrame(), {}),
        (
            pd.DataFrame({"n": [1], "s": ["x"], "t": pd.to_datetime(["2024-01-01"])}),
            {"n": "int64", "s": "object", "t": "datetime64[ns]"},
        ),
        # two columns of one label: the later one's type
        (pd.DataFrame([[1, "x"]], columns=["c", "c"]), {"c": "object"}),
        # what pandas 2 names them, whatever the pandas: workers of either version read the names
        (
            pd.DataFrame(
                {
                    "o": pd.Series(["x"], dtype=object),
                    "s": pd.Series(["x"], dtype=pd.StringDtype(na_value=np.nan)),
                    "string": pd.Series(["x"], dtype="string"),
                    "us": pd.Series(["2024-01-01"], dtype="datetime64[us]"),
                    "s_zoned": pd.Series(["2024-01-01"], dtype="datetime64[s]").dt.tz_localize("UTC"),
                    "span": pd.Series([1], dtype="timedelta64[us]"),
                }
            ),
            {
                "o": "object",
                "s": "object",
                "string": "string",
                "us": "datetime64[ns]",
                "s_zoned": "datetime64[ns, UTC]",
                "span": "timedelta64[us]",
            },
        ),
    ],
)
def test_get_df_dtype_dict(frame, expected):
    got = ea.DataFrameUtil.get_df_dtype_dict(frame)
    assert type(got) is dict and got == expected and list(got) == list(expected)


def test_get_df_dtype_dict_feeds_split_dates():
    frame = pd.DataFrame({"when": pd.to_datetime(["2024-01-01"]).tz_localize("UTC"), "v": [1.5]})
    assert ea.DataFrameUtil.split_dates(ea.DataFrameUtil.get_df_dtype_dict(df=frame)) == ({"v": "float64"}, ["when"])
    with pytest.raises(AttributeError):
        ea.DataFrameUtil.get_df_dtype_dict(object())


# ---------------------------------------------------------------------------
# Spark: small operations
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "total, request_mb",
    [
        (0, 384),
        (383, 384),
        (384, 0),
        (1024, 640),
        (3839, 3455),
        (3840, 3455),
        (4096, 3711),
        (8192, 7448),
        (10000, 9091),
    ],
)
def test_executor_memory_request(total, request_mb):
    assert ea.SparkHelper._calculate_spark_memory_request(total) == request_mb


@pytest.mark.parametrize("length, chars", [((), 64), ((8,), 16), ((0,), 0)])
def test_generate_secret(length, chars):
    secrets = {ea.SparkHelper.generate_secret(*length) for _ in range(3)}
    for secret in secrets:
        assert len(secret) == chars and set(secret) <= set("0123456789abcdef")
    assert len(secrets) == (3 if chars else 1)


@pytest.mark.parametrize(
    "fields, initial, expected",
    [
        (
            dict(aws_access_key_id="A", aws_secret_access_key="S"),
            True,
            {
                "spark.hadoop.fs.s3a.path.style.access": "true",
                "spark.hadoop.fs.s3a.access.key": "A",
                "spark.hadoop.fs.s3a.secret.key": "S",
            },
        ),
        (
            dict(aws_access_key_id="A", aws_secret_access_key="S", endpoint_url="", aws_session_token=""),
            True,
            {
                "spark.hadoop.fs.s3a.path.style.access": "true",
                "spark.hadoop.fs.s3a.access.key": "A",
                "spark.hadoop.fs.s3a.secret.key": "S",
            },
        ),
        (
            dict(aws_access_key_id="A", aws_secret_access_key="S", endpoint_url="http://e", aws_session_token="T"),
            False,
            {
                "fs.s3a.path.style.access": "true",
                "fs.s3a.access.key": "A",
                "fs.s3a.secret.key": "S",
                "fs.s3a.endpoint": "http://e",
                "fs.s3a.session.token": "T",
            },
        ),
    ],
)
def test_hadoop_conf_of_object_storage(fields, initial, expected):
    got = ea.SparkHelper.get_hadoop_conf_dict(S3ConnConf(**fields), for_initial_spark_session=initial)
    assert list(got.items()) == list(expected.items())


def test_hadoop_conf_of_other_connections_is_none():
    assert ea.SparkHelper.get_hadoop_conf_dict(ConnConf(conn_type=NVXConn.LOCAL_DATASET), True) is None
    assert ea.SparkHelper.get_hadoop_conf_dict(None, False) is None


@pytest.fixture
def closed_port():
    """A loopback port that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def socket_spy(monkeypatch):
    made = []

    class Spy(socket.socket):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            made.append(self)

    monkeypatch.setattr(socket, "socket", Spy)
    return made


@pytest.mark.parametrize(
    "ui_listens, driver_listens, answer, sockets",
    [(True, False, True, 1), (False, True, True, 2), (False, False, False, 2)],
)
def test_probe_of_the_loopback_ports(
    monkeypatch, listener, closed_port, socket_spy, ui_listens, driver_listens, answer, sockets
):
    monkeypatch.setattr(CoreSpec, "SPARKUI_PORT", listener if ui_listens else closed_port)
    monkeypatch.setattr(CoreSpec, "SPARK_DISTRIBUTED_DRIVER_PORT", listener if driver_listens else closed_port)
    assert ea.SparkHelper.is_spark_active_on_worker() is answer
    # one socket per port tried, none left open
    assert len(socket_spy) == sockets and all(s.fileno() == -1 for s in socket_spy)
    assert len({id(s) for s in socket_spy}) == sockets


# ---------------------------------------------------------------------------
# Spark: the session and its settings
# ---------------------------------------------------------------------------

DIST = {"initial_count": 2, "memory_mb": 4096, "cpu_units": 1500}
DIST_SETTINGS = {
    "spark.app.name": "norvane-spark-w1",
    "spark.driver.extraClassPath": "/opt/spark/jars/*",
    "spark.kubernetes.container.image": DEFAULT_IMAGE,
    "spark.executor.extraClassPath": "/opt/spark/jars/*",
    "spark.ui.port": "4040",
    "spark.submit.deployMode": "client",
    "spark.kubernetes.namespace": NAMESPACE,
    "spark.kubernetes.driver.pod.name": "nvx-pod-wn-w1",
    "spark.driver.host": "nvx-svc-wn-w1.ns1.svc.cluster.local",
    "spark.authenticate": "true",
    "spark.kubernetes.executor.request.cores": "1500m",
    "spark.kubernetes.memoryOverheadFactor": "0.1",
    "spark.executor.memory": "3711m",
    "spark.executor.instances": "2",
    "spark.dynamicAllocation.enabled": "false",
}


def test_plain_worker_session(worker, spark):
    session = ea.SparkHelper.get_or_create_session()
    assert settings(session) == {
        "spark.app.name": "norvane-spark-w1",
        "spark.driver.extraClassPath": "/opt/spark/jars/*",
        "spark.ui.port": "4040",
    }
    assert session.master is None and session.app_name == "norvane-spark-w1"
    assert ea.SparkHelper._singleton_session is session
    assert spark.options == {"compute.ops_on_diff_frames": True}


@pytest.mark.parametrize(
    "dist, expected, absent",
    [
        (DIST, DIST_SETTINGS, ["spark.dynamicAllocation.maxExecutors"]),
        (
            {**DIST, "max_count": 0},
            {
                "spark.dynamicAllocation.enabled": "true",
                "spark.dynamicAllocation.maxExecutors": "0",
                "spark.dynamicAllocation.initialExecutors": "2",
                "spark.dynamicAllocation.minExecutors": "2",
            },
            [],
        ),
        (
            {**DIST, "max_count": "6", "initial_count": "3"},
            {
                "spark.dynamicAllocation.maxExecutors": "6",
                "spark.executor.instances": "3",
                "spark.dynamicAllocation.minExecutors": "3",
            },
            [],
        ),
        ({**DIST, "node_selector": "gpu: true"}, {"spark.kubernetes.node.selector.gpu": "true"}, []),
        ({**DIST, "image": "reg.example/spark:9"}, {"spark.kubernetes.container.image": "reg.example/spark:9"}, []),
        ({**DIST, "memory_mb": 1024}, {"spark.executor.memory": "640m"}, []),
        ({**DIST, "memory_mb": 384}, {"spark.executor.memory": "0m"}, []),
    ],
)
def test_distributed_worker_settings(worker, dist, expected, absent):
    worker.distributed(dist)
    session = ea.SparkHelper.get_or_create_session()
    got = settings(session)
    assert {k: got.get(k) for k in expected} == expected
    assert not set(absent) & set(got)
    assert all(isinstance(v, str) for v in got.values())
    secret = got["spark.authenticate.secret"]
    assert len(secret) == 64 and set(secret) <= set("0123456789abcdef")
    assert session.master == "k8s://https://kubernetes.default.svc:443"


@pytest.mark.parametrize(
    "max_count, shown", [(None, "not configured"), (0, "not configured"), (7, "7"), (2**63, str(2**63))]
)
def test_distributed_settings_are_logged(worker, records, max_count, shown):
    worker.distributed(DIST if max_count is None else {**DIST, "max_count": max_count})
    ea.SparkHelper.get_or_create_session()
    assert (
        f"Enabling distributed Spark using executor settings:\nimage: {DEFAULT_IMAGE} \nmemory mb: 4096 "
        f"\ncpu units: 1500 \ncount: 2 \nautoscale max: {shown} "
    ) in messages(records, "DEBUG")


def test_cluster_addresses_are_settings(worker, monkeypatch):
    monkeypatch.setenv("NVX_K8S_API_SERVER_URL", "https://api.internal:6443")
    monkeypatch.setenv("NVX_K8S_SERVICE_DNS_SUFFIX", ".svc.corp")
    monkeypatch.setenv("NVX_SPARK_IMAGE_REGISTRY", "registry.corp/nvx")
    worker.distributed(DIST)
    session = ea.SparkHelper.get_or_create_session()
    got = settings(session)
    assert session.master == "k8s://https://api.internal:6443"
    assert got["spark.driver.host"] == "nvx-svc-wn-w1.ns1.svc.corp"
    assert got["spark.kubernetes.container.image"] == "registry.corp/nvx/norvane-spark:24.8.0"


def test_order_of_caller_settings(worker):
    session = ea.SparkHelper.get_or_create_session(
        conn_conf=S3ConnConf(aws_access_key_id="A", aws_secret_access_key="S"),
        user_conf_dict={"spark.ui.port": 5000, "spark.user.flag": 1, 7: True},
        extra_conf_dict={"spark.driver.extraClassPath": "/x/*"},
    )
    got = settings(session)
    assert got["spark.ui.port"] == "4040"  # the platform's settings win over the user's
    assert got["spark.driver.extraClassPath"] == "/x/*"  # the last settings win over all
    assert got["spark.user.flag"] == "1" and got["7"] == "True"
    assert got["spark.hadoop.fs.s3a.access.key"] == "A"
    session2 = ea.SparkHelper.get_or_create_session()
    assert session2 is session
    ea.SparkHelper.delete_session()
    assert (
        settings(ea.SparkHelper.get_or_create_session(extra_conf_dict={"spark.ui.port": 5000}))["spark.ui.port"]
        == "5000"
    )


def test_connection_kinds_are_logged(worker, records):
    ea.SparkHelper.get_or_create_session(conn_conf=ConnConf(conn_type=NVXConn.LOCAL_DATASET))
    assert "Connection info provided but this type of connection is not used for Spark Session." in messages(records)
    assert not any(k.startswith("spark.hadoop") for k in settings(ea.SparkHelper._singleton_session))


def test_cached_session_ignores_arguments(worker, records):
    first = ea.SparkHelper.get_or_create_session(executing_in_user_session=False)
    records.clear()
    again = ea.SparkHelper.get_or_create_session(S3ConnConf(), {"a": 1}, {"b": 2}, True)
    assert again is first
    assert ea.SparkHelper._executing_in_user_session is False
    assert messages(records) == [
        "Creating or getting Spark session",
        "Returning singleton Spark session that was created before",
    ]


def test_configuration_dump_masks_secrets(worker, records):
    worker.distributed(DIST)
    ea.SparkHelper.get_or_create_session(
        conn_conf=S3ConnConf(**{k: v for k, v in S3_FULL.items() if k != "conn_type"}),
        # keys and values holding a byte that is not UTF-8 are shown or masked too
        user_conf_dict={"spark.db.password": "PW-VALUE", "spark.\udcff.password": "PW2-VALUE", "spark.note": "n\udcff"},
        executing_in_user_session=False,
    )
    got = settings(ea.SparkHelper._singleton_session)
    dumps = [m for m in messages(records) if m.startswith("Creating new Spark context with config:\n")]
    assert len(dumps) == 1
    dump = dumps[0]
    assert "spark.app.name: norvane-spark-w1\n" in dump and "spark.ui.port: 4040\n" in dump
    assert "spark.note: n\udcff\n" in dump
    for secret in (got["spark.authenticate.secret"], "S3CRET-VALUE", "TOKEN-VALUE", "AKIA-ID", "PW-VALUE", "PW2-VALUE"):
        assert secret not in "\n".join(messages(records))
    assert "spark.authenticate.secret: " in dump and "spark.hadoop.fs.s3a.endpoint: http://minio:9000\n" in dump


def test_user_session_gets_no_dump(worker, records):
    ea.SparkHelper.get_or_create_session(executing_in_user_session=True)
    assert not [m for m in messages(records) if m.startswith("Creating new Spark context")]


def test_session_made_elsewhere_is_replaced(worker, spark, records):
    mine = user_session(spark)
    session = ea.SparkHelper.get_or_create_session()
    assert mine.stopped and session is not mine and ea.SparkHelper._singleton_session is session
    assert "There is an active Spark session, will stop existing session and re-create" in messages(records, "WARNING")
    dump = [m for m in messages(records) if m.startswith("Existing Spark session conf:\n")]
    assert len(dump) == 1 and "spark.app.name" in dump[0] and "USER-SECRET" not in dump[0]


@pytest.mark.parametrize(
    "broken, warning",
    [("read", "Could not read existing Spark session"), ("stop", "Could not stop existing Spark session")],
)
def test_failures_with_the_session_made_elsewhere_are_logged(worker, spark, records, broken, warning):
    mine = user_session(spark)
    if broken == "read":
        mine.sparkContext.getConf = None
    else:
        mine.stop_error = RuntimeError("jvm gone")
    session = ea.SparkHelper.get_or_create_session()
    assert ea.SparkHelper._singleton_session is session
    found = [r for r in records.records if r.getMessage() == warning]
    assert found and found[0].levelname == "WARNING" and found[0].exc_info[1] is not None


def _set_env(name, value):
    return lambda w: w.mp.setenv(name, value)


@pytest.mark.parametrize(
    "prepare, error, text",
    [
        (
            lambda w: w.mp.setattr(ea.core_scope_glbl, "is_k8s", False),
            ea.SparkError,
            "Spark currently only runs on Norvane AI Kubernetes Workers",
        ),
        (lambda w: w.mp.delenv("K8S_WORKER_NODE_INSTANCE_ID"), AssertionError, "No Kubernetes instance id found"),
        (lambda w: w.distributed({"memory_mb": 1, "cpu_units": 1}), AssertionError, ""),
        (lambda w: w.distributed({"initial_count": 1, "cpu_units": 1}), AssertionError, ""),
        (lambda w: w.distributed({"initial_count": 1, "memory_mb": 1}), AssertionError, ""),
        (lambda w: w.distributed({**DIST, "memory_mb": "lots"}), ValueError, "invalid literal"),
        (
            lambda w: w.distributed({**DIST, "node_selector": "gpu"}),
            ValueError,
            "Kubernetes node selector 'gpu' is not correct. It must be in 'label: value' format",
        ),
        (lambda w: w.distributed({**DIST, "node_selector": "a:b:c"}), ValueError, "node selector 'a:b:c'"),
        (_set_env("NVX_DISTRIBUTED_CONF", "%%%"), ValueError, ""),
    ],
)
def test_refused_session_leaves_the_users_session_alive(worker, spark, prepare, error, text):
    mine = user_session(spark)
    prepare(worker)
    with pytest.raises(error) as raised:
        ea.SparkHelper.get_or_create_session(executing_in_user_session=False)
    assert text in str(raised.value)
    assert not mine.stopped and spark.SparkSession.getActiveSession() is mine
    assert ea.SparkHelper._singleton_session is None
    assert ea.SparkHelper._executing_in_user_session is False
    assert len(spark.SparkSession.built) == 1


@pytest.mark.parametrize("pandas_version, refused", [("3.1.2", True), ("2.3.3", False)])
def test_spark_engine_beside_a_pandas_that_pyspark_pandas_cannot_import(
    worker, spark, monkeypatch, pandas_version, refused
):
    import sys

    import pandas
    import pyspark

    monkeypatch.setattr(pandas, "__version__", pandas_version)
    monkeypatch.setattr(pyspark, "__version__", "4.3.0", raising=False)
    monkeypatch.setitem(sys.modules, "pyspark.pandas", None)  # its import fails, as pyspark 4.3's does on pandas 3
    with pytest.raises(ImportError) as raised:
        ea.SparkHelper.get_or_create_session()
    if refused:
        assert str(raised.value).startswith(
            "The Spark engine needs pandas below 3: pyspark 4.3.0 (pyspark.pandas) does not work "
            f"with pandas {pandas_version}."
        )
        assert isinstance(raised.value.__cause__, ImportError)
    else:
        assert "needs pandas below 3" not in str(raised.value)
    # refused before any session is made
    assert ea.SparkHelper._singleton_session is None and spark.SparkSession.built == []


def test_session_of_another_process_refuses(worker, spark):
    worker.probe(True)
    with pytest.raises(ea.SparkError) as raised:
        ea.SparkHelper.get_or_create_session()
    assert str(raised.value).startswith(
        "There is already a Spark session active on this Worker (w1), running on "
        "another process. Please shut down the other process"
    )
    # with a session of its own in the process, the answering port is that session's
    user_session(spark)
    assert ea.SparkHelper.get_or_create_session() is ea.SparkHelper._singleton_session


def test_failing_build_leaves_the_cache_empty(worker, spark):
    spark.SparkSession.fail_create = OSError("no JVM")
    with pytest.raises(OSError, match="no JVM"):
        ea.SparkHelper.get_or_create_session()
    assert ea.SparkHelper._singleton_session is None


# ---------------------------------------------------------------------------
# Spark: storage settings, job description, teardown
# ---------------------------------------------------------------------------


def test_update_hadoop_conf_creates_a_user_session(worker, records):
    session = ea.SparkHelper.update_hadoop_conf({"fs.s3a.endpoint": 9000, "fs.s3a.secret.key": "HIDE-ME"})
    assert ea.SparkHelper._singleton_session is session
    assert session.sparkContext._jsc.hadoopConfiguration().settings == {
        "fs.s3a.endpoint": "9000",
        "fs.s3a.secret.key": "HIDE-ME",
    }
    assert not [m for m in messages(records) if m.startswith("Updating Spark hadoop")]


def test_update_hadoop_conf_dump(worker, records):
    ea.SparkHelper.get_or_create_session(executing_in_user_session=False)
    ea.SparkHelper.update_hadoop_conf({})
    ea.SparkHelper.update_hadoop_conf(conf_dict={"fs.s3a.endpoint": "http://e", "fs.s3a.session.token": "TKN"})
    dumps = [m for m in messages(records) if m.startswith("Updating Spark hadoop context with config:\n")]
    assert dumps[0] == "Updating Spark hadoop context with config:\n"
    assert dumps[1].startswith("Updating Spark hadoop context with config:\nfs.s3a.endpoint: http://e\n")
    assert "TKN" not in dumps[1] and "fs.s3a.session.token: " in dumps[1]


def test_update_hadoop_conf_of_none(worker):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        ea.SparkHelper.update_hadoop_conf(None)
    assert ea.SparkHelper._singleton_session is not None


def test_job_description(worker):
    with pytest.raises(AssertionError, match="No Spark session found"):
        ea.SparkHelper.update_dist_engine_job_description("step 1")
    session = ea.SparkHelper.get_or_create_session()
    assert ea.SparkHelper.update_dist_engine_job_description(desc="step 2") is None
    assert session.sparkContext.job_descriptions == ["step 2"]


def test_delete_session(worker, records):
    worker.distributed(DIST)
    first = ea.SparkHelper.get_or_create_session()
    records.clear()
    ea.SparkHelper.delete_session()
    ea.SparkHelper.delete_session()
    assert first.stopped and ea.SparkHelper._singleton_session is None
    assert messages(records, "INFO") == [
        "Deleted Spark session",
        "There is no existing Spark session created by Norvane AI. If you manually created a Spark session, you can "
        "call stop() method of the session object.",
    ]
    second = ea.SparkHelper.get_or_create_session()
    assert second is not first
    assert settings(second)["spark.authenticate.secret"] != settings(first)["spark.authenticate.secret"]


def test_delete_session_when_stopping_fails(worker, records):
    session = ea.SparkHelper.get_or_create_session()
    session.stop_error = RuntimeError("stuck")
    ea.SparkHelper.delete_session()
    assert ea.SparkHelper._singleton_session is None
    warning = [r for r in records.records if r.getMessage() == "Issue stopping Spark session."]
    assert warning and warning[0].levelname == "WARNING" and str(warning[0].exc_info[1]) == "stuck"
    assert "Deleted Spark session" in messages(records, "INFO")


def test_delete_session_does_not_touch_a_session_made_elsewhere(worker, spark):
    mine = user_session(spark)
    ea.SparkHelper.delete_session()
    assert not mine.stopped


# ---------------------------------------------------------------------------
# Interrupts are never taken for ordinary failures
# ---------------------------------------------------------------------------


def _interrupt(*args, **kwargs):
    raise KeyboardInterrupt


def _break_cached_stop(spark):
    ea.SparkHelper.get_or_create_session().stop_error = KeyboardInterrupt()
    return ea.SparkHelper.delete_session


def _break_foreign_stop(spark):
    user_session(spark).stop_error = KeyboardInterrupt()
    return ea.SparkHelper.get_or_create_session


def _break_job_description(spark):
    ea.EngineAssist._worker_singleton_dist_eng_conf = SparkEngConf()
    ea.SparkHelper.update_dist_engine_job_description = staticmethod(_interrupt)
    return lambda: ea.EngineAssist.update_dist_engine_job_description("x")


def _break_factory(spark):
    ea.ConnConfFactory.create_or_get = staticmethod(_interrupt)
    return lambda: ea.engines.get_spark_session('{"conn_type": "S3"}')


@pytest.mark.parametrize("arrange", [_break_cached_stop, _break_foreign_stop, _break_job_description, _break_factory])
def test_interrupts_pass_through(worker, spark, monkeypatch, arrange):
    monkeypatch.setattr(
        ea.SparkHelper,
        "update_dist_engine_job_description",
        ea.SparkHelper.__dict__["update_dist_engine_job_description"],
    )
    monkeypatch.setattr(ea.ConnConfFactory, "create_or_get", ea.ConnConfFactory.__dict__["create_or_get"])
    call = arrange(spark)
    with pytest.raises(KeyboardInterrupt):
        call()


def test_interrupted_delete_still_forgets_the_session(worker):
    ea.SparkHelper.get_or_create_session().stop_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ea.SparkHelper.delete_session()
    assert ea.SparkHelper._singleton_session is None


# ---------------------------------------------------------------------------
# Dask and RAPIDS Dask
# ---------------------------------------------------------------------------


@pytest.fixture
def dask_clients(monkeypatch):
    """Client of dask.distributed, made to start its cluster in-process (threads,
    no dashboard); every client made is closed in teardown."""
    import dask.distributed

    real = dask.distributed.Client
    made, calls = [], []

    def client(*args, **kwargs):
        calls.append((args, kwargs))
        extra = {} if args else {"processes": False, "dashboard_address": ":0"}
        c = real(*args, **kwargs, **extra)
        made.append(c)
        return c

    monkeypatch.setattr(dask.distributed, "Client", client)
    yield types.SimpleNamespace(made=made, calls=calls)
    for c in made:
        cluster = c.cluster
        c.close()
        if cluster is not None:
            cluster.close()


@pytest.mark.parametrize("cpus, workers", [(1, 1), (2, 1), (4, 3), (6, 4), (8, 6), (16, 12), (32, 25), (64, 51)])
def test_dask_worker_count(monkeypatch, cpus, workers):
    import dask.distributed
    import multiprocessing

    calls = []
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: cpus)
    monkeypatch.setattr(
        dask.distributed, "Client", lambda *a, **k: calls.append((a, k)) or types.SimpleNamespace(status="running")
    )
    ea.DaskHelper.get_or_create_session()
    assert calls == [((), {"n_workers": workers})]


def test_dask_session_on_a_real_cluster(monkeypatch, dask_clients):
    import multiprocessing

    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 2)
    client = ea.DaskHelper.get_or_create_session(S3ConnConf(), {"a": 1}, {"b": 2}, False)
    assert dask_clients.calls == [((), {"n_workers": 1})]
    assert ea.DaskHelper._singleton_client is client and ea.RapidsDaskHelper._singleton_client is None
    assert len(client.scheduler_info()["workers"]) == 1
    assert client.submit(lambda x: x + 1, 41).result() == 42
    # while it runs, the same client is handed out again
    assert ea.DaskHelper.get_or_create_session() is client and len(dask_clients.made) == 1
    # a client that no longer runs is replaced, its cluster closed
    old_cluster = client.cluster
    client.close()
    replacement = ea.DaskHelper.get_or_create_session()
    assert replacement is not client and replacement.status == "running"
    assert old_cluster.status.name == "closed"
    assert ea.DaskHelper.update_dist_engine_job_description("x") is None


def test_rapids_dask_session(stand_ins, dask_clients):
    import dask_cuda

    dask_cuda.instances.clear()
    client = ea.RapidsDaskHelper.get_or_create_session(executing_in_user_session=False)
    assert dask_clients.calls == [((dask_cuda.instances[0],), {})]
    assert client.cluster is dask_cuda.instances[0] and ea.DaskHelper._singleton_client is None
    assert client.submit(sum, [1, 2]).result() == 3
    assert ea.RapidsDaskHelper.get_or_create_session() is client
    client.close()
    replacement = ea.RapidsDaskHelper.get_or_create_session()
    assert replacement.cluster is dask_cuda.instances[1]
    # a client made from a cluster does not close it: the helper does
    assert dask_cuda.instances[0].status.name == "closed"
    assert ea.RapidsDaskHelper.update_dist_engine_job_description(desc="x") is None


def test_missing_dask_cuda(monkeypatch):
    marker = object()
    ea.RapidsDaskHelper._singleton_client = marker
    monkeypatch.setitem(sys.modules, "dask_cuda", None)
    with pytest.raises(ImportError):
        ea.RapidsDaskHelper.get_or_create_session()
    assert ea.RapidsDaskHelper._singleton_client is marker


@pytest.mark.parametrize("helper", ["DaskHelper", "RapidsDaskHelper"])
def test_job_description_of_dask_needs_one_argument(helper):
    with pytest.raises(TypeError):
        getattr(ea, helper).update_dist_engine_job_description()
    with pytest.raises(TypeError):
        getattr(ea, helper).update_dist_engine_job_description("a", "b")


# ---------------------------------------------------------------------------
# Engine dispatch
# ---------------------------------------------------------------------------


@pytest.fixture
def helpers(monkeypatch):
    """Each engine helper records its calls and answers with a token."""
    calls = []
    for name in ("SparkHelper", "DaskHelper", "RapidsDaskHelper"):
        cls = getattr(ea, name)

        def session(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return f"session of {_name}"

        def describe(desc, _name=name):
            calls.append((_name, "describe", desc))

        monkeypatch.setattr(cls, "get_or_create_session", staticmethod(session))
        monkeypatch.setattr(cls, "update_dist_engine_job_description", staticmethod(describe))
    return calls


DEFAULT_KWARGS = dict(conn_conf=None, extra_conf_dict=None, user_conf_dict=None, executing_in_user_session=True)


@pytest.mark.parametrize(
    "eng_type, helper",
    [
        (NVXEng.SPARK, "SparkHelper"),
        ("SPARK", "SparkHelper"),
        (NVXEng.DASK, "DaskHelper"),
        ("DASK", "DaskHelper"),
        (NVXEng.RAPIDS_DASK, "RapidsDaskHelper"),
        (NVXEng.from_value("rapids_dask"), "RapidsDaskHelper"),
    ],
)
def test_dispatch_of_distributed_engines(helpers, eng_type, helper):
    conf = EngConf(eng_type=NVXEng.PANDAS)
    conf.eng_type = eng_type  # stored configurations hold plain texts
    assert ea.EngineAssist.get_or_create_session(conf) == f"session of {helper}"
    assert helpers == [(helper, (), DEFAULT_KWARGS)]
    assert ea.EngineAssist.is_distributed_engine() is True
    assert ea.EngineAssist._worker_singleton_dist_eng_conf is conf
    assert ea.EngineAssist.get_distributed_eng_type() == eng_type
    ea.EngineAssist.update_dist_engine_job_description("job")
    assert helpers[-1] == (helper, "describe", "job")


def test_dispatch_passes_every_argument(helpers):
    conn, extra, user = S3ConnConf(), {"e": 1}, {"u": 2}
    ea.EngineAssist.get_or_create_session(SparkEngConf(), conn, extra, user, False)
    assert helpers == [
        (
            "SparkHelper",
            (),
            dict(conn_conf=conn, extra_conf_dict=extra, user_conf_dict=user, executing_in_user_session=False),
        )
    ]


@pytest.mark.parametrize(
    "eng_conf",
    [
        None,
        EngConf(eng_type=NVXEng.PANDAS),
        EngConf(eng_type=NVXEng.AUTO),
        EngConf(eng_type=NVXEng.RAPIDS),
        types.SimpleNamespace(eng_type="PANDAS"),
    ],
)
def test_local_engines_get_no_session(helpers, eng_conf):
    assert ea.EngineAssist.get_or_create_session(eng_conf=eng_conf) is None
    assert helpers == [] and ea.EngineAssist.is_distributed_engine() is False
    spark_conf = SparkEngConf()
    ea.EngineAssist.get_or_create_session(spark_conf)
    ea.EngineAssist.get_or_create_session(eng_conf)
    assert ea.EngineAssist._worker_singleton_dist_eng_conf is spark_conf


def test_unknown_engine_is_refused_and_not_recorded(helpers):
    with pytest.raises(NotImplementedError, match="^Creating session for dask is not implemented$"):
        ea.EngineAssist.get_or_create_session(types.SimpleNamespace(eng_type="dask"))
    assert helpers == [] and ea.EngineAssist.is_distributed_engine() is False


def test_failed_engine_start_is_not_recorded(monkeypatch):
    def refuse(**kwargs):
        raise ea.SparkError("refused")

    monkeypatch.setattr(ea.SparkHelper, "get_or_create_session", staticmethod(refuse))
    with pytest.raises(ea.SparkError, match="refused"):
        ea.EngineAssist.get_or_create_session(SparkEngConf())
    assert ea.EngineAssist.is_distributed_engine() is False


def test_dispatch_errors():
    with pytest.raises(AttributeError):
        ea.EngineAssist.get_or_create_session(object())
    with pytest.raises(TypeError):
        ea.EngineAssist.get_or_create_session()
    with pytest.raises(AssertionError):
        ea.EngineAssist.get_distributed_eng_type()


def test_job_description_before_any_session(helpers, records):
    assert ea.EngineAssist.update_dist_engine_job_description("x") is None
    assert helpers == [] and records.records == []


def test_job_description_of_an_unknown_recorded_engine(records):
    ea.EngineAssist._worker_singleton_dist_eng_conf = types.SimpleNamespace(eng_type="dask")
    assert ea.EngineAssist.update_dist_engine_job_description("x") is None
    assert messages(records) == ["Job description code not implemented for dask"]
    assert records.records[0].levelname == "WARNING"


def test_job_description_failure_is_logged(worker, records):
    ea.EngineAssist.get_or_create_session(SparkEngConf())
    ea.SparkHelper.delete_session()
    records.clear()
    assert ea.EngineAssist.is_distributed_engine() is True
    assert ea.EngineAssist.update_dist_engine_job_description("x") is None
    errors = [r for r in records.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not update distributed engine description"]
    assert isinstance(errors[0].exc_info[1], AssertionError)


def test_dispatch_starts_pandas_and_dask_for_real(monkeypatch, dask_clients):
    import multiprocessing

    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 1)
    assert ea.EngineAssist.get_or_create_session(EngConf()) is None
    client = ea.EngineAssist.get_or_create_session(EngConf(eng_type=NVXEng.DASK))
    assert client.submit(lambda: "ran").result() == "ran"
    assert ea.EngineAssist.get_distributed_eng_type() == NVXEng.DASK


# ---------------------------------------------------------------------------
# The engines facade
# ---------------------------------------------------------------------------


@pytest.fixture
def facade_calls(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", INSTANCE)
    calls = []

    def session(*args, **kwargs):
        calls.append((args, kwargs))
        return "spark"

    monkeypatch.setattr(ea.EngineAssist, "get_or_create_session", staticmethod(session))
    return calls


def test_engines_is_not_instantiated():
    with pytest.raises(SystemError) as raised:
        ea.engines()
    assert str(raised.value) == (
        "engines class cannot be instantiated. Please call methods directly, e.g. engines.some_method()"
    )

    class mine(ea.engines):
        pass

    with pytest.raises(SystemError, match="^mine class cannot be instantiated.*e.g. mine.some_method"):
        mine()


def test_spark_session_needs_a_worker(monkeypatch, facade_calls):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
    with pytest.raises(
        SystemError, match="^Norvane AI Spark sessions require a Norvane AI Worker. Please run this code on a Worker.$"
    ):
        ea.engines.get_spark_session("{not json")
    assert facade_calls == []


def _conn_file(tmp_path, monkeypatch):
    path = tmp_path / "conn.json"
    path.write_text(json.dumps(S3_FULL))
    return str(path)


@pytest.mark.parametrize(
    "given, parsed",
    [
        (None, None),
        ("", None),
        ({}, None),
        (S3_FULL, S3_FULL),
        (json.dumps(S3_FULL), S3_FULL),
        (_conn_file, S3_FULL),
    ],
)
def test_spark_session_connection_forms(tmp_path, monkeypatch, facade_calls, given, parsed):
    if callable(given):
        given = given(tmp_path, monkeypatch)
    assert ea.engines.get_spark_session(given, {"spark.x": "1"}, 1, x=2) == "spark"
    [(args, kwargs)] = facade_calls
    assert len(args) == 1 and isinstance(args[0], SparkEngConf) and args[0].eng_type == NVXEng.SPARK
    assert set(kwargs) == {"conn_conf", "user_conf_dict", "executing_in_user_session"}
    assert kwargs["user_conf_dict"] == {"spark.x": "1"} and kwargs["executing_in_user_session"] is True
    if parsed is None:
        assert kwargs["conn_conf"] is None
    else:
        conn = kwargs["conn_conf"]
        assert isinstance(conn, S3ConnConf) and conn.aws_secret_access_key == parsed["aws_secret_access_key"]


def test_spark_session_file_content_goes_to_the_factory(tmp_path, monkeypatch, facade_calls):
    seen = []
    monkeypatch.setattr(ea.ConnConfFactory, "create_or_get", staticmethod(lambda v: seen.append(v) or None))
    path = tmp_path / "c.json"
    path.write_text('{"conn_type": "S3"}')
    ea.engines.get_spark_session(conn_conf=str(path))
    assert seen == ['{"conn_type": "S3"}']


@pytest.mark.parametrize("given", ["not a configuration", "~/conn.json", '{"no_type": 1}', 42])
def test_spark_session_unparsable_connection(tmp_path, monkeypatch, facade_calls, given):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^Could not parse the connection param conn_conf$") as raised:
        ea.engines.get_spark_session(given)
    assert isinstance(raised.value.__cause__, Exception)
    assert facade_calls == []


def test_spark_session_of_an_unreadable_path(tmp_path, facade_calls):
    with pytest.raises(IsADirectoryError):
        ea.engines.get_spark_session(str(tmp_path))


def test_facade_end_to_end(worker, tmp_path):
    path = tmp_path / "conn.json"
    path.write_text(json.dumps(S3_FULL))
    session = ea.engines.get_spark_session(str(path), extra_spark_conf={"spark.sql.shuffle.partitions": 4})
    got = settings(session)
    assert got["spark.hadoop.fs.s3a.secret.key"] == "S3CRET-VALUE" and got["spark.sql.shuffle.partitions"] == "4"
    assert ea.EngineAssist.get_distributed_eng_type() == NVXEng.SPARK
    assert ea.engines.delete_spark_session(1, flag=True) is None
    assert session.stopped and ea.SparkHelper._singleton_session is None


# ---------------------------------------------------------------------------
# Assertions switched off
# ---------------------------------------------------------------------------


# The Spark checks under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "checks skipped": {
        "code": """
        import norvanecore.engine_assist as ea
        ea.SparkHelper.is_spark_active_on_worker = staticmethod(lambda: False)
        ea.core_scope_glbl.is_k8s = True
        print("OUT", ea.SparkHelper.get_or_create_session().conf.get("spark.app.name"))
        try:
            ea.EngineAssist.get_distributed_eng_type()
        except AttributeError:
            print("OUT AttributeError")
        ea.SparkHelper.delete_session()
        import os, base64
        os.environ["K8S_WORKER_NODE_INSTANCE_ID"] = "w9"
        os.environ["NVX_DISTRIBUTED_CONF"] = base64.b64encode(b'{"initial_count": 1}').decode()
        try:
            ea.SparkHelper.get_or_create_session()
        except KeyError as e:
            print("OUT KeyError", e)
    """,
        "env": {"PYTHONPATH": STAND_INS, "K8S_WORKER_NODE_INSTANCE_ID": None},
    },
}


def test_checks_skipped_under_optimisation(optimized_checks):
    out = optimized_checks["checks skipped"].check()
    shown = [line for line in out.stdout.splitlines() if line.startswith("OUT ")]
    assert shown == ["OUT norvane-spark-None", "OUT AttributeError", "OUT KeyError 'memory_mb'"]
