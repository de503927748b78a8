"""The fake worker's exports, model builds and tasks. Requests are written and replies read with the message
layout alone (a plain websocket client and `peers.framing`), never with the package's gateway."""

import base64

from peers.worker import NO_BODY
from peers.wire_client import exchange_typed as exchange


EXPORT = {"source_conn_conf": None, "eng_conf": None, "step_dict_list": None}


def test_an_export_writes_the_current_frame_where_the_target_names_a_file(worker, ws):
    worker.df_frame = "x\n1\n"
    target = {"conn_type": "WORKER_FILE", "file_path": "~/out/a.csv"}
    assert exchange(ws, "ExportData", conn_conf=target, **EXPORT) == ({"OP_RESULT": "success"}, NO_BODY)
    assert (worker.home / "out" / "a.csv").read_text() == "x\n1\n" and worker.exported == ["~/out/a.csv"]
    assert worker.calls("ExportData")[0].fields == {"conn_conf": target, **EXPORT}
    footer, _ = exchange(ws, "ExportData", conn_conf={"conn_type": "S3", "s3_bucket": "b"}, **EXPORT)
    assert footer == {"OP_RESULT": "success"} and worker.exported == ["~/out/a.csv"]
    footer, _ = exchange(ws, "ExportData", conn_conf={"file_path": "/../../etc/x"}, **EXPORT)
    assert footer["OP_RESULT_MSG"] == "Path outside the worker's disk: /../../etc/x"


def test_an_export_can_be_failed(worker, ws):
    worker.play("ExportData", ("error", "disk full", "no space"))
    assert exchange(ws, "ExportData", conn_conf=None, **EXPORT)[0] == {
        "OP_RESULT": "error",
        "OP_RESULT_MSG": "disk full",
        "OP_RESULT_DETAILS": "no space",
    }


def test_a_build_reports_the_scripted_states_and_failures_with_its_configuration(worker, ws):
    worker.model_states = ["Running", "Running", "Completed"]
    worker.model_fields = {"score": 0.8}
    worker.play("CreateModel", "success", ("error", "check failed"), "success")
    conf = {"name": "churn", "target": "y"}
    replies = [exchange(ws, "CreateModel", model_conf=conf, status_check=check) for check in (False, True, True, True)]
    assert [f["OP_RESULT"] for f, _ in replies] == ["success", "error", "success", "success"]
    assert [r["model_conf"]["state"] for _, r in replies] == ["Running", "Running", "Completed", "Completed"]
    assert replies[0][1]["model_conf"] == {
        "name": "churn",
        "target": "y",
        "model_dir": "/home/ubuntu/models/churn",
        "score": 0.8,
        "state": "Running",
    }
    assert [c.fields["status_check"] for c in worker.calls("CreateModel")] == [False, True, True, True]


def test_registration_and_search(worker, ws):
    assert exchange(ws, "RegisterModel", model_dir="/m/1") == ({"OP_RESULT": "success"}, NO_BODY)
    assert worker.calls("RegisterModel")[0].fields == {"model_dir": "/m/1"}
    worker.search_results = {"models": [{"name": "churn"}]}
    text = base64.b64encode("näme".encode()).decode()
    assert exchange(ws, "SearchModels", filter_string_b64=text, max_results=100)[1] == {
        "model_search_results": {"models": [{"name": "churn"}]}
    }
    worker.search_results = None
    assert exchange(ws, "SearchModels", filter_string_b64="", max_results=100)[1] == NO_BODY
    assert [c.fields for c in worker.calls("SearchModels")][0] == {"filter_string_b64": text, "max_results": 100}


def test_tasks_report_their_states_and_unknown_ids(worker, ws):
    worker.task_states = ["RUNNING", "RUNNING", "ERROR"]
    assert exchange(ws, "RunTask", task_uuid="t-1", task_file_path="~/t.py") == ({"OP_RESULT": "success"}, NO_BODY)
    states = [exchange(ws, "CheckTaskState", task_uuid="t-1")[1]["task_state"] for _ in range(4)]
    assert states == ["RUNNING", "RUNNING", "ERROR", "ERROR"]
    assert exchange(ws, "CheckTaskState", task_uuid="nope")[1] == {"task_state": "UNKNOWN"}
    worker.task_states_for("elsewhere", "SUCCESS")
    assert exchange(ws, "CheckTaskState", task_uuid="elsewhere")[1] == {"task_state": "SUCCESS"}
    assert worker.calls("RunTask")[0].fields == {"task_uuid": "t-1", "task_file_path": "~/t.py"}


def test_a_refused_task_start_leaves_the_task_unknown(worker, ws):
    worker.refuse("RunTask", "no python")
    assert exchange(ws, "RunTask", task_uuid="t-2", task_file_path="x.py")[0]["OP_RESULT_MSG"] == "no python"
    assert exchange(ws, "CheckTaskState", task_uuid="t-2")[1] == {"task_state": "UNKNOWN"}
