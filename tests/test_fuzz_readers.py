"""Every reader of outside bytes fed deterministic mutations of what the package's own writers wrote (bit flips,
truncations, duplicated and deleted chunks, invalid UTF-8, lone surrogate escapes; for archives also huge declared
sizes, odd member names and hidden members): each case either reads what was written or fails with the reader's
clear error, never a crash, a hang or a success with less or other data. The cases run in a child interpreter
(tests/fuzz_child.py), which names the case it was in when it dies; what the sweep found became rows of the
readers' own tables (the damaged archives of tests/preparation/test_local_dataset_files.py)."""

import os
import subprocess
import sys

import pytest

import child_processes

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_child.py")


@pytest.mark.parametrize(
    "reader, cases",
    [
        ("worksheet_file", 3000),
        ("worker_frames", 5000),
        ("settings_file", 1500),
        ("snippet_files", 1500),
        ("csv", 1500),
        ("json", 1500),
        ("xlsx", 800),
    ],
)
def test_mutated_input_reads_whole_or_fails_clearly(tmp_path, reader, cases):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    env["HOME"] = str(tmp_path / "home")
    os.makedirs(env["HOME"])
    try:
        run = child_processes.run(
            [sys.executable, CHILD, str(tmp_path), reader, "20261228", str(cases)],
            env=env,
            capture_output=True,
            text=True,
            timeout=150,
        )
    except subprocess.TimeoutExpired as e:
        last = (e.stdout or b"").decode(errors="replace").strip().splitlines()[-1:]
        pytest.fail(f"{reader}: hung in {last}")
    lines = run.stdout.strip().splitlines()
    findings = [line for line in lines if line.startswith("FINDING")]
    assert run.returncode == 0, f"{reader}: exit {run.returncode} in {lines[-1:]}\n{run.stderr[-2000:]}"
    assert findings == [] and lines[-1] == "done"
