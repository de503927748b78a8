"""Running steps: locally through the step engine (the frame, the step list, the activity log and the
timing text), a list of steps with its reset and column-view refresh, and the worker roads (the steps sent in
one request to the worksheet's process, the model files uploaded to its model cache)."""

import time

import pandas as pd
import pytest

from norvanecore import sheet_hub
from norvanecore.core_spec import OPResult
from norvanecore.ws import ActivityState
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC
from log_capture import listening
from manager_helpers import Timer, local_machine

OK, ERR = ActivityState.SUCCESSFUL, ActivityState.ERROR


def delete(*columns):
    return Step(StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: list(columns)})


def worker_only():
    return Step(StepType.NODE_HANDLE_MISSING_INFER, step_params={})


@pytest.fixture
def manager(monkeypatch):
    """A manager whose worksheet holds a three-column frame; the column-view refresh and the reset to the
    loaded state are recorded (`manager.calls`), the reset putting back the frame as loaded."""
    calls = []
    manager = sheet_hub.WorksheetManager()
    manager.timer = Timer(0.25)
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]})
    manager.ws.load_df(df=frame)

    def reset_steps(self):
        calls.append("reset_steps")
        self.ws.df = self.ws.original_df.copy()
        self.ws.step_list = [s for s in self.ws.step_list if s.step_type == StepType.LOAD]

    monkeypatch.setattr(sheet_hub.WorksheetManager, "reset_steps", reset_steps)
    monkeypatch.setattr(sheet_hub.WorksheetManager, "refresh_col_view_stat", lambda self: calls.append("refresh"))
    manager.calls = calls
    return manager


def entries(manager):
    return [(e.state, e.message) for e in manager.ws.activity_log_list]


@pytest.mark.parametrize("record_step, recorded", [(True, 1), (False, 0), ("yes", 1)])
def test_a_local_step_replaces_the_frame_records_the_step_and_logs_the_timing(manager, record_step, recorded):
    result = manager.run_step(delete("a"), record_step=record_step)
    assert result.success and result.msg == "Delete column a completed in 0.25 seconds" and result.details is None
    assert list(manager.ws.df.columns) == ["b", "c"]
    assert len(manager.ws.step_list) == recorded
    assert entries(manager)[-1][1] == "Delete column a completed in 0.25 seconds"
    assert manager.timer.starts == 1


@pytest.mark.parametrize(
    "step, text",
    [
        (delete("zz"), "Delete column zz failed (\"['zz'] not found in axis\")"),
        (
            worker_only(),
            "Handling missing values using AI (infer) failed "
            "(Worker steps need to be run in the child class at the Worker)",
        ),
    ],
)
def test_a_failing_step_keeps_the_frame_and_the_list_and_logs_the_error(manager, step, text):
    before = manager.ws.df
    result = manager.run_step(step)
    assert result.error and result.msg == text
    assert text[text.index(" failed (") + len(" failed (") : -1] in result.details  # the exception's description
    assert manager.ws.df is before and manager.ws.step_list == []
    assert entries(manager)[-1] == (ERR, text + "\nDetails: " + result.details)


def test_the_given_engine_is_used_for_every_step_and_none_means_a_new_one(manager, monkeypatch):
    made = []
    real_init = WrangleC.__init__

    class Engine(WrangleC):
        def __init__(self):
            made.append(self)
            real_init(self)

    monkeypatch.setattr(sheet_hub, "WrangleC", Engine)
    manager.run_step_list([delete("a"), delete("b")])
    assert len(made) == 2 and made[0] is not made[1]
    given, seen = WrangleC(), []
    given.run_step = lambda df, step: seen.append(step) or df
    steps = [delete("c"), delete("c")]
    manager.run_step_list(steps, dpc=given)
    assert seen == steps and len(made) == 2


def test_a_step_stopped_by_the_authorisation_changes_nothing(manager, monkeypatch):
    refusal = OPResult(error=True, msg="Please log in")
    monkeypatch.setattr(
        sheet_hub.WorksheetManager,
        "_handle_auth",
        staticmethod(
            lambda step: (
                (step, refusal) if step.step_params[StepParam.COLUMN_LIST] == ["a"] else (step, OPResult(success=True))
            )
        ),
    )
    before = manager.ws.df
    assert manager.run_step(delete("a")) is refusal
    assert manager.ws.df is before and manager.ws.step_list == [] and entries(manager) == []
    results = manager.run_step_list([delete("a"), delete("b")])
    assert results[0] is refusal and results[1].success
    assert list(manager.ws.df.columns) == ["a", "c"]


def test_the_step_returned_by_the_authorisation_is_the_one_run_and_recorded(manager, monkeypatch):
    other = delete("c")
    monkeypatch.setattr(
        sheet_hub.WorksheetManager, "_handle_auth", staticmethod(lambda step: (other, OPResult(success=True)))
    )
    result = manager.run_step(delete("a"))
    assert result.msg == "Delete column c completed in 0.25 seconds"
    assert manager.ws.step_list == [other] and list(manager.ws.df.columns) == ["a", "b"]


def test_a_worksheet_without_df_waits_one_second_once_then_fails(manager, monkeypatch, caplog):
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    del manager.ws.df
    # on the class's own logger: once logging is configured, the package's records do not reach the root's
    with listening(caplog, sheet_hub.WorksheetManager.logger.name) as logs:
        result = manager.run_step(delete("a"))
    assert sleeps == [1]
    assert [r.getMessage() for r in logs.records if r.levelname == "WARNING"] == ["Worksheet does not have df?"]
    assert result.error and result.msg.startswith("Delete column a failed (")
    assert "df" in result.msg and entries(manager)


@pytest.mark.parametrize(
    "run",
    [lambda m: m.run_step(delete("a")), lambda m: m.run_step_list([delete("a")])],
    ids=["run_step", "run_step_list"],
)
def test_an_interrupt_during_the_wait_is_not_turned_into_a_result(manager, monkeypatch, run):
    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    del manager.ws.df
    with pytest.raises(KeyboardInterrupt):
        run(manager)
    assert manager.ws.step_list == [] and entries(manager) == []


def test_a_df_of_none_is_not_missing(manager, monkeypatch):
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    manager.ws.df = None
    manager.run_step(delete("a"))
    assert sleeps == []


def test_without_a_worksheet_the_failure_reaches_the_caller(manager):
    manager.ws = None
    with pytest.raises(AssertionError):
        manager.run_step(delete("a"))
    [result] = manager.run_step_list([delete("a"), delete("b")])
    assert result.error and result.msg == "Could not run steps" and result.details.startswith("AssertionError: ")


def test_a_list_runs_on_after_an_error_and_refreshes_after_every_step(manager):
    results = manager.run_step_list([delete("a"), delete("zz"), delete("b")])
    assert [r.success for r in results] == [True, False, True]
    assert list(manager.ws.df.columns) == ["c"]
    assert len(manager.ws.step_list) == 2
    assert manager.calls == ["refresh"] * 3


@pytest.mark.parametrize("reset, calls", [(False, []), (True, ["reset_steps"])])
def test_an_empty_list_gives_no_results_and_only_the_reset(manager, reset, calls):
    assert manager.run_step_list([], reset_steps=reset) == []
    assert manager.calls == calls


def test_a_reset_list_runs_on_the_loaded_state(manager):
    manager.run_step(delete("a"))
    manager.run_step_list([delete("b")], reset_steps=True)
    assert list(manager.ws.df.columns) == ["a", "c"]
    assert [s.step_params[StepParam.COLUMN_LIST] for s in manager.ws.step_list] == [["b"]]


def test_a_failing_reset_gives_only_the_could_not_run_steps_result(manager, monkeypatch, core_logs):
    def broken(self):
        raise RuntimeError("no original frame")

    monkeypatch.setattr(sheet_hub.WorksheetManager, "reset_steps", broken)
    [result] = manager.run_step_list([delete("a")], reset_steps=True)
    assert result.error and result.msg == "Could not run steps"
    assert result.details.startswith("RuntimeError: no original frame\n")
    assert list(manager.ws.df.columns) == ["a", "b", "c"]
    [record] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not run steps" and record.exc_info


def test_a_list_ended_by_an_exception_keeps_the_results_so_far(manager, monkeypatch):
    refreshes = []

    def refresh(self):
        refreshes.append(1)
        if len(refreshes) == 2:
            raise ValueError("column view")

    monkeypatch.setattr(sheet_hub.WorksheetManager, "refresh_col_view_stat", refresh)
    results = manager.run_step_list([delete("a"), delete("b"), delete("c")])
    assert [r.msg for r in results] == [
        "Delete column a completed in 0.25 seconds",
        "Delete column b completed in 0.25 seconds",
        "Could not run steps",
    ]
    assert list(manager.ws.df.columns) == ["c"]


@pytest.mark.parametrize("steps, expected", [([], False), ([delete("a")], False), ([delete("a"), worker_only()], True)])
def test_has_node_only_step(steps, expected):
    assert sheet_hub.WorksheetManager.has_node_only_step(steps) is expected


@pytest.fixture
def on_worker(worker):
    """A manager whose gateway is a client of the fake worker's process."""
    from norvanecore.webs_gateway import WebSocketClient

    manager = sheet_hub.WorksheetManager(node=local_machine())
    manager.webs_gateway = WebSocketClient(local_machine(), process_id=worker.process_id)
    yield manager
    manager.webs_gateway.disconnect()


@pytest.mark.parametrize("steps, reset", [([], False), ([delete("a"), worker_only()], True)])
def test_steps_on_the_worker_go_in_one_request_and_change_nothing_here(on_worker, worker, steps, reset):
    on_worker.ws.load_df(df=pd.DataFrame({"a": [1]}))
    result = on_worker.run_step_list_on_node(steps, reset_steps=reset)
    assert result.success
    [call] = worker.calls("RunSteps")
    assert call.fields["reset_steps"] is reset
    assert [(d["step_type"], d["step_params"], d["run_on_node"]) for d in call.fields["step_dict_list"]] == [
        (str(s.step_type.value), {str(k.value): v for k, v in s.step_params.items()}, None) for s in steps
    ]
    assert list(on_worker.ws.df.columns) == ["a"] and on_worker.ws.step_list == [] and entries(on_worker) == []


def test_the_worker_result_is_returned_as_it_is(on_worker, worker):
    worker.refuse("RunSteps", "Step failed on the worker")
    result = on_worker.run_step_list_on_node([delete("a")])
    assert result.error and result.msg == "Step failed on the worker"


def test_steps_on_the_worker_need_a_gateway():
    with pytest.raises(AssertionError, match="If no webs_gateway is provided Worker and process_id must be provided"):
        sheet_hub.WorksheetManager().run_step_list_on_node([delete("a")])


@pytest.fixture
def model_files(tmp_path, monkeypatch):
    """Two model files, and the settings-file reader replaced by one that lists them (or raises
    `model_files.error`), recording the paths it was built with."""
    folder = tmp_path / "model"
    folder.mkdir()
    paths = [folder / "model.pkl", folder / "extra.bin"]
    for path in paths:
        path.write_bytes(path.name.encode())

    class Parser:
        built = []
        error = None

        def __init__(self, model_conf_path=None):
            Parser.built.append(model_conf_path)

        def get_model_artifact_list(self):
            if Parser.error is not None:
                raise Parser.error
            return [str(p) for p in paths]

    monkeypatch.setattr(sheet_hub, "ModelSettingsParser", Parser)
    Parser.paths = paths
    return Parser


def test_model_files_go_to_the_model_cache_and_unchanged_ones_are_not_sent_again(
    worker_processes, model_files, monkeypatch
):
    import threading

    from norvanecore.api_hub import APIHub
    from norvanecore.webs_gateway import WebSocketClient

    # Each upload's process is killed on a thread of its own, which must end without an error on a local machine.
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: errors.append(hook_args.exc_value))
    manager = sheet_hub.WorksheetManager(node=local_machine())
    manager.webs_gateway = WebSocketClient(local_machine(), process_id=worker_processes.process_id)
    try:
        for rounds in (1, 2):
            result = manager._upload_model_files("/models/churn/model.ini")
            assert result.success and result.msg is None and result.details is None
            uploads = worker_processes.wait_uploads(rounds)
    finally:
        manager.webs_gateway.disconnect()
    for thread in threading.enumerate():
        if isinstance(getattr(getattr(thread, "_target", None), "__self__", None), APIHub):
            thread.join(10)
    assert errors == []
    assert model_files.built == ["/models/churn/model.ini"] * 2
    first, second = [[f["NODE_PATH"] for f, _ in u.frames if "NODE_PATH" in f] for u in uploads]
    # Nothing of the local paths is cut: each file lands under the cache with its whole path.
    assert first == ["~/model_cache/" + str(p).lstrip("/") for p in model_files.paths]
    assert second == []
    for path in model_files.paths:
        assert (worker_processes.home / "model_cache" / str(path).lstrip("/")).read_bytes() == path.name.encode()


def test_model_files_need_a_gateway(model_files):
    with pytest.raises(AssertionError, match="If no webs_gateway is provided Worker must be provided"):
        sheet_hub.WorksheetManager()._upload_model_files("/models/churn/model.ini")


def test_a_failure_of_the_settings_file_reaches_the_caller(model_files, worker):
    model_files.error = FileNotFoundError("extra.bin")
    with pytest.raises(FileNotFoundError):
        sheet_hub.WorksheetManager(node=local_machine())._upload_model_files("/models/churn/model.ini")
    assert worker.calls() == []
