"""Saving a worksheet: what the file holds (the record's JSON text, the sampled frames as CSV), the clean-ups
of the live steps (home folder as "~", no prediction token), the refused destinations, failures while
writing, and worker destinations staged in the worker's own folder and uploaded through the real transfer
manager to the fake worker."""

import io
import json
import logging
import os

import pytest

from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf, WorkerFileConnConf
from norvanecore.core_spec import CoreSpec
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from sheet_files import TOKEN, document, document_text, frame, hub, local_step, members, predict_step  # noqa: F401
from sheet_files import worker_node  # noqa: F401


@pytest.fixture
def manager():
    manager = WorksheetManager()
    manager.ws.load_df(df=frame(10))
    return manager


def csv_of(df):
    buffer = io.StringIO()
    df.to_csv(buffer, index=False, encoding="utf-8")
    return buffer.getvalue().encode("utf-8")


def test_the_file_holds_the_record_as_indented_ascii_json_and_both_frames_as_csv(manager, tmp_path):
    manager.ws.original_df = frame(4, offset=100)
    manager.ws.activity_log_list.clear()
    manager.add_sys_log_success("Grüße – 数据 \U0001f600")
    path = tmp_path / "book.nvx"

    result = manager.save_ws(LocalDatasetConnConf(file_path=str(path)))

    assert result.success and result.msg == "Completed saving Worksheet"
    trimmed = manager.ws.get_trimmed_ws_for_json()
    text = document_text(path)
    assert text == json.dumps(trimmed, indent=2, default=manager.ws.json_converter)
    assert text.isascii() and "\\u00fc" in text and "\\ud83d\\ude00" in text and '\n  "step_list": [' in text
    saved = members(path)
    assert saved["original_data.csv"] == csv_of(frame(4, offset=100))
    assert saved["present_data.csv"] == csv_of(frame(10))
    assert saved["core_version"].decode() == CoreSpec.CORE_VERSION


def test_not_a_number_and_infinities_are_written_as_json_allows_them(manager, tmp_path):
    manager.ws.sampling_settings.total_rows = float("nan")
    manager.ws.sampling_settings.total_size_in_bytes = float("-inf")
    path = tmp_path / "book.nvx"

    assert manager.save_ws_to_local_path(str(path)).success

    text = document_text(path)
    assert '"total_rows": NaN' in text and '"total_size_in_bytes": -Infinity' in text


@pytest.mark.parametrize(
    "method, size, original_rows, present_rows",
    [
        ("TOP", 1000, 50, 1000),
        ("top", 3, 3, 3),
        ("BOTTOM", 2, 2, 2),
        ("RANDOM", 7, 7, 7),
        ("TOP", None, 50, 5000),  # no size: whole frames, whatever the method
        (None, 3, 50, 5000),  # no method: ALL
        ("ALL", 3, 50, 5000),
    ],
)
def test_both_frames_are_sampled_by_the_destination(manager, tmp_path, method, size, original_rows, present_rows):
    manager.ws.original_df = frame(50)
    manager.ws.df = frame(5000)
    path = tmp_path / "book.nvx"

    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path), sampling_method=method, sample_size=size)).success

    import pandas as pd

    original = pd.read_csv(io.BytesIO(members(path)["original_data.csv"]))
    present = pd.read_csv(io.BytesIO(members(path)["present_data.csv"]))
    assert (len(original), len(present)) == (original_rows, present_rows)
    if method and method.upper() == "BOTTOM":
        assert list(present["id"]) == [4998, 4999]
    if method and method.upper() == "RANDOM":
        assert present["id"].is_unique and set(present["id"]) <= set(range(5000))


@pytest.mark.parametrize(
    "original, present, include_data, expected",
    [
        (frame(3), frame(3), False, set()),
        (None, frame(3), True, {"present_data.csv"}),
        (frame(0), frame(3), True, {"present_data.csv"}),
        (frame(3), frame(0), True, {"original_data.csv"}),
        (frame(3), None, True, {"original_data.csv"}),
    ],
)
def test_absent_or_empty_frames_and_include_data_false_leave_their_members_out(
    tmp_path, original, present, include_data, expected
):
    manager = WorksheetManager()
    manager.ws.original_df, manager.ws.df = original, present
    path = tmp_path / "book.nvx"

    assert manager.save_ws_to_local_path(str(path), include_data=include_data).success

    assert set(members(path)) - {"core_version", "meta_data"} == expected


def test_a_sample_without_rows_leaves_its_member_out(manager, tmp_path):
    path = tmp_path / "book.nvx"

    assert manager.save_ws_to_local_path(str(path), sampling_method="TOP", sample_size=0).success

    assert set(members(path)) == {"core_version", "meta_data"}


def test_home_paths_of_local_load_and_save_steps_become_tilde_in_the_file_and_the_live_steps(manager, tmp_path):
    home = os.path.expanduser("~")
    conf_file = tmp_path / "conn.json"
    conf_file.write_text(LocalDatasetConnConf(file_path=home + "/via/file.csv").model_dump_json())
    by_file = Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: str(conf_file)})
    as_dict = Step(
        StepType.SAVE, {StepParam.CONN_CONF: LocalDatasetConnConf(file_path=home + "/out.csv").model_dump(mode="json")}
    )
    manager.ws.step_list[:] = [
        local_step(StepType.LOAD, home + "/data/in.csv"),
        as_dict,
        by_file,
        local_step(StepType.LOAD, "/srv/shared/in.csv"),  # outside the home folder
        local_step(StepType.LOAD, home + "x/in.csv"),  # a plain text prefix counts
        Step(StepType.LOAD, {StepParam.CONN_CONF: WorkerFileConnConf(file_path=home + "/w.csv")}),
    ]
    path = tmp_path / "book.nvx"

    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path))).success

    live = [s.step_params.get(StepParam.CONN_CONF) for s in manager.ws.step_list[:6]]
    assert [c.file_path for c in live] == [
        "~/data/in.csv",
        "~/out.csv",
        "~/via/file.csv",
        "/srv/shared/in.csv",
        "~x/in.csv",
        home + "/w.csv",
    ]
    assert isinstance(live[1], LocalDatasetConnConf)  # the dictionary form replaced
    assert manager.ws.step_list[2].step_params[StepParam.CONN_CONF_FILE] == str(conf_file)
    saved = [s["step_params"].get("CONN_CONF") for s in document(path)["step_list"][:6]]
    assert [c["file_path"] for c in saved] == [c.file_path for c in live]
    assert home not in document_text(path).replace(home + "/w.csv", "")

    # A second save finds nothing more to rewrite.
    assert manager.save_ws_to_local_path(str(path)).success
    assert [s.step_params[StepParam.CONN_CONF].file_path for s in manager.ws.step_list[:3]] == [
        "~/data/in.csv",
        "~/out.csv",
        "~/via/file.csv",
    ]


def test_a_join_step_keeps_its_home_path(manager, tmp_path):
    home = os.path.expanduser("~")
    join = Step(None, None)
    join.step_type = StepType.JOIN
    join.step_params = {StepParam.CONN_CONF: LocalDatasetConnConf(file_path=home + "/j.csv")}
    manager.ws.step_list.append(join)

    assert manager.save_ws_to_local_path(str(tmp_path / "book.nvx")).success

    assert join.step_params[StepParam.CONN_CONF].file_path == home + "/j.csv"


def test_a_local_step_without_a_path_fails_the_save_and_keeps_what_was_cleaned(manager, tmp_path, core_logs):
    home = os.path.expanduser("~")
    manager.ws.step_list[:] = [local_step(StepType.LOAD, home + "/a.csv"), local_step(StepType.SAVE, None)]
    path = tmp_path / "book.nvx"

    result = manager.save_ws(LocalDatasetConnConf(file_path=str(path)))

    assert not result.success and result.msg.startswith("Could not save Worksheet\n\nAssertionError occurred: ")
    errors = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Could not save Worksheet"] and errors[0].exc_info is not None
    assert manager.ws.step_list[0].step_params[StepParam.CONN_CONF].file_path == "~/a.csv"
    assert not path.exists()


def test_prediction_tokens_are_cleared_in_the_live_steps_and_never_reach_the_file(manager, tmp_path):
    without = predict_step(TOKEN)
    del without.step_params[StepParam.PREDICT_API_TOKEN]
    manager.ws.step_list[:] = [predict_step(TOKEN), without]
    path = tmp_path / "book.nvx"

    assert manager.save_ws(LocalDatasetConnConf(file_path=str(path))).success

    assert [s.step_params[StepParam.PREDICT_API_TOKEN] for s in manager.ws.step_list] == [None, None]
    assert [s["step_params"]["PREDICT_API_TOKEN"] for s in document(path)["step_list"]] == [None, None]
    assert TOKEN.encode() not in path.read_bytes() and TOKEN not in document_text(path)


def test_the_destination_is_recorded_before_the_record_is_written(manager, tmp_path):
    path = tmp_path / "book.nvx"
    dest = LocalDatasetConnConf(file_path=str(path))

    assert manager.save_ws(dest).success

    assert manager.ws.activity_log_list[-1].message == "Saving to " + dest.friendly_desc
    assert document(path)["activity_log_list"][-1]["message"] == "Saving to " + dest.friendly_desc


@pytest.mark.parametrize(
    "dest, node, error, recorded",
    [
        (S3ConnConf(s3_bucket="b"), None, NotImplementedError, False),
        (WorkerFileConnConf(file_path="/home/ubuntu/a"), None, AssertionError, False),
        (WorkerFileConnConf(), "node", AssertionError, False),
        (LocalDatasetConnConf(), None, AssertionError, True),
    ],
)
def test_refused_destinations_raise(manager, dest, node, error, recorded):
    manager.node = object() if node else None
    before = len(manager.ws.activity_log_list)

    with pytest.raises(error) as raised:
        manager.save_ws(dest)

    if error is NotImplementedError:
        assert str(raised.value) == "Saving worksheets to cloud locations is not supported yet"
    assert len(manager.ws.activity_log_list) - before == (1 if recorded else 0)


def test_a_failed_write_is_an_error_result_and_no_partial_file(manager, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("x")

    result = manager.save_ws(LocalDatasetConnConf(file_path=str(blocker / "book.nvx")))

    assert not result.success and result.msg.startswith("Could not save Worksheet\n\n")
    assert result.details.startswith("NotADirectoryError occurred: ")
    assert os.listdir(tmp_path) == ["not-a-folder"]


# --- worker destinations -------------------------------------------------------------------------------


def staging(node, *parts):
    return os.path.join(CoreSpec.SYNC_UPLOAD_FOLDER_IN_LOCAL, node.name, *parts)


@pytest.mark.parametrize(
    "worker_path, staged",
    [
        ("/home/ubuntu/reports/q3", ("reports", "q3")),
        ("/home/ubuntu/a/home/ubuntu/b", ("a", "b")),  # every "/home/ubuntu/" goes, the folders stay apart
        ("/data/books/q3", ("data", "books", "q3")),  # outside the home: taken as relative
        ("/home/ubuntu/./x//q3", ("x", "q3")),
    ],
)
def test_a_worker_destination_is_staged_in_the_workers_folder_and_uploaded(
    manager, worker, worker_node, worker_path, staged
):
    manager.node = worker_node
    manager.ws.step_list[:] = [predict_step(TOKEN)]

    result = manager.save_ws(WorkerFileConnConf(file_path=worker_path))

    assert result.success, (result.msg, result.details)
    assert result.msg == "Worksheet successfully saved to location : " + worker_path
    local = staging(worker_node, *staged)
    assert os.path.isfile(local)  # the staging copy stays
    assert [u.state for u in worker.wait_uploads(1)] == ["stopped"]
    on_worker = worker.disk_path(os.path.normpath(worker_path))  # the file arrives at the worker path
    with open(on_worker, "rb") as f:
        assert f.read() == open(local, "rb").read()
    assert TOKEN not in document_text(on_worker)
    assert manager.ws.activity_log_list[-1].message == "Saving to Worker file " + worker_path


@pytest.mark.parametrize(
    "name, worker_path",
    [
        ("wk-fine", "/home/ubuntu/../etc/q3"),
        ("wk-fine", "/home/ubuntu/a/../../../q3"),
        ("wk-fine", "/home/ubuntu/"),
        ("wk-fine", "/home/ubuntu/reports/"),  # no file name: it would land as reports/reports
        ("wk-fine", "/home/ubuntu/reports/."),
        ("..", "/home/ubuntu/q3"),
        (".", "/home/ubuntu/q3"),
        ("", "/home/ubuntu/q3"),
        ("a/b", "/home/ubuntu/q3"),
        ("../up", "/home/ubuntu/q3"),
    ],
)
def test_a_worker_destination_that_would_leave_the_workers_folder_is_refused(
    manager, worker, worker_node, name, worker_path
):
    worker_node.name = name
    manager.node = worker_node
    before = len(manager.ws.activity_log_list)
    files_before = set(walk(CoreSpec.SYNC_UPLOAD_FOLDER_IN_LOCAL))

    with pytest.raises(ValueError, match="^Refusing worker"):
        manager.save_ws(WorkerFileConnConf(file_path=worker_path))

    assert len(manager.ws.activity_log_list) == before
    assert set(walk(CoreSpec.SYNC_UPLOAD_FOLDER_IN_LOCAL)) == files_before
    assert worker.calls() == []


def walk(root):
    for folder, _, files in os.walk(os.path.dirname(root)):
        for name in files:
            yield os.path.join(folder, name)


def test_a_failed_local_write_uploads_nothing(manager, worker, worker_node, monkeypatch):
    import norvanecore.file_transfer_desk as desk

    made = []
    monkeypatch.setattr(
        desk.FileTransferManagerFactory,
        "create_upload_to_worker_file_transfer_manager",
        staticmethod(lambda **kw: made.append(kw)),
    )
    manager.node = worker_node
    os.makedirs(staging(worker_node, "q3"))  # a folder where the file must go

    result = manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/q3"))

    assert result.msg.startswith("Could not save Worksheet") and made == [] and worker.calls() == []


def test_a_refused_upload_is_the_save_error_and_the_staging_copy_stays(manager, worker, worker_node):
    worker.refuse("UploadFiles", "Disk full")
    manager.node = worker_node

    result = manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/reports/q3"))

    assert not result.success
    assert result.msg.startswith("Save to location : /home/ubuntu/reports/q3 failed.\n\nAssertionError occurred")
    assert os.path.isfile(staging(worker_node, "reports", "q3"))
    assert not os.path.exists(worker.disk_path("/home/ubuntu/reports/q3"))


@pytest.mark.parametrize(
    "fault, words",
    [
        ("refuse", "No space left on device"),
        ("silence", "timed out"),
        ("close", "Connection closed"),
        ("forget", "the worker does not list it whole after the upload"),  # its success answer is not taken on trust
    ],
)
def test_an_upload_the_worker_does_not_keep_is_a_failed_save(manager, worker, worker_node, monkeypatch, fault, words):
    monkeypatch.setattr(CoreSpec, "API_DEFAULT_TIMEOUT_SEC", 2)
    manager.node = worker_node
    worker.upload_fault = fault

    result = manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/reports/q3"))

    local = staging(worker_node, "reports", "q3")
    assert not result.success
    assert result.msg.startswith("Save to location : /home/ubuntu/reports/q3 failed.")
    assert words in result.msg + result.details and local in result.msg + result.details
    worker.upload_fault = None
    assert manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/reports/q3")).success
    with open(worker.disk_path("/home/ubuntu/reports/q3"), "rb") as f:
        assert f.read() == open(local, "rb").read()


class StandInManager:
    """A transfer manager whose transfer succeeds; its route reports the given target statuses."""

    def __init__(self, statuses, made):
        self.handler = type("Route", (), {"target_file_status_list": statuses})()
        self.made = made

    def get_ready(self):
        self.made.append("get_ready")

    def transfer(self):
        from norvanecore.core_spec import OPResult

        self.made.append("transfer")
        return OPResult(success=True)


def test_a_transfer_without_target_status_is_no_success(manager, worker_node, monkeypatch):
    import norvanecore.file_transfer_desk as desk

    made = []

    def factory(**kwargs):
        made.append(kwargs)
        return StandInManager([], made)

    monkeypatch.setattr(
        desk.FileTransferManagerFactory, "create_upload_to_worker_file_transfer_manager", staticmethod(factory)
    )
    manager.node = worker_node

    result = manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/reports/q3"))

    local = staging(worker_node, "reports", "q3")
    assert made == [
        {"file_path": local, "target_dir_path": "/home/ubuntu/reports", "node": worker_node},
        "get_ready",
        "transfer",
    ]
    assert result.msg.startswith(
        "Save to location : /home/ubuntu/reports/q3 failed.\n\nAssertionError occurred: "
        f"Unable to upload file : {local} to node : {worker_node.name}"
    )


def test_an_interrupt_during_the_upload_reaches_the_caller(manager, worker_node, monkeypatch):
    import norvanecore.file_transfer_desk as desk

    class Interrupted(StandInManager):
        def transfer(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(
        desk.FileTransferManagerFactory,
        "create_upload_to_worker_file_transfer_manager",
        staticmethod(lambda **kwargs: Interrupted([], [])),
    )
    manager.node = worker_node

    with pytest.raises(KeyboardInterrupt):
        manager.save_ws(WorkerFileConnConf(file_path="/home/ubuntu/reports/q3"))
