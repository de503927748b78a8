"""Children of the test worker, started as a shell starts a user's process: SIGINT and SIGTERM at their default
actions and no signal blocked, whatever this worker has. Both are inherited through fork and exec: a run started
from a non-interactive shell's background job ignores SIGINT, and a library may ignore or block signals, so a child
started plainly would not hear the Ctrl-C or the SIGTERM a test sends it.

`popen` and `run` take what `subprocess.Popen` and `subprocess.run` take. `signal_state()` is what a child inherits
(the worker's detector and the children's own probe read it)."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
from typing import NamedTuple

# The signals a test or a user sends a child to stop it.
HEARD = (signal.SIGINT, signal.SIGTERM)


class SignalState(NamedTuple):
    handler: object  # Python's SIGINT handler (signal.getsignal)
    ignored: frozenset  # signals ignored at the C level (SIG_IGN), which getsignal does not see when C code set them
    blocked: frozenset  # this thread's blocked signals

    def describe(self):
        handler = getattr(self.handler, "__qualname__", None) or repr(self.handler)
        return f"SIGINT handler {handler}, ignored {_names(self.ignored)}, blocked {_names(self.blocked)}"


def _names(signals):
    return "{" + ", ".join(sorted(signal.Signals(s).name for s in signals)) + "}"


def _signals(mask):
    return frozenset(n + 1 for n in range(64) if mask >> n & 1 and n + 1 in signal.valid_signals())


def signal_state() -> SignalState:
    # /proc/self/status is the main thread's; the mask is read for the calling thread.
    with open("/proc/self/status") as f:
        masks = dict(line.split(":", 1) for line in f if line.startswith("SigIgn:"))
    return SignalState(
        signal.getsignal(signal.SIGINT),
        _signals(int(masks["SigIgn"], 16)),
        frozenset(signal.pthread_sigmask(signal.SIG_BLOCK, ())),
    )


def _ignore(signum, frame):
    pass


@contextlib.contextmanager
def _as_a_shell_starts_it():
    ignored = [s for s in HEARD if s in signal_state().ignored]
    if ignored and threading.current_thread() is not threading.main_thread():
        raise RuntimeError(
            f"this worker ignores {ignored}: a child must be started from the main thread, the one that can hand "
            "it the default action"
        )
    # exec resets a caught signal to its default action: a handler that ignores it stands in for SIG_IGN here.
    for s in ignored:
        signal.signal(s, _ignore)
    mask = signal.pthread_sigmask(signal.SIG_SETMASK, ())
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for s in ignored:
            signal.signal(s, signal.SIG_IGN)


def popen(*args, **kwargs) -> subprocess.Popen:
    with _as_a_shell_starts_it():
        return subprocess.Popen(*args, **kwargs)


def run(*args, **kwargs) -> subprocess.CompletedProcess:
    # Meanwhile this worker ignores what it ignored (through the stand-in handler) and blocks nothing.
    with _as_a_shell_starts_it():
        return subprocess.run(*args, **kwargs)


# A Python child's own report of what it started with (a program's /proc/self/status lines say the same but for
# the handler): `hears` reads either.
PROBE = r"""
import signal
handler = signal.getsignal(signal.SIGINT)
print("SIGINT handler:", handler.name if isinstance(handler, signal.Handlers) else getattr(handler, "__name__", handler))
with open("/proc/self/status") as f:
    print("".join(line for line in f if line.startswith(("SigIgn:", "SigBlk:"))), end="", flush=True)
"""


def hears(output):
    """What the child's report in `output` says is amiss: [] when SIGINT is Python's default_int_handler (in a
    Python child), neither SIGINT nor SIGTERM is ignored and nothing is blocked."""
    fields = dict(
        line.split(":", 1) for line in output.splitlines() if line.startswith(("SIGINT handler:", "SigIgn:", "SigBlk:"))
    )
    assert {"SigIgn", "SigBlk"} <= fields.keys(), output
    handler = fields.get("SIGINT handler", "").strip()
    amiss = [f"SIGINT handler {handler}"] if handler not in ("", "default_int_handler") else []
    ignored, blocked = _signals(int(fields["SigIgn"], 16)), _signals(int(fields["SigBlk"], 16))
    amiss += [f"{signal.Signals(s).name} ignored" for s in HEARD if s in ignored]
    return amiss + [f"{signal.Signals(s).name} blocked" for s in sorted(blocked)]


class PythonRun:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def check(self) -> "PythonRun":
        assert self.returncode == 0, f"exit {self.returncode}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        return self


# A child that runs several checks of one file under -O (or -OO): it imports the package modules the checks name
# once (unless told to import nothing first), then runs each check in a fork of itself, a copy of that interpreter
# which no other check's changes reach, in a working folder of its own and with its own standard output and error;
# what each ended with goes to `report` as JSON. What the imports wrote heads every check's output, and each fork
# ends as an interpreter of its own does (atexit handlers, threads joined, finalisation), so a check sees the exit
# status and the output a fresh interpreter running it would have had.
_BATCH_CHILD = r"""
import json, os, re, sys, traceback
checks, report, preload, folders = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3] == "1", sys.argv[4]
sys.stdout.flush(), sys.stderr.flush()
kept = os.dup(1), os.dup(2)
os.dup2(os.open(f"{report}.preload.out", os.O_WRONLY | os.O_CREAT), 1)
os.dup2(os.open(f"{report}.preload.err", os.O_WRONLY | os.O_CREAT), 2)
try:
    for name in sorted({m for code in checks.values() for m in re.findall(r"norvanecore\.(\w+)", code)} if preload else ()):
        __import__("norvanecore." + name)
finally:
    sys.stdout.flush(), sys.stderr.flush()
    os.dup2(kept[0], 1), os.dup2(kept[1], 2)
with open(f"{report}.preload.out") as o, open(f"{report}.preload.err") as e:
    preloaded = o.read(), e.read()
results, forked = {}, False
for index, (case, code) in enumerate(checks.items()):
    out, err, folder = f"{report}.{index}.out", f"{report}.{index}.err", os.path.join(folders, str(index))
    os.makedirs(folder)
    sys.stdout.flush(), sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(out, os.O_WRONLY | os.O_CREAT), 1)
        os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT), 2)
        os.chdir(folder)
        status, forked = None, True
        try:
            exec(compile(code, "<string>", "exec"), {"__name__": "__main__", "__builtins__": __builtins__})
        except SystemExit as e:
            status = e.code
        except BaseException:
            traceback.print_exc()
            status = 1
        break
    _, wait = os.waitpid(pid, 0)
    with open(out) as o, open(err) as e:
        results[case] = [os.waitstatus_to_exitcode(wait), preloaded[0] + o.read(), preloaded[1] + e.read()]
if forked:
    sys.exit(status)
with open(report, "w") as f:
    json.dump(results, f)
"""


class _Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run_optimized_checks(cases, default_flags, tmp_path_factory):
    """The `optimized_checks` fixture's run of `cases` (its OPTIMIZED_CHECKS form), with `default_flags` where a case
    names none: {case: PythonRun}."""
    groups = {}
    for case, check in cases.items():
        check = check if isinstance(check, dict) else {"code": check}
        env = tuple(sorted((check.get("env") or {}).items()))
        key = (tuple(check.get("flags", default_flags)), env, check.get("preload", True))
        groups.setdefault(key, {})[case] = textwrap.dedent(check["code"])
    runs = {}
    for (flags, env, preload), checks in groups.items():
        folder = tmp_path_factory.mktemp("optimized")
        child_env = {k: v for k, v in os.environ.items() if not k.startswith(("NVX_", "AIRFLOW_"))}
        child_env["HOME"] = str(folder / "home")
        os.makedirs(child_env["HOME"])
        for key, value in env:
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value
        report = folder / "report.json"
        proc = run(
            [
                sys.executable,
                *flags,
                "-c",
                _BATCH_CHILD,
                json.dumps(checks),
                str(report),
                "1" if preload else "0",
                str(folder / "cases"),
            ],
            env=child_env,
            capture_output=True,
            text=True,
            timeout=300,
            cwd=str(folder),
        )
        assert proc.returncode == 0 and report.exists(), f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
        runs.update({case: PythonRun(_Run(*ran)) for case, ran in json.loads(report.read_text()).items()})
    return runs
