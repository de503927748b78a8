"""The entry file of an app folder and the steps of a local test run of a page app, with the child start and the
process helper replaced by recorders: every call and every log record of one run lands in one list, in order."""

import logging
import os
import shlex
import subprocess

import pytest

from norvanecore import app_assist
from norvanecore.app_assist import apps

DIVEZARUR = "/home/ubuntu/.venv/norvane_divezarur/bin/python3"
RUN_COMMAND = DIVEZARUR + " -m streamlit run"
FLAGS = (
    " --browser.gatherUsageStats false --server.headless true --server.runOnSave true"
    " --server.address 0.0.0.0 --server.port 8501"
)
NOT_A_WORKER = (
    "Test App functionality can only run on a Norvane AI Worker. Please start a new Worker, copy your "
    "code and test inside the Worker."
)
NO_VENV = (
    "Please test your code on a Norvane AI Worker with DivEzarur capability. DivEzarur python virtual "
    "environment (/home/ubuntu/.venv/norvane_divezarur/bin/python3) is missing"
)
ALREADY_RUNNING = (
    "Test app is already running. Please shut down the running app and try again or set "
    "kill_existing_app=True to terminate existing process."
)
STARTING = (
    "Starting app: {}\nTo view the UI:\n- Right click Worker name on Norvane Bench and select DivEzarur "
    "App.\n- Use VS Code and click on the below url to proxy."
)
KILLING_EXISTING = "A test app is already running. Will terminate existing processes since kill_existing_app=True."
INTERRUPTED = ("log", "DEBUG", "Interrupt received, stopping the test app.")
STILL_RUNNING = ("log", "DEBUG", "Test app is still running. Forcefully killing the process.")
STOPPED = ("log", "INFO", "Test app stopped.")
CHILD_PID = 4242


def folder(root, *names):
    root.mkdir(parents=True, exist_ok=True)
    for name in names:
        (root / name).write_text("")
    return root


# ---------------------------------------------------------------------------
# The entry file of an app folder
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "names, entry",
    [
        (["main.py"], "joined"),
        (["notes.txt", "data.csv", "main.py"], "joined"),
        (["main.pyc", "main.py~", "app.py"], "joined"),
        (["Home.py", "tools.py"], "Home.py"),
        (["a.py", "b.py", "Home.py"], "Home.py"),
    ],
)
def test_entry_file_of_a_folder(tmp_path, names, entry):
    app = folder(tmp_path / "app", *names)
    only = [n for n in names if n.endswith(".py")]
    expected = os.path.join(str(app), only[0]) if entry == "joined" else "Home.py"
    assert apps._find_first_py(str(app)) == expected


def test_a_folder_named_like_a_python_file_counts_as_one(tmp_path):
    (tmp_path / "app" / "lib.py").mkdir(parents=True)
    assert apps._find_first_py(str(tmp_path / "app")) == os.path.join(str(tmp_path / "app"), "lib.py")


@pytest.mark.parametrize(
    "listing", [["Home.py", "a.py", "b.py"], ["a.py", "Home.py", "b.py"], ["a.py", "b.py", "Home.py"]]
)
def test_home_wins_in_any_listing_order(monkeypatch, listing):
    monkeypatch.setattr(os, "listdir", lambda directory: list(listing))
    assert apps._find_first_py("/anywhere") == "Home.py"


@pytest.mark.parametrize(
    "names, message",
    [
        ([], "No Python files found in the app directory {}. Please add the app entry file, e.g. Home.py"),
        (
            ["README.PY", "notes.txt"],
            "No Python files found in the app directory {}. Please add the app entry file, e.g. Home.py",
        ),
        (
            ["a.py", "b.py"],
            "More than one .py file found in the app directory: {} and none are named Home.py \n"
            "Please only have one .py file, or have at least one named the default Home.py",
        ),
        (
            ["home.py", "a.py"],
            "More than one .py file found in the app directory: {} and none are named Home.py \n"
            "Please only have one .py file, or have at least one named the default Home.py",
        ),
    ],
)
def test_folders_without_one_entry_file(tmp_path, names, message):
    app = folder(tmp_path / "app", *names)
    with pytest.raises(ValueError) as caught:
        apps._find_first_py(str(app))
    assert str(caught.value) == message.format(app)


def test_a_missing_folder_raises_the_listing_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        apps._find_first_py(str(tmp_path / "nowhere"))


# ---------------------------------------------------------------------------
# The steps of a test run
# ---------------------------------------------------------------------------


class Run:
    """One test run's recorders. `calls` holds, in order: ("exists", path) for the interpreter check,
    ("probe", args, kwargs), ("kill_command", args, kwargs), ("kill_group", args, kwargs), ("Popen", command,
    kwargs), ("wait",), ("poll",) and ("log", level, message) for each record of the apps logger.
    `waits` scripts the child's waits (an exception to raise, or None), `poll` what polling it gives."""

    def __init__(self):
        self.calls = []
        self.venv_present = True
        self.answering = False
        self.waits = []
        self.poll = 0
        self.start_error = None

    def popen(self):
        return self.calls[[c[0] for c in self.calls].index("Popen")]

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def run(monkeypatch):
    record = Run()

    class Child:
        pid = CHILD_PID

        def __init__(self, command, **kwargs):
            record.calls.append(("Popen", command, kwargs))
            if record.start_error is not None:
                raise record.start_error

        def wait(self):
            record.calls.append(("wait",))
            outcome = record.waits.pop(0) if record.waits else None
            if outcome is not None:
                raise outcome

        def poll(self):
            record.calls.append(("poll",))
            return record.poll

    class Helper:
        @staticmethod
        def test_local_http_connection(*args, **kwargs):
            record.calls.append(("probe", args, kwargs))
            return record.answering

        @staticmethod
        def kill_apps_run_with_command(*args, **kwargs):
            record.calls.append(("kill_command", args, kwargs))

        @staticmethod
        def kill_app_group(*args, **kwargs):
            record.calls.append(("kill_group", args, kwargs))

    real_exists = os.path.exists

    def exists(path):
        if path == DIVEZARUR:
            record.calls.append(("exists", path))
            return record.venv_present
        return real_exists(path)

    class Recorder(logging.Handler):
        def emit(self, rec):
            record.calls.append(("log", rec.levelname, rec.getMessage()))

    monkeypatch.setattr(subprocess, "Popen", Child)
    monkeypatch.setattr(os.path, "exists", exists)
    monkeypatch.setattr(app_assist, "LocalProcessHelper", Helper)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "i-0test")
    logger = logging.getLogger("norvane.core.apps")
    handler = Recorder(logging.DEBUG)
    saved_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield record
    logger.removeHandler(handler)
    logger.setLevel(saved_level)


def started(entry, cwd):
    return [
        ("log", "INFO", STARTING.format(entry)),
        (
            "Popen",
            RUN_COMMAND + " " + shlex.quote(entry) + FLAGS,
            {"shell": True, "cwd": cwd, "start_new_session": True},
        ),
    ]


def test_a_server_that_ends_by_itself(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    entry = os.path.join(str(app), "main.py")
    assert apps.test_app(str(app)) is None
    assert run.calls == [
        ("exists", DIVEZARUR),
        ("probe", (8501,), {}),
        *started(entry, str(app)),
        ("wait",),
        ("poll",),
        STOPPED,
    ]


def test_the_exact_command_line_of_an_ordinary_folder(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    apps.test_app(str(app), kill_existing_app=False)
    assert run.popen()[1] == (
        "/home/ubuntu/.venv/norvane_divezarur/bin/python3 -m streamlit run " + str(app) + "/main.py"
        " --browser.gatherUsageStats false --server.headless true --server.runOnSave true"
        " --server.address 0.0.0.0 --server.port 8501"
    )


@pytest.mark.parametrize(
    "name", ["my app", "it's; touch pwned", "$(touch pwned) `id` & | > <", "tab\there", "new\nline", "ünïcode ✓"]
)
def test_folders_with_blanks_and_shell_characters_are_quoted(run, tmp_path, name):
    app = folder(tmp_path / name, "main.py")
    entry = os.path.join(str(app), "main.py")
    apps.test_app(str(app))
    command = run.popen()[1]
    assert command == RUN_COMMAND + " " + shlex.quote(entry) + FLAGS
    # What the shell reads back: the interpreter, its arguments and the entry file as one word.
    words = shlex.split(command)
    assert words[:5] == [DIVEZARUR, "-m", "streamlit", "run", entry]
    assert words[5:] == FLAGS.split()


def test_several_files_with_home_run_home_in_the_folder(run, tmp_path):
    app = folder(tmp_path / "app", "Home.py", "tools.py")
    apps.test_app(str(app))
    assert run.popen()[1:] == started("Home.py", str(app))[1][1:]


@pytest.mark.parametrize("app_dir", [None, ""])
def test_no_folder_means_the_working_folder(run, tmp_path, monkeypatch, app_dir):
    app = folder(tmp_path / "cwd", "main.py")
    monkeypatch.chdir(app)
    apps.test_app(app_dir)
    assert run.popen()[1:] == started(os.path.join(str(app), "main.py"), str(app))[1][1:]


def test_a_relative_folder_names_an_entry_file_the_child_finds(run, tmp_path, monkeypatch):
    folder(tmp_path / "work" / "app", "main.py")
    monkeypatch.chdir(tmp_path / "work")
    apps.test_app("app")
    _, command, kwargs = run.popen()
    entry = shlex.split(command)[4]
    # The child runs in its working folder: the entry file must be found from there.
    assert kwargs["cwd"] == str(tmp_path / "work" / "app")
    assert os.path.isfile(os.path.join(kwargs["cwd"], entry))


@pytest.mark.parametrize(
    "setup, error, message, calls",
    [
        ("not a worker", OSError, NOT_A_WORKER, []),
        ("no venv", OSError, NO_VENV, [("exists", DIVEZARUR)]),
        (
            "no entry file",
            ValueError,
            "No Python files found in the app directory {app}. Please add the app entry file, e.g. Home.py",
            [("exists", DIVEZARUR)],
        ),
        ("already running", RuntimeError, ALREADY_RUNNING, [("exists", DIVEZARUR), ("probe", (8501,), {})]),
    ],
)
def test_refusals_start_and_end_nothing(run, tmp_path, monkeypatch, setup, error, message, calls):
    app = folder(tmp_path / "app", *([] if setup == "no entry file" else ["main.py"]))
    app_dir = str(app)
    if setup == "not a worker":
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
        app_dir = str(tmp_path / "not there")  # refused before the file system is looked at
    run.venv_present = setup != "no venv"
    run.answering = setup == "already running"
    with pytest.raises(error) as caught:
        apps.test_app(app_dir, kill_existing_app=False)
    assert str(caught.value) == message.format(app=app)
    assert run.calls == calls


def test_a_worker_marked_by_an_empty_id_is_a_worker(run, tmp_path, monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    assert apps.test_app(str(folder(tmp_path / "app", "main.py"))) is None
    assert "Popen" in run.names()


def test_a_running_app_is_ended_first_when_asked(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    run.answering = True
    apps.test_app(str(app), True)
    assert run.calls == [
        ("exists", DIVEZARUR),
        ("probe", (8501,), {}),
        ("log", "INFO", KILLING_EXISTING),
        ("kill_command", (), {"run_command": RUN_COMMAND}),
        *started(os.path.join(str(app), "main.py"), str(app)),
        ("wait",),
        ("poll",),
        STOPPED,
    ]


def test_one_interrupt_ends_the_group_and_returns(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    run.waits = [KeyboardInterrupt()]
    assert apps.test_app(str(app)) is None
    assert run.calls[run.names().index("Popen") :] == [
        run.popen(),
        ("wait",),
        INTERRUPTED,
        ("kill_group", (CHILD_PID,), {}),
        ("wait",),
        ("poll",),
        STOPPED,
    ]


def test_a_second_interrupt_reaches_the_caller_after_the_group_is_ended(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    first, second = KeyboardInterrupt("first"), KeyboardInterrupt("second")
    run.waits = [first, second]
    run.poll = None
    with pytest.raises(KeyboardInterrupt) as caught:
        apps.test_app(str(app))
    # Raised while the first was being handled, as in an except block.
    assert caught.value is second and caught.value.__context__ is first
    assert run.calls[run.names().index("Popen") :] == [
        run.popen(),
        ("wait",),
        INTERRUPTED,
        ("kill_group", (CHILD_PID,), {}),
        ("wait",),
        ("poll",),
        STILL_RUNNING,
        ("kill_group", (CHILD_PID,), {}),
    ]


def test_a_failed_wait_ends_the_running_group_and_reaches_the_caller(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    run.waits = [OSError("wait failed")]
    run.poll = None
    with pytest.raises(OSError, match="wait failed"):
        apps.test_app(str(app))
    assert run.calls[run.names().index("Popen") :] == [
        run.popen(),
        ("wait",),
        ("poll",),
        STILL_RUNNING,
        ("kill_group", (CHILD_PID,), {}),
    ]


def test_a_child_that_cannot_start_leaves_nothing_to_end(run, tmp_path):
    app = folder(tmp_path / "app", "main.py")
    run.start_error = FileNotFoundError("no shell")
    with pytest.raises(FileNotFoundError, match="no shell"):
        apps.test_app(str(app))
    assert run.names()[-1] == "Popen" and "kill_group" not in run.names()
