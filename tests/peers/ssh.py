"""A fake ssh client for the tests, and its harness.

Run as a program (the `fake_ssh` fixture puts an executable `ssh` first on PATH that runs this file), it plays
an ssh client started with `-L local:localhost:remote`: it listens on 127.0.0.1:local and forwards every
connection to 127.0.0.1:remote, the "worker" being a server of the test on this machine. No ssh server is
involved; the other arguments are only recorded.

Each run takes the next invocation number n (0, 1, 2, ... in the order the runs start) and plays the behaviour
the test planned for it (`FakeSsh.plan`), the default being a plain forward:
- forward(exit_after=None): listen and forward; with exit_after, exit with status 0 after that many seconds
  (the forward "breaks");
- fail(code=255, stdout=b"", stderr=b"..."): write the outputs and exit at once with that status (a refused
  login, an unknown host);
- hang(): listen nowhere and wait until killed (a client stuck in its handshake).
Any behaviour may carry stdout/stderr bytes, written when the run starts. A port that cannot be bound makes the
run write "bind [127.0.0.1]:<port>: Address already in use" to stderr and exit with 255. SIGTERM (`stop(n)`)
makes a run exit with status 0 at once.

Records (JSON lines appended to records.jsonl of the fixture's folder, read through the harness):
start (n, pid, argv), listening (n, port), forwarded (n: one per accepted connection), exit (n, code). A run
killed by SIGKILL records no exit: the harness tells it from the process table.

Harness (`fake_ssh` fixture): `plan(*behaviours)` (for invocations 0, 1, ... in order; later ones forward),
`calls` / `call(n)` (Call: n, pid, argv, local_port, remote_port, listening, forwarded, exit_code, alive),
`wait_calls(count)`, `wait_listening(n)`, `wait_ended(n)`, `stop(n)`, `running()`.
"""

import json
import os
import signal
import socket
import sys
import threading
import time

ENV_FOLDER = "FAKE_SSH_DIR"


# ---------------------------------------------------------------------------
# The program
# ---------------------------------------------------------------------------


def _record(folder, event):
    line = (json.dumps(event) + "\n").encode()
    fd = os.open(os.path.join(folder, "records.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def _claim_number(folder):
    slots = os.path.join(folder, "slots")
    os.makedirs(slots, exist_ok=True)
    n = 0
    while True:
        try:
            os.close(os.open(os.path.join(slots, str(n)), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            return n
        except FileExistsError:
            n += 1


def _behaviour(folder, n):
    try:
        with open(os.path.join(folder, "plan.json")) as f:
            plan = json.load(f)
    except FileNotFoundError:
        plan = []
    return plan[n] if n < len(plan) else {"do": "forward"}


def parse_forward(argv):
    """(local port, remote port) of the first `-L local:host:remote`, or None."""
    for i, arg in enumerate(argv):
        spec = (
            argv[i + 1]
            if arg == "-L" and i + 1 < len(argv)
            else (arg[2:] if arg.startswith("-L") and len(arg) > 2 else None)
        )
        if spec:
            local, _host, remote = spec.split(":")
            return int(local), int(remote)
    return None


def _pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _forward(folder, n, listener, remote):
    while True:
        client, _ = listener.accept()
        _record(folder, {"event": "forwarded", "n": n})
        try:
            upstream = socket.create_connection(("127.0.0.1", remote))
        except OSError:
            client.close()
            continue
        threading.Thread(target=_pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=_pump, args=(upstream, client), daemon=True).start()


def main(argv):
    folder = os.environ[ENV_FOLDER]
    n = _claim_number(folder)
    _record(folder, {"event": "start", "n": n, "pid": os.getpid(), "argv": argv})
    behaviour = _behaviour(folder, n)

    def leave(code):
        _record(folder, {"event": "exit", "n": n, "code": code})
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)

    # SIGTERM is taken by the main thread alone (sigwait below): a handler would
    # run only once the kernel happened to pick the main thread, and a signal
    # given to a forwarding thread left the main thread asleep.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    sys.stdout.buffer.write(bytes.fromhex(behaviour.get("stdout", "")))
    sys.stderr.buffer.write(bytes.fromhex(behaviour.get("stderr", "")))
    sys.stdout.flush()
    sys.stderr.flush()
    do = behaviour["do"]
    if do == "fail":
        leave(behaviour.get("code", 255))
    if do == "hang":
        _wait_for_sigterm(leave)
    ports = parse_forward(argv)
    if ports is None:
        sys.stderr.write("fake ssh: no -L local:host:remote given\n")
        leave(255)
    local, remote = ports
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", local))
    except OSError:
        sys.stderr.write(f"bind [127.0.0.1]:{local}: Address already in use\n")
        leave(255)
    listener.listen(16)
    _record(folder, {"event": "listening", "n": n, "port": local})
    if behaviour.get("exit_after") is not None:
        threading.Timer(behaviour["exit_after"], leave, args=(0,)).start()
    threading.Thread(target=_forward, args=(folder, n, listener, remote), daemon=True).start()
    _wait_for_sigterm(leave)


def _wait_for_sigterm(leave):
    signal.sigwait({signal.SIGTERM})
    leave(0)


# ---------------------------------------------------------------------------
# The harness
# ---------------------------------------------------------------------------


def forward(exit_after=None, stdout=b"", stderr=b""):
    return {"do": "forward", "exit_after": exit_after, "stdout": stdout.hex(), "stderr": stderr.hex()}


def fail(code=255, stdout=b"", stderr=b"ssh: connect to host: Connection refused\r\n"):
    return {"do": "fail", "code": code, "stdout": stdout.hex(), "stderr": stderr.hex()}


def hang(stdout=b"", stderr=b""):
    return {"do": "hang", "stdout": stdout.hex(), "stderr": stderr.hex()}


def _process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


class Call:
    """One run of the fake ssh, as its records tell it."""

    def __init__(self, n, pid, argv):
        self.n, self.pid, self.argv = n, pid, argv
        ports = parse_forward(argv)
        self.local_port, self.remote_port = ports if ports else (None, None)
        self.listening = False
        self.forwarded = 0
        self.exit_code = None

    @property
    def alive(self):
        return self.exit_code is None and _process_alive(self.pid)

    def __repr__(self):
        return f"Call(n={self.n}, pid={self.pid}, argv={self.argv!r}, exit_code={self.exit_code})"


class FakeSsh:
    def __init__(self, folder):
        self.folder = str(folder)

    def plan(self, *behaviours):
        """Behaviours for invocations 0, 1, ... in order (forward(), fail(...), hang()); later ones forward."""
        tmp = os.path.join(self.folder, "plan.json.tmp")
        with open(tmp, "w") as f:
            json.dump(list(behaviours), f)
        os.replace(tmp, os.path.join(self.folder, "plan.json"))

    @property
    def calls(self):
        calls = {}
        try:
            with open(os.path.join(self.folder, "records.jsonl")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        for line in lines:
            event = json.loads(line)
            kind, n = event["event"], event["n"]
            if kind == "start":
                calls[n] = Call(n, event["pid"], event["argv"])
            elif n in calls:
                if kind == "listening":
                    calls[n].listening = True
                elif kind == "forwarded":
                    calls[n].forwarded += 1
                elif kind == "exit":
                    calls[n].exit_code = event["code"]
        return [calls[n] for n in sorted(calls)]

    def call(self, n):
        for c in self.calls:
            if c.n == n:
                return c
        raise LookupError(f"no run {n} of the fake ssh yet: {self.calls}")

    def _wait(self, test, what, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = test()
            if value:
                return value
            time.sleep(0.02)
        raise AssertionError(f"fake ssh: timed out waiting for {what}; runs: {self.calls}")

    def wait_calls(self, count, timeout=10.0):
        """The runs once at least `count` have started."""
        return self._wait(lambda: c if len(c := self.calls) >= count else None, f"{count} run(s)", timeout)

    def wait_listening(self, n, timeout=10.0):
        self.wait_calls(n + 1, timeout)
        return self._wait(lambda: c if (c := self.call(n)).listening else None, f"run {n} to listen", timeout)

    def wait_ended(self, n, timeout=10.0):
        self.wait_calls(n + 1, timeout)
        return self._wait(lambda: c if not (c := self.call(n)).alive else None, f"run {n} to end", timeout)

    def stop(self, n):
        """Makes run n exit with status 0 (its forward ends, as when the connection breaks)."""
        os.kill(self.call(n).pid, signal.SIGTERM)

    def running(self):
        return [c for c in self.calls if c.alive]

    def kill_all(self):
        for c in self.running():
            try:
                os.kill(c.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def install(folder, python=sys.executable):
    """Writes the executable `ssh` into folder/bin; returns that bin folder."""
    bin_dir = os.path.join(str(folder), "bin")
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "ssh")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec "{python}" "{os.path.abspath(__file__)}" "$@"\n')
    os.chmod(path, 0o755)
    return bin_dir


if __name__ == "__main__":
    main(sys.argv[1:])
