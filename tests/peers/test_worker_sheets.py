"""The fake worker's worksheet service (Load, RunSteps, XLImport, ProfileWS) and its home folder. Requests are
written and replies read with the message layout alone (a plain websocket client and `peers.framing`), never
with the package's gateway."""

import json

import pytest

from peers import framing
from peers.worker import NO_BODY
from peers.wire_client import exchange_raw as exchange


@pytest.mark.parametrize(
    "script, body, footer",
    [
        (
            {},
            "a,b\n1,x\n2,y\n",
            {
                "OP_RESULT": "success",
                "CUSTOM_RESPONSE_DICT": {
                    "DF_META": {"DF_WORKER_ROWS": 2, "DF_TOTAL_ROWS": 2, "DF_TOTAL_ROWS_IS_ESTIMATED": False}
                },
            },
        ),
        (
            {"load_csv": "c\n1\n2\n3\n", "load_total_rows": 1000, "load_estimated": True},
            "c\n1\n2\n3\n",
            {
                "OP_RESULT": "success",
                "CUSTOM_RESPONSE_DICT": {
                    "DF_META": {"DF_WORKER_ROWS": 3, "DF_TOTAL_ROWS": 1000, "DF_TOTAL_ROWS_IS_ESTIMATED": True}
                },
            },
        ),
        ({"load_meta": None}, "a,b\n1,x\n2,y\n", {"OP_RESULT": "success"}),
        (
            {"load_result": ("error", "bad query"), "load_meta": {"k": 1}},
            "a,b\n1,x\n2,y\n",
            {"OP_RESULT": "error", "OP_RESULT_MSG": "bad query", "CUSTOM_RESPONSE_DICT": {"DF_META": {"k": 1}}},
        ),
        ({"load_csv": None, "load_meta": None}, NO_BODY, {"OP_RESULT": "success"}),
    ],
    ids=["default", "estimated-total", "no-meta", "error-with-frame", "no-body"],
)
def test_load_replies_with_the_scripted_frame_metadata_and_result(worker, ws, script, body, footer):
    for name, value in script.items():
        setattr(worker, name, value)
    conn_conf = {"conn_type": "SQL", "query": "select 1"}
    assert exchange(ws, "Load", conn_conf=conn_conf, eng_conf=None) == (footer, body)
    assert worker.calls("Load")[0].fields == {"conn_conf": conn_conf, "eng_conf": None}


def test_a_refused_load_has_neither_body_nor_metadata(worker, ws):
    worker.refuse("Load", "no such table")
    assert exchange(ws, "Load", conn_conf={}) == ({"OP_RESULT": "error", "OP_RESULT_MSG": "no such table"}, NO_BODY)


@pytest.mark.parametrize(
    "name, fields",
    [
        (
            "RunSteps",
            {
                "step_dict_list": [{"step_type": "DROP_COLUMNS", "step_params": {}, "run_on_node": None}],
                "reset_steps": True,
            },
        ),
        ("ProfileWS", {"profile_uuid": "p-1", "title": "T", "compare_to_original": False}),
    ],
)
def test_recorded_requests_succeed_unless_refused(worker, ws, name, fields):
    assert exchange(ws, name, **fields) == ({"OP_RESULT": "success"}, NO_BODY)
    worker.refuse(name, "busy")
    assert exchange(ws, name, **fields)[0] == {"OP_RESULT": "error", "OP_RESULT_MSG": "busy"}
    assert [c.fields for c in worker.calls(name)] == [fields, fields]


def test_xl_import_answers_for_a_workbook_in_the_excel_cache_of_the_home(worker, ws):
    worker.xl_dp_content, worker.xl_dp_err_warning = "Delete Column: a", "w1"
    footer, _ = exchange(ws, "XLImport", file_name="b.xlsx")
    assert footer == {"OP_RESULT": "error", "OP_RESULT_MSG": "No such workbook: ~/excel_cache/b.xlsx"}
    (worker.home / "excel_cache").mkdir(parents=True)
    (worker.home / "excel_cache" / "b.xlsx").write_bytes(b"PK")
    footer, body = exchange(ws, "XLImport", file_name="b.xlsx")
    record = json.loads(body)
    assert footer == {"OP_RESULT": "success"} and record["meta"]["meta_name"] == "XLImport"
    assert (record["dp_content"], record["dp_err_warning"]) == ("Delete Column: a", "w1")


def test_a_leading_tilde_is_the_home_and_nowhere_else(worker, ws):
    footer, _ = exchange(ws, "UploadFiles", node_path="~/model_cache")
    assert footer["OP_RESULT"] == "success"
    for path in ("~/model_cache/m.pkl", "/x/~/y.txt"):
        ws.send(framing.frame(b"data", {"NODE_PATH": path}))
    ws.send(framing.frame(NO_BODY, {"STOP_MULTI_PART_APP_TO_NODE": True}))
    assert framing.split(ws.recv(timeout=10))[0] == {"OP_RESULT": "success"}
    [stream] = worker.wait_uploads()
    assert stream.state == "stopped"
    assert (worker.home / "model_cache" / "m.pkl").read_bytes() == b"data"
    assert (worker.disk / "x" / "~" / "y.txt").read_bytes() == b"data"
    # "~" is the workers' home folder, so the same file has its absolute name too.
    footer, body = exchange(
        ws, "GetFileStatus", node_path_list=["~/model_cache/m.pkl", "/home/ubuntu/model_cache/m.pkl"]
    )
    assert [(s["file_path"], s["file_size"]) for s in json.loads(body)["file_status_list"]] == [
        ("~/model_cache/m.pkl", 4),
        ("/home/ubuntu/model_cache/m.pkl", 4),
    ]
