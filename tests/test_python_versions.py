"""The interpreter-dependent tests on the oldest supported Python below this environment's as well: the support
layer (the compatibility header's calls: errors, coroutines, functions and their messages, imports), the core
definitions (enumerations, the engine look-up's version tags), the formula functions whose fast paths read ints
and types directly, every module's import and its layers. They run in the environment scripts/setup.sh makes for
that interpreter (.venv-py3NN, with its own build of the package), inside the one pytest run; the whole suite
runs on this environment's interpreter (the newest the machine has)."""

import os
import pathlib
import sys

import pytest

import child_processes

ROOT = pathlib.Path(__file__).resolve().parent.parent
OLDER = sorted(ROOT.glob(".venv-py3[0-9]*/bin/python"))
LEG = [
    "tests/support",
    "tests/foundation",
    "tests/test_import_layers.py",
    "tests/test_imports_lazy.py",
    "tests/preparation/test_wrangle2_math.py",
    "tests/preparation/test_wrangle2_math_rows.py",
    "tests/preparation/test_wrangle2_statistics.py",
    "tests/preparation/test_wrangle_formula_compiled.py",
    "tests/preparation/test_wrangle_formula_column_step.py",
    "tests/preparation/test_steps.py",
    "tests/test_user_mistakes.py",
    "tests/test_examples.py",
]


# Its fixed-port tests must not meet this run's: the same group as theirs.
@pytest.mark.xdist_group("fixed-ports")
@pytest.mark.skipif(not OLDER, reason="no older interpreter's environment (scripts/setup.sh makes one)")
@pytest.mark.parametrize("python", OLDER, ids=[p.parent.parent.name for p in OLDER])
def test_the_interpreter_dependent_tests_pass_on_the_older_interpreter(python):
    older = child_processes.run(
        [str(python), "-c", "import sys; print(*sys.version_info[:2])"], capture_output=True, text=True, check=True
    ).stdout.split()
    assert tuple(map(int, older)) < sys.version_info[:2], older
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_XDIST") and k != "PYTHONPATH"}
    run = child_processes.run(
        [str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "4", *LEG],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    failures = [line for line in run.stdout.splitlines() if line.startswith(("FAILED", "ERROR"))]
    assert run.returncode == 0, "\n".join(failures) + "\n" + run.stdout[-6000:] + run.stderr[-3000:]
