"""What importing the package costs: no library that only later calls need is loaded, and the stand-ins'
pydantic records are classes from the start (the compiled modules import them by name and subclass them) whose
validators and serialisers are built at their first use, giving what a build at class creation gives."""

import importlib.machinery
import json
import sys
import types
from pathlib import Path

import pydantic
import pytest

import norvanecore

PACKAGE_DIR = Path(norvanecore.__path__[0])
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
COMPILED = sorted(p.name[: -len(SUFFIX)] for p in PACKAGE_DIR.glob("*" + SUFFIX) if not p.name.startswith("lib"))
STAND_INS = sorted(p.stem for p in PACKAGE_DIR.glob("*.py") if p.stem != "__init__")
# The stand-ins that hold pydantic records, in the order they import one another.
RECORD_MODULES = ["api_base", "api_def", "api_k8s", "conf_model"]

# Libraries that only some calls use (cloud SDKs, engines, HTTP clients, databases, the app framework, ...):
# loading every module of the package must load none of them.
CALL_TIME_LIBRARIES = [
    "boto3",
    "botocore",
    "certifi",
    "cryptography",
    "dask",
    "distributed",
    "duckdb",
    "httpx",
    "IPython",
    "jinja2",
    "jwt",
    "mlflow",
    "psutil",
    "pyspark",
    "requests",
    "sqlalchemy",
    "streamlit",
    "urllib3",
    "websockets",
    "yaml",
]

CHILD = """
import json, sys
import pandas
import pydantic
names = {names!r}
for name in names:
    __import__("norvanecore." + name)
modules = {{n: sys.modules["norvanecore." + n] for n in names}}
records = {{}}
for n in {records!r}:
    for key, value in vars(modules[n]).items():
        if isinstance(value, type) and issubclass(value, pydantic.BaseModel) and value.__module__ == "norvanecore." + n:
            records[n + "." + key] = value

def same_objects():
    # Every stand-in class a compiled module holds is the stand-in's own object.
    wrong = []
    for n in {compiled!r}:
        for key, value in vars(modules[n]).items():
            home = getattr(value, "__module__", "")
            if isinstance(value, type) and home.startswith("norvanecore.") and home[12:] in {stand_ins!r}:
                if getattr(sys.modules[home], value.__name__) is not value:
                    wrong.append(n + "." + key)
    return wrong

built_at_import = sorted(k for k, cls in records.items() if cls.__pydantic_complete__)
loaded = sorted({{k.split(".")[0] for k in sys.modules}})
same_before = same_objects()

# The first use of a record is a failed validation: the error is pydantic's, the same as at later uses.
from norvanecore.api_def import FileStatus
errors = []
for _ in range(2):
    try:
        FileStatus(file_path="a", file_size="many")
    except pydantic.ValidationError as e:
        errors.append(e.errors(include_url=False))
for cls in records.values():
    cls.model_json_schema()
print(json.dumps({{"built_at_import": built_at_import, "loaded": loaded, "same_before": same_before,
                  "same_after": same_objects(), "errors": errors, "records": len(records),
                  "built_after_use": all(c.__pydantic_complete__ for c in records.values())}}, default=str))
"""


@pytest.fixture(scope="module")
def imported_everything(tmp_path_factory):
    import os

    import child_processes

    home = tmp_path_factory.mktemp("home")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NVX_", "AIRFLOW_"))}
    env["HOME"] = str(home)
    code = CHILD.format(names=COMPILED + STAND_INS, records=RECORD_MODULES, compiled=COMPILED, stand_ins=STAND_INS)
    proc = child_processes.run(
        [sys.executable, "-c", code], env=env, cwd=str(home), capture_output=True, text=True, timeout=180
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_loading_every_module_loads_no_library_that_only_calls_need(imported_everything):
    assert sorted(set(CALL_TIME_LIBRARIES) & set(imported_everything["loaded"])) == []


def test_stand_in_records_are_built_at_first_use_and_stay_the_same_objects(imported_everything):
    result = imported_everything
    assert result["records"] > 50
    assert result["built_at_import"] == []
    assert result["built_after_use"] is True
    assert result["same_before"] == [] and result["same_after"] == []
    first, later = result["errors"]
    assert first == later and [e["loc"] for e in first] == [["file_size"], ["file_epoch"]]


# --- deferred building against building at class creation --------------------------------------------------------


def _eager_copies():
    """The record stand-ins run again from their sources with their validators built at class creation, as
    modules of their own (api_def's copy stands on api_base's copy)."""
    copies = {}
    for name in RECORD_MODULES:
        source = (PACKAGE_DIR / f"{name}.py").read_text(encoding="utf-8")
        assert "defer_build=True" in source, name
        source = source.replace("defer_build=True", "defer_build=False")
        for other in copies:
            source = source.replace(f"from norvanecore.{other} import", f"from _eager_{other} import")
        module = types.ModuleType(f"_eager_{name}")
        module.__file__ = str(PACKAGE_DIR / f"{name}.py")
        sys.modules[module.__name__] = module
        exec(compile(source, module.__file__, "exec"), module.__dict__)
        copies[name] = module
    return copies


@pytest.fixture(scope="module")
def eager():
    copies = _eager_copies()
    yield copies
    for name in copies:
        sys.modules.pop(f"_eager_{name}", None)


def _records(module):
    return {
        k: v
        for k, v in vars(module).items()
        if isinstance(v, type) and issubclass(v, pydantic.BaseModel) and v.__module__ == module.__name__
    }


@pytest.mark.parametrize("module_name", RECORD_MODULES)
def test_deferred_records_have_the_schemas_of_records_built_at_once(eager, module_name):
    module = __import__(f"norvanecore.{module_name}", fromlist=["_"])
    ours, built = _records(module), _records(eager[module_name])
    assert sorted(ours) == sorted(built)
    for name, cls in built.items():
        assert cls.__pydantic_complete__, name
        assert list(ours[name].model_fields) == list(cls.model_fields), name
        for mode in ("validation", "serialization"):
            assert ours[name].model_json_schema(mode=mode) == cls.model_json_schema(mode=mode), (name, mode)


# (module, record, input): validated by the deferred record and by the one built at once; the record's dump,
# JSON text and repr, or the validation errors, must be the same.
CASES = [
    ("api_base", "ConnConf", {"conn_type": "S3", "extra_field": 1, "aws_secret_access_key": "s3cr3t"}),
    ("api_base", "ConnConf", {"sampling_method": "TOP"}),
    ("api_base", "S3ConnConf", {"s3_bucket": "b", "aws_secret_access_key": "k", "aws_session_token": "t"}),
    ("api_base", "LocalDatasetConnConf", {"file_path": "/d/ä.csv", "is_nvx_file": "yes"}),
    ("api_base", "RelationalConnConf", {"chunk_size": "12", "prefer_db_api": 1}),
    ("api_base", "RelationalConnConf", {"chunk_size": 1.5}),
    ("api_base", "EngConf", {"eng_type": "dask"}),
    ("api_base", "SparkEngConf", {}),
    ("api_base", "NVXResponse", {"meta": {"meta_type": "Response"}, "op_result": None}),
    ("api_def", "PingRequest", {}),
    ("api_def", "FileStatus", {"file_path": "a", "file_size": -1, "file_epoch": -1}),
    ("api_def", "FileStatus", {"file_path": "a", "file_size": "x"}),
    (
        "api_def",
        "ObjectStorageMeta",
        {
            "name": "d",
            "is_folder": True,
            "last_modified": "2026-01-02T03:04:05",
            "children": [{"name": "f", "size": 3, "children_loaded": "LOADED"}],
        },
    ),
    ("api_def", "ObjectStorageMeta", {"children": [{"children_loaded": "SOMETIMES"}]}),
    ("api_def", "ModelConfig", {"state": "Completed", "name": "m", "score": float("nan")}),
    ("api_def", "ModelAPIHeaderMeta", {"model_id": "12", "traffic_weight": 3.0}),
    ("api_def", "ModelAPIHeaderMeta", {"model_id": True, "traffic_weight": 2.5}),
    ("api_k8s", "K8sConfig", {"host_url": "https://console.example.test", "password_in_plain_text": "pw"}),
    ("api_k8s", "K8sAuthToken", {"refresh_token": "r", "access_token": 7}),
    ("api_k8s", "WorkflowService", {"key": "k", "name": "n"}),
    ("api_k8s", "ExternalService", {"key": "k", "name": "n", "service_type": "NOPE"}),
    ("api_k8s", "ModelPrefix", {"key": "k", "prefix": "p", "other": 1}),
    ("api_k8s", "AppVersionInfo", {"version": "1.0"}),
    (
        "conf_model",
        "PresetConnectionConfigurations",
        {"preset_conn_conf_list": [{"uuid": "u", "conn_conf": {"conn_type": "S3"}, "can_write": "true"}]},
    ),
    ("conf_model", "PresetConnectionConfiguration", {"can_write": "sometimes"}),
]


def _outcome(cls, value):
    try:
        record = cls.model_validate(value)
    except pydantic.ValidationError as e:
        return (
            "error",
            e.error_count(),
            [(x["type"], x["loc"], x["msg"]) for x in e.errors(include_url=False)],
            str(e).replace("_eager_", "norvanecore."),
        )
    return (
        "record",
        type(record).__name__,
        record.model_dump(mode="python"),
        record.model_dump_json(),
        repr(record).replace("_eager_", "norvanecore."),
    )


@pytest.mark.parametrize("module_name, record, value", CASES, ids=[f"{m}.{r}-{i}" for i, (m, r, _) in enumerate(CASES)])
def test_deferred_records_validate_and_serialise_as_records_built_at_once(eager, module_name, record, value):
    module = __import__(f"norvanecore.{module_name}", fromlist=["_"])
    theirs, ours = _outcome(getattr(eager[module_name], record), value), _outcome(getattr(module, record), value)
    if ours[0] == "record" and theirs[0] == "record":
        # NaN is never equal to itself: compare the JSON texts and reprs, and the dumps by their text.
        assert (ours[1], ours[3], ours[4]) == (theirs[1], theirs[3], theirs[4])
        assert repr(ours[2]) == repr(theirs[2])
    else:
        assert ours == theirs
