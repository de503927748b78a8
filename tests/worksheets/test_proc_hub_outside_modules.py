"""The stand-ins that worker processes and worker handles call: the JSON loader, the list kind, the browser
opener, and the worker protocol's records of state, frames, exports, models and tasks on the wire."""

import copy
import json
import pathlib

import pytest

from norvanecore.api_base import S3ConnConf
from norvanecore.api_def import (
    CheckTaskStateResponse,
    CreateModelRequest,
    CreateModelResponse,
    ExportDataRequest,
    GetDFRequest,
    GetWSStateRequest,
    GetWSStateResponse,
    ModelConfig,
    RegisterModelRequest,
    RunTaskRequest,
    SearchModelsRequest,
    SearchModelsResponse,
    TaskState,
)
from norvanecore.exceptions import ProcessExecutionError
from norvanecore.util import BrowserHelper, JsonLoader, NvxList


@pytest.fixture
def conn_file(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    path = tmp_path / "conn.json"
    path.write_text('{"conn_type": "S3", "n": [1, 2]}', encoding="utf-8")
    return path


@pytest.mark.parametrize("given", ["text", "path", "home", "pathlike"])
def test_json_loader_reads_text_or_the_file_it_names(conn_file, given):
    value = {"text": conn_file.read_text(), "path": str(conn_file), "home": "~/conn.json", "pathlike": conn_file}
    assert JsonLoader.load_json(value[given]) == {"conn_type": "S3", "n": [1, 2]}


def test_json_loader_reads_the_file_a_path_object_names_even_when_its_name_is_json(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "1").write_text('{"a": 1}', encoding="utf-8")
    assert JsonLoader.load_json(pathlib.Path("1")) == {"a": 1}
    assert JsonLoader.load_json("1") == 1


def test_json_loader_returns_parsed_values_as_they_are():
    d = {"a": 1}
    assert JsonLoader.load_json(d) is d
    assert JsonLoader.load_json("[1, 2]") == [1, 2]


def test_json_loader_errors_never_repeat_the_text(tmp_path):
    with pytest.raises(ValueError, match="^Neither JSON text nor the path of a JSON file") as caught:
        JsonLoader.load_json('{"aws_secret_access_key": "s3cr3t"')
    assert "s3cr3t" not in str(caught.value)
    (tmp_path / "bad.json").write_text("{nope", encoding="utf-8")
    with pytest.raises(ValueError, match="bad.json holds no JSON"):
        JsonLoader.load_json(str(tmp_path / "bad.json"))


@pytest.mark.parametrize("make_copy", [NvxList.copy, copy.copy])
def test_list_copies_keep_the_kind_and_not_the_identity(make_copy):
    items = NvxList([1, 2])
    copied = make_copy(items)
    copied.append(3)
    assert type(copied) is NvxList and copied == [1, 2, 3] and items == [1, 2]


def test_the_browser_opener_is_recorded_under_tests(browser):
    assert BrowserHelper.smart_open("http://127.0.0.1:1/lab?token=t") is True
    assert browser.opened == ["http://127.0.0.1:1/lab?token=t"]


def test_process_execution_error_carries_no_message():
    assert str(ProcessExecutionError()) == "" and issubclass(ProcessExecutionError, Exception)


def test_model_config_names_the_build_fields_and_load_gives_none_for_a_bad_dict():
    conf = ModelConfig.load({"name": "m", "state": "Completed", "model_dir": "/m/1"})
    assert (conf.name, conf.state, conf.errors, conf.score, conf.model_dir) == ("m", "Completed", None, None, "/m/1")
    assert ModelConfig.load({"state": ["not", "text"]}) is None
    with pytest.raises(ValueError):
        ModelConfig.load("{not json")


@pytest.mark.parametrize(
    "request_record, fields",
    [
        (GetWSStateRequest(wait_for_free_sec=1.5), {"wait_for_free_sec": 1.5}),
        (GetDFRequest(), {}),
        (RegisterModelRequest(model_dir="/m/1"), {"model_dir": "/m/1"}),
        (
            SearchModelsRequest(filter_string_b64="eA==", max_results=100),
            {"filter_string_b64": "eA==", "max_results": 100},
        ),
        (RunTaskRequest(task_uuid="t-1", task_file_path="~/t.py"), {"task_uuid": "t-1", "task_file_path": "~/t.py"}),
        (
            CreateModelRequest(model_conf=ModelConfig(name="m"), status_check=True),
            {
                "model_conf": {"state": None, "errors": None, "score": None, "model_dir": None, "name": "m"},
                "status_check": True,
            },
        ),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, dict) else "",
)
def test_requests_on_the_wire(request_record, fields):
    sent = json.loads(request_record.model_dump_json())
    name = type(request_record).__name__[: -len("Request")]
    assert sent == {"meta": {"meta_type": "Request", "meta_name": name}, **fields}


def test_an_export_sends_the_whole_target_but_shows_no_secret():
    target = S3ConnConf(s3_bucket="b", aws_access_key_id="k", aws_secret_access_key="s3cr3t")
    request = ExportDataRequest(source_conn_conf=None, conn_conf=target, eng_conf=None, step_dict_list=None)
    sent = json.loads(request.model_dump_json())
    assert sent["conn_conf"]["aws_secret_access_key"] == "s3cr3t" and sent["conn_conf"]["s3_bucket"] == "b"
    assert sent["source_conn_conf"] is None and sent["step_dict_list"] is None
    assert "s3cr3t" not in repr(request)


def test_replies_read_from_the_wire():
    meta = {"meta": {"meta_type": "Response", "meta_name": "x"}}
    state = GetWSStateResponse.model_validate(
        {
            **meta,
            "busy": True,
            "step_dict_list": [{"step_type": "LOAD"}],
            "async_op_issues_json_list": ['{"status": "error"}'],
        }
    )
    assert state.busy is True and state.step_dict_list == [{"step_type": "LOAD"}]
    assert GetWSStateResponse.model_validate(meta).step_dict_list is None
    built = CreateModelResponse.model_validate({**meta, "model_conf": {"state": "Running", "x": 1}})
    assert isinstance(built.model_conf, ModelConfig) and built.model_conf.x == 1
    found = SearchModelsResponse.model_validate({**meta, "model_search_results": {"models": [{"name": "m"}]}})
    assert found.model_search_results.models == [{"name": "m"}]
    for member in TaskState:
        assert CheckTaskStateResponse.model_validate({**meta, "task_state": member.value}).task_state is member


@pytest.mark.parametrize(
    "given, kind",
    [
        ("AUTO", "AutoEngConf"),
        ("pandas", "PandasEngConf"),
        ("Spark", "SparkEngConf"),
        ("RAPIDS_DASK", "RapidsDaskEngConf"),
        ({"eng_type": "dask", "workers": 3}, "DaskEngConf"),
    ],
)
def test_engine_configurations_from_names_and_dictionaries(given, kind):
    from norvanecore import api_base
    from norvanecore.core_spec import NVXEng

    conf = api_base.EngConfFactory.create_or_get(given)
    assert type(conf).__name__ == kind and isinstance(conf.eng_type, NVXEng)
    assert api_base.EngConfFactory.create_or_get(conf) is conf
    assert api_base.EngConfFactory.create_or_get(NVXEng.SPARK).eng_type is NVXEng.SPARK


def test_an_unknown_engine_name_is_refused():
    from norvanecore.api_base import EngConfFactory

    assert EngConfFactory.create_or_get(None) is None
    with pytest.raises(ValueError):
        EngConfFactory.create_or_get("polars")
