"""Loading a worksheet file back: the save-and-load round trip (steps, activity log, sampled frames, no
token), row limits, files without frames, the step migration, refused kinds and unreadable files as error
results, worker files downloaded through the real transfer manager from the fake worker into the worker's
own mirror folder, and the code-friendly name and deletion."""

import io
import logging
import os

import pandas as pd
import pytest

from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf, WorkerFileConnConf
from norvanecore.core_spec import CoreSpec
from norvanecore.local_dataset import WsFile
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from sheet_files import TOKEN, frame, hub, local_step, predict_step  # noqa: F401
from sheet_files import worker_node  # noqa: F401


def sql_step(kind):
    step = Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: "select * from t", StepParam.TABLE_NAME: "t"})
    step.step_type = kind
    return step


@pytest.fixture
def saved(tmp_path):
    """A worksheet with a LOAD, a filter and a prediction step, two activities and both frames, saved whole."""
    manager = WorksheetManager()
    manager.ws.load_df(df=frame(8), load_step=local_step(StepType.LOAD, os.path.expanduser("~") + "/in.csv"))
    manager.ws.df = frame(5, offset=40)
    manager.ws.step_list += [Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "id > 1"}), predict_step()]
    manager.add_sys_log_success("Loaded in.csv – ünïcode")
    path = tmp_path / "book.nvx"
    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path))).success
    return manager, path


def as_dicts(steps):
    return [{k: (v.model_dump() if hasattr(v, "model_dump") else v) for k, v in vars(s).items()} for s in steps]


def test_a_saved_worksheet_loads_back_with_its_steps_activity_and_frames(saved):
    before, path = saved
    loaded = WorksheetManager()
    old_record = loaded.ws

    result = loaded.load_ws(LocalDatasetConnConf(file_path=str(path)))

    assert result.success and result.msg is None
    assert loaded.ws is not old_record
    assert as_dicts(loaded.ws.step_list) == as_dicts(before.ws.step_list)
    assert loaded.ws.step_list[0].step_params[StepParam.CONN_CONF].file_path == "~/in.csv"
    assert loaded.ws.step_list[2].step_params[StepParam.PREDICT_API_TOKEN] is None
    assert [(e.state, e.message, e.type) for e in loaded.ws.activity_log_list] == [
        (e.state, e.message, e.type) for e in before.ws.activity_log_list
    ]
    pd.testing.assert_frame_equal(loaded.ws.original_df, frame(8))
    pd.testing.assert_frame_equal(loaded.ws.df, frame(5, offset=40))
    assert loaded.ws.keep_original_df is True
    assert TOKEN.encode() not in path.read_bytes()


def test_sampled_frames_round_trip_as_sampled(tmp_path):
    manager = WorksheetManager()
    manager.ws.load_df(df=frame(30))
    path = tmp_path / "book.nvx"
    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path), sampling_method="BOTTOM", sample_size=4)).success

    loaded = WorksheetManager()
    assert loaded.load_ws(LocalDatasetConnConf(file_path=str(path))).success

    pd.testing.assert_frame_equal(loaded.ws.df, frame(4, offset=26))
    pd.testing.assert_frame_equal(loaded.ws.original_df, frame(4, offset=26))


@pytest.mark.parametrize("sample_size, rows", [(None, (8, 5)), (0, (8, 5)), (-3, (8, 5)), (3, (3, 3)), (100, (8, 5))])
def test_the_row_limit_takes_the_first_rows_of_both_frames(saved, sample_size, rows):
    _, path = saved
    loaded = WorksheetManager()

    assert loaded.load_ws(LocalDatasetConnConf(file_path=str(path), sample_size=sample_size)).success

    assert (len(loaded.ws.original_df), len(loaded.ws.df)) == rows
    assert list(loaded.ws.df["id"])[:1] == [40]


def test_a_file_without_frames_gives_an_empty_original_and_keeps_the_records_frame(tmp_path, monkeypatch):
    path = tmp_path / "bare.nvx"
    WsFile.save_ws_file(
        path=str(path), ws_data_json='{"step_list": []}', original_df_str_io=None, present_df_str_io=None
    )
    import norvanecore.ws as ws_module

    built = ws_module.Worksheet.create_from_dict
    marker = frame(1)

    def create(d):
        record = built(d)
        record.df = marker
        return record

    monkeypatch.setattr(ws_module.Worksheet, "create_from_dict", staticmethod(create))
    loaded = WorksheetManager()

    assert loaded.load_ws(LocalDatasetConnConf(file_path=str(path))).success

    assert loaded.ws.original_df.shape == (0, 0) and loaded.ws.keep_original_df is False
    assert loaded.ws.df is marker


def test_the_migration_turns_worker_sql_steps_into_sql_steps_in_place():
    manager = WorksheetManager()
    steps = [
        local_step(StepType.LOAD, "/srv/in.csv"),
        sql_step(StepType.NODE_RUN_SQL),
        Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "id > 1"}),
        sql_step(StepType.RUN_SQL),
    ]
    params = [dict(s.step_params) for s in steps]
    manager.ws.step_list = list(steps)

    manager.clean_and_migrate_steps()

    assert [s.step_type for s in manager.ws.step_list] == [
        StepType.LOAD,
        StepType.RUN_SQL,
        StepType.RUN_FILTER,
        StepType.RUN_SQL,
    ]
    assert all(a is b for a, b in zip(manager.ws.step_list, steps)) and len(manager.ws.step_list) == 4
    assert [dict(s.step_params) for s in steps] == params


def test_an_older_file_with_worker_sql_steps_loads_with_sql_steps(tmp_path):
    manager = WorksheetManager()
    manager.ws.step_list = [
        local_step(StepType.LOAD, "/srv/in.csv"),
        sql_step(StepType.NODE_RUN_SQL),
        Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "id > 1"}),
    ]
    path = tmp_path / "old.nvx"
    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path))).success

    loaded = WorksheetManager()
    result = loaded.load_ws(LocalDatasetConnConf(file_path=str(path)))

    assert result.success, (result.msg, result.details)
    assert [s.step_type for s in loaded.ws.step_list] == [StepType.LOAD, StepType.RUN_SQL, StepType.RUN_FILTER]
    assert loaded.ws.step_list[1].step_params == {StepParam.CODE_BLOCK: "select * from t", StepParam.TABLE_NAME: "t"}


def error_text(result):
    assert not result.success
    return result.msg


@pytest.mark.parametrize(
    "conf, start",
    [
        (
            S3ConnConf(s3_bucket="b"),
            "Could not load Worksheet\n\nNotImplementedError occurred: Loading Norvane AI "
            "worksheet from <class 'norvanecore.api_base.S3ConnConf'> is not supported yet",
        ),
        (LocalDatasetConnConf(), "Could not load Worksheet\n\nAssertionError occurred: "),
        (WorkerFileConnConf(file_path="/home/ubuntu/book"), "Could not load Worksheet\n\nAssertionError occurred: "),
    ],
)
def test_refused_sources_are_error_results_and_the_worksheet_stays(conf, start, core_logs):
    manager = WorksheetManager()
    record = manager.ws
    record.load_df(df=frame(2))

    result = manager.load_ws(conf)

    assert error_text(result).startswith(start)
    assert manager.ws is record and record.activity_log_list == []
    logged = [r for r in core_logs.records if r.getMessage() == "Could not load Worksheet"]
    assert [r.levelno for r in logged] == [logging.DEBUG] and logged[0].exc_info


@pytest.mark.parametrize("content", [b"not a zip", None])
def test_an_unreadable_or_missing_file_is_an_error_result(tmp_path, content):
    path = tmp_path / "book.nvx"
    if content is not None:
        path.write_bytes(content)
    manager = WorksheetManager()
    record = manager.ws

    result = manager.load_ws(LocalDatasetConnConf(file_path=str(path)))

    assert error_text(result).startswith("Could not load Worksheet\n\n") and manager.ws is record


def test_a_bad_present_frame_leaves_the_new_record_with_what_was_read(saved, monkeypatch):
    _, path = saved
    manager = WorksheetManager()
    import norvanecore.sheet_hub as hub_module

    reads = []
    real_read_csv = pd.read_csv

    def read_csv(stream, **kwargs):
        reads.append(kwargs)
        if len(reads) == 2:
            raise ValueError("bad CSV")
        return real_read_csv(stream, **kwargs)

    monkeypatch.setattr(hub_module.pd, "read_csv", read_csv)
    result = manager.load_ws(LocalDatasetConnConf(file_path=str(path), sample_size=2))

    assert error_text(result).startswith("Could not load Worksheet\n\nValueError occurred: bad CSV")
    assert reads == [{"encoding": "utf-8", "nrows": 2}] * 2
    assert len(manager.ws.original_df) == 2 and manager.ws.step_list[0].step_type == StepType.LOAD


# --- worker files ----------------------------------------------------------------------------------------


def mirror(node, *parts):
    return os.path.join(CoreSpec.SYNC_DOWNLOAD_FOLDER_IN_LOCAL, node.name, *parts)


def put_on_worker(worker, worker_path, source):
    target = worker.disk_path(worker_path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(source, "rb") as f, open(target, "wb") as out:
        out.write(f.read())


@pytest.mark.parametrize(
    "worker_path, folder",
    [
        ("/home/ubuntu/projects/q3/book", ("projects", "q3")),
        ("/home/ubuntu/book", ()),
        ("/home/ubuntu/a/home/ubuntu/book", ("a",)),
        ("/srv/books/book", ("srv", "books")),
    ],
)
def test_a_worker_file_is_mirrored_in_the_workers_folder_then_loaded(saved, worker, worker_node, worker_path, folder):
    before, path = saved
    put_on_worker(worker, worker_path, path)
    manager = WorksheetManager(node=worker_node)

    result = manager.load_ws(WorkerFileConnConf(file_path=worker_path))

    assert result.success, (result.msg, result.details)
    assert os.path.isfile(mirror(worker_node, *folder, "book"))
    assert manager.webs_gateway is not None
    assert as_dicts(manager.ws.step_list) == as_dicts(before.ws.step_list)
    pd.testing.assert_frame_equal(manager.ws.df, frame(5, offset=40))


def test_a_worksheet_saved_to_a_worker_loads_back_from_it(saved, worker, worker_node):
    before, _ = saved
    before.node = worker_node
    assert before.save_ws(
        WorkerFileConnConf(file_path="/home/ubuntu/round/trip", sample_size=2, sampling_method="TOP")
    ).success

    manager = WorksheetManager(node=worker_node)
    result = manager.load_ws(WorkerFileConnConf(file_path="/home/ubuntu/round/trip"))

    assert result.success, (result.msg, result.details)
    assert [e.message for e in manager.ws.activity_log_list] == [e.message for e in before.ws.activity_log_list]
    pd.testing.assert_frame_equal(manager.ws.df, frame(2, offset=40))
    pd.testing.assert_frame_equal(manager.ws.original_df, frame(2))


def test_a_missing_worker_file_is_an_error_result(worker, worker_node):
    manager = WorksheetManager(node=worker_node)
    record = manager.ws

    result = manager.load_ws(WorkerFileConnConf(file_path="/home/ubuntu/nothing/here"))

    assert error_text(result).startswith("Could not load Worksheet\n\n") and manager.ws is record


@pytest.mark.parametrize(
    "name, worker_path",
    [
        ("wk-fine", "/home/ubuntu/../../etc/book"),
        ("wk-fine", "/home/ubuntu/a/../../book"),
        ("wk-fine", "/home/ubuntu/"),
        ("..", "/home/ubuntu/book"),
        ("a/b", "/home/ubuntu/book"),
    ],
)
def test_a_worker_file_whose_mirror_would_leave_the_workers_folder_is_refused(worker, worker_node, name, worker_path):
    worker_node.name = name
    manager = WorksheetManager(node=worker_node)
    record = manager.ws

    result = manager.load_ws(WorkerFileConnConf(file_path=worker_path))

    assert error_text(result).startswith("Could not load Worksheet\n\nValueError occurred: Refusing worker")
    assert manager.ws is record and worker.calls() == [] and manager.webs_gateway is None


# --- name and deletion ------------------------------------------------------------------------------------


def test_the_code_friendly_name_comes_from_the_validator_with_sheet_as_fallback(monkeypatch):
    import norvanecore.sheet_hub as hub_module

    calls = []

    class Validator:
        @staticmethod
        def get_clean_module_name(name, default_name="module"):
            calls.append((name, default_name))
            return "cleaned"

    monkeypatch.setattr(hub_module, "PythonModuleNameValidator", Validator)
    manager = WorksheetManager()
    assert manager.get_code_friendly_ws_name() == "cleaned"
    manager.tab_name = "Q3 sales"
    manager.get_code_friendly_ws_name()

    assert calls == [(None, "Sheet"), ("Q3 sales", "Sheet")]


def test_delete_hands_the_record_its_own_delete_and_needs_one():
    manager = WorksheetManager()
    record = manager.ws
    record.load_df(df=frame(2))

    manager.delete()

    assert manager.ws is record and record.df is None
    manager.ws = None
    with pytest.raises(AssertionError):
        manager.delete()


def test_a_file_whose_directory_hides_a_frame_is_an_error_result_naming_it(saved):
    import zip_surgery as zs

    _, path = saved
    data = path.read_bytes()
    for hidden in (1, 2):  # the original data, then the present data, hidden by the entry before it
        path.write_bytes(zs.comment_swallows_next(data, hidden))
        manager = WorksheetManager()
        record = manager.ws
        result = manager.load_ws(LocalDatasetConnConf(file_path=str(path)))
        assert not result.success and manager.ws is record
        assert result.msg.startswith(f"Could not load Worksheet\n\nBadZipFile occurred: {path} is damaged: ")
