"""The worksheet's frame, frame metadata and step list as WorksheetManager replaces them."""

import logging

import pandas as pd
import pytest

from norvanecore.sampling import SamplingSettings
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.webs_format import APIFooter


def make_step(step_type):
    step = Step()
    step.step_type = step_type
    return step


@pytest.fixture
def manager():
    mgr = WorksheetManager(sampling_settings=SamplingSettings())
    mgr.ws.df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    mgr.ws.original_df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    mgr.ws.busy = False
    return mgr


# --- the busy bracket ---------------------------------------------------------------


def _load_df(mgr, fail):
    if fail:

        def broken(**kwargs):
            raise RuntimeError("record refused the frame")

        mgr.ws.load_df = broken
    else:
        seen = mgr.ws.load_df

        def recording(**kwargs):
            mgr.seen_busy = mgr.ws.busy
            return seen(**kwargs)

        mgr.ws.load_df = recording
    mgr.load_df(df=pd.DataFrame({"c": [1]}))


def _update_df(mgr, fail):
    # A metadata value that is no integer fails inside the bracket.
    mgr.update_df(pd.DataFrame({"c": [1]}), {APIFooter.DF_WORKER_ROWS: "many" if fail else "3"})


def _update_steps(mgr, fail):
    mgr.update_steps(new_step_list=5 if fail else [make_step(StepType.LOAD)])


BRACKETED = [_load_df, _update_df, _update_steps]


@pytest.mark.parametrize("operation", BRACKETED, ids=lambda f: f.__name__)
@pytest.mark.parametrize("fail", [False, True], ids=["ok", "body raises"])
@pytest.mark.parametrize("before, after", [(False, False), (None, None), (True, True), (1, True)])
def test_busy_flag_restored_only_when_it_was_unset(manager, operation, fail, before, after):
    manager.ws.busy = before
    if fail:
        with pytest.raises(Exception):
            operation(manager, fail)
    else:
        operation(manager, fail)
    assert manager.ws.busy is after


def test_busy_flag_is_raised_while_the_record_loads(manager):
    _load_df(manager, fail=False)
    assert manager.seen_busy is True


def test_load_df_hands_both_arguments_by_name(manager):
    calls = []
    manager.ws.load_df = lambda **kwargs: calls.append(kwargs)
    frame, step = pd.DataFrame({"c": [1]}), make_step(StepType.LOAD)
    manager.load_df(frame)
    manager.load_df(frame, load_step=step)
    assert calls == [{"df": frame, "load_step": None}, {"df": frame, "load_step": step}]


# --- reset_steps ---------------------------------------------------------------------


def test_reset_steps_keeps_load_steps_and_copies_the_original(manager):
    steps = [make_step(t) for t in (StepType.LOAD, StepType.RUN_FORMULA, StepType.LOAD, StepType.SORT)]
    old_list = list(steps)
    manager.ws.step_list = steps
    manager.ws.busy = None
    manager.df_meta = {"k": 1}
    manager.reset_steps()
    assert manager.ws.step_list == [steps[0], steps[2]]
    assert manager.ws.step_list[0] is steps[0] and manager.ws.step_list[1] is steps[2]
    assert steps == old_list  # the old list is left as it was
    assert manager.ws.df.equals(manager.ws.original_df)
    manager.ws.df.loc[0, "a"] = 99
    assert manager.ws.original_df.loc[0, "a"] == 1
    assert manager.ws.busy is None and manager.df_meta == {"k": 1}
    assert [(c.col_name, c.view_index) for c in manager.ws.col_view_stat_list] == [("a", 0), ("b", 1)]


def test_reset_steps_on_an_empty_step_list(manager):
    manager.ws.step_list = []
    manager.reset_steps()
    assert manager.ws.step_list == []


def test_reset_steps_without_original_frame_drops_the_current_one(manager):
    steps = [make_step(StepType.LOAD), make_step(StepType.SORT)]
    manager.ws.step_list = steps
    manager.ws.original_df = None
    with pytest.raises(AssertionError):
        manager.reset_steps()
    assert manager.ws.df is None
    assert manager.ws.step_list is steps and len(steps) == 2


def test_reset_steps_refuses_a_step_without_type(manager):
    manager.ws.step_list = [make_step(StepType.LOAD), Step()]
    with pytest.raises(AssertionError):
        manager.reset_steps()


# --- update_df and the metadata ------------------------------------------------------


def test_update_df_without_frame_changes_nothing(manager):
    frame = manager.ws.df
    manager.df_meta = {"before": True}
    manager.ws.busy = False
    with pytest.raises(AssertionError, match="^Dataframe to update = None$"):
        manager.update_df(None, {APIFooter.DF_WORKER_ROWS: 1})
    assert manager.ws.df is frame and manager.df_meta == {"before": True} and manager.ws.busy is False


def test_update_df_stores_the_callers_objects(manager):
    settings = manager.ws.sampling_settings
    settings.total_rows = 7
    earlier = {APIFooter.DF_WORKER_ROWS: 1}
    manager.df_meta = earlier
    frame = pd.DataFrame({"z": [1]})
    manager.update_df(frame)
    assert manager.ws.df is frame and manager.df_meta is earlier and settings.total_rows == 7
    empty = {}
    manager.update_df(frame, empty)
    assert manager.df_meta is empty and settings.total_rows == 7
    assert manager.ws.original_df is not frame


META = APIFooter.DF_WORKER_ROWS, APIFooter.DF_TOTAL_ROWS, APIFooter.DF_TOTAL_ROWS_IS_ESTIMATED


@pytest.mark.parametrize(
    "meta, rows, size, estimated",
    [
        ({META[0]: 100, META[1]: 5000}, 100, 123, "unset"),
        ({META[1]: "5000"}, 5000, None, "unset"),
        ({META[0]: "42"}, 42, 123, "unset"),
        ({META[0]: 12.9}, 12, 123, "unset"),
        ({META[0]: -3.5}, -3, 123, "unset"),
        ({META[2]: "TRUE"}, "unset", 123, True),
        ({META[2]: "True"}, "unset", 123, True),
        ({META[2]: True}, "unset", 123, True),
        ({META[2]: "yes"}, "unset", 123, False),
        ({META[2]: "1"}, "unset", 123, False),
        ({META[2]: ""}, "unset", 123, False),
        ({META[2]: " true"}, "unset", 123, False),
        ({META[2]: False}, "unset", 123, False),
        ({META[0]: 10, META[2]: "true", "OTHER": "x"}, 10, 123, True),
        ({}, "unset", 123, "unset"),
    ],
)
def test_metadata_to_sampling_settings(manager, meta, rows, size, estimated):
    settings = manager.ws.sampling_settings
    settings.total_rows, settings.total_size_in_bytes, settings.total_rows_is_estimated = "unset", 123, "unset"
    settings.sample_size_app = 77
    manager.update_df(pd.DataFrame(), meta)
    assert (settings.total_rows, settings.total_size_in_bytes) == (rows, size)
    assert settings.total_rows_is_estimated == estimated
    assert settings.sample_size_app == 77
    assert manager.ws.sampling_settings is settings


def test_metadata_that_is_no_integer_stops_before_the_estimate_flag(manager):
    settings = manager.ws.sampling_settings
    frame = pd.DataFrame()
    with pytest.raises(ValueError):
        manager.update_df(frame, {APIFooter.DF_TOTAL_ROWS: "5k", APIFooter.DF_TOTAL_ROWS_IS_ESTIMATED: "true"})
    assert manager.ws.df is frame and APIFooter.DF_TOTAL_ROWS in manager.df_meta
    assert settings.total_rows_is_estimated is None


def test_update_df_meta_without_metadata_does_nothing(manager):
    manager.ws.sampling_settings = None  # would fail if it were read
    manager.df_meta = None
    manager.update_df_meta()
    manager._update_df_meta_total_rows()


# --- the step list and its dictionary form -------------------------------------------


def test_update_steps_copies_the_list(manager):
    steps = [make_step(StepType.LOAD)]
    manager.update_steps(new_step_list=steps)
    steps.append(make_step(StepType.SORT))
    assert len(manager.ws.step_list) == 1 and manager.ws.step_list[0] is steps[0]


def test_get_steps_dict_gives_the_steps_own_dictionaries(manager):
    formula = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "a > 1"})
    manager.ws.step_list = [make_step(StepType.LOAD), formula]
    dicts = manager.get_steps_dict()
    assert [sorted(d) for d in dicts] == [["run_on_node", "step_params", "step_type"]] * 2
    assert dicts[1]["step_type"] is StepType.RUN_FILTER
    dicts[1]["step_params"][StepParam.FILTER_EXPRESSION] = "a > 2"
    assert formula.step_params[StepParam.FILTER_EXPRESSION] == "a > 2"
    manager.ws.step_list = []
    assert manager.get_steps_dict() == []


@pytest.mark.parametrize("given", [None, []])
def test_get_steps_from_nothing(manager, given):
    assert manager.get_steps_from_dict(given) == []


def test_get_steps_from_dict_skips_and_logs_what_cannot_be_a_step(manager, core_logs):
    dicts = [
        {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "a > 1"}, "run_on_node": None},
        {"step_type": "RUN_FILTER", "step_params": {}, "run_on_node": None},
        {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "b"}, "run_on_node": True},
    ]
    manager.ws = None  # the worksheet is not needed
    steps = manager.get_steps_from_dict(dicts)
    assert [(s.step_type, s.run_on_node) for s in steps] == [(StepType.RUN_FILTER, None), (StepType.RUN_FILTER, True)]
    errors = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Could not load step from dict"]
    assert errors[0].exc_info and errors[0].exc_info[0] is AssertionError


@pytest.mark.parametrize(
    "operation",
    [
        lambda m: m.reset_steps(),
        lambda m: m.load_df(df=pd.DataFrame()),
        lambda m: m.update_df(pd.DataFrame()),
        lambda m: m.update_steps(new_step_list=[]),
        lambda m: m.get_steps_dict(),
    ],
)
def test_operations_need_a_worksheet(manager, operation):
    manager.ws = None
    with pytest.raises(AssertionError):
        operation(manager)
