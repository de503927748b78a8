"""Ctrl-C reaches long C++ work at once, and loops whose length comes from data end or refuse.

Each long operation runs in a child interpreter (a hang is a failed test, not a dead run); the test sends it
SIGINT while it works and measures how long KeyboardInterrupt took to arrive."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import child_processes

# The child builds `run` (the long operation) first, says so, then runs it and reports, in its CPU time, when it
# began, when the signal handler ran (the work noticed the signal) and when KeyboardInterrupt reached the caller
# (after the unwinding freed what the work had built), or that it finished.
CHILD = """\
import json, signal, sys, time
{setup}
noticed = None
def on_sigint(signum, frame):
    global noticed
    noticed = time.process_time()
    signal.default_int_handler(signum, frame)
signal.signal(signal.SIGINT, on_sigint)
print("ready", flush=True)
start = time.monotonic()
began = time.process_time()
try:
    run()
except KeyboardInterrupt:
    print(json.dumps({{"began": began, "noticed": noticed, "caught": time.process_time()}}), flush=True)
else:
    print(json.dumps({{"finished": time.monotonic() - start}}), flush=True)
"""

DELAY_SEC = 0.3  # how long the operation has run when the signal comes
ARRIVAL_SEC = 0.1  # the bound for the work to notice the signal, in the child's CPU time: the work it still does
# after the signal, which a loaded machine's scheduling does not stretch
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    ARRIVAL_SEC = 0.3  # the sanitizer's checks make the work between two signal checks a few times as slow

# Each operation takes seconds when nothing stops it (measured on the development machine).
LONG_OPERATIONS = {
    "JSON encode of a huge list": """
        from norvanecore.webs_format import APIFooter
        value = {"k": list(range(30_000_000))}
        run = lambda: APIFooter.generate(value)""",
    "JSON encode of a huge text with escapes": """
        from norvanecore.webs_format import APIFooter
        value = {"k": "\\n" * 200_000_000}
        run = lambda: APIFooter.generate(value)""",
    "JSON encode of a huge non-ASCII text": """
        from norvanecore.webs_format import APIFooter
        value = {"k": "\\u00e9" * 80_000_000}
        run = lambda: APIFooter.generate(value)""",
    "JSON decode of a huge text": """
        from norvanecore.core_spec import CoreSpec
        from norvanecore.webs_format import APIFooter
        message = APIFooter.generate({"k": [[i] for i in range(8_000_000)]})
        CoreSpec.API_MAX_MESSAGE_FOOTER_LEN = len(message)
        run = lambda: APIFooter.locate(message)""",
    "JSON decode of a huge string with escapes": """
        from norvanecore.core_spec import CoreSpec
        from norvanecore.webs_format import APIFooter
        message = APIFooter.generate({"k": "\\t" * 250_000_000})
        CoreSpec.API_MAX_MESSAGE_FOOTER_LEN = len(message)
        run = lambda: APIFooter.locate(message)""",
    "JSON decode of a huge run of white space": """
        from norvanecore.core_spec import OPResult
        text = "{" + " " * 1_500_000_000 + "}"
        run = lambda: OPResult.from_json(text)""",
    "footer search through a huge window": """
        from norvanecore.core_spec import CoreSpec
        from norvanecore.webs_format import APIFooter
        separator = APIFooter.generate({})[:4]
        message = "x" * 1_000_000_000 + separator   # no opening separator: the whole window is searched
        CoreSpec.API_MAX_MESSAGE_FOOTER_LEN = len(message)
        def run():
            try:
                APIFooter.locate(message)
            except SystemError:
                pass""",
    "REPT with a huge count": """
        from norvanecore.wrangle2 import WrangleC2
        run = lambda: WrangleC2.nvx_rept("ab", 1_000_000_000)""",
    "comment removal of huge code": """
        from norvanecore.steps import Step
        code = "    # a comment line\\n" * 60_000_000
        run = lambda: Step.remove_code_comments(code)""",
    "duplicate snippets of a huge step list": """
        from norvanecore.wrangle import WrangleC
        from norvanecore.steps import Step, StepParam, StepType
        steps = [Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: []})] * 30_000_000
        run = lambda: WrangleC.get_duplicate_snippets(steps)""",
    "node list refresh carrying the process ids of a huge list": """
        from norvanecore.cloud_machine import NodeManager
        class Record:
            state, process_id_list = "STOPPED", [1]
            def __init__(self, i):
                self.instance_id = f"i-{i}"
        records = [Record(i) for i in range(1_000_000)]
        class Manager:
            get_node_list = lambda self: records
            list_instances = lambda self: (records, "listed")
            set_node_list = lambda self, nodes: None
        run = lambda: NodeManager.refresh_node_list(Manager())""",
    "the ascending flags of an endless column list": """
        import itertools
        from norvanecore.proc_hub import Process
        class Endless:
            __len__ = lambda self: 1
            __iter__ = lambda self: itertools.count()
        run = lambda: Process.sort_column(None, Endless())""",
}


def cpu_seconds(pid):
    """The CPU time a process has used so far (user and system, whole clock ticks: never more than it used)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupted(setup):
    """Runs `setup`'s operation in a child, sends SIGINT DELAY_SEC after it starts; gives the child's report and
    its CPU seconds: the operation's before the signal, from the signal to its handler, and from the handler
    to KeyboardInterrupt's arrival (the unwinding)."""
    child = child_processes.popen(
        [sys.executable, "-c", CHILD.format(setup=textwrap.dedent(setup))],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(DELAY_SEC)
        sent = cpu_seconds(child.pid)
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate()
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    report = json.loads(out)
    if "finished" in report:
        return report, None
    return report, {
        "ran": sent - report["began"],
        "arrival": report["noticed"] - sent,
        "unwinding": report["caught"] - report["noticed"],
    }


@pytest.mark.parametrize("setup", LONG_OPERATIONS.values(), ids=LONG_OPERATIONS.keys())
def test_ctrl_c_interrupts_long_work_at_once(setup):
    report, cpu = interrupted(setup)
    assert cpu, f"the operation ended before the signal: {report}"
    assert cpu["arrival"] < ARRIVAL_SEC, f"the work noticed the signal {cpu['arrival']:.3f} s after it came"
    # Freeing what the work built costs the interpreter less than building it; more means the work went on.
    # (The sanitizer poisons what is freed: there it may take a few times as long.)
    factor = 4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1
    assert cpu["unwinding"] < factor * max(cpu["ran"], ARRIVAL_SEC), cpu


def test_a_signal_handlers_error_during_json_decoding_reaches_the_caller():
    # The decoder's signal check runs the handler; its error is the caller's, not a reason to read the text
    # again with json.loads (which then finished as if no signal had come).
    done = run_child(
        """
        import json, signal
        from norvanecore.core_spec import OPResult

        class Alarm(Exception):
            pass

        def on_alarm(signum, frame):
            raise Alarm("time is up")

        text = json.dumps({"details": [[i] for i in range(8_000_000)]})
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            OPResult.from_json(text)
        except Alarm as e:
            print("raised", e)
        else:
            print("finished")
        """,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "raised time is up\n"


def run_child(code, timeout=30):
    return child_processes.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


@pytest.mark.parametrize("pattern", ["k", "key{{}}", "{0!s:.0}"])
def test_numbered_keys_refuse_a_pattern_that_names_one_key_for_every_index(pattern):
    # Before, these looped for ever (growing without bound, holding the GIL).
    done = run_child(f"""
        from norvanecore.core_settings import ConfBase
        try:
            ConfBase._get_list({{{pattern!r}: 1, {pattern.format(0)!r}: 1, "": 1}}, {pattern!r})
        except ValueError as e:
            print(e)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"The key pattern {pattern!r} has no placeholder for the index\n"


def test_numbered_keys_still_read_every_index_up_to_the_gap():
    from norvanecore.core_settings import ConfBase

    assert ConfBase._get_list({"a0": "x", "a1": "y", "a2": "z", "a4": "w"}, "a{}") == ["x", "y", "z"]
    assert ConfBase._get_list({"a1": "y"}, "a{}") == []
    assert ConfBase._get_list({}, "a{}") == []


def test_a_link_key_with_a_long_run_of_trailing_slashes_is_removed_in_one_pass(tmp_path):
    # The trailing "/" were cut one copy of the key at a time: a million of them took minutes.
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "keep.csv").write_text("k")
    os.symlink(tmp_path / "outside", tmp_path / "key_link")
    done = run_child(
        f"""
        from norvanecore import local_dataset as ld
        ld.LocalDataset()._delete_directory({str(tmp_path / "key_link")!r} + "/" * 1_000_000, True)
        """,
        timeout=20,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert not os.path.lexists(tmp_path / "key_link") and (tmp_path / "outside" / "keep.csv").read_text() == "k"
