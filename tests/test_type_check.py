"""What a user's type checker makes of code calling the package: mypy, reading the shipped stubs, passes the
README's tour (its python blocks in order, one file, as the tour runs them) and the benchmark scripts."""

import sys
from pathlib import Path

from test_readme import readme_blocks
import child_processes

ROOT = Path(__file__).resolve().parent.parent


def test_mypy_passes_the_readme_tour_and_the_benchmarks(tmp_path):
    tour = tmp_path / "readme_tour.py"
    tour.write_text("\n".join(readme_blocks((ROOT / "README.md").read_text())), encoding="utf-8")
    # The project's own mypy settings (pyproject.toml), the package as installed; no cache left behind.
    proc = child_processes.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(tmp_path / "cache"),
            str(tour),
            *sorted(map(str, ROOT.glob("bench/*.py"))),
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "no issues found in" in proc.stdout
