"""The process helper a local test run relies on, against real listeners and real processes on this machine."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from norvanecore.util import LocalProcessHelper
from process_table import group_members, running
import child_processes


# A child that says when it is ready, optionally ignoring SIGTERM, then sleeps; argv[1] is a marker.
SLEEPER = textwrap.dedent("""
    import signal, sys, time
    if sys.argv[2] == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("ready", flush=True)
    time.sleep(120)
""")


@pytest.fixture
def children(tmp_path):
    """Starts sleepers as `python <script> <marker> <plain|stubborn> <extra...>`
    (`start(marker, stubborn=False, extra=(), **popen_kwargs)`), each waited for until it is ready;
    `start.command(marker)` is the command such a sleeper is started with. Whatever is left of them is killed
    after the test."""
    script = tmp_path / "sleeper.py"
    script.write_text(SLEEPER)
    started = []

    def start(marker, stubborn=False, extra=(), **kwargs):
        child = child_processes.popen(
            [sys.executable, str(script), marker, "stubborn" if stubborn else "plain", *extra],
            stdout=subprocess.PIPE,
            text=True,
            **kwargs,
        )
        started.append(child)
        assert child.stdout.readline() == "ready\n"
        return child

    start.command = lambda marker: f"{sys.executable} {script} {marker}"
    yield start
    for child in started:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()


@pytest.fixture
def short_grace(monkeypatch):
    monkeypatch.setattr(LocalProcessHelper, "TERMINATE_GRACE_SEC", 0.3)


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# The HTTP probe
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("status", [200, 404, 500])
def test_any_http_answer_counts(probe_server, status):
    probe_server.reply("/", status=status)
    assert LocalProcessHelper.test_local_http_connection(probe_server.port) is True
    assert [r.method + " " + r.target for r in probe_server.requests] == ["GET /"]


def test_a_listener_that_does_not_speak_http_does_not_count(probe_server):
    probe_server.mode = "garbage"
    assert LocalProcessHelper.test_local_http_connection(probe_server.port) is False


def test_a_refused_port_does_not_count():
    assert LocalProcessHelper.test_local_http_connection(refused_port()) is False


# ---------------------------------------------------------------------------
# Ending the processes started with a command
# ---------------------------------------------------------------------------


def test_only_processes_started_with_the_command_are_ended(children):
    marker = "nvx-test-app-" + uuid.uuid4().hex
    run_command = children.command(marker)
    first, second = children(marker), children(marker + " --port 2")
    # Command lines that merely hold the command, or begin with a longer word, are not processes started with it.
    mentions = children("nvx-grep-" + uuid.uuid4().hex, extra=[run_command])
    longer = children(marker + "-other")
    ended = LocalProcessHelper.kill_apps_run_with_command(run_command=run_command)
    assert sorted(ended) == sorted([first.pid, second.pid])
    assert first.wait(timeout=30) == -signal.SIGTERM and second.wait(timeout=30) == -signal.SIGTERM
    assert mentions.poll() is None and longer.poll() is None


def test_a_process_that_ignores_sigterm_is_killed(children, short_grace):
    marker = "nvx-stubborn-" + uuid.uuid4().hex
    child = children(marker, stubborn=True)
    LocalProcessHelper.kill_apps_run_with_command(run_command=children.command(marker))
    assert child.wait(timeout=30) == -signal.SIGKILL


CALLER = textwrap.dedent("""
    import subprocess, sys, time
    if sys.argv[2:] == ["sleep"]:
        time.sleep(120)
        sys.exit()
    from norvanecore.util import LocalProcessHelper
    sleeper = subprocess.Popen([sys.executable, *sys.argv, "sleep"])
    run_command = " ".join([sys.executable, *sys.argv])
    while " ".join([sys.executable, *sys.argv, "sleep"]) not in [line for _, line in
                                                                 LocalProcessHelper._command_lines()]:
        time.sleep(0.02)
    ended = LocalProcessHelper.kill_apps_run_with_command(run_command=run_command)
    print(ended == [sleeper.pid], sleeper.wait(timeout=30))
""")


def test_the_caller_itself_is_spared(tmp_path):
    # The caller was started with the very command it ends, as is the sleeper it starts.
    script = tmp_path / "caller.py"
    script.write_text(CALLER)
    result = child_processes.run(
        [sys.executable, str(script), "nvx-self-" + uuid.uuid4().hex],
        capture_output=True,
        text=True,
        timeout=60,
        start_new_session=True,
        env={**os.environ, "HOME": str(tmp_path)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", str(-signal.SIGTERM)]


def test_an_empty_command_ends_nothing(monkeypatch):
    sent = []
    monkeypatch.setattr(os, "kill", lambda pid, sig: sent.append(pid))
    with pytest.raises(ValueError):
        LocalProcessHelper.kill_apps_run_with_command(run_command="")
    assert sent == []


# ---------------------------------------------------------------------------
# Ending a process group
# ---------------------------------------------------------------------------


def test_the_whole_group_is_ended(tmp_path):
    # A shell as group leader with two sleepers in its group, as the test run's child is.
    pids = tmp_path / "pids"
    leader = child_processes.popen(
        f"sleep 120 & echo $! > {pids}; sleep 120 & echo $! >> {pids}; wait", shell=True, start_new_session=True
    )
    try:
        deadline = time.monotonic() + 60
        while not (pids.exists() and len(pids.read_text().split()) == 2):
            assert leader.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        members = sorted([leader.pid, *map(int, pids.read_text().split())])
        assert sorted(group_members(leader.pid)) == members
        LocalProcessHelper.kill_app_group(leader.pid)
        assert leader.wait(timeout=30) == -signal.SIGTERM
        assert group_members(leader.pid) == []
    finally:
        if leader.poll() is None:
            os.killpg(leader.pid, signal.SIGKILL)
            leader.wait()


def test_a_group_member_that_ignores_sigterm_is_killed(children, short_grace):
    child = children("nvx-group-" + uuid.uuid4().hex, stubborn=True, start_new_session=True)
    LocalProcessHelper.kill_app_group(child.pid)
    assert child.wait(timeout=30) == -signal.SIGKILL
    assert not running(child.pid)


def test_a_process_that_is_gone_is_nothing_to_end(children):
    child = children("nvx-gone-" + uuid.uuid4().hex, start_new_session=True)
    child.kill()
    child.wait()
    assert LocalProcessHelper.kill_app_group(child.pid) is None


def test_the_callers_own_group_is_refused(tmp_path):
    # Run in a session of its own, so a helper that ended its caller's group would end that child only.
    child = child_processes.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent("""
            import os
            from norvanecore.util import LocalProcessHelper
            try:
                LocalProcessHelper.kill_app_group(os.getpid())
            except ValueError as e:
                print("refused:", e)
        """),
        ],
        capture_output=True,
        text=True,
        start_new_session=True,
        timeout=60,
        env={**os.environ, "HOME": str(tmp_path)},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("refused: Process ")
