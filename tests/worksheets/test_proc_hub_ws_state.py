"""The worksheet state from the worker (busy flag, the worker's steps, the issues of asynchronous operations),
running one step on the worker, and the recorded steps: shown, deleted by number, reset and replayed, all on the
one list the steps are recorded in."""

import signal

import pytest

from norvanecore.core_spec import OPResult
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.ws import ActivityState
from peers.worker import SUCCESS, issue_json, response
from proc_helpers import procs, records  # noqa: F401


def delete(column):
    return Step(StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: [column]})


def step_dict(column):
    return {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": [column]}, "run_on_node": None}


def columns(steps):
    return [s.step_params[StepParam.COLUMN_LIST][0] for s in steps]


def entries(proc):
    return [(e.activity_state, e.activity_text) for e in proc.sheet_hub.ws.activity_log_list]


@pytest.fixture
def proc(procs, worker):
    return procs.make(connected=True)


# --- the state refresh --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scripted, expected",
    [
        (None, []),  # no list sent: the recorded steps empty
        ([step_dict("b"), step_dict("a")], ["b", "a"]),  # the worker's list, in its order
        ([step_dict("b"), {"step_type": "NO_SUCH"}, step_dict("c")], ["b", "c"]),  # unreadable entries left out
    ],
)
def test_a_refresh_makes_the_recorded_steps_the_workers(proc, worker, scripted, expected):
    proc.sheet_hub.ws.step_list.append(delete("local"))
    worker.ws_steps, worker.ws_busy = scripted, [True]
    assert proc._refresh_node_ws_state() is True
    assert columns(proc.sheet_hub.ws.step_list) == expected
    assert [c.fields["wait_for_free_sec"] for c in worker.calls("GetWSState")] == [600.0]


def test_the_wait_passes_unchanged_and_the_busy_flag_is_returned(proc, worker):
    worker.ws_busy = [True, False]
    assert [proc._refresh_node_ws_state(3.0), proc._refresh_node_ws_state(wait_for_free_sec=60.0)] == [True, False]
    assert [c.fields["wait_for_free_sec"] for c in worker.calls("GetWSState")] == [3.0, 60.0]


def test_issues_are_collected_in_order_on_every_refresh(proc, worker):
    worker.ws_issues = [issue_json("disk full", "on /data"), issue_json("slow")]
    proc._refresh_node_ws_state()
    assert [i.msgs for i in proc.async_op_issue_list] == ["disk full\nDetails: on /data", "slow"]
    assert all(isinstance(i, OPResult) for i in proc.async_op_issue_list)
    proc._refresh_node_ws_state()
    assert [i.msg for i in proc.async_op_issue_list] == ["disk full", "slow", "disk full", "slow"]


@pytest.mark.parametrize(
    "details, message",
    [
        ("queue stuck", "Could not load state from Worker. worker busy queue stuck"),
        (None, "Could not load state from Worker. worker busy None"),
    ],
)
def test_a_refused_refresh_raises_and_changes_nothing(proc, worker, details, message):
    proc.sheet_hub.ws.step_list.append(delete("local"))
    worker.ws_issues = [issue_json("old")]
    worker.refuse("GetWSState", "worker busy", details)
    with pytest.raises(SystemError) as raised:
        proc._refresh_node_ws_state()
    assert str(raised.value) == message
    assert columns(proc.sheet_hub.ws.step_list) == ["local"] and proc.async_op_issue_list == []


@pytest.mark.parametrize(
    "reply", [SUCCESS, response("CreateProcess", {"process_id": 3})], ids=["no record", "another record"]
)
def test_a_successful_reply_that_is_no_state_changes_nothing(proc, worker, reply):
    proc.sheet_hub.ws.step_list.append(delete("local"))
    worker.reply([reply], match="GetWSState")
    with pytest.raises(AttributeError, match="busy"):
        proc._refresh_node_ws_state()
    assert columns(proc.sheet_hub.ws.step_list) == ["local"] and proc.async_op_issue_list == []


def test_an_unreachable_worker_is_a_refused_refresh(procs, worker):
    proc = procs.make(connected=True)
    worker.close_on("GetWSState")
    with pytest.raises(SystemError, match=r"^Could not load state from Worker\. "):
        proc._refresh_node_ws_state()


# --- running one step ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("record_step, recorded", [(True, ["a"]), (False, []), (0, [])])
def test_a_step_run_on_the_worker_is_recorded_as_asked_and_logged_once(proc, worker, record_step, recorded):
    step = delete("a")
    assert proc.run_step(step, record_step=record_step) is None
    assert columns(proc.sheet_hub.ws.step_list) == recorded
    if recorded:
        assert proc.sheet_hub.ws.step_list[0] is step
    assert entries(proc) == [(ActivityState.SUCCESSFUL, step.get_friendly_name())]
    [call] = worker.calls("RunSteps")
    assert call.fields["reset_steps"] is False
    assert [s["step_params"]["COLUMN_LIST"] for s in call.fields["step_dict_list"]] == [["a"]]


@pytest.mark.parametrize(
    "msg, details, message",
    [
        ("bad column", "KeyError: 'a'", "Error occurred while running step: bad column\nKeyError: 'a'"),
        ("bad column", "", "Error occurred while running step: bad column"),
        ("bad column", None, "Error occurred while running step: bad column"),
        (None, None, "Error occurred while running step: "),
    ],
)
def test_a_failed_step_raises_and_records_nothing(proc, worker, msg, details, message):
    worker.refuse("RunSteps", msg, details)
    with pytest.raises(SystemError) as raised:
        proc.run_step(delete("a"))
    assert str(raised.value) == message
    assert proc.sheet_hub.ws.step_list == [] and entries(proc) == []


# --- the recorded steps -------------------------------------------------------------------------------------------


@pytest.fixture
def three(proc, worker):
    """The handle with three steps recorded by running them (columns a, b, c)."""
    for column in "abc":
        proc.run_step(delete(column))
    return proc


def test_the_recorded_steps_are_printed_numbered(three, capsys):
    capsys.readouterr()
    three.show_recorded_steps()
    names = [s.get_friendly_name() for s in three.sheet_hub.ws.step_list]
    assert capsys.readouterr().out.splitlines() == [f"{n}) {name}" for n, name in zip((1, 2, 3), names)]


@pytest.mark.parametrize(
    "numbers, kept",
    [
        ((2,), ["a", "c"]),
        ((3, 1), ["b"]),
        ((1, 1), ["b", "c"]),
        ((2.0,), ["a", "c"]),
        ((True,), ["b", "c"]),
        ((), ["a", "b", "c"]),
    ],
)
def test_steps_are_deleted_by_the_numbers_shown(three, numbers, kept):
    three.delete_recorded_steps(*numbers)
    assert columns(three.sheet_hub.ws.step_list) == kept


@pytest.mark.parametrize(
    "numbers",
    [
        (4,),
        (0,),
        (2.5,),
        ("2",),
        (1, 4),
        (1, 2, 3, 4),  # every step already matched when 4 comes: still refused
    ],
)
def test_a_number_out_of_range_or_not_whole_changes_nothing(three, numbers):
    steps = three.sheet_hub.ws.step_list
    with pytest.raises(AttributeError) as raised:
        three.delete_recorded_steps(*numbers)
    assert str(raised.value) == "Step number needs to be between 1 and 3"
    assert three.sheet_hub.ws.step_list is steps and columns(steps) == ["a", "b", "c"]


def test_no_number_fits_an_empty_list(proc):
    with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 0$"):
        proc.delete_recorded_steps(1)


def test_a_number_that_is_no_number_fails_as_int_does(three):
    with pytest.raises(ValueError, match="invalid literal for int"):
        three.delete_recorded_steps("two")
    assert columns(three.sheet_hub.ws.step_list) == ["a", "b", "c"]


def test_a_long_deletion_ends_on_a_signal_and_changes_nothing(proc):
    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    steps = proc.sheet_hub.ws.step_list
    steps.extend([delete("a")] * 20000)  # about 20 s to examine every number at every position
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        with pytest.raises(Stop):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            proc.delete_recorded_steps(*range(1, 20001))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert proc.sheet_hub.ws.step_list is steps and len(steps) == 20000


def test_deleting_renumbers_what_is_shown(three, capsys):
    three.delete_recorded_steps(1)
    capsys.readouterr()
    three.show_recorded_steps()
    assert [line.split(")")[0] for line in capsys.readouterr().out.splitlines()] == ["1", "2"]
    three.delete_recorded_steps(2)
    assert columns(three.sheet_hub.ws.step_list) == ["b"]


def test_a_reset_empties_the_recorded_steps_and_keeps_the_worksheet(three, worker, capsys):
    ws = three.sheet_hub.ws
    ws.df = frame = object()
    three.reset_recorded_steps()
    assert three.sheet_hub.ws is ws and ws.df is frame and ws.step_list == []
    assert len(ws.activity_log_list) == 3
    capsys.readouterr()
    three.show_recorded_steps()
    assert capsys.readouterr().out == ""
    three.run_recorded_steps()
    assert len(worker.calls("RunSteps")) == 3  # nothing replayed


def test_the_recorded_steps_are_replayed_without_being_recorded_again(three, worker):
    three.run_recorded_steps()
    sent = [c.fields["step_dict_list"][0]["step_params"]["COLUMN_LIST"][0] for c in worker.calls("RunSteps")]
    assert sent == ["a", "b", "c", "a", "b", "c"]
    assert columns(three.sheet_hub.ws.step_list) == ["a", "b", "c"]
    assert len(three.sheet_hub.ws.activity_log_list) == 6


def test_replaying_stops_at_the_first_failure(three, worker):
    worker.refuse(
        "RunSteps",
        "no column b",
        when=lambda fields: fields["step_dict_list"][0]["step_params"]["COLUMN_LIST"] == ["b"],
    )
    with pytest.raises(SystemError, match="^Error occurred while running step: no column b$"):
        three.run_recorded_steps()
    replayed = [c.fields["step_dict_list"][0]["step_params"]["COLUMN_LIST"][0] for c in worker.calls("RunSteps")][3:]
    assert replayed == ["a", "b"]
    assert columns(three.sheet_hub.ws.step_list) == ["a", "b", "c"]


def test_an_empty_replay_list_sends_nothing(proc, worker):
    proc.run_recorded_steps()
    assert worker.calls("RunSteps") == []


# --- reading a reply's result -------------------------------------------------------------------------------------


class _UnreadableReply:
    """A reply whose result fails to read with an error other than AttributeError."""

    @property
    def op_result(self):
        raise RuntimeError("reply could not be decoded")


@pytest.mark.parametrize(
    "call",
    [
        lambda proc: proc._refresh_node_ws_state(),
        lambda proc: proc.find_model("churn"),
    ],
    ids=["state refresh", "model search"],
)
def test_a_result_that_fails_to_read_reaches_the_caller(proc, monkeypatch, call):
    from norvanecore import proc_hub

    class Hub:
        def get_response(self, webs_gateway, request):
            return _UnreadableReply()

    # As getattr(reply, "op_result", None): only a missing attribute means "no result".
    monkeypatch.setattr(proc_hub, "api_hub_glbl", Hub())
    with pytest.raises(RuntimeError, match="reply could not be decoded"):
        call(proc)
