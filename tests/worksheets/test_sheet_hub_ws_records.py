"""The outside records the worksheet manager stands on: the worksheet record's frames and its JSON form read back
(steps, connection records, activity log, column view, sampling), the activity entry, the converter, the worksheet
process's request records on the wire and the module-name cleaner."""

import datetime as dt
import json

import numpy as np
import pandas as pd
import pytest

from norvanecore.api_base import InMemoryConnConf, LocalDatasetConnConf, PandasEngConf, WorkerFileConnConf
from norvanecore.api_def import LoadRequest, ProfileWSRequest, RunStepsRequest, XLImportRequest, XLImportResponse
from norvanecore.core_spec import NVXEng
from norvanecore.sampling import SamplingSettings
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.util import PythonModuleNameValidator
from norvanecore.ws import ActivityLog, ActivityState, ActivityType, ColStats, ColViewStat, Worksheet, json_converter


def load_step(path="/data/a.csv"):
    return Step(
        step_type=StepType.LOAD, step_params={StepParam.CONN_CONF: LocalDatasetConnConf(file_path=path, sample_size=10)}
    )


def test_load_df_keeps_the_frame_and_a_copy_as_the_original():
    ws = Worksheet()
    df = pd.DataFrame({"a": [1, 2]})
    ws.load_df(df=df, load_step=None)
    assert ws.df is df and ws.step_list == []
    df.loc[0, "a"] = 99
    assert ws.original_df["a"].tolist() == [1, 2]


def test_the_json_form_reads_back_with_steps_connections_log_and_view():
    ws = Worksheet()
    ws.step_list = [
        load_step("/data/é.csv"),
        Step(step_type=StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: ["x", "y"]}),
    ]
    ws.activity_log_list = [
        ActivityLog(ActivityState.SUCCESSFUL, "Loaded\nDetails: 2", ActivityType.SYS_LOG, "ada"),
        ActivityLog(ActivityState.ERROR, "bad", ActivityType.COMMENT, "bob"),
    ]
    ws.col_view_stat_list = [ColViewStat(col_name="b", view_index=0), ColViewStat(col_name="a", view_index=1)]
    ws.sampling_settings = SamplingSettings(sampling_method="TOP", sample_size_app=5, engine=NVXEng.PANDAS)
    ws.keep_original_df = False
    text = json.dumps(ws.get_trimmed_ws_for_json(), indent=2, ensure_ascii=True, default=ws.json_converter)

    back = Worksheet.create_from_dict(json.loads(text))
    assert [vars(s) for s in back.step_list] == [vars(s) for s in ws.step_list]
    assert type(back.step_list[0].step_params[StepParam.CONN_CONF]) is LocalDatasetConnConf
    assert [(e.state, e.message, e.type, e.username, e.created_at) for e in back.activity_log_list] == [
        (e.state, e.message, e.type, e.username, e.created_at) for e in ws.activity_log_list
    ]
    assert back.col_view_stat_list == ws.col_view_stat_list
    assert back.sampling_settings == ws.sampling_settings and back.keep_original_df is False
    assert back.df is None and back.original_df is None and back.busy is False


def test_a_load_step_holding_its_frame_in_memory_writes_and_reads_back():
    # An in-memory load records its step with the caller's frame inside the connection record.
    ws = Worksheet()
    ws.step_list = [
        Step(step_type=StepType.LOAD, step_params={StepParam.CONN_CONF: InMemoryConnConf(df=pd.DataFrame({"a": [1]}))})
    ]
    text = json.dumps(ws.get_trimmed_ws_for_json(), indent=2, ensure_ascii=True, default=ws.json_converter)
    [step] = Worksheet.create_from_dict(json.loads(text)).step_list
    assert step.step_type == StepType.LOAD and type(step.step_params[StepParam.CONN_CONF]) is InMemoryConnConf


def test_an_activity_entry_answers_for_its_kind_and_its_user():
    comment = ActivityLog(ActivityState.SUCCESSFUL, "hi", ActivityType.COMMENT, "ada")
    system = ActivityLog(ActivityState.SUCCESSFUL, "hi", ActivityType.SYS_LOG, "ada")
    assert (comment.is_comment, system.is_comment) == (True, False)
    assert (comment.belongs_to("ada"), comment.belongs_to("Ada"), comment.belongs_to(None)) == (True, False, False)
    assert dt.datetime.fromisoformat(comment.created_at).tzinfo is not None


def test_column_statistics_take_exactly_their_five_keywords():
    stats = ColStats(
        col_name="a", stats={"count": 2}, hist_values=[1, 1], hist_labels=["x", "y"], is_boolean_field=False
    )
    assert (stats.col_name, stats.hist_labels, stats.is_boolean_field) == ("a", ["x", "y"], False)
    with pytest.raises(TypeError):
        ColStats("a", {}, [], [], False)


@pytest.mark.parametrize(
    "value, converted",
    [
        (np.int64(3), 3),
        (np.float32(0.5), 0.5),
        (np.array([1, 2]), [1, 2]),
        (np.bool_(True), True),
        (StepType.LOAD, "LOAD"),
        (dt.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
        (pd.Timestamp("2024-01-02"), "2024-01-02T00:00:00"),
        (PandasEngConf(), {"eng_type": "PANDAS"}),
        ({3}, [3]),
        (object, "<class 'object'>"),
    ],
)
def test_the_converter_gives_json_values(value, converted):
    assert json_converter(value) == converted


# --- stand-in records of the worksheet process ---------------------------------------------------------------------


def wire(request):
    return json.loads(request.model_dump_json())


def test_run_steps_sends_the_step_dictionaries_with_their_connection_records():
    sent = wire(RunStepsRequest(step_dict_list=[vars(load_step())], reset_steps=True))
    assert sent["meta"] == {"meta_type": "Request", "meta_name": "RunSteps"} and sent["reset_steps"] is True
    [step] = sent["step_dict_list"]
    assert step["step_type"] == "LOAD" and step["step_params"]["CONN_CONF"]["file_path"] == "/data/a.csv"


@pytest.mark.parametrize(
    "request_record, name, fields",
    [
        (
            LoadRequest(conn_conf=WorkerFileConnConf(file_path="~/a.csv", is_nvx_file=True), eng_conf=PandasEngConf()),
            "Load",
            {
                "conn_conf": {"conn_type": "WORKER_FILE", "file_path": "~/a.csv", "is_nvx_file": True},
                "eng_conf": {"eng_type": "PANDAS"},
            },
        ),
        (LoadRequest(conn_conf=None), "Load", {"conn_conf": None, "eng_conf": None}),
        (
            ProfileWSRequest(profile_uuid="u-1", title="T", compare_to_original=True),
            "ProfileWS",
            {"profile_uuid": "u-1", "title": "T", "compare_to_original": True},
        ),
        (XLImportRequest(file_name="book.xlsx"), "XLImport", {"file_name": "book.xlsx"}),
    ],
)
def test_worksheet_requests_on_the_wire(request_record, name, fields):
    sent = wire(request_record)
    assert request_record.name == name and sent["meta"]["meta_name"] == name
    for key, value in fields.items():
        if isinstance(value, dict):
            assert {k: sent[key][k] for k in value} == value
        else:
            assert sent[key] == value


def test_the_import_reply_reads_its_two_texts():
    reply = XLImportResponse.model_validate(
        {
            "meta": {"meta_type": "Response", "meta_name": "XLImport"},
            "dp_content": "Delete column A",
            "dp_err_warning": "",
        }
    )
    assert (reply.dp_content, reply.dp_err_warning, reply.op_result) == ("Delete column A", "", None)


@pytest.mark.parametrize(
    "conf, desc",
    [
        (LocalDatasetConnConf(file_path="/d/a.csv"), "Local file /d/a.csv"),
        (WorkerFileConnConf(file_path="~/b.nvx"), "Worker file ~/b.nvx"),
        (InMemoryConnConf(df=None), "Data frame in memory"),
    ],
)
def test_connections_describe_themselves_and_are_no_worksheet_file_unless_said(conf, desc):
    assert conf.friendly_desc == desc
    assert getattr(conf, "is_nvx_file", False) is False


@pytest.mark.parametrize(
    "name, clean",
    [
        (None, "Sheet"),
        ("", "Sheet"),
        ("  !! ", "Sheet"),
        ("Sales Q3", "sales_q3"),
        ("3 rows", "_3_rows"),
        ("class", "class_"),
        ("Résumé—2", "resume_2"),
        ("a__b", "a__b"),
    ],
)
def test_module_names_made_from_tab_names(name, clean):
    assert PythonModuleNameValidator.get_clean_module_name(name, default_name="Sheet") == clean
