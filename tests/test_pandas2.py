"""The formula, worksheet and Spark tests on the newest pandas 2 as well, so that one code base keeps
serving pandas 2.2+ and pandas 3: they run in the environment scripts/setup.sh makes for it
(.venv-pandas2: the same dependencies but for pandas), against this environment's build of the package."""

import os
import pathlib

import pytest

import norvanecore

import child_processes

ROOT = pathlib.Path(__file__).resolve().parent.parent
PANDAS2 = ROOT / ".venv-pandas2" / "bin" / "python"


# Its fixed-port tests (the fake worker on 50000, port 80) must not meet this run's: same group.
@pytest.mark.xdist_group("fixed-ports")
@pytest.mark.skipif(not PANDAS2.exists(), reason="no pandas 2 environment (scripts/setup.sh makes one)")
def test_preparation_worksheet_and_spark_tests_pass_on_pandas_2():
    version = child_processes.run(
        [str(PANDAS2), "-c", "import pandas; print(pandas.__version__)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert version.startswith("2."), version
    # The package under test is this environment's build, linked into the other environment's site-packages
    # (the children its tests start see it there too, whatever environment variables they are given).
    site = child_processes.run(
        [str(PANDAS2), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    link = pathlib.Path(site) / "norvanecore"
    staged = link.with_name(f".norvanecore-{os.getpid()}")
    os.symlink(pathlib.Path(norvanecore.__file__).parent, staged)
    os.replace(staged, link)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_XDIST") and k != "PYTHONPATH"}
    run = child_processes.run(
        [
            str(PANDAS2),
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-n",
            "6",
            "tests/preparation",
            "tests/worksheets",
        ],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    failures = [line for line in run.stdout.splitlines() if line.startswith(("FAILED", "ERROR"))]
    assert run.returncode == 0, "\n".join(failures) + "\n" + run.stdout[-6000:] + run.stderr[-3000:]
