"""Column view records kept in step with the frame, their renumbering, and the latency note."""

import logging
from types import SimpleNamespace

import pandas as pd
import pytest

from norvanecore.sheet_hub import WorksheetManager
from norvanecore.ws import ColViewStat


@pytest.fixture
def manager():
    return WorksheetManager()


def view(mgr):
    return [(c.col_name, c.view_index) for c in mgr.ws.col_view_stat_list]


def frame(*columns):
    return (
        pd.DataFrame({c: [1] for c in columns})
        if len(set(columns)) == len(columns)
        else pd.DataFrame([[1] * len(columns)], columns=list(columns))
    )


# --- reset ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, expected",
    [
        (("a", "b", "c"), [("a", 0), ("b", 1), ("c", 2)]),
        ((), []),
    ],
)
def test_reset_rebuilds_in_frame_order_in_place(manager, columns, expected):
    lst = [ColViewStat(col_name="old", view_index=0)]
    manager.ws.col_view_stat_list = lst
    manager.ws.df = frame(*columns)
    manager.reset_col_view_stat_list()
    assert manager.ws.col_view_stat_list is lst
    assert view(manager) == expected


def test_reset_without_frame_fails_after_emptying(manager):
    manager.ws.col_view_stat_list = [ColViewStat(col_name="old", view_index=0)]
    manager.ws.df = None
    with pytest.raises(AssertionError):
        manager.reset_col_view_stat_list()
    assert manager.ws.col_view_stat_list == []


@pytest.mark.parametrize("operation", ["reset_col_view_stat_list", "refresh_col_view_stat"])
def test_on_a_worker_the_list_is_left_alone(operation):
    mgr = WorksheetManager(running_on_node=True)
    lst = [ColViewStat(col_name="a", view_index=3)]
    mgr.ws.col_view_stat_list = lst
    mgr.ws.df = frame("x", "y")
    getattr(mgr, operation)()
    assert mgr.ws.col_view_stat_list is lst and view(mgr) == [("a", 3)]


# --- refresh -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, columns, expected",
    [
        ([("a", 0), ("b", 1), ("c", 2)], ("a", "c", "d"), [("a", 0), ("c", 1), ("d", 2)]),
        ([("x", 1), ("y", 0)], ("x", "y"), [("x", 1), ("y", 0)]),  # the user's view order stays
        ([("a", 0)], (), []),
        ([], ("p", "q"), [("p", 0), ("q", 1)]),
    ],
)
def test_refresh_keeps_known_columns_records(manager, before, columns, expected):
    records = [ColViewStat(col_name=n, view_index=i) for n, i in before]
    manager.ws.col_view_stat_list = list(records)
    manager.ws.df = frame(*columns)
    manager.refresh_col_view_stat()
    assert view(manager) == expected
    for record in records:  # known columns keep their very records
        if record.col_name in columns:
            assert any(r is record for r in manager.ws.col_view_stat_list)


def test_refresh_compares_labels_with_plain_equality(manager):
    # The frame hands back the very NaN object the record holds; NaN == NaN is still false.
    nan = float("nan")
    manager.ws.df = pd.DataFrame([[1, 2]], columns=pd.Index([nan, "b"], dtype=object))
    manager.ws.col_view_stat_list = [
        ColViewStat(col_name=manager.ws.df.columns[0], view_index=5),
        ColViewStat(col_name="b", view_index=0),
    ]
    manager.refresh_col_view_stat()
    assert [r.view_index for r in manager.ws.col_view_stat_list] == [0, 1]


def test_refresh_replaces_the_list(manager):
    lst = [ColViewStat(col_name="a", view_index=0)]
    manager.ws.col_view_stat_list = lst
    manager.ws.df = frame("a")
    manager.refresh_col_view_stat()
    assert manager.ws.col_view_stat_list is not lst and manager.ws.col_view_stat_list[0] is lst[0]


@pytest.mark.parametrize("ws", [None, SimpleNamespace(df=None, col_view_stat_list=["untouched"])])
def test_refresh_without_worksheet_or_frame_does_nothing(manager, ws):
    manager.ws = ws
    manager.refresh_col_view_stat()
    if ws is not None:
        assert ws.col_view_stat_list == ["untouched"]


def test_refresh_with_a_repeated_label_stops_at_the_pass_limit(manager, core_logs):
    manager.ws.col_view_stat_list = [ColViewStat(col_name="a", view_index=0)]
    manager.ws.df = frame("a", "a")
    manager.refresh_col_view_stat()
    assert manager.ws.col_view_stat_list[0] is manager.ws.col_view_stat_list[1]
    assert [r.getMessage() for r in core_logs.records if r.levelno == logging.DEBUG] == ["Could not exit loop.."]


# --- renumbering ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, after",
    [
        ([0, 2, 5], [0, 1, 2]),
        ([3, 1], [1, 0]),
        ([0, 0, 1], [0, 1, 2]),
        ([1, 1, 0], [1, 2, 0]),
        ([2, 2, 2], [0, 1, 2]),
        ([4, 9, 4], [0, 2, 1]),
        ([7], [0]),
        ([], []),
        ([0, 1, 2], [0, 1, 2]),
        ([-1, 5], [-1, 1]),  # no greater index left: the last record takes the target
        ([-1, -1], [-1, 1]),
    ],
)
def test_reorder(manager, before, after):
    manager.ws.col_view_stat_list = [ColViewStat(col_name=f"c{i}", view_index=v) for i, v in enumerate(before)]
    manager.reorder_col_view_index()
    assert [c.view_index for c in manager.ws.col_view_stat_list] == after


def test_reorder_of_a_repeated_record_ends_after_the_pass_limit(manager, core_logs):
    record, other = ColViewStat(col_name="a", view_index=0), ColViewStat(col_name="b", view_index=9)
    manager.ws.col_view_stat_list = [record, record, other]
    manager.reorder_col_view_index()
    assert [r.getMessage() for r in core_logs.records] == ["Could not exit loop.."]
    assert other.view_index == 9  # later targets are not processed


def test_reorder_needs_a_worksheet(manager):
    manager.ws = None
    with pytest.raises(AssertionError):
        manager.reorder_col_view_index()


# --- the latency note ----------------------------------------------------------------


class NoteTaker(WorksheetManager):
    """Keeps the notes handed to add_sys_log_success (the entry itself is the activity log's matter)."""

    def add_sys_log_success(self, success_log_message):
        self.notes.append(success_log_message)


@pytest.fixture
def worker_manager():
    mgr = NoteTaker()
    mgr.notes = []
    mgr.node = SimpleNamespace(dns_address="10.0.0.7", instance_id="i-0abc")
    mgr.timer = SimpleNamespace(seconds_passed=lambda: 2.5)
    return mgr


NOTE = (
    "Created a dedicated Worker for this data tab in 2.5 seconds.\nDNS: 10.0.0.7 Instance id: i-0abc"
    "\nTested network connection quality, API latency is {} milliseconds ({})."
)


@pytest.mark.parametrize(
    "ping, ms, word",
    [
        (0.0009, 0, "very fast"),
        (0.0305, 30, "very fast"),
        (0.031, 31, "fast"),
        (0.0501, 50, "fast"),
        (0.051, 51, "medium"),
        (0.1, 100, "medium"),
        (0.101, 101, "slow"),
        (0.3, 300, "slow"),
        (0.3011, 301, "very slow"),
        (12.0, 12000, "very slow"),
    ],
)
def test_latency_bands(worker_manager, ping, ms, word):
    worker_manager._append_latency_activity_log(SimpleNamespace(ping_last_result_sec=ping))
    assert worker_manager.notes == [NOTE.format(ms, word)]


@pytest.mark.parametrize("ping", [0.0, -1.0, -0.5, float("nan")])
def test_no_note_without_a_measured_ping(worker_manager, ping):
    worker_manager.node = None  # not read
    worker_manager._append_latency_activity_log(SimpleNamespace(ping_last_result_sec=ping))
    assert worker_manager.notes == []


def test_latency_note_without_worker_fails(worker_manager):
    worker_manager.node = None
    with pytest.raises(AttributeError):
        worker_manager._append_latency_activity_log(SimpleNamespace(ping_last_result_sec=0.02))
    assert worker_manager.notes == []


def test_current_username_is_read_anew(manager, monkeypatch):
    names = iter(["ana", "ben"])
    monkeypatch.setattr("getpass.getuser", lambda: next(names))
    assert (manager._current_username, manager._current_username) == ("ana", "ben")
