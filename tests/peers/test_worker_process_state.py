"""The fake worker's process state: the worksheet state query, the frame, the heartbeat, held replies, played
outcomes and recorded kills. Requests are written and replies read with the message layout alone (a plain
websocket client and `peers.framing`), never with the package's gateway."""

import json
import threading

import pandas as pd
import pytest
from websockets.sync.client import connect

from peers.worker import NO_BODY, issue_json
from peers.wire_client import exchange_typed as exchange


def test_the_state_query_plays_the_busy_sequence_and_holds_the_steps_run(worker, ws):
    worker.ws_busy = [True, True, False]
    exchange(ws, "RunSteps", step_dict_list=[{"step_type": "LOAD"}], reset_steps=False)
    exchange(ws, "RunSteps", step_dict_list=[{"step_type": "DROP"}], reset_steps=False)
    replies = [exchange(ws, "GetWSState", wait_for_free_sec=w) for w in (600.0, 0.5, 0, 1)]
    assert [body["busy"] for _, body in replies] == [True, True, False, False]
    assert all(footer == {"OP_RESULT": "success"} for footer, _ in replies)
    assert replies[0][1]["step_dict_list"] == [{"step_type": "LOAD"}, {"step_type": "DROP"}]
    assert "async_op_issues_json_list" not in replies[0][1]
    assert [c.fields for c in worker.calls("GetWSState")] == [{"wait_for_free_sec": w} for w in (600.0, 0.5, 0, 1)]
    exchange(ws, "RunSteps", step_dict_list=[{"step_type": "SORT"}], reset_steps=True)
    assert exchange(ws, "GetWSState", wait_for_free_sec=1)[1]["step_dict_list"] == [{"step_type": "SORT"}]


@pytest.mark.parametrize(
    "steps, issues, body",
    [
        (
            [{"step_type": "X"}],
            [issue_json("failed", "d")],
            {
                "busy": False,
                "step_dict_list": [{"step_type": "X"}],
                "async_op_issues_json_list": [issue_json("failed", "d")],
            },
        ),
        (None, [], {"busy": False, "async_op_issues_json_list": []}),
    ],
    ids=["scripted", "no-steps"],
)
def test_the_state_query_sends_scripted_steps_and_issue_texts(worker, ws, steps, issues, body):
    worker.ws_steps, worker.ws_issues = steps, issues
    assert exchange(ws, "GetWSState", wait_for_free_sec=1)[1] == body
    assert json.loads(issue_json("m"))["status"] == "error"


def test_a_refused_state_query_has_no_body(worker, ws):
    worker.refuse("GetWSState", "busy elsewhere", "d")
    assert exchange(ws, "GetWSState", wait_for_free_sec=1) == (
        {"OP_RESULT": "error", "OP_RESULT_MSG": "busy elsewhere", "OP_RESULT_DETAILS": "d"},
        NO_BODY,
    )


@pytest.mark.parametrize(
    "frame, meta, outcome, body, custom",
    [
        ("default", "default", "success", "a,b\n1,x\n2,y\n", None),
        (
            pd.DataFrame({"n": [1, 2], "s": ["x", "y"]}),
            "default",
            "success",
            "n,s\n1,x\n2,y\n",
            {"DF_META": {"DF_DTYPE": {"n": "int64", "s": "object"}}},
        ),
        # dates are named in nanoseconds, whatever unit the frame holds them at
        (
            pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]).as_unit("us")}),
            "default",
            "success",
            "t\n2024-01-02\n",
            {"DF_META": {"DF_DTYPE": {"t": "datetime64[ns]"}}},
        ),
        ("c\n3\n", {"DF_WORKER_ROWS": 1}, ("error", "lost", "why"), "c\n3\n", {"DF_META": {"DF_WORKER_ROWS": 1}}),
        (None, None, "success", NO_BODY, None),
    ],
    ids=["loaded-csv", "pandas-frame", "frame-with-dates", "frame-with-error", "no-frame"],
)
def test_the_frame_reply(worker, ws, frame, meta, outcome, body, custom):
    if not (isinstance(frame, str) and frame == "default"):
        worker.df_frame = frame
    if not (isinstance(meta, str) and meta == "default"):
        worker.df_meta = meta
    if outcome != "success":
        worker.play("GetDF", outcome)
    footer, got = exchange(ws, "GetDF")
    assert got == body
    assert footer.get("CUSTOM_RESPONSE_DICT") == custom
    assert footer["OP_RESULT"] == (outcome if isinstance(outcome, str) else outcome[0])


def test_heartbeats_play_their_results_and_keep_their_arrival_times(worker, ws):
    worker.play("HeartBeat", "success", ("error", "gone"), ("error", "gone", "d"), "success")
    footers = [exchange(ws, "HeartBeat")[0] for _ in range(5)]
    assert [f["OP_RESULT"] for f in footers] == ["success", "error", "error", "success", "success"]
    assert footers[2]["OP_RESULT_DETAILS"] == "d" and footers[1]["OP_RESULT_MSG"] == "gone"
    times = [c.at for c in worker.calls("HeartBeat")]
    assert times == sorted(times) and len(times) == 5


def test_a_played_drop_closes_the_connection(worker, ws):
    worker.play("HeartBeat", "drop")
    ws.send(json.dumps({"meta": {"meta_type": "Request", "meta_name": "HeartBeat"}}))
    with pytest.raises(Exception):
        ws.recv(timeout=10)


@pytest.mark.parametrize("held_again", [False, True])
def test_a_held_reply_waits_for_its_release(worker, ws, held_again):
    worker.hold("GetWSState")
    replies = []
    asker = threading.Thread(target=lambda: replies.append(exchange(ws, "GetWSState", wait_for_free_sec=2)))
    asker.start()
    [call] = worker.wait_calls("GetWSState")
    assert call.fields == {"wait_for_free_sec": 2} and replies == []
    if held_again:  # a reply already waiting is still let go by the one release
        worker.hold("GetWSState")
    worker.release("GetWSState")
    asker.join(10)
    assert replies and replies[0][1]["busy"] is False


def test_kills_are_recorded(worker_processes):
    with connect(f"ws://127.0.0.1:50000/w0/", compression=None) as c:
        c.send(json.dumps({"meta": {"meta_type": "Request", "meta_name": "KillProcesses"}, "process_id_list": [3, 4]}))
        c.recv(timeout=10)
    port = worker_processes.port
    with connect(f"ws://127.0.0.1:{port}/w{worker_processes.process_id}/", compression=None) as c:
        c.send(
            json.dumps(
                {
                    "meta": {"meta_type": "Request", "meta_name": "KillProcess"},
                    "process_id": worker_processes.process_id,
                    "process_uuid": "u",
                }
            )
        )
        c.recv(timeout=10)
    assert worker_processes.killed == [(3, None), (4, None), (worker_processes.process_id, "u")]


def test_a_failed_step_run_keeps_no_step(worker, ws):
    worker.play("RunSteps", ("error", "bad formula"), "success")
    assert exchange(ws, "RunSteps", step_dict_list=[{"step_type": "BAD"}], reset_steps=False)[0] == {
        "OP_RESULT": "error",
        "OP_RESULT_MSG": "bad formula",
    }
    exchange(ws, "RunSteps", step_dict_list=[{"step_type": "OK"}], reset_steps=False)
    assert exchange(ws, "GetWSState", wait_for_free_sec=1)[1]["step_dict_list"] == [{"step_type": "OK"}]
