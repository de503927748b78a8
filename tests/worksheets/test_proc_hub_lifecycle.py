"""Waiting until the worksheet is free (fake clock), the kill and the heartbeat (a shortened period) of a process
handle against the fake worker: eleven failures, idle skips, no heartbeat beside an exchange in progress, and
a kill that ends the heartbeat at once."""

import gc
import threading
import time
from datetime import datetime, timedelta

import pytest

from proc_clock import FakeClock
from proc_helpers import procs  # noqa: F401  (fixtures)

TIMED_OUT = "Timed out waiting for Worker to be free for {} minutes. Please change timeout_min ot fix a potential issue"


@pytest.fixture
def proc(procs):
    """A handle as a completed load leaves it (a gateway to the fake worker's process, alive), no heartbeat.
    Handles of earlier tests are finalised first, so their "Process is already dead" is not logged here."""
    gc.collect()
    return procs.make(connected=True)


def logged(logs, level=None):
    """The handles' own records (the fake worker's server logs too)."""
    return [
        (r.levelname, r.getMessage())
        for r in logs.records
        if r.name == "norvane.core.sdk" and (level is None or r.levelname == level)
    ]


def progress(still, minutes, limit):
    return (
        f"Worker is {'still ' if still else ''}busy executing steps. \nTotal wait time is {minutes}"
        f" minutes and will wait up to {limit}."
    )


# ---------------------------------------------------------------------------
# wait_until_done


@pytest.fixture
def clock(monkeypatch):
    """The module's clock and sleep replaced; each state query also lets `holds[i]` seconds pass (the worker
    holding its answer), the last hold staying."""
    from norvanecore import proc_hub

    c = FakeClock()
    c.holds = [0]
    c.queries = 0
    monkeypatch.setattr(proc_hub, "sleep", c.sleep)
    monkeypatch.setattr(proc_hub, "datetime", c)
    original = proc_hub.Process._refresh_node_ws_state

    def held_query(self, *args, **kwargs):
        busy = original(self, *args, **kwargs)
        c.advance(c.holds[min(c.queries, len(c.holds) - 1)])
        c.queries += 1
        return busy

    monkeypatch.setattr(proc_hub.Process, "_refresh_node_ws_state", held_query)
    return c


@pytest.mark.parametrize(
    "busy, holds, timeout_min, messages, raised",
    [
        ([False], [0], 600, [], None),
        ([True, False], [0], 600, [progress(False, "0.0", 600)], None),
        # 90 s in all at the second busy answer, the default limit
        ([True, True, False], [0, 87], 600, [progress(False, "0.0", 600), progress(True, "1.5", 600)], None),
        # 15 s is 0.25 minutes: the exact half goes to the even tenth
        ([True, True, False], [0, 12], 600, [progress(False, "0.0", 600), progress(True, "0.2", 600)], None),
        ([True], [1], 0, [progress(False, "0.0", 0)], 0),
        ([True], [3, 60], 0.5, [progress(False, "0.1", 0.5), progress(True, "1.1", 0.5)], 0.5),
    ],
    ids=["free", "busy-once", "ninety-seconds", "half-to-even", "limit-zero", "half-a-minute"],
)
def test_waiting_until_the_worksheet_is_free(proc, worker, clock, sdk_logs, busy, holds, timeout_min, messages, raised):
    worker.ws_busy = busy
    clock.holds = holds
    if raised is None:
        assert proc.wait_until_done(timeout_min) is None
    else:
        with pytest.raises(TimeoutError) as e:
            proc.wait_until_done(timeout_min=timeout_min)
        assert str(e.value) == TIMED_OUT.format(raised)
    assert logged(sdk_logs, "INFO") == [("INFO", m) for m in messages]
    assert clock.pauses == [3] * len(messages)
    waits = [c.fields["wait_for_free_sec"] for c in worker.calls("GetWSState")]
    assert waits == [3.0] + [60.0] * (len(waits) - 1) and len(waits) == clock.queries


def test_the_default_limit_is_600_minutes(proc, worker, clock):
    worker.ws_busy = [True]
    clock.holds = [0, 35997]  # ten hours at the second answer
    with pytest.raises(TimeoutError) as e:
        proc.wait_until_done()
    assert str(e.value) == TIMED_OUT.format(600)
    assert len(worker.calls("GetWSState")) == 3  # at 10 h exactly still waiting, past it given up


def test_a_failing_state_query_reaches_the_caller_unchanged(proc, worker, clock):
    worker.refuse("GetWSState", "worksheet gone", "no such process")
    with pytest.raises(SystemError, match="^Could not load state from Worker. worksheet gone"):
        proc.wait_until_done()
    assert clock.pauses == []


# ---------------------------------------------------------------------------
# kill


def test_kill_of_a_live_process(proc, worker, sdk_logs):
    pid = proc.proc_id
    proc.kill()
    assert worker.killed == [(pid, None)]
    assert logged(sdk_logs) == [("INFO", f"Killed worker process id: {pid} (OS pid: {proc.os_pid})")]
    assert proc.alive is False and proc.worker.removed == [pid]
    sdk_logs.clear()
    proc.kill()
    assert logged(sdk_logs) == [("INFO", "Process is already dead")]
    assert len(worker.calls("KillProcess")) == 1 and proc.worker.removed == [pid]


def test_a_gateway_whose_exchange_mark_fails_to_read_fails_the_kill(proc, worker):
    class Gateway:
        """As getattr(gateway, "exchange_mark", None) reads it: only a missing mark means "none"."""

        @property
        def exchange_mark(self):
            raise RuntimeError("mark unavailable")

    gateway, proc.sheet_hub.webs_gateway = proc.sheet_hub.webs_gateway, Gateway()
    try:
        with pytest.raises(RuntimeError, match="mark unavailable"):
            proc.kill()
    finally:
        proc.sheet_hub.webs_gateway = gateway
    assert worker.calls("KillProcess") == [] and proc.alive is True


def test_an_asynchronous_kill_reports_success_at_once(proc, worker, sdk_logs):
    pid = proc.proc_id
    proc.kill(kill_async=True)
    assert logged(sdk_logs) == [("INFO", f"Killed worker process id: {pid} (OS pid: {proc.os_pid})")]
    assert proc.alive is False and proc.worker.removed == [pid]
    assert [c.fields["process_id"] for c in worker.wait_calls("KillProcess")] == [pid]


def leave_block(proc):
    with proc:
        pass


@pytest.mark.parametrize(
    "end",
    [
        lambda proc: proc.kill(),
        lambda proc: proc.kill(kill_async=True),
        leave_block,
        lambda proc: proc.__del__(),
    ],
    ids=["kill", "kill-async", "with-block", "finaliser"],
)
def test_a_kill_on_a_local_machine_that_lists_the_process(proc, worker, sdk_logs, monkeypatch, end):
    from norvanecore.api_hub import APIHub

    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: errors.append(hook_args.exc_value))
    pid = proc.proc_id
    node = proc.sheet_hub.node
    node.process_id_list = [pid]  # as the creation of the process left it
    end(proc)
    assert [c.fields["process_id"] for c in worker.wait_calls("KillProcess")] == [pid]
    for thread in threading.enumerate():
        if isinstance(getattr(getattr(thread, "_target", None), "__self__", None), APIHub):
            thread.join(10)
    assert errors == [] and node.process_id_list == []
    assert logged(sdk_logs) == [("INFO", f"Killed worker process id: {pid} (OS pid: {proc.os_pid})")]
    assert proc.alive is False and proc.worker.removed == [pid]


class RaisingHub:
    def kill_process(self, **kwargs):
        raise ConnectionRefusedError("worker gone")


@pytest.mark.parametrize(
    "case, message, traceback",
    [
        ("refused", "Could not kill worker process id: {}. process busy\nDetails: try later", False),
        ("raises", "Could not kill worker process id: {}", True),
        ("no-gateway", "Could not kill worker process id: -1. Have missing params", False),
        ("no-node", "Could not kill worker process id: {}. Have missing params", False),
    ],
)
def test_a_failed_kill_is_a_warning_and_the_process_still_counts_as_dead(
    proc, worker, sdk_logs, monkeypatch, case, message, traceback
):
    from norvanecore import proc_hub

    pid = proc.proc_id
    if case == "refused":
        worker.refuse("KillProcess", "process busy", "try later")
    elif case == "raises":
        monkeypatch.setattr(proc_hub, "api_hub_glbl", RaisingHub())
    elif case == "no-gateway":
        proc.sheet_hub.webs_gateway = None
    else:
        proc.sheet_hub.node = None
    assert proc.kill() is None
    [record] = [r for r in sdk_logs.records if r.name == "norvane.core.sdk"]
    assert (record.levelname, record.getMessage()) == ("WARNING", message.format(pid))
    assert (record.exc_info is not None and record.exc_info[0] is ConnectionRefusedError) == traceback
    assert proc.alive is False and proc.worker.removed == [proc.proc_id]


def test_a_process_never_loaded_is_already_dead(procs, worker, sdk_logs):
    new_proc = procs.make()
    new_proc.kill()
    assert logged(sdk_logs) == [("INFO", "Process is already dead")]
    assert new_proc.worker.removed == [] and worker.calls("KillProcess") == []


# ---------------------------------------------------------------------------
# the heartbeat


@pytest.fixture
def period(monkeypatch):
    """A shortened heartbeat period (seconds), read by the loop at each cycle."""
    from norvanecore.core_spec import CoreSpec

    def set_period(seconds):
        monkeypatch.setattr(CoreSpec, "PROC_HEART_BEAT_SEC", seconds)

    set_period(0.05)
    return set_period


@pytest.fixture
def beating(proc):
    """Runs the handle's heartbeat loop on threads of the test's own; each is killed and joined at the end."""
    threads = []

    def start():
        t = threading.Thread(target=proc._heartbeat)
        t.start()
        threads.append(t)
        return t

    yield start
    proc.kill()  # wakes every heartbeat, also of a handle no longer alive
    for t in threads:
        t.join(10)
        assert not t.is_alive()


def test_the_eleventh_failure_in_a_row_ends_the_heartbeat(proc, worker, period, beating, sdk_logs):
    worker.play("HeartBeat", *[("error", "no")] * 10, "success", ("error", "no"))
    beating().join(30)
    assert proc.alive is False and proc._heart_beat_failure_count == 11
    assert len(worker.calls("HeartBeat")) == 10 + 1 + 11  # the success set the count back to 0
    assert logged(sdk_logs, "DEBUG") == [("DEBUG", "Process heartbeat failed too many times. Quitting heartbeat.")]


def test_a_dropped_heartbeat_counts_as_a_failure(proc, worker, period, beating):
    worker.play("HeartBeat", "drop", "drop", "success")
    beating()
    worker.wait_calls("HeartBeat", 4)
    assert proc.alive and proc._heart_beat_failure_count == 0


def test_without_a_gateway_every_cycle_fails_and_nothing_is_sent(proc, worker, period, beating):
    gateway, proc.sheet_hub.webs_gateway = proc.sheet_hub.webs_gateway, None
    beating().join(30)
    assert proc.alive is False and proc._heart_beat_failure_count == 11
    assert worker.calls() == []
    proc.sheet_hub.webs_gateway = gateway


class CountingClock:
    """The module's clock, counting the heartbeat's idle tests."""

    def __init__(self):
        self.reads = 0

    def now(self):
        self.reads += 1
        return datetime.now()


@pytest.mark.parametrize(
    "seconds", [-1, float("nan"), float("inf"), 1e12], ids=["negative", "nan", "infinite", "beyond-the-clock"]
)
def test_a_period_no_pause_can_take_fails_each_cycle(proc, worker, period, beating, seconds):
    # as a pause of that length would raise: each cycle is a failure, nothing is sent, the loop gives up
    period(seconds)
    beating().join(10)
    assert proc.alive is False and proc._heart_beat_failure_count == 11
    assert worker.calls("HeartBeat") == []


def test_cycles_with_recent_traffic_send_nothing_and_leave_the_count(proc, worker, period, beating, monkeypatch):
    from norvanecore import proc_hub

    clock = CountingClock()
    monkeypatch.setattr(proc_hub, "datetime", clock)
    gateway = proc.sheet_hub.webs_gateway
    gateway.last_request_time = datetime.now() + timedelta(days=1)  # as if it had just sent
    proc._heart_beat_failure_count = 3
    beating()
    deadline = datetime.now() + timedelta(seconds=20)
    while clock.reads < 5 and datetime.now() < deadline:
        threading.Event().wait(0.01)
    assert clock.reads >= 5 and worker.calls("HeartBeat") == [] and proc._heart_beat_failure_count == 3
    gateway.last_request_time = datetime.now() - timedelta(days=1)
    worker.wait_calls("HeartBeat", 2)
    assert proc._heart_beat_failure_count == 0


def test_no_heartbeat_while_a_state_query_awaits_its_reply(proc, worker, period, beating):
    worker.hold("GetWSState")
    query = threading.Thread(target=proc._refresh_node_ws_state, args=(60.0,))
    query.start()
    try:
        worker.wait_calls("GetWSState")
        beating()
        threading.Event().wait(0.5)  # ten periods with the query's send older than a period
        assert worker.calls("HeartBeat") == []
    finally:
        released = time.monotonic()
        worker.release("GetWSState")
        query.join(10)
    [heartbeat] = worker.wait_calls("HeartBeat")[:1]
    assert heartbeat.at > released
    assert proc.alive and proc._heart_beat_failure_count == 0


def test_kill_waits_for_a_heartbeat_in_flight_and_wakes_a_waiting_one(proc, worker, period, beating):
    worker.hold("HeartBeat")
    first = beating()
    worker.wait_calls("HeartBeat")
    period(3600)  # the next cycle waits until the kill wakes it
    killer = threading.Thread(target=proc.kill)
    killer.start()
    try:
        killer.join(0.3)
        assert killer.is_alive() and worker.calls("KillProcess") == []  # the heartbeat's exchange goes first
    finally:
        worker.release("HeartBeat")
    killer.join(10)
    first.join(10)
    assert not first.is_alive() and len(worker.calls("HeartBeat")) == 1
    assert worker.calls("KillProcess")[0].at > worker.calls("HeartBeat")[0].at


@pytest.mark.parametrize("threads", [1, 2])
def test_a_kill_ends_every_heartbeat_of_the_handle_at_once(proc, worker, period, beating, threads):
    period(3600)  # without the wake-up each thread would sleep for an hour
    started = [beating() for _ in range(threads)]
    proc.kill()
    for t in started:
        t.join(10)
        assert not t.is_alive()
    assert worker.calls("HeartBeat") == []


def test_start_heartbeat_runs_the_loop_on_an_ordinary_thread(proc, worker, period):
    period(3600)
    before = set(threading.enumerate())
    assert proc._start_heartbeat() is None
    [thread] = [t for t in threading.enumerate() if t not in before and getattr(t, "_target", None) == proc._heartbeat]
    try:
        assert thread.daemon is False and thread.name.startswith("Thread-")
        assert thread._args in ((), [])
    finally:
        proc.kill()
        thread.join(10)
    assert not thread.is_alive()
