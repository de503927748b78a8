"""Loading data: the worker check, the four roads and their load step, the result texts and activity
entries, the worker road against the fake worker (one process per manager, the frame metadata, failures and
what survives them) and the local road (the "~" expansion, the readers by file ending)."""

import os
import threading

import pandas as pd
import pytest

from norvanecore import sheet_hub
from norvanecore.api_base import (
    EngConf,
    InMemoryConnConf,
    LocalDatasetConnConf,
    RelationalConnConf,
    S3ConnConf,
    WorkerFileConnConf,
)
from norvanecore.core_spec import OPResult
from norvanecore.ws import ActivityState
from norvanecore.steps import StepParam, StepType
from manager_helpers import Timer, local_machine

OK, ERR = ActivityState.SUCCESSFUL, ActivityState.ERROR


@pytest.fixture
def siblings(monkeypatch):
    """The manager operations the loads hand over to, recorded: load_df (puts the frame into the worksheet
    record), update_df_meta, _append_latency_activity_log and load_ws (answers `siblings.load_ws_result`)."""

    class Record(list):
        load_ws_result = OPResult(success=True)

    calls = Record()

    def load_df(self, df, load_step=None):
        calls.append(("load_df", df))
        self.ws.load_df(df=df)

    def load_ws(self, source_conn_conf):
        calls.append(("load_ws", source_conn_conf))
        return calls.load_ws_result

    monkeypatch.setattr(sheet_hub.WorksheetManager, "load_df", load_df)
    monkeypatch.setattr(
        sheet_hub.WorksheetManager, "update_df_meta", lambda self: calls.append(("update_df_meta", self.df_meta))
    )
    monkeypatch.setattr(
        sheet_hub.WorksheetManager,
        "_append_latency_activity_log",
        lambda self, webs_gateway: calls.append(("latency", webs_gateway)),
    )
    monkeypatch.setattr(sheet_hub.WorksheetManager, "load_ws", load_ws)
    return calls


def make(node=None):
    manager = sheet_hub.WorksheetManager(node=node)
    manager.timer = Timer(0.5)
    return manager


def entries(manager):
    return [(e.state, e.message) for e in manager.ws.activity_log_list]


# --- the worker check and the roads ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "conn_conf, text",
    [
        (None, "Need a Worker for connection: ?"),
        (S3ConnConf(s3_bucket="b"), "Need a Worker for connection: " + S3ConnConf(s3_bucket="b").friendly_desc),
        (WorkerFileConnConf(file_path="/w/a.csv"), "Need a Worker for connection: Worker file /w/a.csv"),
        (
            WorkerFileConnConf(file_path="/w/a.nvx", is_nvx_file=True),
            "Need a Worker for connection: Worker file /w/a.nvx",
        ),
    ],
)
def test_a_connection_that_needs_a_worker_is_refused_before_anything_happens(siblings, conn_conf, text):
    manager = make()
    with pytest.raises(SystemError) as raised:
        manager.load(conn_conf)
    assert str(raised.value) == text
    assert manager.timer.starts == 0 and manager.ws.step_list == [] and entries(manager) == [] and siblings == []


def test_none_with_a_worker_is_an_assertion_after_the_timer_started(siblings):
    manager = make(local_machine())
    with pytest.raises(AssertionError):
        manager.load(None)
    assert manager.timer.starts == 1 and entries(manager) == [] and siblings == []


@pytest.mark.parametrize("eng_conf", [None, EngConf()])
def test_an_in_memory_load_records_its_step_and_the_timing(siblings, eng_conf):
    frame = pd.DataFrame({"a": [1, 2]})
    conn_conf = InMemoryConnConf(df=frame)
    manager = make()
    result = manager.load(conn_conf, eng_conf)
    [step] = manager.ws.step_list
    text = step.get_friendly_name() + " completed in 0.5 seconds"
    assert result.success and result.msg == text
    assert entries(manager) == [(OK, text)]
    assert siblings == [("load_df", frame)]
    assert step.step_type == StepType.LOAD and step.step_params[StepParam.CONN_CONF] is conn_conf
    if eng_conf is None:
        assert list(step.step_params) == [StepParam.CONN_CONF]
    else:
        assert step.step_params[StepParam.NODE_ENG_CONF] is eng_conf


@pytest.mark.parametrize(
    "conn_conf, node",
    [
        (LocalDatasetConnConf(file_path="/x/a.nvx", is_nvx_file=True), None),
        (WorkerFileConnConf(file_path="/w/a.nvx", is_nvx_file=True), local_machine()),
    ],
)
@pytest.mark.parametrize(
    "result, msg, entry",
    [
        (
            OPResult(success=True, msg="read"),
            "Worksheet load completed in 0.5 seconds",
            (OK, "Worksheet load completed in 0.5 seconds"),
        ),
        (OPResult(error=True), None, (ERR, "?")),
        (
            OPResult(error=True, msg="Could not load Worksheet"),
            "Could not load Worksheet",
            (ERR, "Could not load Worksheet"),
        ),
    ],
)
def test_a_worksheet_file_is_read_back_whole_and_records_no_step(siblings, conn_conf, node, result, msg, entry):
    siblings.load_ws_result = result
    manager = make(node)
    assert manager.load(conn_conf) is result
    assert result.msg == msg
    assert siblings == [("load_ws", conn_conf)]
    assert manager.ws.step_list == [] and entries(manager) == [entry]


@pytest.mark.parametrize(
    "conn_conf, expected",
    [
        (LocalDatasetConnConf(file_path="a", is_nvx_file=True), True),
        (LocalDatasetConnConf(file_path="a"), False),
        (WorkerFileConnConf(is_nvx_file=True), True),
        (WorkerFileConnConf(), False),
        (InMemoryConnConf(), False),
        (None, False),
    ],
)
def test_conn_conf_is_nvx_file(conn_conf, expected):
    assert sheet_hub.WorksheetManager._conn_conf_is_nvx_file(conn_conf) is expected


@pytest.mark.parametrize(
    "result, entry",
    [
        (OPResult(error=True), ""),
        (OPResult(error=True, msg="Bad file"), "{name}. Bad file"),
    ],
)
def test_a_failed_load_logs_the_step_name_and_message_and_records_no_step(siblings, monkeypatch, result, entry):
    monkeypatch.setattr(sheet_hub.WorksheetManager, "_load_from_local", lambda self, **kwargs: result)
    manager = make()
    conn_conf = LocalDatasetConnConf(file_path="/x/a.csv")
    assert manager.load(conn_conf) is result
    assert manager.ws.step_list == []
    name = sheet_hub.Step(StepType.LOAD, step_params={StepParam.CONN_CONF: conn_conf}).get_friendly_name()
    assert entries(manager) == [(ERR, entry.format(name=name))]


def test_each_road_gets_only_its_own_arguments(siblings, monkeypatch):
    seen = []
    monkeypatch.setattr(
        sheet_hub.WorksheetManager,
        "_load_from_local",
        lambda self, **kwargs: seen.append(("local", kwargs)) or OPResult(success=True),
    )
    monkeypatch.setattr(
        sheet_hub.WorksheetManager,
        "_load_from_node",
        lambda self, **kwargs: seen.append(("node", kwargs)) or OPResult(success=True),
    )
    manager = make(local_machine())
    manager.load(LocalDatasetConnConf(file_path="/x/a.csv"), None, "latin-1", 77, False)
    manager.load(RelationalConnConf(), None, "latin-1", 77, False)
    (local, local_args), (node, node_args) = seen
    assert sorted(local_args) == ["encoding", "estimated_row_count", "load_step"]
    assert (local_args["encoding"], local_args["estimated_row_count"]) == ("latin-1", 77)
    assert sorted(node_args) == ["load_step", "pool"] and node_args["pool"] is False
    assert [s.step_params[StepParam.CONN_CONF].conn_type for s in manager.ws.step_list] == [
        local_args["load_step"].step_params[StepParam.CONN_CONF].conn_type,
        node_args["load_step"].step_params[StepParam.CONN_CONF].conn_type,
    ]


# --- the worker road --------------------------------------------------------------------------------------


@pytest.fixture
def hub(monkeypatch, worker):
    """create_process of api_hub_glbl made a stand-in that hands out clients of the fake worker's process,
    recording its arguments (hub.created); hub.fail = an error result to answer instead."""
    from norvanecore.webs_gateway import WebSocketClient

    class Hub:
        created = []
        fail = None
        clients = []

    def create_process(node=None, pool=True):
        Hub.created.append((node, pool))
        if Hub.fail is not None:
            return None, None, Hub.fail
        client = WebSocketClient(local_machine(), process_id=worker.process_id)
        Hub.clients.append(client)
        return client, worker.process_id, OPResult(success=True)

    monkeypatch.setattr(sheet_hub.api_hub_glbl, "create_process", create_process)
    yield Hub
    for client in Hub.clients:
        client.disconnect()


def sql():
    return RelationalConnConf(query="select * from t")


def test_a_worker_load_keeps_the_frame_and_metadata_and_reuses_one_process(siblings, hub, worker):
    worker.load_total_rows, worker.load_estimated = 1000, True
    manager = make(local_machine())
    node = manager.node
    first = manager.load(sql())
    assert first.success and first.msg.endswith(" completed in 0.5 seconds")
    assert list(manager.ws.df["b"]) == ["x", "y"]
    meta = {"DF_WORKER_ROWS": 2, "DF_TOTAL_ROWS": 1000, "DF_TOTAL_ROWS_IS_ESTIMATED": True}
    assert manager.df_meta == meta
    gateway = manager.webs_gateway
    assert [name for name, _ in siblings] == ["latency", "load_df", "update_df_meta"]
    assert siblings[0][1] is gateway and siblings[2][1] == meta
    worker.load_csv = "c\n7\n"
    second = manager.load(sql(), EngConf())
    assert second.success and list(manager.ws.df.columns) == ["c"]
    assert manager.webs_gateway is gateway and hub.created == [(node, True)]
    assert [name for name, _ in siblings].count("latency") == 1
    loads = worker.calls("Load")
    assert [c.fields["conn_conf"]["query"] for c in loads] == ["select * from t"] * 2
    assert loads[0].fields["eng_conf"] is None and loads[1].fields["eng_conf"] is not None
    assert len(manager.ws.step_list) == 2
    assert [state for state, _ in entries(manager)] == [OK, OK]


def test_a_reply_without_metadata_clears_it(siblings, hub, worker):
    manager = make(local_machine())
    manager.load(sql())
    assert manager.df_meta is not None
    worker.load_meta = None
    assert manager.load(sql()).success
    assert manager.df_meta is None
    assert [name for name, _ in siblings].count("update_df_meta") == 1


def test_a_failed_worker_result_keeps_its_frame_but_not_the_step(siblings, hub, worker):
    worker.load_result = ("error", "table is locked")  # the wire status, not an activity state
    worker.load_csv = "z\n1\n"
    manager = make(local_machine())
    result = manager.load(sql())
    assert result.error and result.msg == "Load had an issue. Message: table is locked", result.details
    assert list(manager.ws.df.columns) == ["z"] and manager.df_meta["DF_WORKER_ROWS"] == 1
    assert manager.ws.step_list == []
    name = sheet_hub.Step(StepType.LOAD, step_params={StepParam.CONN_CONF: sql()}).get_friendly_name()
    assert entries(manager) == [(ERR, name + ". Load had an issue. Message: table is locked")]


def test_a_refused_load_leaves_the_frame(siblings, hub, worker):
    manager = make(local_machine())
    manager.load(sql())
    frame = manager.ws.df
    worker.refuse("Load", "no such table")
    result = manager.load(sql())
    assert result.error and result.msg == "Load had an issue. Message: no such table"
    assert manager.ws.df is frame and manager.df_meta is None and len(manager.ws.step_list) == 1


def test_no_process_no_request_and_the_next_load_tries_again(siblings, hub, worker):
    hub.fail = OPResult(error=True, msg="worker full")
    manager = make(local_machine())
    result = manager.load(sql())
    assert result.error and result.msg == "Could not get new process from Worker. Message :  worker full"
    assert manager.webs_gateway is None and worker.calls("Load") == [] and manager.ws.step_list == []
    name = sheet_hub.Step(StepType.LOAD, step_params={StepParam.CONN_CONF: sql()}).get_friendly_name()
    assert entries(manager) == [(ERR, name + ". Could not get new process from Worker. Message :  worker full")]
    hub.fail = None
    assert manager.load(sql()).success and len(hub.created) == 2


def test_only_a_failed_creation_stops_the_load(siblings, hub, worker):
    from norvanecore.webs_gateway import WebSocketClient

    class Manager(sheet_hub.WorksheetManager):
        def _create_webs_gateway_if_needed(self, pool=True):
            if self.webs_gateway is None:
                self.webs_gateway = WebSocketClient(local_machine(), process_id=worker.process_id)
                hub.clients.append(self.webs_gateway)
            return OPResult(success=True, msg="process ready")

    manager = Manager(node=local_machine())
    result = manager.load(sql())
    assert result.success and " completed in " in result.msg and list(manager.ws.df["b"]) == ["x", "y"]
    assert len(worker.calls("Load")) == 1 and len(manager.ws.step_list) == 1


def test_process_uuid_is_taken_only_when_a_result_carries_one(siblings, monkeypatch):
    replies = iter([OPResult(success=True, process_uuid="p-1"), OPResult(success=True)])
    monkeypatch.setattr(
        sheet_hub.api_hub_glbl, "get_df", lambda request=None, webs_gateway=None: (None, None, next(replies))
    )
    manager = make(local_machine())
    manager.webs_gateway = object()
    manager.load(sql())
    assert manager.process_uuid == "p-1"
    manager.load(sql())
    assert manager.process_uuid == "p-1"


def test_an_exception_on_the_worker_road_becomes_its_error_result(siblings, monkeypatch, core_logs):
    def broken(request=None, webs_gateway=None):
        raise ConnectionError("socket gone")

    monkeypatch.setattr(sheet_hub.api_hub_glbl, "get_df", broken)
    manager = make(local_machine())
    manager.webs_gateway = object()
    result = manager.load(sql())
    assert result.error and result.msg.startswith("Error while loading from Worker.")
    assert "ConnectionError" in result.msgs and "socket gone" in result.msgs
    [record] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Error while loading from Worker." and record.exc_info


def test_the_gateway_is_seen_whole_or_not_at_all_from_another_thread(siblings, hub, worker):
    manager = make(local_machine())
    seen, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            gateway = manager.webs_gateway
            seen.append(gateway is None or gateway.process_id == worker.process_id)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        manager.load(sql())
    finally:
        stop.set()
        watcher.join()
    assert all(seen) and manager.webs_gateway is not None


def test_a_worker_load_through_the_hub_creates_a_process_on_the_worker(siblings, worker_processes):
    manager = make(local_machine())
    assert manager.load(sql(), pool=False).success
    assert manager.load(sql(), pool=False).success
    assert len(worker_processes.created) == 1
    [first, second] = worker_processes.calls("Load")
    assert first.process_id == second.process_id == worker_processes.created[0]
    manager.webs_gateway.disconnect()


# --- the local road --------------------------------------------------------------------------------------


@pytest.fixture
def files(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "data").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    frame.to_csv(home / "data" / "f.csv", index=False)
    frame.to_csv(home / "data" / "f.part", index=False)
    frame.to_csv(home / "data" / "f.CSV", index=False)
    frame.to_json(home / "data" / "f.json")
    frame.to_pickle(home / "data" / "f.pickle")
    return home


@pytest.mark.parametrize("name", ["f.csv", "f.part", "f.json", "f.pickle"])
def test_a_local_file_is_read_by_its_ending(siblings, files, name):
    manager = make()
    result = manager.load(LocalDatasetConnConf(file_path=str(files / "data" / name)))
    assert result.success and list(manager.ws.df["b"]) == ["x", "y", "z"]


@pytest.mark.parametrize(
    "name, reader",
    [("f.csv", "load_csv"), ("f.part", "load_csv"), ("f.json", "load_non_csv"), ("f.CSV", "load_non_csv")],
)
@pytest.mark.parametrize("encoding", [None, "utf-8"])
def test_the_csv_reader_gets_the_sampling_encoding_and_row_estimate(
    siblings, monkeypatch, files, name, reader, encoding
):
    seen = []

    class Reader:
        def load_csv(self, **kwargs):
            seen.append(("load_csv", kwargs))
            return pd.DataFrame({"a": [1]})

        def load_non_csv(self, *args, **kwargs):
            seen.append(("load_non_csv", args, kwargs))
            return pd.DataFrame({"a": [1]})

    manager = make()
    manager.local_dataset = Reader()
    path = str(files / "data" / name)
    assert manager.load(LocalDatasetConnConf(file_path=path), encoding=encoding, estimated_row_count=5).success
    [call] = seen
    assert call[0] == reader
    if reader == "load_csv":
        assert sorted(call[1]) == ["encoding", "estimated_row_count", "file_path", "sampling_settings"]
        assert (call[1]["file_path"], call[1]["encoding"], call[1]["estimated_row_count"]) == (path, encoding, 5)
        assert isinstance(call[1]["sampling_settings"], sheet_hub.SamplingSettings)
    else:
        assert call[1:] == ((path,), {})


def test_a_leading_tilde_becomes_the_home_folder_in_the_connection_and_the_step(siblings, files):
    conn_conf = LocalDatasetConnConf(file_path="~/data/f.csv")
    manager = make()
    assert manager.load(conn_conf).success
    expected = str(files) + "/data/f.csv"
    assert conn_conf.file_path == expected
    assert manager.ws.step_list[0].step_params[StepParam.CONN_CONF].file_path == expected


def test_a_tilde_elsewhere_is_left_alone(siblings, files):
    (files / "data" / "x~y.csv").write_text("a\n1\n")
    conn_conf = LocalDatasetConnConf(file_path=str(files / "data" / "x~y.csv"))
    assert make().load(conn_conf).success
    assert conn_conf.file_path == str(files / "data" / "x~y.csv")


@pytest.mark.parametrize(
    "conn_conf",
    [
        LocalDatasetConnConf(file_path="~/data/missing.csv"),
        LocalDatasetConnConf(file_path="~/data/f.CSV"),
        LocalDatasetConnConf(),
    ],
)
def test_a_local_failure_is_the_error_result_and_the_tilde_stays_expanded(siblings, files, core_logs, conn_conf):
    manager = make()
    result = manager.load(conn_conf)
    assert result.error and result.msg.startswith("Error while loading file")
    assert manager.ws.step_list == [] and siblings == []
    if conn_conf.file_path:
        assert conn_conf.file_path.startswith(str(files))
    [record] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Error while loading file" and record.exc_info


def test_the_local_road_refuses_another_connection_kind(siblings):
    from norvanecore.steps import Step

    step = Step(StepType.LOAD, step_params={StepParam.CONN_CONF: InMemoryConnConf()})
    result = make()._load_from_local(step, "utf-8", 0)
    assert result.error and result.msg.startswith("Error while loading file") and "AssertionError" in result.msgs
