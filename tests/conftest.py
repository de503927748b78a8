"""Test configuration shared by every test folder.

The package computes its settings and log folders from the home folder when it
is first imported, so the whole session runs with a temporary HOME; tests of
import-time behaviour start a fresh interpreter through `run_python`.
"""

import ctypes
import logging
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

_SESSION_HOME = tempfile.mkdtemp(prefix="nvx-home-")
os.environ["HOME"] = _SESSION_HOME
# The peers under tests/peers/ are imported as the package `peers`.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Requests go straight to the peers on 127.0.0.1 unless a test sets a proxy itself.
for _name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
    os.environ.pop(_name, None)
    os.environ.pop(_name.lower(), None)
from peers.fixtures import console, console_session, console_tls, console_tls_server, model_api  # noqa: E402,F401
from peers.fixtures import hosting, hosting_session  # noqa: E402,F401
from peers.fixtures import region_site, region_site_port80, region_site_session  # noqa: E402,F401
from peers.fixtures import aws_profiles, moto_server, sso_portal, sso_portal_session  # noqa: E402,F401
from peers.fixtures import ec2_front, ec2_front_session  # noqa: E402,F401
from peers.fixtures import worker, worker_port80, worker_processes, worker_session  # noqa: E402,F401
from peers.fixtures import s3  # noqa: E402,F401
from peers.fixtures import iam, iam_moto_server, sts_fake_session, sts_refusing  # noqa: E402,F401
from peers.fixtures import browser, fake_ssh, probe_server  # noqa: E402,F401
from peers.fixtures import mlflow_tracking, mlflow_tracking_session  # noqa: E402,F401
from region_fixtures import settings_home, signed_in, site, site_region  # noqa: E402,F401
from log_capture import EVERY, PACKAGE, listening  # noqa: E402
from fake_clock import fake_clock, stopped_datetime  # noqa: E402,F401
import child_processes  # noqa: E402
from child_processes import HEARD, PythonRun, run_optimized_checks, signal_state  # noqa: E402

# The fake worker's websocket servers note each closed connection at INFO, from their own threads and after the
# test that made it may have ended: those lines are not the package's and would land in a later test's records.
logging.getLogger("websockets.server").setLevel(logging.WARNING)

for _name in (
    "NVX_LOG_LEVEL",
    "NVX_MODULES_LOG_LEVEL",
    "NVX_DISABLE_FILE_LOGGING",
    "NVX_INTERACTIVE",
    "AIRFLOW_HOME",
    "AIRFLOW_CTX_DAG_ID",
):
    os.environ.pop(_name, None)


# Ports that only one process of the machine can listen on: tests needing one run on one xdist worker, one
# after the other (the fake worker keeps a fixed port it took for the rest of its session).
FIXED_PORT_FIXTURES = {
    "worker_processes",  # the fake worker's process 0 on 127.0.0.1:50000
    "worker_port80",  # the fake worker and the region site on 127.0.0.1:80
    "region_site_port80",
    "listeners",  # the known services' default ports (9000, 5500, 4040, 8501, 8080) held or left free
    "free_defaults",
}
FIXED_PORT_FILES = {
    "test_app_assist_test_run_streamlit.py",  # a real page server on 8501
    "test_tcp_bridge_known_services.py",  # services on their default ports
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if FIXED_PORT_FIXTURES.intersection(getattr(item, "fixturenames", ())) or item.path.name in FIXED_PORT_FILES:
            item.add_marker(pytest.mark.xdist_group("fixed-ports"))


def _utf8_text(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8") if isinstance(text, str) else text


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A report crosses to the xdist controller as UTF-8: captured output and log lines that carry lone
    # surrogates (file names that are not UTF-8) are shown with backslash escapes instead.
    report = (yield).get_result()
    report.sections = [(title, _utf8_text(content)) for title, content in report.sections]
    if report.longrepr is not None and not isinstance(report.longrepr, tuple):
        text = str(report.longrepr)
        if _utf8_text(text) != text:
            report.longrepr = _utf8_text(text)


# What a child of this worker inherits, as the last test left it: a test (its fixtures and the libraries it calls
# included) that ignores, blocks or takes SIGINT or SIGTERM and does not put them back is an error of that test,
# since every later child and Ctrl-C in this worker would differ.
_signals_left = signal_state()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item, nextitem):
    global _signals_left
    try:
        result = yield
    finally:
        before, _signals_left = _signals_left, signal_state()
    assert _signals_left == before, (
        f"the signal state changed in this test, its fixtures or what ran since the last test: before {before.describe()}; "
        f"after {_signals_left.describe()}"
    )
    return result


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, env={...}, home=None, flags=()) -> PythonRun, in a fresh interpreter.

    HOME defaults to a new empty folder under tmp_path; env entries set to None are removed.
    """

    def run(code: str, env: dict | None = None, home=None, flags=(), timeout=120) -> PythonRun:
        # The child starts from a clean package environment: nothing NVX_ leaks in from other tests.
        child_env = {k: v for k, v in os.environ.items() if not k.startswith(("NVX_", "AIRFLOW_"))}
        child_env["HOME"] = str(home if home is not None else tmp_path / "home")
        os.makedirs(child_env["HOME"], exist_ok=True) if home is None else None
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value
        proc = child_processes.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            env=child_env,
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=str(tmp_path),
        )
        return PythonRun(proc)

    return run


@pytest.fixture(params=["through Python", "through the C library"])
def deaf_worker(request):
    """This worker ignoring SIGINT and SIGTERM (through Python's signal module, or through the C library, which
    Python's getsignal does not see) and blocking both, as a background job's shell or a library may leave it; put
    back after the test."""
    handlers = {s: signal.getsignal(s) for s in HEARD}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, HEARD)
    if request.param == "through Python":
        for s in HEARD:
            signal.signal(s, signal.SIG_IGN)
    else:
        libc = ctypes.CDLL(None)
        libc.signal.restype, libc.signal.argtypes = ctypes.c_void_p, (ctypes.c_int, ctypes.c_void_p)
        for s in HEARD:
            libc.signal(s, 1)  # SIG_IGN
    try:
        yield signal_state()
    finally:
        for s, handler in handlers.items():
            signal.signal(s, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@pytest.fixture
def core_logs(caplog):
    """Records of the core logger "norvane.core", at every level."""
    with listening(caplog, "norvane.core") as logs:
        yield logs


@pytest.fixture
def sdk_logs(caplog):
    """Records of the SDK logger "norvane.core.sdk" (the handles' and records' class logger), at every level,
    each once."""
    with listening(caplog, "norvane.core.sdk", alone=True) as logs:
        yield logs


@pytest.fixture
def every_log(caplog):
    """Every record of every logger of the package, debug lines included."""
    with listening(caplog, PACKAGE) as logs:
        yield logs


@pytest.fixture
def all_logs(caplog):
    """Every record that a process logging at DEBUG would write anywhere: the package's loggers at DEBUG, every other
    logger known when the test starts at its own level (the root, outside libraries' non-propagating ones
    included). For tests that something reaches no log at all."""
    with listening(caplog, EVERY) as logs:
        yield logs


@pytest.fixture
def chat_service(hosting, monkeypatch):
    """The fake hosting peer as the class's endpoint (OPENAI_GPT_COMPLETION_URL = its URL + "/v1/chat/completions",
    put back after the test): script POST on "/v1/chat/completions" with Reply or Stream."""
    from norvanecore.llm_assist import OpenAIHelper

    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", hosting.url + "/v1/chat/completions")
    return hosting


@pytest.fixture
def settings_proxy_at():
    """Points the settings' proxy at 127.0.0.1:port (user "proxy-user", password "proxy pw") until the test ends."""
    from norvanecore.core_settings import core_settings_glbl as settings

    names = ("network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd")
    saved = [getattr(settings, n) or "" for n in names]

    def point(port):
        for name, value in zip(names, ("127.0.0.1", str(port), "proxy-user", "proxy pw")):
            setattr(settings, name, value)

    yield point
    for name, value in zip(names, saved):
        setattr(settings, name, value)


@pytest.fixture(scope="module")
def optimized_checks(request, tmp_path_factory):
    """The checks of the test file's OPTIMIZED_CHECKS ({case: code}, run under OPTIMIZED_FLAGS, default ("-O",)),
    run as `run_python` runs one (fresh HOME, no NVX_ variables, an empty working folder of its own): gives
    {case: PythonRun}. A case may instead be {"code": ..., "flags": (...), "env": {...}, "preload": False}: its own
    flags, variables set (None: removed) as `run_python`'s env, or no package module imported before its code runs
    (for checks that prepare what an import reads). Checks alike in flags, variables and preload share one child
    interpreter."""
    flags = tuple(getattr(request.module, "OPTIMIZED_FLAGS", ("-O",)))
    return run_optimized_checks(request.module.OPTIMIZED_CHECKS, flags, tmp_path_factory)
