import base64
import inspect
import json

import pytest

from norvanecore import api_base
from norvanecore.api_base import LocalDatasetConnConf, RelationalConnConf, S3ConnConf
from norvanecore.core_spec import NVXEng
from norvanecore.sampling import SamplingSettings

FIELDS = [
    "sampling_method",
    "sample_size_worker",
    "sample_size_app",
    "total_rows",
    "total_rows_is_estimated",
    "total_size_in_bytes",
    "engine",
    "run_steps_only_on_cloud",
    "prefer_db_api",
    "chunk_size",
]


@pytest.fixture
def distributed(monkeypatch):
    """Makes the process a distributed worker (or not) through the run-time context's variable."""

    def set_to(on: bool):
        if on:
            monkeypatch.setenv("NVX_DISTRIBUTED_CONF", base64.b64encode(json.dumps({"w": 1}).encode()).decode())
        else:
            monkeypatch.delenv("NVX_DISTRIBUTED_CONF", raising=False)

    set_to(False)
    return set_to


def fields(s):
    return [getattr(s, f) for f in FIELDS]


def test_class_shape():
    assert [
        n for n in SamplingSettings.__dict__ if not n.startswith("__") or n in ("__init__", "__eq__", "__str__")
    ] == [
        "__init__",
        "create_from_dict",
        "__eq__",
        "__str__",
        "update_conn_conf",
        "create_from_conn_conf",
        "configure_auto",
        "to_description_text",
        "create_eng_conf",
    ]
    assert str(inspect.signature(SamplingSettings.__init__)) == (
        "(self, sampling_method: 'Optional[str]' = None, sample_size_worker: 'Optional[int]' = None, "
        "sample_size_app: 'Optional[int]' = None, total_rows: 'Optional[int]' = None, "
        "total_rows_is_estimated: 'Optional[bool]' = None, total_size_in_bytes: 'Optional[int]' = None, "
        "engine: 'Optional[NVXEng]' = <NVXEng.AUTO: 'AUTO'>, run_steps_only_on_cloud: 'bool' = False, "
        "prefer_db_api: 'Optional[bool]' = None, chunk_size: 'Optional[int]' = None, *args, **kwargs)"
    )
    assert isinstance(SamplingSettings.__dict__["create_from_conn_conf"], classmethod)
    assert str(inspect.signature(SamplingSettings.create_from_conn_conf)) == (
        "(conn_conf: 'ConnConf', configure_auto: 'bool' = True) -> \"'SamplingSettings'\""
    )
    assert SamplingSettings.__hash__ is None  # __eq__ without __hash__, as a class statement gives it


def test_constructor_stores_arguments_and_ignores_extras():
    s = SamplingSettings()
    assert fields(s) == [None] * 6 + [NVXEng.AUTO, False, None, None]
    values = ["TOP", 1, 2, 3, True, 4, NVXEng.DASK, True, False, 5]
    assert fields(SamplingSettings(*values, "extra", 7, colour="red")) == values
    assert fields(SamplingSettings(**dict(zip(FIELDS, values)), args=1, kwargs=2)) == values
    with pytest.raises(TypeError, match="multiple values for argument 'sampling_method'"):
        SamplingSettings("TOP", sampling_method="ALL")


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "Method: AUTO"),
        ({"sampling_method": ""}, "Method: AUTO"),
        (
            {"sampling_method": "RANDOM", "total_rows": 25000, "total_rows_is_estimated": True, "engine": NVXEng.SPARK},
            "Method: RANDOM, Total Rows: ~ 25000, Engine:SPARK",
        ),
        ({"sampling_method": "TOP", "total_rows": 0}, "Method: TOP"),
        ({"total_rows": 500}, "Method: AUTO, Total Rows: 500"),
        ({"total_rows": 1234567, "total_rows_is_estimated": False}, "Method: AUTO, Total Rows: 1234567"),
        ({"engine": NVXEng.PANDAS}, "Method: AUTO"),
        ({"engine": None}, "Method: AUTO"),
        ({"engine": "DASK"}, "Method: AUTO, Engine:DASK"),
        ({"engine": NVXEng.RAPIDS_DASK}, "Method: AUTO, Engine:RAPIDS_DASK"),
    ],
)
def test_text_form(kwargs, text):
    assert str(SamplingSettings(**kwargs)) == text
    assert f"{SamplingSettings(**kwargs)}" == text


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"engine": 5}, 'can only concatenate str (not "int") to str'),
        ({"sampling_method": 3}, 'can only concatenate str (not "int") to str'),
    ],
)
def test_text_form_failure_prints_and_gives_question_mark(kwargs, message, capsys):
    assert str(SamplingSettings(**kwargs)) == "?"
    assert capsys.readouterr().out == f"ERROR: Could not create sampling settings string {message}\n"


def test_equality():
    assert SamplingSettings() == SamplingSettings()
    assert SamplingSettings() != SamplingSettings(run_steps_only_on_cloud=True)
    assert SamplingSettings(engine="SPARK") == SamplingSettings(engine=NVXEng.SPARK)
    assert SamplingSettings() != "Method: AUTO"
    assert (SamplingSettings() == object()) is False


@pytest.mark.parametrize(
    "stored, expected",
    [
        ({}, {}),
        (None, {}),
        ({"engine": "spark"}, {"engine": NVXEng.SPARK}),
        ({"engine": "FAST", "total_rows": 7}, {"total_rows": 7}),
        ({"engine": None, "run_steps_only_on_cloud": None}, {}),
        (
            dict(zip(FIELDS, ["ALL", 1, 2, 3, True, 4, "DASK", True, False, 5])),
            dict(zip(FIELDS, ["ALL", 1, 2, 3, True, 4, NVXEng.DASK, True, False, 5])),
        ),
    ],
)
def test_create_from_dict(stored, expected, core_logs):
    s = SamplingSettings.create_from_dict(stored)
    assert s == SamplingSettings(**expected)
    assert s.engine is (expected.get("engine", NVXEng.AUTO))


def test_create_from_dict_logs_missing_keys_and_bad_engines(core_logs):
    SamplingSettings.create_from_dict({"engine": "FAST"})
    text = core_logs.text
    assert "Potential deserialization issue: sampling_method is not in serialized_dict" in text
    assert "Could deserialize engine" in text


@pytest.mark.parametrize(
    "conf, worker, method, engine",
    [
        (RelationalConnConf(prefer_db_api=True, chunk_size=500), False, "RANDOM", NVXEng.PANDAS),
        (RelationalConnConf(prefer_db_api=False, chunk_size=None), True, "RANDOM", NVXEng.SPARK),
        (LocalDatasetConnConf(), False, "RANDOM", NVXEng.PANDAS),
        (S3ConnConf(), False, "TOP", NVXEng.PANDAS),
    ],
)
def test_create_from_conn_conf_resolves(conf, worker, method, engine, distributed):
    distributed(worker)
    s = SamplingSettings.create_from_conn_conf(conf)
    relational = isinstance(conf, RelationalConnConf)
    assert fields(s) == [
        method,
        100000,
        100000,
        None,
        None,
        None,
        engine,
        False,
        conf.prefer_db_api if relational else None,
        conf.chunk_size if relational else None,
    ]


@pytest.mark.parametrize(
    "given, expected",
    [
        # A method already chosen leaves the sizes as they are, unset included.
        ({"sampling_method": "TOP"}, ("TOP", None, None)),
        ({"sampling_method": "TOP", "sample_size": 50}, ("TOP", 50, None)),
        ({"sampling_method": "", "sample_size_app": 5}, ("", None, 5)),
        ({"sample_size": 50}, ("RANDOM", 50, 100000)),
        ({"sample_size_app": 7}, ("RANDOM", 100000, 7)),
    ],
)
def test_create_from_conn_conf_sizes(given, expected, distributed):
    s = SamplingSettings.create_from_conn_conf(LocalDatasetConnConf(**given))
    assert (s.sampling_method, s.sample_size_worker, s.sample_size_app) == expected


def test_create_from_conn_conf_without_resolution_copies_fields():
    conf = RelationalConnConf(
        sampling_method="BOTTOM", sample_size=3, sample_size_app=4, prefer_db_api=True, chunk_size=9
    )
    s = SamplingSettings.create_from_conn_conf(conf, configure_auto=False)
    assert fields(s) == ["BOTTOM", 3, 4, None, None, None, NVXEng.AUTO, False, True, 9]
    assert SamplingSettings.create_from_conn_conf(LocalDatasetConnConf(), False) == SamplingSettings()


@pytest.mark.parametrize(
    "engine, expected",
    [
        (NVXEng.DASK, NVXEng.DASK),
        (None, NVXEng.PANDAS),
        (NVXEng.AUTO, NVXEng.PANDAS),
        ("auto", "auto"),
    ],
)
def test_configure_auto_changes_a_copy_only(engine, expected, distributed):
    original = SamplingSettings(engine=engine)
    resolved = original.configure_auto(S3ConnConf())
    assert resolved is not original and resolved.engine == expected
    assert fields(original) == [None] * 6 + [engine, False, None, None]


def test_configure_auto_reads_the_run_time_context_each_time(distributed):
    s = SamplingSettings()
    assert s.configure_auto(S3ConnConf()).engine is NVXEng.PANDAS
    distributed(True)
    assert s.configure_auto(S3ConnConf()).engine is NVXEng.SPARK


def test_update_conn_conf():
    local = LocalDatasetConnConf(sampling_method="TOP", sample_size=1)
    assert SamplingSettings("RANDOM", 100000, 10000).update_conn_conf(local) is local
    assert (local.sampling_method, local.sample_size, local.sample_size_app) == ("RANDOM", 10000, 10000)
    back = SamplingSettings.create_from_conn_conf(local, configure_auto=False)
    assert (back.sample_size_worker, back.sample_size_app) == (10000, 10000)

    relational = RelationalConnConf(prefer_db_api=True, chunk_size=100, file_path="kept")
    SamplingSettings("ALL", 5, 6).update_conn_conf(relational)
    assert (
        relational.sampling_method,
        relational.sample_size,
        relational.sample_size_app,
        relational.prefer_db_api,
        relational.chunk_size,
        relational.file_path,
    ) == ("ALL", 5, 6, None, None, "kept")

    other = S3ConnConf()
    SamplingSettings("TOP", 5, 6, prefer_db_api=True).update_conn_conf(other)
    assert (other.sample_size, other.sample_size_app) == (5, 6) and not hasattr(other, "prefer_db_api")


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, ""),
        ({"engine": NVXEng.PANDAS}, "Sampling: Data Engine: PANDAS"),
        (
            {"sampling_method": "ALL", "engine": NVXEng.SPARK, "prefer_db_api": True, "chunk_size": 5000},
            "Sampling: All rows, Data Engine: SPARK, SQL Driver: DB API, SQL chunk: 5000 rows",
        ),
        ({"sampling_method": "TOP"}, "Sampling: Top ? rows"),
        ({"sampling_method": "RANDOM", "sample_size_app": 10000}, "Sampling: Random 10K rows"),
        (
            {"sampling_method": "BOTTOM", "sample_size_worker": 1500000, "sample_size_app": 950},
            "Sampling: Bottom 1.5M worker rows, view 950 rows in the app",
        ),
        (
            {"sampling_method": "RANDOM", "sample_size_worker": 100000},
            "Sampling: Random 100K worker rows, view ? rows in the app",
        ),
        ({"prefer_db_api": False}, "Sampling: SQL Driver: SQL Alchemy"),
        ({"chunk_size": 0}, "Sampling: SQL chunk: 0 rows"),
    ],
)
def test_description_text(kwargs, text):
    assert SamplingSettings(**kwargs).to_description_text() == text


def test_description_text_asks_for_short_row_texts(monkeypatch):
    calls = []

    def rows_to_text(rows, estimated=None, long_text=None):
        calls.append((rows, estimated, long_text))
        return f"<{rows}>"

    from norvanecore import util

    monkeypatch.setattr(util.NumberFormatUtil, "rows_to_text", staticmethod(rows_to_text))
    assert (
        SamplingSettings("TOP", 2, 3).to_description_text() == "Sampling: Top <2> worker rows, view <3> rows in the app"
    )
    assert calls == [(3, False, False), (2, False, False)]


@pytest.mark.parametrize(
    "engine, kind",
    [
        (NVXEng.AUTO, "AutoEngConf"),
        (NVXEng.PANDAS, "PandasEngConf"),
        (NVXEng.DASK, "DaskEngConf"),
        (NVXEng.RAPIDS, "RapidsEngConf"),
        (NVXEng.RAPIDS_DASK, "RapidsDaskEngConf"),
        (NVXEng.SPARK, "SparkEngConf"),
        ("SPARK", "SparkEngConf"),
        (None, "AutoEngConf"),
        ("other", "AutoEngConf"),
    ],
)
def test_create_eng_conf(engine, kind):
    conf = SamplingSettings(engine=engine).create_eng_conf()
    assert type(conf) is getattr(api_base, kind)


def test_loading_leaves_the_run_time_context_and_configurations_for_later(run_python):
    run_python(
        "import sys\n"
        "import norvanecore.sampling\n"
        "assert 'norvanecore.core_scope' not in sys.modules\n"
        "assert 'norvanecore.api_base' not in sys.modules\n"
    ).check()
