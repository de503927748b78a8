"""A bridge's fields and ssh command line (piece by piece, with and without compression and proxy option), the
refusal of values that would change the shell's reading of it, the masked proxy password in the debug line, and
connecting and disconnecting with the fake ssh client: the line run through the shell, the outputs kept, a kill
that ends ssh itself, the browser asked at once, and a disconnect that wins over a child being started."""

import logging
import socket
import threading
import time

import pytest

import norvanecore.tcp_bridge as tb
from norvanecore.tcp_bridge import TCPBridge
from peers import ssh as ssh_peer

HOST = "ec2-1-2-3-4.compute-1.amazonaws.com"
TAIL = ' -o StrictHostKeyChecking=accept-new -i "/keys/srv aws.pem"   '


class Settings:
    """The three things a bridge reads of the settings."""

    def __init__(self, proxy_enabled=False, ssh_option=None, password=None):
        self.proxy_enabled, self.ssh_option, self.network__proxy_pwd = proxy_enabled, ssh_option, password
        self.asked = 0

    def get_proxy_conf_for_ssh(self):
        self.asked += 1
        return self.ssh_option


def make(settings=None, monkeypatch=None, **kw):
    if settings is not None:
        monkeypatch.setattr(TCPBridge, "core_settings", settings)
    args = dict(
        svc_name="jupyter_lab",
        instance_id="i-0abc",
        host_dns=HOST,
        key_path="/keys/srv aws.pem",
        remote_port=8888,
        local_port=9000,
    )
    args.update(kw)
    return TCPBridge(**args)


@pytest.mark.parametrize(
    "compress, settings, expected",
    [
        (True, Settings(), f"ssh -N -C -L 9000:localhost:8888 ubuntu@{HOST}{TAIL} "),
        (False, Settings(), f"ssh -N  -L 9000:localhost:8888 ubuntu@{HOST}{TAIL} "),
        (
            True,
            Settings(True, '-o "ProxyCommand=nc -X connect -x p:3128 %h %p"'),
            f'ssh -N -C -L 9000:localhost:8888 ubuntu@{HOST}{TAIL}-o "ProxyCommand=nc -X connect -x p:3128 %h %p" ',
        ),
        (True, Settings(True, None), f"ssh -N -C -L 9000:localhost:8888 ubuntu@{HOST}{TAIL} "),
        (True, Settings(True, ""), f"ssh -N -C -L 9000:localhost:8888 ubuntu@{HOST}{TAIL} "),
        (True, Settings(False, "-o never"), f"ssh -N -C -L 9000:localhost:8888 ubuntu@{HOST}{TAIL} "),
    ],
)
def test_command_line(monkeypatch, compress, settings, expected):
    assert make(settings, monkeypatch, compress=compress).ssh_conn_str == expected
    assert settings.asked == (1 if settings.proxy_enabled else 0)


def test_fields_in_order_and_nothing_started(monkeypatch, core_logs):
    before = threading.active_count()
    bridge = make(Settings(), monkeypatch, keep_alive=False, open_browser=True, compress=False)
    assert list(vars(bridge).items()) == [
        ("ssh_proc", None),
        ("svc_name", "jupyter_lab"),
        ("instance_id", "i-0abc"),
        ("host_dns", HOST),
        ("key_path", "/keys/srv aws.pem"),
        ("remote_port", 8888),
        ("local_port", 9000),
        ("keep_alive", False),
        ("keep_alive_thread_working", False),
        ("open_browser", True),
        ("ssh_conn_str", bridge.ssh_conn_str),
        ("is_http_connection", None),
        ("healthy_connection", None),
        ("start_disconnect", False),
        ("std_out", b""),
        ("std_err", b""),
    ]
    assert threading.active_count() == before
    assert [r.getMessage() for r in core_logs.records] == ["Opening SStunnel using command:" + bridge.ssh_conn_str]


@pytest.mark.parametrize(
    "field, value",
    [
        ("host_dns", "h; touch /tmp/x"),
        ("host_dns", "-oProxyCommand=sh"),
        ("host_dns", ""),
        ("host_dns", "h\n"),
        ("host_dns", "h$(id)"),
        ("host_dns", "hö.example"),
        ("host_dns", None),
        ("host_dns", "a" * 254),
        ("key_path", '/k" -oProxyCommand="sh'),
        ("key_path", "/k$HOME"),
        ("key_path", "/k`id`"),
        ("key_path", "/k\nid"),
        ("key_path", "/k\0"),
        ("key_path", "C:\\keys\\"),
        ("key_path", ""),
        ("key_path", None),
        ("remote_port", 0),
        ("remote_port", 65536),
        ("remote_port", "22"),
        ("remote_port", True),
        ("remote_port", 80.0),
        ("local_port", -1),
        ("local_port", "9000; id"),
        ("local_port", None),
    ],
)
def test_values_that_would_change_the_shell_line_are_refused(monkeypatch, core_logs, field, value):
    with pytest.raises(ValueError, match="^Refusing the .* for the ssh command line: "):
        make(Settings(), monkeypatch, **{field: value})
    import gc

    gc.collect()
    assert core_logs.records == []  # nothing logged, also by the refused bridge's destructor


@pytest.mark.parametrize(
    "field, value, piece",
    [
        ("host_dns", "10.0.0.7", "ubuntu@10.0.0.7 "),
        ("host_dns", "my_host.internal", "ubuntu@my_host.internal "),
        ("key_path", "/home/\udcffme/k (1).pem", '-i "/home/\udcffme/k (1).pem"'),
        ("key_path", "C:\\keys\\srv.pem", '-i "C:\\keys\\srv.pem"'),
        ("local_port", 65535, "-L 65535:localhost:8888"),
    ],
)
def test_ordinary_values_are_kept(monkeypatch, field, value, piece):
    assert piece in make(Settings(), monkeypatch, **{field: value}).ssh_conn_str


class SneakyText(str):
    def __str__(self):
        return "h; touch /tmp/owned #"


class SneakyPort(int):
    def __str__(self):
        return "1; touch /tmp/owned #"

    __int__ = __index__ = lambda self: 1


@pytest.mark.parametrize(
    "field, value, piece",
    [
        ("host_dns", SneakyText("worker.example"), "ubuntu@worker.example -o "),
        ("key_path", SneakyText("/keys/k.pem"), '-i "/keys/k.pem"   '),
        ("local_port", SneakyPort(9000), "-L 9000:localhost:"),
        ("remote_port", SneakyPort(8888), ":localhost:8888 ubuntu@"),
    ],
)
def test_the_line_holds_the_checked_value_not_what_a_subclass_makes_of_it(monkeypatch, field, value, piece):
    line = make(Settings(), monkeypatch, **{field: value}).ssh_conn_str
    assert piece in line and "owned" not in line and "-L 1:" not in line and ":localhost:1 " not in line


def test_the_proxy_password_is_masked_in_the_debug_line_only(run_python):
    run = run_python("""
        import logging
        from norvanecore.core_settings import core_settings_glbl as s
        s.network__proxy_host = "127.0.0.1"; s.network__proxy_port = "3128"
        s.network__proxy_user = "me"; s.network__proxy_pwd = "s3cr/t"
        s.network__proxy_custom_ssh = '-o "ProxyCommand=nc -X connect -P me:s3cr/t -x 127.0.0.1:3128 %h %p #s3cr%2Ft"'
        import norvanecore.tcp_bridge as tb
        seen = []
        class Keep(logging.Handler):
            def emit(self, record): seen.append(record.getMessage())
        logger = logging.getLogger("norvane.core"); logger.addHandler(Keep()); logger.setLevel(logging.DEBUG)
        b = tb.TCPBridge("mlflow", "i-1", "h", "/k", 5500, 5501)
        print(b.ssh_conn_str.count("s3cr/t"), b.ssh_conn_str.count("s3cr%2Ft"))
        print(seen[-1])
    """).check()
    count, line = run.stdout.splitlines()[-2:]
    assert count == "1 1"
    assert line == (
        "Opening SStunnel using command:ssh -N -C -L 5501:localhost:5500 ubuntu@h -o StrictHostKeyChecking"
        '=accept-new -i "/k"   -o "ProxyCommand=nc -X connect -P me:**** -x 127.0.0.1:3128 %h %p #****" '
    )


# ---------------------------------------------------------------------------
# Connecting and disconnecting, with the fake ssh client
# ---------------------------------------------------------------------------


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(test, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.02)
    raise AssertionError("condition not reached")


def stopped_lines(core_logs):
    return [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Stopped TCP bridge")]


@pytest.fixture
def service(probe_server):
    """The worker's service: an HTTP server on 127.0.0.1 that the fake ssh forwards to."""
    return probe_server


def local_bridge(service, port, **kw):
    return TCPBridge("mlflow", "i-1", "worker.example", "/keys/my key.pem", service.port, port, **kw)


def test_connect_runs_the_line_through_the_shell_and_disconnect_kills_ssh_itself(fake_ssh, service, core_logs):
    port = closed_port()
    bridge = local_bridge(service, port, keep_alive=False)
    bridge.connect()
    call = fake_ssh.wait_listening(0)
    assert call.argv == [
        "-N",
        "-C",
        "-L",
        f"{port}:localhost:{service.port}",
        "ubuntu@worker.example",
        "-o",
        "StrictHostKeyChecking=accept-new",
        "-i",
        "/keys/my key.pem",
    ]
    assert TCPBridge.test_http_connection_on_port(port) and service.requests[-1].method == "HEAD"
    workers = [t for t in threading.enumerate() if t.name.endswith("(_connect_worker)")]
    assert len(workers) == 1 and not workers[0].daemon and bridge.ssh_proc is not None
    assert not [t for t in threading.enumerate() if t.name.endswith("(_keep_alive_async)")]
    bridge.disconnect()
    fake_ssh.wait_ended(0)
    wait_until(lambda: stopped_lines(core_logs))
    assert bridge.start_disconnect is True and bridge.is_http_connection is None
    assert stopped_lines(core_logs) == ["Stopped TCP bridge. std_out: std_err:"]
    assert fake_ssh.running() == [] and len(fake_ssh.calls) == 1  # nothing restarted it


def test_an_ended_child_leaves_its_outputs_decoded_with_replacement(fake_ssh, service, core_logs):
    fake_ssh.plan(ssh_peer.fail(stdout=b"out \xff", stderr=b"Permission denied (publickey).\r\n\xfe"))
    bridge = local_bridge(service, 1025, keep_alive=False)
    bridge.connect()
    wait_until(lambda: stopped_lines(core_logs))
    assert (bridge.std_out, bridge.std_err) == (b"out \xff", b"Permission denied (publickey).\r\n\xfe")
    assert stopped_lines(core_logs) == [
        "Stopped TCP bridge. std_out:out \ufffd std_err:Permission denied (publickey).\r\n\ufffd"
    ]
    bridge.disconnect()  # the child has ended: nothing to kill, nothing raised
    bridge.disconnect()
    assert not [r for r in core_logs.records if r.getMessage() == "Could not disconnect tcp bridge"]


def test_disconnect_before_any_child_only_sets_the_flag(monkeypatch, core_logs):
    bridge = make(Settings(), monkeypatch)
    core_logs.clear()
    bridge.disconnect()
    bridge.disconnect()
    assert bridge.start_disconnect is True and bridge.ssh_proc is None and core_logs.records == []


def test_a_failing_kill_is_logged_with_its_traceback_and_not_raised(monkeypatch, core_logs):
    class Stuck:
        pid = 1

        def poll(self):
            raise OSError("no such process table")

    bridge = make(Settings(), monkeypatch)
    bridge.ssh_proc = Stuck()
    bridge.disconnect()
    record = [r for r in core_logs.records if r.getMessage() == "Could not disconnect tcp bridge"][0]
    assert record.levelno == logging.DEBUG and record.exc_info[1].args == ("no such process table",)
    del bridge  # the destructor disconnects again and swallows the error


def test_the_browser_is_asked_at_once_for_a_new_tab(fake_ssh, service, monkeypatch):
    opened = []
    monkeypatch.setattr("webbrowser.open", lambda url, new=0, autoraise=True: opened.append((url, new)))
    fake_ssh.plan(ssh_peer.hang())
    bridge = local_bridge(service, 9123, keep_alive=False, open_browser=True)
    bridge.connect()
    assert opened == [("http://localhost:9123/", 2)]
    fake_ssh.wait_calls(1)
    bridge.disconnect()
    fake_ssh.wait_ended(0)


def test_a_disconnect_while_the_child_starts_still_ends_it_and_connect_works_again(fake_ssh, service, monkeypatch):
    import subprocess

    bridge = local_bridge(service, 1025, keep_alive=False)
    real_popen = subprocess.Popen

    class Subprocess:
        PIPE = subprocess.PIPE

        @staticmethod
        def Popen(*args, **kw):
            child = real_popen(*args, **kw)
            bridge.disconnect()  # lands after the start, before the bridge knows the child
            return child

    monkeypatch.setattr(tb, "subprocess", Subprocess)
    fake_ssh.plan(ssh_peer.hang(), ssh_peer.hang())
    bridge._connect_worker()  # returns: the child was ended
    first = bridge.ssh_proc
    assert first.returncode == -9 and bridge.start_disconnect is True
    bridge._connect_worker()  # disconnected: no child is started
    assert bridge.ssh_proc is first
    time.sleep(0.3)
    assert fake_ssh.running() == []

    monkeypatch.setattr(tb, "subprocess", subprocess)
    bridge.connect()
    wait_until(lambda: fake_ssh.running())
    assert bridge.start_disconnect is False and bridge.ssh_proc is not first
    bridge.disconnect()
    wait_until(lambda: not fake_ssh.running())


def test_a_disconnect_right_after_connect_leaves_no_child(fake_ssh, service):
    fake_ssh.plan(ssh_peer.hang(), ssh_peer.hang())
    bridge = local_bridge(service, 1025, keep_alive=False)
    bridge.connect()
    bridge.disconnect()
    time.sleep(0.5)
    assert fake_ssh.running() == []


def test_a_disconnect_and_a_new_connect_during_a_child_start_leave_one_child_that_disconnect_ends(
    fake_ssh, service, monkeypatch
):
    import subprocess

    bridge = local_bridge(service, 1025, keep_alive=False)
    real_popen = subprocess.Popen
    starts = []

    class Subprocess:
        PIPE = subprocess.PIPE

        @staticmethod
        def Popen(*args, **kw):
            child = real_popen(*args, **kw)
            starts.append(child)
            if len(starts) == 1:
                # Before this child is stored: a disconnect, a new connect whose thread stores its own child first.
                bridge.disconnect()
                bridge.connect()
                wait_until(lambda: bridge.ssh_proc is not None)
            return child

    monkeypatch.setattr(tb, "subprocess", Subprocess)
    fake_ssh.plan(ssh_peer.hang(), ssh_peer.hang())
    first = threading.Thread(target=bridge._connect_worker)
    first.start()
    wait_until(lambda: len(starts) == 2 and bridge.ssh_proc is starts[0])
    assert starts[1].wait(5) == -9  # replaced while running: ended
    bridge.disconnect()
    first.join(10)
    assert starts[0].returncode == -9
    wait_until(lambda: not fake_ssh.running())
