"""The keep-alive loop under a fake clock (the module's `time`): the HTTP probe on cycle 7 and every sixth after a
cycle that ran it, only after a good TCP probe; a restart that runs on the loop's own thread; the give-up strictly
after 120 s since the last healthy cycle, never without one; the flag cleared on every way out. Then with the fake
ssh client: a broken forward recovered, and a disconnect during a restart ending everything."""

import threading
import time as real_time

import pytest
from fake_clock import FakeClock

import norvanecore.tcp_bridge as tb
from norvanecore.tcp_bridge import TCPBridge
from peers import ssh as ssh_peer
import child_processes


class HeldClock(FakeClock):
    """hold() makes sleeps wait for release(); each sleep also yields the processor a moment, for the loops that
    run on a bridge's own thread."""

    def __init__(self):
        super().__init__(now=1000.0)
        self._open = threading.Event()
        self._open.set()

    def sleep(self, seconds):
        self._open.wait(30)
        super().sleep(seconds)
        real_time.sleep(0.002)

    def hold(self):
        self._open.clear()

    def release(self):
        self._open.set()


@pytest.fixture
def clock(fake_clock):
    return fake_clock(tb, HeldClock)


class Script:
    """Scripted probes and restarts on a bridge whose loop runs on the test's thread. `tcp(cycle)` and
    `http(cycle)` give the probes' results (cycle 0: the first HTTP probe, before any cycle); after `cycles`
    cycles the script asks for a disconnect, which ends the loop at the next cycle's start."""

    def __init__(self, bridge, clock, tcp=lambda c: True, http=lambda c: True, cycles=20, restart_secs=0.0):
        self.bridge, self.clock, self.cycles, self.restart_secs = bridge, clock, cycles, restart_secs
        self.cycle = 0
        self.http_cycles, self.restarts, self.working = [], [], []
        self.thread = None

        def tcp_probe():
            self.cycle += 1
            self.working.append(bridge.keep_alive_thread_working)
            if self.cycle >= self.cycles:
                bridge.start_disconnect = True
            return tcp(self.cycle)

        def http_probe():
            self.http_cycles.append(self.cycle)
            return http(self.cycle)

        def restart():
            self.restarts.append(self.cycle)
            assert threading.get_ident() == self.thread
            clock.now += self.restart_secs

        bridge.test_tcp_connection, bridge.test_http_connection, bridge._connect_worker = tcp_probe, http_probe, restart

    def run(self):
        self.thread = threading.get_ident()
        self.bridge._keep_alive_async()
        return self


def bridge(**kw):
    return TCPBridge("mlflow", "i-1", "worker.example", "/k.pem", 5500, kw.pop("local_port", 1025), **kw)


def messages(core_logs, prefix=""):
    return [r.getMessage() for r in core_logs.records if r.getMessage().startswith(prefix)]


@pytest.mark.parametrize(
    "failing, cycles, http_cycles",
    [
        (set(), 19, [0, 7, 13, 19]),
        ({7, 8}, 16, [0, 9, 15]),  # the counter reached 6 while failing: used at the next good probe
        (set(range(3, 11)), 18, [0, 11, 17]),
        ({1, 2, 3, 4, 5, 6}, 7, [0, 7]),
    ],
)
def test_http_probe_cadence(clock, core_logs, failing, cycles, http_cycles):
    s = Script(bridge(), clock, tcp=lambda c: c not in failing, cycles=cycles).run()
    assert s.http_cycles == http_cycles and s.restarts == sorted(failing)
    assert clock.sleeps == [3] + [5] * cycles
    assert messages(core_logs, "HTTP connection") == ["HTTP connection detected"]
    assert messages(core_logs, "Connection issue") == ["Connection issue detected"] * len(failing)


def test_without_http_only_tcp_decides_and_a_later_loop_keeps_the_first_finding(clock, core_logs):
    b = bridge()
    s = Script(b, clock, http=lambda c: False, cycles=14).run()
    assert s.http_cycles == [0] and b.is_http_connection is False and not messages(core_logs, "HTTP connection")
    clock.sleeps.clear()
    b.start_disconnect = False
    b.is_http_connection = True
    s = Script(b, clock, cycles=8).run()
    assert s.http_cycles == [7] and clock.sleeps == [5] * 8


def test_a_failed_http_probe_restarts_like_a_failed_tcp_probe(clock):
    b = bridge()
    s = Script(b, clock, http=lambda c: c != 7, cycles=14).run()
    assert s.http_cycles == [0, 7, 13] and s.restarts == [7]


def test_a_failed_cycle_kills_the_child_and_restarts_on_the_loop_thread(clock, core_logs):
    b = bridge()
    child = child_processes.popen(["sleep", "60"], start_new_session=True)
    b.ssh_proc = child
    s = Script(b, clock, tcp=lambda c: c != 2, cycles=4).run()
    assert s.restarts == [2] and child.wait(5) == -9


def test_no_restart_when_the_disconnect_came_during_the_cycle(clock):
    b = bridge()
    s = Script(b, clock, tcp=lambda c: False, cycles=1).run()
    assert s.restarts == [] and clock.sleeps == [3, 5]


@pytest.mark.parametrize(
    "restart_secs, give_up_cycle",
    [
        (0.0, 26),  # cycles every 5 s: 120 s after the healthy one is not enough, 125 s is
        (121.0, 2),  # a restarted child that ran 121 s: given up as soon as it ended
        (115.0, 3),  # 120 s at the end of cycle 2: not yet
    ],
)
def test_give_up_strictly_after_120_seconds_since_the_last_healthy_cycle(clock, core_logs, restart_secs, give_up_cycle):
    b = bridge()
    s = Script(b, clock, tcp=lambda c: c == 1, cycles=1000, restart_secs=restart_secs).run()
    assert s.cycle == give_up_cycle and s.restarts == list(range(2, give_up_cycle + 1))
    assert messages(core_logs, "Cannot") == ["Cannot reconnect tcp bridge mlflow for 120 seconds. Giving up"]
    assert b.keep_alive_thread_working is False and b.start_disconnect is False


def test_a_bridge_never_healthy_never_gives_up(clock, core_logs):
    s = Script(bridge(), clock, tcp=lambda c: False, http=lambda c: False, cycles=100, restart_secs=3.0).run()
    assert len(s.restarts) == 99 and clock.now - 1000.0 > 700 and not messages(core_logs, "Cannot")


@pytest.mark.parametrize("way_out", ["disconnect", "give up", "probe error"])
def test_the_working_flag_is_set_while_cycling_and_cleared_on_every_way_out(clock, way_out):
    b = bridge()

    def tcp(cycle):
        if way_out == "probe error" and cycle == 3:
            raise RuntimeError("probe broke")
        return way_out != "give up" or cycle == 1

    s = Script(b, clock, tcp=tcp, cycles=5 if way_out == "disconnect" else 1000)
    if way_out == "probe error":
        with pytest.raises(RuntimeError):
            s.run()
    else:
        s.run()
    assert set(s.working) == {True} and b.keep_alive_thread_working is False


def test_connect_starts_the_loop_only_when_asked_and_none_runs(clock, monkeypatch):
    started = []
    monkeypatch.setattr(TCPBridge, "_keep_alive_async", lambda self: started.append("loop"))
    monkeypatch.setattr(TCPBridge, "_connect_worker", lambda self: started.append("child"))
    for keep_alive, working, expected in [
        (True, False, {"child", "loop"}),
        (True, True, {"child"}),
        (False, False, {"child"}),
    ]:
        started.clear()
        b = bridge(keep_alive=keep_alive)
        b.keep_alive_thread_working = working
        b.connect()
        deadline = real_time.monotonic() + 5
        while len(started) < len(expected) and real_time.monotonic() < deadline:
            real_time.sleep(0.01)
        real_time.sleep(0.05)
        assert set(started) == expected and len(started) == len(expected)


# ---------------------------------------------------------------------------
# With the fake ssh client
# ---------------------------------------------------------------------------


def wait_until(test, timeout=10.0):
    deadline = real_time.monotonic() + timeout
    while real_time.monotonic() < deadline:
        if test():
            return
        real_time.sleep(0.02)
    raise AssertionError("condition not reached")


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bridge_threads():
    return [
        t.name.split(" ")[-1]
        for t in threading.enumerate()
        if t.name.endswith(("(_keep_alive_async)", "(_connect_worker)"))
    ]


def test_a_broken_forward_is_restarted_and_a_disconnect_leaves_nothing(clock, fake_ssh, probe_server, core_logs):
    port = free_port()
    b = TCPBridge("mlflow", "i-1", "worker.example", "/k.pem", probe_server.port, port)
    clock.hold()  # the loop's first probe waits until the forward is up
    b.connect()
    assert sorted(bridge_threads()) == ["(_connect_worker)", "(_keep_alive_async)"]
    first = fake_ssh.wait_listening(0)
    clock.release()
    wait_until(lambda: b.keep_alive_thread_working)
    assert b.is_http_connection is True and b.ssh_proc.pid != 0

    fake_ssh.stop(0)  # the forward breaks
    second = fake_ssh.wait_listening(1)
    assert second.argv == first.argv and second.pid != first.pid
    wait_until(lambda: TCPBridge.test_http_connection_on_port(port))
    assert "Connection issue detected" in messages(core_logs)

    b.disconnect()
    fake_ssh.wait_ended(1)
    wait_until(lambda: not b.keep_alive_thread_working and bridge_threads() == [])
    real_time.sleep(0.1)
    assert fake_ssh.running() == [] and len(fake_ssh.calls) == 2


def test_a_disconnect_during_a_restart_ends_it_at_once(clock, fake_ssh, probe_server):
    fake_ssh.plan(ssh_peer.fail(), ssh_peer.hang())
    b = TCPBridge("mlflow", "i-1", "worker.example", "/k.pem", probe_server.port, free_port())
    clock.hold()  # the loop starts once the first child has failed
    b.connect()
    fake_ssh.wait_ended(0)
    first_child = b.ssh_proc
    clock.release()
    fake_ssh.wait_calls(2)
    wait_until(lambda: b.ssh_proc is not first_child and b.ssh_proc.poll() is None and fake_ssh.call(1).alive)
    assert b.keep_alive_thread_working is True and b.healthy_connection is False
    b.disconnect()
    fake_ssh.wait_ended(1)
    wait_until(lambda: not b.keep_alive_thread_working and bridge_threads() == [])
    assert fake_ssh.running() == [] and len(fake_ssh.calls) == 2 and b.is_http_connection is False
