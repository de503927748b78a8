"""Saving through a process handle: the export on the worker between two waits (connection forms, refusals,
time-outs, failed exports), the worksheet file written locally (a failed write raises), and files found beside
the callers' source files, the innermost caller included."""

import json
import os
import runpy
import sys

import pytest

from norvanecore import proc_hub, sheet_hub, webs_gateway
from norvanecore.api_base import ConnConfFactory, LocalDatasetConnConf
from norvanecore.cloud_spec import LocalCloudMachine
from norvanecore.webs_gateway import WebSocketClient
from proc_helpers import procs  # noqa: F401  (fixture)

WRONG = "Wrong connection. Please provide a dict, json string or path to a json file"
TARGET = {"conn_type": "WORKER_FILE", "file_path": "~/out/prepared.csv"}


@pytest.fixture
def waits(monkeypatch, worker):
    """wait_until_done recorded: ("wait", timeout_min, ExportData requests the worker had then); `waits.fail_at`
    (an index) makes that wait raise TimeoutError."""

    class Waits(list):
        fail_at = None

    seen = Waits()

    def wait_until_done(self, timeout_min=600):
        seen.append(("wait", timeout_min, len(worker.calls("ExportData"))))
        if seen.fail_at == len(seen) - 1:
            raise TimeoutError("Timed out waiting for Worker to be free")

    monkeypatch.setattr(proc_hub.Process, "wait_until_done", wait_until_done)
    return seen


# --- save: refusals -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("connection", [None, TARGET])
def test_without_a_worker_the_save_is_refused_whatever_the_connection(procs, waits, connection):
    with pytest.raises(ConnectionError) as raised:
        procs.make(node=None).save(connection)
    assert str(raised.value) == "save() requires a Worker and no Worker defined."
    assert waits == []


@pytest.mark.parametrize(
    "connection, text",
    [
        (None, "Please provide a connection to save"),
        (ConnConfFactory.create_or_get(TARGET), WRONG),
        (42, WRONG),
        ("[1, 2]", WRONG),
        ("list-file", WRONG),
    ],
    ids=["none", "record", "number", "json-list", "file-of-a-list"],
)
def test_a_connection_that_is_no_dict_or_text_is_refused_before_any_wait(
    procs, waits, worker, tmp_path, connection, text
):
    if connection == "list-file":
        (tmp_path / "c.json").write_text("[1, 2]", encoding="utf-8")
        connection = str(tmp_path / "c.json")
    with pytest.raises(ValueError) as raised:
        procs.make(connected=True).save(connection)
    assert str(raised.value) == text
    assert waits == [] and worker.calls("ExportData") == []


# --- save: the export -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["dict", "json text", "json file"])
def test_the_export_runs_between_two_waits_with_exactly_its_fields(procs, waits, worker, tmp_path, form):
    (tmp_path / "target.json").write_text(json.dumps(TARGET), encoding="utf-8")
    connection = {"dict": TARGET, "json text": json.dumps(TARGET), "json file": str(tmp_path / "target.json")}[form]
    proc = procs.make(connected=True)
    assert proc.save(connection, timeout_min=2.5) is None
    assert waits == [("wait", 2.5, 0), ("wait", 2.5, 1)]
    [call] = worker.calls("ExportData")
    assert call.process_id == worker.process_id
    assert list(call.fields) == ["source_conn_conf", "conn_conf", "eng_conf", "step_dict_list"]
    assert (call.fields["source_conn_conf"], call.fields["eng_conf"], call.fields["step_dict_list"]) == (None,) * 3
    assert call.fields["conn_conf"] == json.loads(ConnConfFactory.create_or_get(TARGET).model_dump_json())
    assert worker.exported == ["~/out/prepared.csv"]
    assert (worker.home / "out" / "prepared.csv").read_text().startswith("a,b\n")


def test_the_waits_default_to_six_hundred_minutes(procs, waits):
    procs.make(connected=True).save(TARGET)
    assert [timeout for _, timeout, _ in waits] == [600, 600]


def test_a_worker_busy_past_the_limit_gets_no_export(procs, waits, worker):
    waits.fail_at = 0
    with pytest.raises(TimeoutError):
        procs.make(connected=True).save(TARGET, timeout_min=1)
    assert len(waits) == 1 and worker.calls("ExportData") == []


@pytest.mark.parametrize(
    "script, text",
    [
        (
            lambda w: w.refuse("ExportData", "disk full", "no space left on /data"),
            "Couldn't save data. Error: disk full\nDetails: no space left on /data",
        ),
        (lambda w: w.play("ExportData", ("error", "disk full")), "Couldn't save data. Error: disk full"),
    ],
    ids=["refused", "error-result"],
)
def test_a_failed_export_raises_the_workers_message_and_details(procs, waits, worker, script, text):
    script(worker)
    with pytest.raises(SystemError) as raised:
        procs.make(connected=True).save(TARGET)
    assert str(raised.value) == text
    assert len(waits) == 1 and len(worker.calls("ExportData")) == 1


def test_an_export_that_never_reaches_the_worker_raises(procs, waits, worker, fake_clock):
    fake_clock(webs_gateway)  # no retry pauses
    proc = procs.make(connected=True)
    proc.sheet_hub.webs_gateway = WebSocketClient(LocalCloudMachine(dns_address="127.0.0.2"), process_id=1)
    with pytest.raises(SystemError) as raised:
        proc.save(TARGET)
    assert str(raised.value).startswith("Couldn't save data. Error: Could not run ExportData API")
    assert "\nDetails: " in str(raised.value) and "Connection refused" in str(raised.value)
    assert len(waits) == 1


def test_save_hands_the_target_record_to_save_on_node(procs, waits, monkeypatch):
    seen = []
    monkeypatch.setattr(proc_hub.Process, "_save_on_node", lambda self, conn_conf: seen.append(conn_conf))
    procs.make(connected=True).save(json.dumps(TARGET))
    [target] = seen
    assert type(target) is type(ConnConfFactory.create_or_get(TARGET)) and target.file_path == TARGET["file_path"]


# --- the worksheet file ---------------------------------------------------------------------------------------


@pytest.fixture
def manager_saves(monkeypatch):
    """The manager's save_ws still runs; its arguments and result are recorded."""
    seen = []
    real = sheet_hub.WorksheetManager.save_ws

    def save_ws(self, *args, **kwargs):
        result = real(self, *args, **kwargs)
        seen.append((args, kwargs, result))
        return result

    monkeypatch.setattr(sheet_hub.WorksheetManager, "save_ws", save_ws)
    return seen


@pytest.mark.parametrize(
    "args, method, size", [((), "TOP", 1000), (("RANDOM", 50), "RANDOM", 50), ((None, None), None, None)]
)
def test_the_worksheet_file_is_written_by_the_manager_without_a_worker(
    procs, manager_saves, tmp_path, args, method, size
):
    path = str(tmp_path / "sheet.nvx")
    assert procs.make(node=None).save_ws(path, *args) is None
    [(given, kwargs, result)] = manager_saves
    assert kwargs == {} and len(given) == 1 and type(given[0]) is LocalDatasetConnConf
    assert (given[0].file_path, given[0].sampling_method, given[0].sample_size) == (path, method, size)
    assert result.success and os.path.isfile(path)


def test_a_failed_worksheet_write_raises_with_the_managers_messages(procs, manager_saves, tmp_path):
    (tmp_path / "a-file").write_text("x")
    path = str(tmp_path / "a-file" / "sheet.nvx")  # its folder is a file: the write fails
    with pytest.raises(SystemError) as raised:
        procs.make(node=None).save_ws(path)
    [(_, _, result)] = manager_saves
    assert not result.success and result.msgs
    assert str(raised.value) == "Couldn't save worksheet. Error: " + result.msgs
    assert not os.path.exists(path)


# --- files beside the callers' sources ------------------------------------------------------------------------

find = proc_hub.Process.get_file_path_in_caller_stack


def test_no_name_is_an_assertion():
    with pytest.raises(AssertionError) as raised:
        find(None)
    assert str(raised.value) == "No file name provided to find in caller stack"


def test_an_existing_path_is_returned_as_it_is(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "snippets").mkdir()
    (tmp_path / "snippets" / "s.py").write_text("")
    assert find("snippets/s.py") == "snippets/s.py"
    assert find("snippets") == "snippets"


@pytest.fixture
def caller(tmp_path, monkeypatch):
    """A module in a folder of its own, whose function looks a name up from there: calls made through it have
    that module's file as their innermost entry and this test file's further out."""
    folder = tmp_path / "helper"
    folder.mkdir()
    (folder / "lookup_caller.py").write_text(
        "from norvanecore.proc_hub import Process\n"
        "def look_up(name):\n"
        "    return Process.get_file_path_in_caller_stack(name)\n"
    )
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.chdir(tmp_path)
    sys.modules.pop("lookup_caller", None)
    import lookup_caller

    yield folder, lookup_caller.look_up
    sys.modules.pop("lookup_caller", None)


def test_the_innermost_callers_folder_is_searched_and_wins(caller, tmp_path):
    folder, look_up = caller
    here = os.path.dirname(os.path.abspath(__file__))
    name = "only-beside-the-helper.txt"
    (folder / name).write_text("")
    assert look_up(name) == os.path.join(str(folder), name)
    # A name beside this test file is found through the next entry out.
    assert look_up(os.path.basename(__file__)) == os.path.join(here, os.path.basename(__file__))
    # Beside both: the entry nearer the innermost wins.
    (folder / "conftest.py").write_text("")
    assert look_up("conftest.py") == os.path.join(str(folder), "conftest.py")


def test_a_name_found_nowhere_is_file_not_found(caller):
    _, look_up = caller
    with pytest.raises(FileNotFoundError) as raised:
        look_up("nowhere-at-all.py")
    assert str(raised.value) == "nowhere-at-all.py could not be located in any directory in the caller stack"


def test_a_snippets_folder_beside_a_script_started_from_elsewhere_is_found(tmp_path, monkeypatch):
    project, elsewhere = tmp_path / "project", tmp_path / "elsewhere"
    (project / "snippets").mkdir(parents=True)
    elsewhere.mkdir()
    script = project / "prepare.py"
    script.write_text(
        "from norvanecore.proc_hub import Process\nfound = Process.get_file_path_in_caller_stack('snippets')\n"
    )
    monkeypatch.chdir(elsewhere)
    assert runpy.run_path(str(script))["found"] == os.path.join(str(project), "snippets")


def test_the_export_waits_for_the_worker_before_and_after(procs, worker, monkeypatch):
    monkeypatch.setattr(proc_hub, "sleep", lambda seconds: None)
    worker.ws_busy = [True, False]
    procs.make(connected=True).save(TARGET, timeout_min=1)
    [export] = worker.calls("ExportData")
    states = worker.calls("GetWSState")
    assert [s.at < export.at for s in states] == [True, True, False]
