"""The fake ssh client and the probe server on their own: what the bridge tests rely on."""

import os
import signal
import socket
import subprocess
import time

import pytest

from peers import ssh as ssh_peer
import child_processes


def _echo_server():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.sendall(conn.recv(100).upper())

    import threading

    threading.Thread(target=serve, daemon=True).start()
    return server


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_run_forwards_its_local_port_and_records_argv_and_pid(fake_ssh):
    echo = _echo_server()
    local = _free_port()
    proc = child_processes.popen(
        f'ssh -N -L {local}:localhost:{echo.getsockname()[1]} ubuntu@h -i "k"',
        shell=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    call = fake_ssh.wait_listening(0)
    with socket.create_connection(("127.0.0.1", local)) as s:
        s.sendall(b"hello")
        assert s.recv(100) == b"HELLO"
    call = fake_ssh.call(0)
    assert call.argv == ["-N", "-L", f"{local}:localhost:{echo.getsockname()[1]}", "ubuntu@h", "-i", "k"]
    assert (call.local_port, call.remote_port, call.forwarded) == (local, echo.getsockname()[1], 1)
    assert call.alive and [c.pid for c in fake_ssh.running()] == [call.pid]
    os.killpg(proc.pid, signal.SIGKILL)
    proc.communicate()
    assert not fake_ssh.wait_ended(0).alive
    echo.close()


@pytest.mark.parametrize(
    "behaviour, code, out, err",
    [
        (ssh_peer.fail(), 255, b"", b"ssh: connect to host: Connection refused\r\n"),
        (ssh_peer.fail(code=5, stdout=b"\xff\xfeout", stderr=b"denied"), 5, b"\xff\xfeout", b"denied"),
    ],
)
def test_a_planned_failure_writes_its_outputs_and_exits(fake_ssh, behaviour, code, out, err):
    fake_ssh.plan(behaviour)
    proc = child_processes.run("ssh -N -L 1:localhost:2 ubuntu@h", shell=True, capture_output=True, timeout=10)
    assert (proc.returncode, proc.stdout, proc.stderr) == (code, out, err)
    assert fake_ssh.call(0).exit_code == code


def test_stop_ends_a_run_and_later_runs_follow_the_plan(fake_ssh):
    fake_ssh.plan(ssh_peer.hang(), ssh_peer.forward(exit_after=0.2))
    first = child_processes.popen("ssh -N -L 1:localhost:2 ubuntu@h", shell=True)
    fake_ssh.wait_calls(1)
    fake_ssh.stop(0)
    assert first.wait(timeout=10) == 0
    local = _free_port()
    second = child_processes.run(f"ssh -N -L {local}:localhost:2 ubuntu@h", shell=True, timeout=10)
    assert second.returncode == 0
    assert [c.exit_code for c in fake_ssh.calls] == [0, 0] and fake_ssh.call(1).listening


def test_a_busy_local_port_ends_the_run(fake_ssh):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    proc = child_processes.run(f"ssh -N -L {port}:localhost:2 ubuntu@h", shell=True, capture_output=True, timeout=10)
    assert proc.returncode == 255 and f"{port}: Address already in use".encode() in proc.stderr
    busy.close()


def test_the_probe_server_sends_headers_as_scripted(probe_server):
    probe_server.reply("/x", status=404, headers=[("server", "lower")], body=b"gone")
    with socket.create_connection(("127.0.0.1", probe_server.port)) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n\r\n")
        time.sleep(0.1)
        reply = s.recv(1000)
    assert reply.startswith(b"HTTP/1.1 404 Not Found\r\nserver: lower\r\nContent-Length: 4\r\n")
    assert reply.endswith(b"\r\n\r\ngone")
    assert probe_server.requests[0].header("authorization") == "Bearer t"
