"""Hostile values through every compiled module's public API: no crash, no hang, no write outside the
child's temporary folders, no connection leaving it.

Each module is swept by tests/chaos_child.py in its own interpreter (two at a time), with a temporary HOME,
TMPDIR and working folder, no NVX_ variables, proxies at a refused port, no processes and no signals. The child
names the call it was in when it died, hung or wrote where it must not; this test shows that line and the
child's standard error (faulthandler's tracebacks).
"""

import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import signal
import subprocess
import sys

import pytest

import child_processes

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chaos_child.py")

# Calls the sweep does not make, each with why. A key is a callable ("module.Class.name", a class's "()" for
# its constructor and instances, a module-level singleton's name) or one value for it ("... with <label>").
SKIPS = {
    # They wait, by design, for a peer or a process that never comes.
    "engine_assist.DaskHelper.get_or_create_session": "starts a Dask cluster and waits for its scheduler",
    "app_host_gateway.AppHostGateway.upload_app_files": "waits for the deployed app to boot before uploading",
    "proc_hub.Process.is_local_norvane_svc_active": "retries the local worker's websocket",
    "api_hub.APIHub.wait_until_node_to_be_ready": "polls the worker until it answers",
    "worker_hub.Worker.check_task": "polls the task's state every 3 seconds",
    "experiment_assist.MLFlowTrackingServerMgr.configure": "creates MLflow's local store (seconds of migrations)",
    "experiment_assist.MLFlowTrackingServerMgr.connect_to_mlflow": "imports MLflow (seconds)",
    "model_assist.models.get_mlflow_data_type": "imports MLflow (seconds)",
    # Linear, but one error record with its traceback for each of 200,000 entries (a text's characters), as the
    # Parts ask of a list of dictionaries that cannot become steps: about 10 s.
    "sheet_hub.WorksheetManager.get_steps_from_dict with 'x'*200000": "an error record with its trace per entry",
    # Python's own round(int, -n) computes 10**n: the row form is round() itself.
    "wrangle2.WrangleC2.nvx_round with -10**400": "Python's round(1, -10**400) computes 10**(10**400)",
}


def module_names():
    spec = importlib.util.find_spec("norvanecore")
    folder = spec.submodule_search_locations[0]
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return sorted(f[: -len(suffix)] for f in os.listdir(folder) if f.endswith(suffix) and not f.startswith("lib"))


def sweep(module, folder, path=None):
    home, tmp, cwd = (os.path.join(folder, part) for part in ("home", "tmp", "cwd"))
    for made in (home, tmp, cwd):
        os.makedirs(made)
    progress, skips, errors = (os.path.join(folder, f) for f in ("progress", "skips.json", "stderr"))
    with open(skips, "w") as f:
        json.dump(SKIPS, f)
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("NVX_", "AIRFLOW_")) and k.upper() not in ("NO_PROXY", "ALL_PROXY")
    }
    refused = "http://127.0.0.1:9"
    if path:
        env["PYTHONPATH"] = path
    if "libasan" in env.get("LD_PRELOAD", ""):
        # The child's 8 GB bound, as the sanitizer can keep it: allocations fail (MemoryError) beyond it.
        # A segmentation fault is left to the signal (faulthandler's traceback, death by SIGSEGV); the
        # sanitizer's own reports (use after free, overflows) end the child with its summary on stderr.
        env["ASAN_OPTIONS"] = ":".join(
            filter(
                None,
                [
                    env.get("ASAN_OPTIONS"),
                    "allocator_may_return_null=1",
                    "soft_rss_limit_mb=8192",
                    "max_allocation_size_mb=8192",
                    "handle_segv=0",
                ],
            )
        )
    env.update(
        HOME=home,
        TMPDIR=tmp,
        PYTHONDONTWRITEBYTECODE="1",
        PYTHONHASHSEED="0",
        HTTP_PROXY=refused,
        HTTPS_PROXY=refused,
        http_proxy=refused,
        https_proxy=refused,
        AWS_EC2_METADATA_DISABLED="true",
    )
    with open(errors, "wb") as err:
        try:
            code = child_processes.run(
                [sys.executable, "-X", "faulthandler", CHILD, module, progress, skips],
                env=env,
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                timeout=240,
            ).returncode
        except subprocess.TimeoutExpired:
            code = "timed out"
    with open(progress, errors="replace") as f:
        lines = f.read().splitlines()
    with open(errors, errors="replace") as f:
        stderr = f.read()
    return code, lines, stderr


@pytest.fixture(scope="module")
def sweeps(request, tmp_path_factory):
    """The children of every module selected in this run, started together, two at a time."""
    wanted = [
        item.callspec.params["module"]
        for item in request.session.items
        if item.originalname == "test_no_hostile_value_crashes_hangs_or_escapes"
    ]
    pool = concurrent.futures.ThreadPoolExecutor(2)
    futures = {
        name: pool.submit(sweep, "norvanecore." + name, tmp_path_factory.mktemp("chaos-" + name)) for name in wanted
    }
    yield futures
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("module", module_names())
def test_no_hostile_value_crashes_hangs_or_escapes(sweeps, module):
    code, lines, stderr = sweeps[module].result()
    if code == 0 and lines and lines[-1] == "DONE":
        return
    pytest.fail(
        f"{module}: {fault_of(code, lines, stderr)}\n--- child's stderr (last 60 lines) ---\n"
        + "\n".join(stderr.splitlines()[-60:]),
        pytrace=False,
    )


def fault_of(code, lines, stderr):
    calls = [line for line in lines if line.startswith("CALL ")]
    faults = [line for line in lines if line.startswith("FAULT ")]
    sanitizer = [line for line in stderr.splitlines() if line.startswith("SUMMARY: AddressSanitizer")]
    if faults:
        what = faults[0]
    elif sanitizer:
        what = f"{sanitizer[0][len('SUMMARY: ') :]} in {calls[-1][5:] if calls else '(start)'}"
    elif "Timeout (0:" in stderr:  # faulthandler's watchdog: the call never returned to Python
        what = f"hang in {calls[-1][5:] if calls else '(start)'}"
    elif isinstance(code, int) and code < 0:
        what = f"killed by {signal.Signals(-code).name} in {calls[-1][5:] if calls else '(start)'}"
    else:
        what = f"exit {code} in {calls[-1][5:] if calls else '(start)'}"
    return what


# The sweep itself: a stand-in module whose one function has a fault must fail its child, naming the call.
_STAND_INS = {
    "crash": "import ctypes\ndef crash(value):\n    ctypes.string_at(0)\n",
    "spin": "import time\ndef spin(value):\n    while True:\n        time.sleep(0.01)\n",
    "escape": "def escape(value):\n    open(OUTSIDE, 'w').close()\n",
    "phone": "import socket\ndef phone(value):\n    socket.create_connection(('127.0.0.1', PORT), timeout=1).sendall(b'x')\n",
}


def sweep_stand_in(tmp_path, function, port=9):
    outside = tmp_path / "outside.txt"
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "stand_in.py").write_text(f"OUTSIDE = {str(outside)!r}\nPORT = {port}\n" + _STAND_INS[function])
    return sweep("stand_in", str(tmp_path / "run"), path=str(tmp_path / "lib")), outside


@pytest.mark.parametrize(
    "function, fault",
    [
        ("crash", "killed by SIGSEGV in stand_in.crash("),
        ("spin", "FAULT hang (still running after 10.0 s): stand_in.spin("),
        ("escape", "FAULT write outside the temporary folders (open "),
    ],
)
def test_the_sweep_names_the_call_that_crashed_hung_or_escaped(tmp_path, function, fault):
    (code, lines, stderr), outside = sweep_stand_in(tmp_path, function)
    assert fault in fault_of(code, lines, stderr), (code, lines[-3:], stderr[-2000:])
    assert not outside.exists()


def test_a_connection_the_child_did_not_open_is_refused(tmp_path):
    import socket

    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(0.2)
        (code, lines, stderr), _ = sweep_stand_in(tmp_path, "phone", port=listener.getsockname()[1])
        assert (code, lines[-1]) == (0, "DONE"), stderr[-2000:]
        with pytest.raises(TimeoutError):
            listener.accept()
