"""Hostile calls on one compiled module's public names, run in a child interpreter by test_chaos_sweep.py.

    python chaos_child.py <module> <progress file> <skip file>

Every public function, class, method, property setter, pickling, copying and `__setstate__` of the module gets
a seeded sample of hostile values. Ordinary exceptions are the expected outcome. Before each call its
description is appended to the progress file, so a child that dies by a signal or is stopped by the hang
watchdog names the call it was in; a call that outlasts its alarm, a write outside the temporary folders or a
connection the child did not open is written there as a "FAULT" line and ends the run with exit status 3.

Nothing leaves the host and no process is started or signalled: connections go only to loopback ports this
child bound, names other than loopback do not resolve, and process creation, kill and signal handlers are
stubs that raise.
"""

import copy
import faulthandler
import gc
import importlib
import inspect
import json
import os
import pickle
import random
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import types
import zlib

MODULE, PROGRESS, SKIPS = sys.argv[1], sys.argv[2], sys.argv[3]
# A call still running after SOFT_SECONDS is interrupted and reported as a hang; one that does not even return
# to Python by HARD_SECONDS: tracebacks dumped, child exits. Generous, since a loaded machine (the whole suite,
# other children) makes ordinary calls (a first pydantic model, an import) take seconds.
SOFT_SECONDS = 10.0
HARD_SECONDS = 30.0
CALLS_PER_CALLABLE = 25

# High descriptors: a call handed a small integer as a file (open(1)) closes that descriptor, as Python does.
_progress = os.dup2(os.open(PROGRESS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600), 900)
_stderr = os.fdopen(os.dup2(2, 901), "w")
_roots = tuple(os.path.realpath(p) + os.sep for p in (os.environ["HOME"], os.getcwd(), os.environ["TMPDIR"]))
# A length taken at its word (a list sized by what a sequence claims to hold) fails at once with MemoryError
# instead of filling the shared machine. AddressSanitizer's shadow memory takes terabytes of address space, so
# under it the same bound is the sanitizer's own (soft_rss_limit_mb, set by the parent for the child).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
if not SANITIZED:
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
_real_exit = os._exit
_real_setitimer = signal.setitimer
_real_signal = signal.signal
with open(SKIPS) as f:
    _skips = json.load(f)  # {"module.Qualified.name": reason}


def emit(line: str) -> None:
    os.write(_progress, (line.replace("\n", "\\n") + "\n").encode("utf-8", "backslashreplace"))


def fault(kind: str, where: str) -> None:
    emit(f"FAULT {kind}: {where}")
    _real_exit(3)


# --- the child's fences -----------------------------------------------------------------------------------

_write_flags = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND
_in_hook = threading.local()
_current = ["(import)"]


def _outside(path) -> bool:
    if isinstance(path, int):
        return False
    try:
        real = os.path.realpath(os.fsdecode(os.fspath(path)))
    except Exception:
        return False
    return real != "/dev/null" and not (real + os.sep).startswith(_roots)


def _audit(event, args):
    if getattr(_in_hook, "busy", False):
        return
    path = None
    if event == "open":
        mode, flags = args[1], args[2]
        if (isinstance(mode, str) and any(c in mode for c in "wax+")) or (mode is None and flags & _write_flags):
            path = args[0]
    elif event in (
        "os.mkdir",
        "os.remove",
        "os.rmdir",
        "os.chmod",
        "os.chown",
        "os.truncate",
        "os.utime",
        "shutil.rmtree",
        "shutil.copyfile",
        "shutil.copytree",
        "shutil.move",
    ):
        path = args[0] if event not in ("shutil.copyfile", "shutil.copytree", "shutil.move") else args[1]
    elif event in ("os.rename", "os.link", "os.symlink"):
        path = args[1]
    if path is None:
        return
    _in_hook.busy = True
    try:
        outside = _outside(path)
    finally:
        _in_hook.busy = False
    if outside:
        emit(f"FAULT write outside the temporary folders ({event} {path!r}): {_current[0]}")
        _real_exit(3)


sys.addaudithook(_audit)

_bound_ports = set()
_real_bind = socket.socket.bind
_real_connect = socket.socket.connect
_real_connect_ex = socket.socket.connect_ex
_real_getaddrinfo = socket.getaddrinfo
_LOOPBACK = ("127.0.0.1", "::1", "localhost")


def _bind(self, address):
    _real_bind(self, address)
    if self.family in (socket.AF_INET, socket.AF_INET6):
        _bound_ports.add(self.getsockname()[1])


def _allowed(address) -> bool:
    return isinstance(address, tuple) and len(address) >= 2 and address[0] in _LOOPBACK and address[1] in _bound_ports


def _connect(self, address):
    if self.family in (socket.AF_INET, socket.AF_INET6) and not _allowed(address):
        raise ConnectionRefusedError(111, "Connection refused (chaos sweep)")
    return _real_connect(self, address)


def _connect_ex(self, address):
    if self.family in (socket.AF_INET, socket.AF_INET6) and not _allowed(address):
        return 111
    return _real_connect_ex(self, address)


def _getaddrinfo(host, *args, **kwargs):
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if host not in _LOOPBACK and host is not None:
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known (chaos sweep)")
    return _real_getaddrinfo(host, *args, **kwargs)


socket.socket.bind, socket.socket.connect, socket.socket.connect_ex = _bind, _connect, _connect_ex
socket.getaddrinfo = _getaddrinfo
socket.gethostbyname = lambda host: _getaddrinfo(host, None)[0][4][0]


def _refuse(*args, **kwargs):
    raise PermissionError("no processes or signals in the chaos sweep")


class _NoPopen:
    def __init__(self, *args, **kwargs):
        _refuse()


subprocess.Popen = _NoPopen
for _name in (
    "system",
    "fork",
    "forkpty",
    "kill",
    "killpg",
    "posix_spawn",
    "posix_spawnp",
    "spawnv",
    "spawnve",
    "spawnvp",
    "spawnvpe",
    "execv",
    "execve",
    "execvp",
    "execvpe",
    "execl",
    "execle",
    "execlp",
    "execlpe",
    "popen",
    "_exit",
    "abort",
    "setsid",
    "setpgid",
    "chroot",
    "setuid",
    "setgid",
    "pidfd_open",
):
    if hasattr(os, _name):
        setattr(os, _name, _refuse)
for _name in (
    "signal",
    "setitimer",
    "alarm",
    "pthread_kill",
    "pthread_sigmask",
    "raise_signal",
    "siginterrupt",
    "set_wakeup_fd",
):
    if hasattr(signal, _name):
        setattr(signal, _name, _refuse)
try:
    import webbrowser

    webbrowser.open = webbrowser.open_new = webbrowser.open_new_tab = lambda *a, **k: False
except ImportError:
    pass
_real_sleep = time.sleep


class CallTimeout(BaseException):
    """Raised by the per-call alarm: not an Exception, so code that catches every failure lets it through."""


def _on_alarm(signum, frame):
    raise CallTimeout()


_real_signal(signal.SIGALRM, _on_alarm)


# --- hostile values ---------------------------------------------------------------------------------------


class Raiser:
    """Every protocol it takes part in raises."""

    def _raise(self, *args, **kwargs):
        raise ValueError("hostile dunder")

    __str__ = __repr__ = __bytes__ = __format__ = __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __hash__ = __bool__ = __len__ = __iter__ = __next__ = __contains__ = __getitem__ = __setitem__ = _raise
    __int__ = __float__ = __index__ = __complex__ = __fspath__ = __call__ = __enter__ = __exit__ = _raise
    __add__ = __radd__ = __mul__ = __rmul__ = __sub__ = __truediv__ = __reduce__ = __reduce_ex__ = _raise
    __await__ = __aiter__ = __anext__ = __round__ = __abs__ = __neg__ = _raise

    def __getattr__(self, name):
        raise ValueError(f"hostile attribute {name}")


class Clearer:
    """Each protocol it takes part in empties the container that holds it, then answers plausibly."""

    def __init__(self, owner):
        self.owner = owner

    def _clear(self):
        owner = self.owner
        if owner is not None:
            owner.clear()
            pass
            [object() for _ in range(64)]  # reuse the freed memory, so a dangling reference shows

    def __str__(self):
        self._clear()
        return "x"

    __repr__ = __str__

    def __eq__(self, other):
        self._clear()
        return False

    def __hash__(self):
        return 7

    def __bool__(self):
        self._clear()
        return True

    def __len__(self):
        self._clear()
        return 1

    def __index__(self):
        self._clear()
        return 1

    __int__ = __index__

    def __float__(self):
        self._clear()
        return 1.0

    def __fspath__(self):
        self._clear()
        return "x"

    def __lt__(self, other):
        self._clear()
        return False

    __gt__ = __le__ = __ge__ = __lt__


class Mimic:
    """Has every attribute and answers every call with itself: code reads whatever it expects from it."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __getitem__(self, key):
        return self

    def __iter__(self):
        return iter(())

    def __bool__(self):
        return False

    def __len__(self):
        return 0

    def __str__(self):
        return "mimic"


class LyingLen(list):
    """Says it holds a billion items; holds two."""

    def __len__(self):
        return 10**9


class HostileStr(str):
    def __hash__(self):
        raise ValueError("hostile hash")

    def __eq__(self, other):
        raise ValueError("hostile eq")

    def __str__(self):
        return 42  # noqa: PLE0307 (a hostile value's str() gives no text)


class HostileInt(int):
    def __index__(self):
        raise ValueError("hostile index")

    __int__ = __float__ = __index__


def _nest(levels, wrap):
    value = wrap(None)
    for _ in range(levels - 1):
        value = wrap(value)
    return value


# Built once (a hundred thousand levels take a while to make and free); each call gets a fresh outer level.
_DEEP_LIST = _nest(100_000, lambda inner: [] if inner is None else [inner])
_DEEP_DICT = _nest(100_000, lambda inner: {} if inner is None else {"a": inner})


def deep_list():
    return [_DEEP_LIST]


def deep_dict():
    return {"a": _DEEP_DICT}


def cyclic_list():
    value = [1]
    value.append(value)
    return value


def cyclic_dict():
    value = {"a": 1}
    value["b"] = value
    return value


def clearing_list():
    value = []
    value.extend(Clearer(value) for _ in range(8))
    return value


def clearing_dict():
    value = {}
    for i in range(8):
        value[f"k{i}"] = Clearer(value)
    return value


def clearing_key_dict():
    value = {}
    for i in range(8):
        value[Clearer(value)] = i
        value[Clearer(value)] = Clearer(value)
    return value


def shrinking_iterable():
    items = ["a", "b", "c"]

    def gen():
        for item in list(items):
            items.clear()
            yield item

    return gen()


def growing_list():
    value = []

    class Grower:
        grown = False

        def _grow(self):  # once each: a walk that reads every item as it comes ends, as in Python
            if not self.grown:
                self.grown = True
                value.extend(object() for _ in range(64))

        def __str__(self):
            self._grow()
            return "x"

        __repr__ = __str__

        def __eq__(self, other):
            self._grow()
            return False

        __hash__ = object.__hash__

        def __len__(self):
            self._grow()
            return 1

        def __index__(self):
            self._grow()
            return 1

    value.extend(Grower() for _ in range(4))
    return value


def growing_dict():
    value = {}

    class Grower:
        grown = False

        def __str__(self):
            if not self.grown:
                self.grown = True
                for i in range(64):
                    value[object()] = i
            return "x"

        __repr__ = __str__

    for i in range(4):
        value[f"k{i}"] = Grower()
    return value


# Frames and arrays of the shapes the formula and column code reads by position. pandas and NumPy are imported
# by the first such value a child makes.
def _pd():
    import pandas

    return pandas


def _np():
    import numpy

    return numpy


def frame_with_index(extra):
    pd = _pd()

    class Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return Frame

    frame = Frame({"A": [1, 2, 3], "B": ["x", None, "z"]})
    index = pd.RangeIndex(3 + extra)
    Frame.index = property(lambda self: index)
    return frame


def frame_of(kind):
    pd = _pd()
    if kind == "duplicate":
        return pd.DataFrame([[1, "a", 2.5]], columns=["A", "A", "B"])
    if kind == "multiindex":
        return pd.DataFrame([[1, 2], [3, 4]], columns=pd.MultiIndex.from_tuples([("A", "x"), ("A", "y")]))
    if kind == "empty":
        return pd.DataFrame({"A": pd.Series([], dtype="int64"), "B": pd.Series([], dtype=object)})
    return pd.DataFrame({"A": [1, "a", None, 2.5, b"\xff", (1,), "\udcff"], "B": range(7)})


def array_of(kind):
    np = _np()
    if kind == "strided":
        return np.arange(20, dtype="int64")[::3]
    if kind == "0-d":
        return np.array(5.0)
    if kind == "float16":
        return np.array([1.5, np.nan, -2.0], dtype="float16")
    return np.array(["2024-01-01", "NaT", "1970-01-01T00:00:01"], dtype="datetime64[s]")


HOSTILE = [  # (label, factory): fresh values for every call, since calls may keep or change them
    ("None", lambda: None),
    ("object()", object),
    ("b'\\xff\\x00'", lambda: b"\xff\x00"),
    ("bytearray", lambda: bytearray(b"\xff")),
    ("1j", lambda: 1j),
    ("10**400", lambda: 10**400),
    ("-10**400", lambda: -(10**400)),
    ("2**64", lambda: 2**64),
    ("-2**63-1", lambda: -(2**63) - 1),
    ("sys.maxsize", lambda: sys.maxsize),
    ("-1", lambda: -1),
    ("nan", lambda: float("nan")),
    ("inf", lambda: float("inf")),
    ("-inf", lambda: float("-inf")),
    ("1e308", lambda: 1e308),
    ("True", lambda: True),
    ("''", lambda: ""),
    ("'\\udcff'", lambda: "\udcff"),
    ("'a\\udcffb'", lambda: "a\udcffb/\ud800"),
    ("'a\\x00b'", lambda: "a\x00b"),
    # Under the sanitizer every realloc moves: Python code that grows a text a character at a time (dateutil's
    # tokenizer) is quadratic there, and 200,000 characters take minutes. A tenth of it still is long.
    ("'x'*200000", lambda: "x" * (20_000 if SANITIZED else 200_000)),
    ("'{{}}%s%n'", lambda: "{0}{}%s%n{x}"),
    ("deep list", deep_list),
    ("deep dict", deep_dict),
    ("cyclic list", cyclic_list),
    ("cyclic dict", cyclic_dict),
    ("[None, None]", lambda: [None, None]),
    ("((),)", lambda: ((),)),
    ("{1: 2}", lambda: {1: 2}),
    ("{'\\udcff': '\\udcff'}", lambda: {"\udcff": "\udcff"}),
    ("list that empties itself", clearing_list),
    ("dict that empties itself", clearing_dict),
    ("dict whose keys empty it", clearing_key_dict),
    ("iterator that empties its source", shrinking_iterable),
    ("Raiser()", Raiser),
    ("Mimic()", Mimic),
    ("[Mimic(), Mimic()]", lambda: [Mimic(), Mimic()]),
    ("[Raiser()]", lambda: [Raiser(), Raiser()]),
    ("{'a': Raiser()}", lambda: {"a": Raiser(), "b": Raiser()}),
    ("LyingLen", lambda: LyingLen(["a", "b"])),
    ("HostileStr", lambda: HostileStr("name")),
    ("HostileInt", lambda: HostileInt(3)),
    ("type", lambda: int),
    ("list that grows while read", growing_list),
    ("dict that grows while read", growing_dict),
    ("frame whose index is longer", lambda: frame_with_index(2)),
    ("frame whose index is shorter", lambda: frame_with_index(-2)),
    ("frame of duplicate columns", lambda: frame_of("duplicate")),
    ("frame of MultiIndex columns", lambda: frame_of("multiindex")),
    ("frame of 0 rows", lambda: frame_of("empty")),
    ("frame of mixed objects", lambda: frame_of("mixed")),
    ("non-contiguous array", lambda: array_of("strided")),
    ("0-d array", lambda: array_of("0-d")),
    ("float16 array", lambda: array_of("float16")),
    ("datetime64[s] array", lambda: array_of("datetime64")),
]
FILLERS = [("'x'", lambda: "x"), ("1", lambda: 1), ("None", lambda: None), ("[]", list), ("{}", dict)]
STATES = HOSTILE + [
    ("()", tuple),
    ("(1,)", lambda: (1,)),
    ("({}, {})", lambda: ({}, {})),
    ("(None, {'a': Raiser()})", lambda: (None, {"a": Raiser()})),
]


# --- the walk ---------------------------------------------------------------------------------------------


def timed(description: str, fn, *args, _soft=SOFT_SECONDS, _hard=HARD_SECONDS, **kwargs):
    """fn(*args, **kwargs) under the alarms; ordinary exceptions are the caller's answer, not a fault."""
    _current[0] = description
    emit("CALL " + description)
    faulthandler.dump_traceback_later(_hard, exit=True, file=_stderr)
    _real_setitimer(signal.ITIMER_REAL, _soft)
    start = time.monotonic()
    try:
        result = fn(*args, **kwargs)
        result = settle(result)
    except CallTimeout:
        _real_setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        traceback.print_exc(file=_stderr)
        _stderr.flush()
        fault(f"hang (still running after {_soft} s)", description)
    except BaseException:
        result = None
    finally:
        _real_setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        if time.monotonic() - start > 0.25:
            emit(f"SLOW {time.monotonic() - start:.2f} {description}")
    return result


def settle(result):
    """Drives what a call hands back a few steps: generators, coroutines and asynchronous generators."""
    if inspect.isgenerator(result):
        try:
            for _ in range(3):
                next(result)
        finally:
            result.close()
    elif inspect.iscoroutine(result) or inspect.isawaitable(result) and hasattr(result, "send"):
        try:
            for _ in range(3):
                result.send(None)
        finally:
            result.close()
    elif inspect.isasyncgen(result):
        step = result.__anext__()
        try:
            for _ in range(3):
                step.send(None)
        finally:
            step.close()
    return result


def parameters(fn):
    """(positional parameter count, required count, keyword-only names) or None when it cannot be told."""
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    positional, required, keywords = 0, 0, []
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            positional += 1
            required += p.default is p.empty
        elif p.kind == p.KEYWORD_ONLY:
            keywords.append(p.name)
        elif p.kind == p.VAR_POSITIONAL:
            positional += 1
    return positional, required, keywords


def rng_for(name: str) -> random.Random:
    return random.Random(zlib.crc32(name.encode("utf-8", "backslashreplace")))


def call_sample(
    name: str, fn, rng: random.Random, skip_as: str | None = None, positions=None, calls=CALLS_PER_CALLABLE
):
    """Calls fn with one hostile value per call in a sampled argument position, fillers elsewhere."""
    shape = parameters(fn)
    positional, required, keywords = shape if shape else (3, 0, [])
    results = [timed(f"{name}()", fn)] if required == 0 else []
    if shape and positional == 0 and not keywords:
        calls = 1  # takes nothing: one call shows how a surplus argument is refused
    for _ in range(calls):
        label, make = rng.choice(HOSTILE)
        if skipped(skip_as or name, label):
            continue
        if keywords and rng.random() < 0.25:
            key = rng.choice(keywords)
            fill = [rng.choice(FILLERS) for _ in range(required)]
            args = [m() for _, m in fill]
            shown = ", ".join([lbl for lbl, _ in fill] + [f"{key}={label}"])
            results.append(timed(f"{name}({shown})", fn, *args, **{key: make()}))
            continue
        position = rng.choice(positions) if positions else rng.randrange(max(positional, 1))
        count = max(required, position + 1)
        fill = [rng.choice(FILLERS) for _ in range(count)]
        args = [m() for _, m in fill]
        args[position] = make()
        fill[position] = (label, None)
        results.append(timed(f"{name}({', '.join(lbl for lbl, _ in fill)})", fn, *args))
    # One argument more than it takes, and a keyword it does not know, each holding a hostile value.
    label, make = rng.choice(HOSTILE)
    if not skipped(skip_as or name, label):
        fill = [rng.choice(FILLERS) for _ in range(positional if shape else 3)]
        timed(f"{name}({', '.join([lbl for lbl, _ in fill] + [label])})", fn, *[m() for _, m in fill], make())
        timed(f"{name}(no_such_keyword={label})", fn, no_such_keyword=make())
    return [r for r in results if r is not None]


def skipped(name: str, label: str | None = None) -> bool:
    """Whether the skip list names this callable (an instance's "X()." read as "X."), or this value for it."""
    key = name.replace("().", ".")
    if label is not None:
        return f"{key.removesuffix('()')} with {label}" in _skips
    return any(key == s or key.startswith(s + ".") for s in _skips)


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


def own(obj, module) -> bool:
    return getattr(obj, "__module__", None) == module.__name__


def walk_instance(name: str, inst, cls, rng):
    """Methods, property setters, pickling, copying and __setstate__ of one instance."""
    alias = f"{cls.__module__.rsplit('.', 1)[-1]}.{cls.__qualname__}"  # a singleton's class
    for attr in public(cls):
        qual = f"{name}.{attr}"
        if skipped(qual) or skipped(f"{alias}.{attr}"):
            continue
        raw = inspect.getattr_static(cls, attr, None)
        if isinstance(raw, (property, types.GetSetDescriptorType)) or hasattr(type(raw), "__set__"):
            for _ in range(3):
                label, make = rng.choice(HOSTILE)
                timed(f"{qual} = {label}", setattr, inst, attr, make())
            timed(f"{qual} (read)", getattr, inst, attr)
            continue
        method = timed(f"{qual} (read)", getattr, inst, attr)
        if callable(method) and not isinstance(method, type):
            call_sample(f"{name}().{attr}", method, rng, skip_as=f"{alias}.{attr}")
    corrupt_and_rerun(name, inst, cls, alias, rng)
    for label, make in rng.sample(STATES, 6):
        timed(f"{name}().__setstate__({label})", lambda: inst.__setstate__(make()))
    timed(f"copy.copy({name}())", copy.copy, inst)
    timed(f"{name}().__reduce__()", lambda: inst.__reduce__())
    timed(f"{name}().__reduce_ex__(2)", lambda: inst.__reduce_ex__(2))
    data = timed(f"pickle.dumps({name}())", pickle.dumps, inst)
    if isinstance(data, bytes):
        timed(f"pickle.loads(pickle.dumps({name}()))", pickle.loads, data)
    timed(f"repr({name}())", repr, inst)
    timed(f"str({name}())", str, inst)
    for label, make in rng.sample(HOSTILE, 4):
        timed(f"{name}() == {label}", lambda: inst == make())
    timed(f"hash({name}())", hash, inst)


def corrupt_and_rerun(name, inst, cls, alias, rng):
    """The instance's own attributes replaced by hostile values, then each method called once more: what the
    methods read back from self is as hostile as what callers pass."""
    state = timed(f"vars({name}())", vars, inst)
    if not isinstance(state, dict) or not state:
        return
    for key in rng.sample(sorted(k for k in state if isinstance(k, str)), min(len(state), 8)):
        label, make = rng.choice(HOSTILE)
        timed(f"{name}().{key} = {label}", setattr, inst, key, make())
    for attr in public(cls):
        if skipped(f"{name}.{attr}") or skipped(f"{alias}.{attr}"):
            continue
        raw = inspect.getattr_static(cls, attr, None)
        if isinstance(raw, (property, types.GetSetDescriptorType)) or hasattr(type(raw), "__set__"):
            timed(f"{name}().{attr} (read, hostile state)", getattr, inst, attr)
            continue
        method = timed(f"{name}().{attr} (read, hostile state)", getattr, inst, attr)
        if callable(method) and not isinstance(method, type):
            shape = parameters(method)
            fill = [rng.choice(FILLERS) for _ in range(shape[1] if shape else 0)]
            timed(
                f"{name}().{attr}({', '.join(lbl for lbl, _ in fill)}) (hostile state)", method, *[m() for _, m in fill]
            )


def instances_of(name: str, cls, rng):
    """What the constructor makes of fillers and hostile values; the instances obtained to walk further."""
    made = call_sample(name, cls, rng)
    for size in range(4):
        inst = timed(f"{name}({', '.join(['x'] * size)})", cls, *["x"] * size)
        if inst is not None:
            made.append(inst)
            break
    bare = timed(f"{name}.__new__({name})", lambda: cls.__new__(cls))
    if bare is not None:
        made.append(bare)
    kept = []
    for inst in made:
        if isinstance(inst, cls) and all(type(k) is not type(inst) for k in kept):
            kept.append(inst)
    return kept[:2]


def walk_class(name: str, cls, module, rng):
    # Functions of the class called with a hostile `self`, as an unbound call passes it.
    for attr, raw in list(vars(cls).items()):
        qual = f"{name}.{attr}"
        if attr.startswith("_") and attr not in ("__init__", "__setstate__", "__call__", "__getitem__"):
            continue
        if skipped(qual):
            continue
        if isinstance(raw, (staticmethod, classmethod)):
            call_sample(qual, getattr(cls, attr), rng)
        elif callable(raw) and not isinstance(raw, type):
            # Unbound, so with a hostile self; the other arguments are tried on the instances below.
            call_sample(qual, raw, rng, positions=[0], calls=4)
    if isinstance(cls, type) and issubclass(cls, BaseException) and not skipped(name + "()"):
        pass
    if skipped(name + "()"):
        return
    for inst in instances_of(name, cls, rng):
        walk_instance(name, inst, cls, rng)


def main():
    faulthandler.enable(file=_stderr, all_threads=True)
    # The import is no hostile call: its time is the machine's load (pandas, boto3, ...).
    module = timed(f"import {MODULE}", importlib.import_module, MODULE, _soft=60.0, _hard=90.0)
    if module is None:
        importlib.import_module(MODULE)  # fails the child with the import's own error
    short = MODULE.rsplit(".", 1)[-1]
    for attr in public(module):
        obj = getattr(module, attr)
        name = f"{short}.{attr}"
        if skipped(name):
            continue
        rng = rng_for(name)
        if isinstance(obj, type):
            if own(obj, module):
                walk_class(name, obj, module, rng)
        elif callable(obj) and own(obj, module):
            call_sample(name, obj, rng)
        elif own(type(obj), module) or type(obj).__module__.startswith("norvanecore."):
            if type(obj).__module__ == module.__name__ and not skipped(name + "()"):
                walk_instance(name, obj, type(obj), rng)
    emit("DONE")
    _real_exit(0)


main()
