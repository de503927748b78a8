"""The models facade: what loading binds, the refused construction, deployment and session tokens handed to the
current region with keyword arguments only, and configurations loaded from dicts, JSON text and JSON files."""

import inspect
import json

import pytest

from norvanecore import model_assist
from norvanecore.api_def import ModelConfig
from norvanecore.model_assist import models


class RecordingRegion:
    """A region that records the operations called on it and answers with `result`."""

    def __init__(self, result="answer", error=None):
        self.calls, self.result, self.error = [], result, error

    def _call(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if self.error:
            raise self.error
        return self.result

    def deploy_model(self, *args, **kwargs):
        return self._call("deploy_model", args, kwargs)

    def get_model_api_session_token(self, *args, **kwargs):
        return self._call("get_model_api_session_token", args, kwargs)


@pytest.fixture
def current(regions_of):
    """current(region_or_error): the facade's `regions` answers current_region() with that region (None for no
    region) or raises the error; current.asked counts the calls."""
    return regions_of(model_assist)


# --- loading and shape ---------------------------------------------------------------------------------------


def test_loading_binds_the_three_names_in_order_and_neither_mlflow_nor_the_class_instance(run_python):
    run = run_python("""
        import sys
        from norvanecore import model_assist
        names = list(vars(model_assist))
        bound = [n for n in names if n in ("ModelConfig", "regions", "JsonLoader")]
        print(bound, names.index("JsonLoader") < names.index("models"))
        from norvanecore.api_def import ModelConfig
        from norvanecore.region_hub import regions
        from norvanecore.util import JsonLoader
        print(model_assist.ModelConfig is ModelConfig, model_assist.regions is regions,
              model_assist.JsonLoader is JsonLoader, model_assist.models.ModelConfig is ModelConfig)
        print("mlflow" in sys.modules, "norvanecore.region_hub" in sys.modules)
    """).check()
    assert run.stdout.split("\n")[:3] == [
        "['ModelConfig', 'regions', 'JsonLoader'] True",
        "True True True True",
        "False True",
    ]


def test_without_mlflow_the_facade_loads_and_works_and_only_the_frame_operations_fail(run_python):
    run = run_python("""
        import sys
        sys.modules["mlflow"] = None        # as if MLflow were not installed
        import pandas as pd
        from norvanecore.model_assist import models
        print(models.load_config('{"model_name": "m"}').model_name)
        for op in (lambda: models.get_mlflow_data_type(pd.DataFrame({"a": [1]}), "a"),
                   lambda: models.get_model_signature(pd.DataFrame({"a": [1]})),
                   lambda: models.create_model_config(pd.DataFrame({"a": [1]}))):
            try:
                op()
            except ImportError as e:
                print(type(e).__name__)
    """).check()
    assert run.stdout.split("\n")[:4] == ["m"] + ["ModuleNotFoundError"] * 3


def test_the_class_holds_the_record_type_and_seven_static_operations_in_order():
    assert models.__bases__ == (object,) and models.ModelConfig is ModelConfig
    assert models.__annotations__ == {"ModelConfig": "TypeAlias"}
    operations = [n for n, v in vars(models).items() if isinstance(v, staticmethod)]
    assert operations == [
        "deploy",
        "get_session_token",
        "load_config",
        "get_mlflow_data_type",
        "get_model_signature",
        "get_model_signature_json",
        "create_model_config",
    ]
    signatures = {n: str(inspect.signature(getattr(models, n))) for n in operations}
    assert signatures == {
        "deploy": "(deployment_key: 'str', prefix: 'str', model_name: 'str', model_dir: 'Optional[str]' = None, "
        "*args, **kwargs) -> 'None'",
        "get_session_token": "(api_url: 'str', for_upload: 'bool' = False, *args, **kwargs) -> 'Optional[str]'",
        "load_config": "(model_config: 'Union[dict, str]', *args, **kwargs) -> 'Optional[ModelConfig]'",
        "get_mlflow_data_type": "(df: 'pandas.DataFrame', col_name: 'str', *args, **kwargs) "
        "-> 'mlflow.types.schema.DataType'",
        "get_model_signature": "(df: 'pandas.DataFrame', target: 'Optional[str]' = None, *args, **kwargs) "
        "-> 'mlflow.models.signature.ModelSignature'",
        "get_model_signature_json": "(df: 'pandas.DataFrame', target: 'Optional[str]' = None, *args, **kwargs) "
        "-> 'str'",
        "create_model_config": "(df: 'pandas.DataFrame', target: 'Optional[str]' = None, "
        "model_name: 'Optional[str]' = None, problem_type: 'Optional[str]' = None, "
        "version_name: 'Optional[str]' = None, final_model: 'Optional[str]' = None, "
        "score: 'Optional[float]' = None, *args, **kwargs) -> 'ModelConfig'",
    }


class Mine(models):
    pass


@pytest.mark.parametrize("cls, name", [(models, "models"), (Mine, "Mine")])
def test_construction_is_refused_naming_the_class_constructed(cls, name):
    with pytest.raises(SystemError) as raised:
        cls()
    assert str(raised.value) == (
        f"{name} class cannot be instantiated. Please call methods directly, e.g. {name}.some_method()"
    )
    with pytest.raises(TypeError):
        cls("no arguments are taken")


# --- deployment and tokens through the current region ---------------------------------------------------------


@pytest.mark.parametrize(
    "call, operation, keywords",
    [
        (
            lambda: models.deploy("key", "pfx", "churn"),
            "deploy_model",
            {"deployment_key": "key", "prefix": "pfx", "model_name": "churn", "model_dir": None},
        ),
        (
            lambda: models.deploy(model_name="churn", prefix="pfx", deployment_key="key", model_dir="/m"),
            "deploy_model",
            {"deployment_key": "key", "prefix": "pfx", "model_name": "churn", "model_dir": "/m"},
        ),
        (
            lambda: models.deploy("key", "pfx", "churn", "/m", "ignored", force=True),
            "deploy_model",
            {"deployment_key": "key", "prefix": "pfx", "model_name": "churn", "model_dir": "/m"},
        ),
        (
            lambda: models.get_session_token("http://h/pfx/churn/v1/"),
            "get_model_api_session_token",
            {"api_url": "http://h/pfx/churn/v1/", "for_upload": False},
        ),
        (
            lambda: models.get_session_token("http://h/pfx/churn/v1/", True, "ignored", extra=1),
            "get_model_api_session_token",
            {"api_url": "http://h/pfx/churn/v1/", "for_upload": True},
        ),
    ],
)
def test_the_current_region_gets_the_arguments_as_keywords_only(current, call, operation, keywords):
    region = RecordingRegion(result="tok-1")
    current(region)
    result = call()
    assert region.calls == [(operation, (), keywords)]
    # deploy drops what the region returns; the token is the region's own value
    assert result == (None if operation == "deploy_model" else "tok-1")


def test_a_token_the_region_could_not_get_comes_back_as_none(current):
    current(RecordingRegion(result=None))
    assert models.get_session_token("http://h/api/") is None


@pytest.mark.parametrize(
    "call", [lambda: models.deploy("key", "pfx", "churn"), lambda: models.get_session_token("http://h/api/")]
)
def test_without_a_current_region_nothing_is_asked_of_a_region(current, call):
    current(None)
    with pytest.raises(ConnectionError, match=r"^Could not connect to current region$"):
        call()
    assert current.asked == 1


@pytest.mark.parametrize(
    "call", [lambda: models.deploy("key", "pfx", "churn"), lambda: models.get_session_token("http://h/api/")]
)
def test_failures_of_the_regions_pass_through_unchanged(current, call):
    lookup = SystemError("No region key provided and the default cannot be located. Please consider reconfiguring")
    current(lookup)
    with pytest.raises(SystemError) as raised:
        call()
    assert raised.value is lookup
    refusal = SystemError("Could not upload model files")
    current(RecordingRegion(error=refusal))
    with pytest.raises(SystemError) as raised:
        call()
    assert raised.value is refusal


@pytest.mark.parametrize(
    "call", [lambda: models.deploy("key", "pfx"), lambda: models.get_session_token(), lambda: models.load_config()]
)
def test_a_missing_argument_fails_before_the_region_is_asked(current, call):
    current(RecordingRegion())
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        call()
    assert current.asked == 0


# --- configurations --------------------------------------------------------------------------------------------


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.fixture
def json_file(tmp_path):
    def write(value):
        path = tmp_path / "conf.json"
        path.write_text(json.dumps(value), encoding="utf-8")
        return str(path)

    return write


@pytest.mark.parametrize(
    "given",
    [
        lambda f: '{"model_name": "churn", "target": "y"}',
        lambda f: Text('{"model_name": "churn", "target": "y"}'),
        lambda f: {"model_name": "churn", "target": "y"},
        lambda f: Mapping(model_name="churn", target="y"),
        lambda f: f({"model_name": "churn", "target": "y"}),
    ],
)
def test_a_configuration_loads_from_json_text_a_dict_or_a_json_file(given, json_file):
    conf = models.load_config(given(json_file), "ignored", extra=1)
    assert type(conf) is ModelConfig and (conf.model_name, conf.target) == ("churn", "y")


@pytest.mark.parametrize(
    "given",
    [
        lambda f: "[1, 2]",
        lambda f: "7",
        lambda f: f(["not", "a", "dict"]),
        lambda f: ModelConfig(model_name="m"),
        lambda f: b'{"model_name": "m"}',
        lambda f: 3,
        lambda f: None,
        lambda f: [{"model_name": "m"}],
    ],
)
def test_anything_but_a_dict_in_the_end_is_a_wrong_configuration(given, json_file):
    with pytest.raises(ValueError) as raised:
        models.load_config(given(json_file))
    assert str(raised.value) == "Wrong model config. Please provide a dict, json string or path to a json file"


def test_a_dict_goes_to_the_record_as_it_is_without_the_json_loader(monkeypatch):
    seen = []

    class Loader:
        @staticmethod
        def load_json(value):
            seen.append(("load_json", value))
            return {"from": "loader"}

    class Record:
        @staticmethod
        def load(value):
            seen.append(("load", value))
            return "record"

    monkeypatch.setattr(model_assist, "JsonLoader", Loader)
    monkeypatch.setattr(model_assist, "ModelConfig", Record)
    given = {"model_name": "m"}
    assert models.load_config(given) == "record" and seen == [("load", given)] and seen[0][1] is given
    seen.clear()
    assert models.load_config("conf.json") == "record"
    assert seen == [("load_json", "conf.json"), ("load", {"from": "loader"})]


def test_what_the_json_loader_and_the_record_refuse_passes_through():
    with pytest.raises(ValueError, match="^Neither JSON text nor the path of a JSON file"):
        models.load_config("{not json")
    # the record's own refusal of a dict (its state given a list) is its None
    assert models.load_config({"state": ["not", "text"]}) is None
