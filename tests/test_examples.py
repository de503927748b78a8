"""The example scripts run as the README says (from the repository, with the environment's interpreter), on a
machine with no region, print what they did and warn nothing."""

import os
import re
import sys
from pathlib import Path

import pandas as pd

import child_processes

ROOT = Path(__file__).resolve().parent.parent


def test_the_readme_names_the_example_command():
    assert ".venv/bin/python examples/prepare_orders.py" in (ROOT / "README.md").read_text()


# A sanitized build's modules load only beside the sanitizer's runtime, preloaded: the bare environment keeps it.
SANITIZER = (
    {k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC") if k in os.environ}
    if "libasan" in os.environ.get("LD_PRELOAD", "")
    else {}
)


def test_prepare_orders_prepares_saves_and_reopens_the_bundled_orders(tmp_path):
    target = tmp_path / "out" / "orders.nvx"
    target.parent.mkdir()
    proc = child_processes.run(
        [sys.executable, "-W", "error", str(ROOT / "examples" / "prepare_orders.py"), str(target)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin", **SANITIZER},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    orders = pd.read_csv(ROOT / "examples" / "orders.csv")
    kept = orders[orders.price * orders.qty > 10]
    lines = proc.stdout.splitlines()
    assert lines[0] == f"Loaded {len(orders)} orders from orders.csv"
    assert re.fullmatch(r"Formula: total=col\[price\] \* col\[qty\] completed in [\d.]+ seconds", lines[1])
    assert [line.split()[0] for line in lines[4 : 4 + len(kept)]] == list(kept["item"])
    assert lines[-1] == (f"Saved and reopened {target}: steps ['LOAD', 'RUN_FORMULA', 'RUN_FILTER'], {len(kept)} rows")
    assert target.is_file()
