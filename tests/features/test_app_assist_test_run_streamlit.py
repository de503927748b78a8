"""A local test run of a page app end to end: real Streamlit serves the page on 8501 from a folder whose name needs
quoting, in a child interpreter marked as a worker (tests/features/app_test_run_child.py), until one interrupt
stops it."""

import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from process_table import group_members, running
import child_processes

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_test_run_child.py")
PAGE = 'import streamlit as st\n\nst.write("A page under test")\n'


def started_from(entry):
    """The processes (this one aside) whose arguments include the entry file: the page server of this test and
    its shell, whatever group they are in."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if any(entry.encode() in a for a in arguments) and running(name):
            found.append(int(name))
    return found


def health():
    """The page server's health answer on 127.0.0.1:8501, or None while nothing answers."""
    connection = http.client.HTTPConnection("127.0.0.1", 8501, timeout=5)
    try:
        connection.request("GET", "/_stcore/health")
        reply = connection.getresponse()
        return reply.status, reply.read()
    except OSError:
        return None
    finally:
        connection.close()


@pytest.fixture
def port_8501():
    with socket.socket() as s:
        # As the page server binds: connections of an earlier run still closing do not make the port taken.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 8501))
        except OSError:
            pytest.skip("port 8501 is taken on this machine: the page server of a test run has no other port")


class Output:
    """The child's standard output (the page server's included), read by a thread as it comes."""

    def __init__(self, stream):
        self.lines = []
        self._stream = stream
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self._stream:
            self.lines.append(line.rstrip("\n"))

    def finish(self):
        self._thread.join(timeout=10)
        self._stream.close()

    def text(self):
        return "\n".join(self.lines)

    def group(self):
        for line in self.lines:
            if line.startswith("CHILD "):
                return int(line.split()[1])
        return None


def test_a_page_app_serves_until_one_interrupt_stops_it(tmp_path, port_8501):
    app = tmp_path / "my app"
    app.mkdir()
    (app / "main.py").write_text(PAGE)
    entry = str(app / "main.py")
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    env.update(HOME=str(home), K8S_WORKER_NODE_INSTANCE_ID="i-0e2e")
    child = child_processes.popen(
        [sys.executable, CHILD, str(app)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
        cwd=str(tmp_path),
        start_new_session=True,
    )
    output = Output(child.stdout)
    group = None
    try:
        deadline = time.monotonic() + 120
        answer = None
        while answer is None and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
            answer = health()
        group = output.group()
        assert answer == (200, b"ok"), output.text()
        assert group is not None and group_members(group), output.text()

        connection = http.client.HTTPConnection("127.0.0.1", 8501, timeout=5)
        connection.request("GET", "/")
        page = connection.getresponse()
        assert page.status == 200 and b"<html" in page.read().lower()
        connection.close()

        os.kill(child.pid, signal.SIGINT)
        assert child.wait(timeout=120) == 0, output.text()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        # The server's group is known only once the child has said so: the entry file, unique to this test,
        # finds the server too, should the child have been ended before its line was read.
        left = sorted(set(group_members(group) if group is not None else []) | set(started_from(entry)))
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    output.finish()
    lines = output.lines
    assert left == []
    assert "LOG DEBUG Interrupt received, stopping the test app." in lines
    assert lines[-2:] == ["LOG INFO Test app stopped.", "RETURNED None"], output.text()
    assert lines.index("LOG INFO Starting app: " + str(app / "main.py")) < lines.index("CHILD %d" % group)
    assert health() is None
