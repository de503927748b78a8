"""Every way the suite starts a child hands it SIGINT and SIGTERM at their defaults and nothing blocked, as a shell
hands them to a user's process, while this worker ignores and blocks both; and the worker is left as it was."""

import subprocess
import sys

import pytest

import child_processes
from child_processes import PROBE, hears, run_optimized_checks, signal_state
from kill_loop import kill_saves
from peers.aws import MotoServer
from save_race import race

# The probe's report written to a file, for helpers whose child must print only "ready" on its standard output.
PROBE_TO_FILE = f"""
import contextlib
with open("probe.txt", "w") as report, contextlib.redirect_stdout(report):
    exec({PROBE!r})
"""


def popen(tmp_path, request):
    child = child_processes.popen([sys.executable, "-c", PROBE], stdout=subprocess.PIPE, text=True)
    return child.communicate(timeout=60)[0]


def run(tmp_path, request):
    return child_processes.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60).stdout


def a_program(tmp_path, request):
    return child_processes.run(["cat", "/proc/self/status"], capture_output=True, text=True, timeout=60).stdout


def through_a_shell(tmp_path, request):
    done = child_processes.run("cat /proc/self/status", shell=True, capture_output=True, text=True, timeout=60)
    return done.stdout


def run_python(tmp_path, request):
    return request.getfixturevalue("run_python")(PROBE).check().stdout


def optimized_checks(tmp_path, request):
    runs = run_optimized_checks({"probe": PROBE}, ("-O",), request.getfixturevalue("tmp_path_factory"))
    return runs["probe"].check().stdout


def kill_loop(tmp_path, request):
    kill_saves(PROBE_TO_FILE + "print('ready', flush=True)\nimport time\ntime.sleep(60)\n", tmp_path, kills=1)
    return (tmp_path / "probe.txt").read_text()


def save_race(tmp_path, request):
    assert race(PROBE_TO_FILE + "def save(writer, i):\n    pass\n", tmp_path, rounds=1, writers=1) == [[]]
    return (tmp_path / "probe.txt").read_text()


def moto_server(tmp_path, request):
    server = MotoServer(tmp_path / "moto.log")
    try:
        with open(f"/proc/{server.process.pid}/status") as f:
            return f.read()
    finally:
        server.stop()


HELPERS = [popen, run, a_program, through_a_shell, run_python, optimized_checks, kill_loop, save_race, moto_server]


@pytest.mark.parametrize("helper", HELPERS, ids=lambda helper: helper.__name__)
def test_the_child_hears_interrupts_whatever_the_worker_ignores_or_blocks(deaf_worker, tmp_path, request, helper):
    assert {"SIGINT", "SIGTERM"} <= {s.name for s in deaf_worker.ignored & deaf_worker.blocked}
    report = helper(tmp_path, request)
    assert hears(report) == [], report
    after = signal_state()  # the worker ignores and blocks again what it did
    assert (after.ignored, after.blocked) == (deaf_worker.ignored, deaf_worker.blocked)


def test_the_probe_reads_a_deaf_child(tmp_path):
    # A child that ignores and blocks both itself: what `hears` must find in a child started plainly by a deaf worker.
    code = (
        "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    )
    code += "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n" + PROBE
    report = child_processes.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout
    assert hears(report) == ["SIGINT handler SIG_IGN", "SIGINT ignored", "SIGTERM ignored", "SIGINT blocked"]
