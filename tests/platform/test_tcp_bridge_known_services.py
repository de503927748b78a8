"""Known worker services on the three worker kinds: the start request to process 0 of the fake worker, the
health check (a local port on a local container, the region's address through the settings' proxy on
Kubernetes, a bridge through the fake ssh on an AWS-image worker), the reuse of a service that answers and the
wait for one that was started. The module's `time` is a fake clock wherever a test waits."""

import shutil
import socket
import threading
import time
import types
from http.server import ThreadingHTTPServer

import pytest
from fake_clock import FakeClock

import norvanecore.tcp_bridge as tcp_bridge
from norvanecore.core_spec import CoreSpec
from norvanecore.tcp_bridge import TCPBridgeManager
from peers.http_peer import QuietHandler
from peers.worker import EXT_SVC_TOKEN

OPTIONS = {"token": EXT_SVC_TOKEN}
SKIP_MESSAGE = "Skipping to start service {} on Worker since we expect it running already"


class Clock(FakeClock):
    """The module's `time`: on the test's thread a sleep is the fake clock's, after a real `pause` (for a forward
    that is coming up); other threads (a bridge's own loop) sleep for real."""

    def __init__(self, extra=0.0, pause=0.0):
        super().__init__(extra=extra)
        self.pause = pause
        self.thread = threading.get_ident()

    def sleep(self, seconds):
        if threading.get_ident() != self.thread:
            time.sleep(seconds)
            return
        time.sleep(self.pause)
        super().sleep(seconds)


@pytest.fixture
def clock(fake_clock):
    """clock(extra=0.0, pause=0.0): a Clock in place of the module's `time`; each sleep moves it on by the
    seconds plus `extra` (what a probe would take)."""
    return lambda extra=0.0, pause=0.0: fake_clock(tcp_bridge, Clock, extra=extra, pause=pause)


class ServiceHandler(QuietHandler):
    """A web service: HEAD and GET answer 200 (with the "Server" header every reply of the server carries)."""

    def do_HEAD(self):
        self.reply(200, {"Content-Type": "text/html"}, b"")

    def do_GET(self):
        self.reply(200, {"Content-Type": "text/html"}, b"<html></html>")


def port_is_free(port):
    with socket.socket() as s:
        # As the servers bind: a port left in TIME_WAIT by an earlier test's connections is free.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@pytest.fixture
def services():
    """services(port=0): a web service on 127.0.0.1:port until the test ends (its port is returned); the test is
    skipped when the port is taken on this machine. services.free(*ports) skips it unless those are free."""
    servers = []

    def serve(port=0):
        try:
            server = ThreadingHTTPServer(("127.0.0.1", port), ServiceHandler)
        except OSError:
            pytest.skip(f"port {port} is in use on this machine")
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    def free(*ports):
        for port in ports:
            if not port_is_free(port):
                pytest.skip(f"port {port} is in use on this machine")

    serve.free = free
    yield serve
    for server in servers:
        server.shutdown()
        server.server_close()


def skip_messages(logs):
    return [r.getMessage() for r in logs.records if r.getMessage().startswith("Skipping")]


def start_fields(svc_name, port, dark_mode=True, auto_start=False, singleton=True):
    return {
        "svc_name": svc_name,
        "port": port,
        "dark_mode": dark_mode,
        "auto_start_after_failure": auto_start,
        "singleton_service_per_node": singleton,
    }


# ---------------------------------------------------------------------------------------------------------
# A local container: the code runs on the worker, whose services listen on their default ports here.
# ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def local(worker_processes, monkeypatch):
    """A local container whose process 0 is the fake worker (127.0.0.1:50000)."""
    from gateway_helpers import local_machine

    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    return local_machine()


@pytest.mark.parametrize(
    "svc_name, port", [("jupyter_lab", 9000), ("vscode", 8080), ("JupyterLab", 9000), ("my-VSCode-web", 8080)]
)
def test_a_service_behind_a_token_is_started_on_every_call(local, worker, services, monkeypatch, svc_name, port):
    monkeypatch.setitem(CoreSpec.EXT_SVC_DEFAULT_PORTS, svc_name, port)
    services(port)
    manager = TCPBridgeManager(False)
    assert manager.get_or_start_known_service(svc_name, local) == (True, port, OPTIONS)
    assert manager.get_or_start_known_service(
        svc_name=svc_name, node=local, auto_start_after_failure=True, singleton_service_per_node=False
    ) == (True, port, OPTIONS)
    first, second = worker.calls("StartExtSvc")
    assert (first.process_id, second.process_id) == (0, 0)
    assert first.fields == start_fields(svc_name, port, dark_mode=False)
    assert second.fields == start_fields(svc_name, port, dark_mode=False, auto_start=True, singleton=False)
    assert manager.tcp_bridge_list == []


@pytest.mark.parametrize("svc_name, port", [("mlflow", 5500), ("streamlit", 8501), ("sparkui", 4040)])
def test_a_service_without_token_that_answers_is_reused(local, worker, services, core_logs, svc_name, port):
    services(port)
    assert TCPBridgeManager().get_or_start_known_service(svc_name, local) == (True, port, None)
    assert worker.calls("StartExtSvc") == [] and skip_messages(core_logs) == []


def test_self_starting_services_are_never_asked_for(local, worker, services, core_logs):
    services.free(8501, 4040)
    manager = TCPBridgeManager()
    assert manager.get_or_start_known_service("streamlit", local) == (False, -1, None)
    assert manager.start_known_service("sparkui", local) == (-1, None)
    assert skip_messages(core_logs) == [SKIP_MESSAGE.format("streamlit"), SKIP_MESSAGE.format("sparkui")]
    assert [r.levelname for r in core_logs.records if r.getMessage().startswith("Skipping")] == ["INFO", "INFO"]
    # The list is matched exactly: another spelling is an ordinary service, here one of no known port.
    with pytest.raises(KeyError):
        manager.start_known_service("SparkUI", local)
    assert worker.calls("StartExtSvc") == [] and manager.tcp_bridge_list == []


def test_a_service_of_no_known_port(local, worker):
    manager = TCPBridgeManager()
    assert manager.is_svc_connection_healthy("dashboard", local) == (False, -1)
    with pytest.raises(KeyError):
        manager.start_known_service("dashboard", local)
    assert worker.calls("StartExtSvc") == []


@pytest.fixture
def not_http():
    """not_http(port): something on 127.0.0.1:port that takes connections and answers a line that is not HTTP."""
    listeners = []

    def serve(port):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", port))
        except OSError:
            pytest.skip(f"port {port} is in use on this machine")
        listener.listen()
        listeners.append(listener)

        def answer():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    conn.sendall(b"hello\n")

        threading.Thread(target=answer, daemon=True).start()

    yield serve
    for listener in listeners:
        try:
            listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, which would keep the port open
        except OSError:
            pass
        listener.close()


@pytest.mark.parametrize("need_http, answers", [(True, False), (False, True)])
def test_the_local_check_probes_http_or_only_tcp(local, not_http, need_http, answers):
    not_http(5500)
    manager = TCPBridgeManager()
    assert manager.is_svc_connection_healthy("mlflow", local, need_http_connection=need_http) == (answers, 5500)


@pytest.mark.parametrize("extra, sleeps", [(0.01, 20), (0.0, 21)])
def test_a_started_service_that_never_answers_is_waited_for_a_minute(local, worker, services, clock, extra, sleeps):
    services.free(8080)
    fake = clock(extra)
    started = fake.now
    assert TCPBridgeManager().get_or_start_known_service("vscode", local) == (False, 8080, OPTIONS)
    # The limit is tested after each 3 s sleep and only a time strictly past the minute ends the wait.
    assert fake.sleeps == [3] * sleeps and fake.now - started > 60
    assert len(worker.calls("StartExtSvc")) == 1


def test_a_service_that_comes_up_during_the_wait(local, worker, services, clock):
    services.free(8080)
    fake = clock()
    fake.on_sleep = lambda n, seconds: services(8080) if n == 2 else None
    assert TCPBridgeManager().get_or_start_known_service("vscode", local) == (True, 8080, OPTIONS)
    assert fake.sleeps == [3, 3]


def test_a_refused_start_raises_with_the_workers_message(local, worker):
    worker.refuse("StartExtSvc", "no room", "disk full")
    with pytest.raises(ConnectionError) as caught:
        TCPBridgeManager().get_or_start_known_service("jupyter_lab", local)
    assert str(caught.value) == "Could not connect Worker jupyter_lab endpoint.\nno room\ndisk full"


def test_an_unreachable_worker_is_a_refused_start(worker_processes, monkeypatch, fake_clock):
    import norvanecore.webs_gateway
    from gateway_helpers import local_machine

    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    fake_clock(norvanecore.webs_gateway)  # no pauses between the connection attempts
    nobody = local_machine(dns_address="127.0.0.2")  # loopback, but nothing listens there
    with pytest.raises(ConnectionError) as caught:
        TCPBridgeManager().start_known_service("vscode", nobody)
    assert str(caught.value).startswith(
        "Could not connect Worker vscode endpoint.\nCould not run StartExtSvc API to get response. Error: "
    )


def test_a_worker_of_no_known_kind(worker, monkeypatch):
    from norvanecore.cloud_spec import LocalCloudMachine

    class Odd(LocalCloudMachine):
        is_local_container = property(lambda self: False)

    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    node, manager = Odd(), TCPBridgeManager()
    assert manager.is_svc_connection_healthy("mlflow", node) == (False, -1)
    for call in (
        lambda: manager.start_known_service("vscode", node),
        lambda: manager.get_or_start_known_service("mlflow", node),
    ):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert str(caught.value) == "Using external service on this type of Worker is not supported yet"
    assert worker.calls("StartExtSvc") == []


# ---------------------------------------------------------------------------------------------------------
# A Kubernetes worker, reached through the settings' proxy: the start request tunnels to the fake worker, the
# service's own address (port 80: plain HTTP) is answered by the proxy, which records it with its headers.
# ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def k8s(worker, settings_proxy_at):
    """k8s(token=..., port=80): a Kubernetes worker "wk-7" on the region k8s.example, reached through the proxy."""
    from gateway_helpers import k8s_machine

    settings_proxy_at(worker.proxy.port)

    def make(token="tok-1", port=80):
        return k8s_machine(port=port, dns_address="k8s.example", token=token, instance_id="wk-7")

    return make


def probes(worker):
    return [r for r in worker.proxy.requests if not r.line.startswith("CONNECT ")]


@pytest.mark.parametrize(
    "svc_name, token, authorization",
    [
        ("mlflow", "tok-1", "Bearer tok-1"),
        ("mlflow", None, None),
        ("mlflow", "", None),
        ("sparkui", "tok-2", "Bearer tok-2"),
        ("streamlit", "tok-3", "Bearer tok-3"),
    ],
)
def test_a_kubernetes_service_is_probed_at_its_own_address_with_the_workers_token(
    worker, k8s, svc_name, token, authorization
):
    node = k8s(token=token)
    assert TCPBridgeManager().get_or_start_known_service(svc_name, node) == (True, 80, None)
    (probe,) = probes(worker)
    assert probe.target == f"http://{svc_name}-wn-wk-7.k8s.example/"
    assert probe.header("Authorization") == authorization
    assert probe.authorization is not None  # the settings' proxy credentials
    assert worker.calls("StartExtSvc") == []


@pytest.mark.parametrize(
    "url_suffix, target",
    [
        ("", "http://k8s.example/wn/wk-7/jupyter/"),
        ("/lab/tree?reset", "http://k8s.example/wn/wk-7/jupyter/lab/tree?reset"),
    ],
)
def test_jupyter_on_kubernetes_is_started_and_probed_without_a_token(worker, k8s, url_suffix, target):
    node = k8s()
    result = TCPBridgeManager().get_or_start_known_service("jupyter_lab", node, url_suffix=url_suffix)
    # The worker record's port, not the service's default port, and no local bridge.
    assert result == (True, 80, OPTIONS)
    (call,) = worker.calls("StartExtSvc")
    assert call.fields == start_fields("jupyter_lab", 9000) and call.process_id == 0
    assert call.path == "/wn/wk-7/w0/"
    (probe,) = probes(worker)
    assert probe.target == target and probe.header("Authorization") is None


@pytest.mark.parametrize("status", [401, 204, 201, 500])
def test_a_kubernetes_service_that_does_not_answer_200_is_started_and_waited_for(worker, k8s, clock, status):
    worker.proxy.http_status = status
    fake = clock(0.01)
    assert TCPBridgeManager().get_or_start_known_service("mlflow", k8s()) == (False, 80, OPTIONS)
    (call,) = worker.calls("StartExtSvc")
    assert call.fields == start_fields("mlflow", 5500)
    assert len(probes(worker)) == 1 + 20 and fake.sleeps == [3] * 20


def test_a_failing_token_call_is_an_unhealthy_kubernetes_service(worker, k8s):
    node = k8s()

    def broken(token_validity_sec=None):
        raise RuntimeError("token service down")

    node.token_desk.get_access_token = broken
    assert TCPBridgeManager().is_svc_connection_healthy("mlflow", node) == (False, -1)
    assert probes(worker) == []


# ---------------------------------------------------------------------------------------------------------
# An AWS-image worker: the start request goes over mutual TLS with the worker's credential files, and the
# service is reached through a bridge, the fake ssh forwarding the local port to the service of the test.
# ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def managers():
    """managers(*args): a TCPBridgeManager whose bridges are disconnected when the test ends."""
    made = []

    def make(*args):
        made.append(TCPBridgeManager(*args))
        return made[-1]

    yield make
    for manager in made:
        manager.disconnect_all_tcp_bridges()


@pytest.fixture
def aws(worker, fake_ssh, services, clock, tmp_path, monkeypatch):
    """An AWS-image worker "i-0123" (uuid "uuid-aws") whose process 0 is the fake worker over mutual TLS; its
    service listens on a free port of this machine (`service_port`, the port the worker reports); the local
    port 9000 must be free. The wait polls with short real pauses."""
    from gateway_helpers import aws_machine
    from norvanecore.core_settings import CoreSettings

    instances = tmp_path / "instances"
    monkeypatch.setattr(CoreSettings, "get_instances_dir", lambda self: str(instances))
    (instances / "uuid-aws").mkdir(parents=True)
    shutil.copy(worker.ca_file, instances / "uuid-aws" / "srv_rootCA.pem")
    shutil.copy(worker.client_pem, instances / "uuid-aws" / "app_user.pem")
    services.free(9000, 9001)
    worker.ext_svc_port = services()
    clock(pause=0.25)
    return types.SimpleNamespace(
        node=aws_machine(port=worker.mtls_port, dns_address="127.0.0.1"),
        key_path=str(instances / "uuid-aws" / "srv_aws.pem"),
        service_port=worker.ext_svc_port,
    )


def test_jupyter_on_an_aws_image_worker_is_reached_through_a_new_bridge(aws, worker, fake_ssh, managers):
    manager = managers()
    assert manager.get_or_start_known_service("jupyter_lab", aws.node) == (True, 9000, OPTIONS)
    (call,) = worker.calls("StartExtSvc")
    assert call.fields == start_fields("jupyter_lab", 9000) and call.process_id == 0
    (bridge,) = manager.tcp_bridge_list
    assert (
        bridge.svc_name,
        bridge.instance_id,
        bridge.host_dns,
        bridge.key_path,
        bridge.remote_port,
        bridge.local_port,
        bridge.keep_alive,
        bridge.open_browser,
    ) == ("jupyter_lab", "i-0123", "127.0.0.1", aws.key_path, aws.service_port, 9000, True, False)
    assert bridge.healthy_connection is True
    (ssh,) = fake_ssh.calls
    assert (ssh.local_port, ssh.remote_port) == (9000, aws.service_port) and ssh.forwarded >= 1
    assert "-C" in ssh.argv and ssh.argv[-1] == aws.key_path


def test_a_singleton_restart_takes_over_the_earlier_bridges_port(aws, worker, fake_ssh, managers):
    manager = managers()
    manager.get_or_start_known_service("jupyter_lab", aws.node)
    fake_ssh.wait_listening(0)
    assert manager.get_or_start_known_service("jupyter_lab", aws.node) == (True, 9000, OPTIONS)
    assert [c.fields["port"] for c in worker.calls("StartExtSvc")] == [9000, 9000]
    older, newer = manager.tcp_bridge_list
    assert (older.local_port, newer.local_port) == (9000, 9000)
    # The earlier child was killed before the new one started: the new one could take the port.
    fake_ssh.wait_listening(1)
    assert not fake_ssh.call(0).alive and fake_ssh.call(1).alive
    # The health check asks the first bridge of the pair, on the same port, and writes its answer there.
    assert older.start_disconnect is True and older.healthy_connection is True


def test_a_second_instance_gets_a_port_of_its_own(aws, worker, fake_ssh, managers):
    manager = managers()
    manager.get_or_start_known_service("jupyter_lab", aws.node)
    fake_ssh.wait_listening(0)
    result = manager.get_or_start_known_service("jupyter_lab", aws.node, singleton_service_per_node=False)
    # The earlier bridge still forwards and is the one the health check reports.
    assert result == (True, 9000, OPTIONS)
    assert worker.calls("StartExtSvc")[1].fields == start_fields("jupyter_lab", 9001, singleton=False)
    older, newer = manager.tcp_bridge_list
    assert (older.local_port, newer.local_port) == (9000, 9001)
    fake_ssh.wait_listening(1)
    assert fake_ssh.call(0).alive and fake_ssh.call(1).local_port == 9001


def test_a_refused_restart_leaves_the_earlier_bridge_disconnected_and_adds_none(aws, worker, fake_ssh, managers):
    manager = managers()
    manager.get_or_start_known_service("jupyter_lab", aws.node)
    fake_ssh.wait_listening(0)
    worker.refuse("StartExtSvc", "busy", "try later")
    with pytest.raises(ConnectionError) as caught:
        manager.get_or_start_known_service("jupyter_lab", aws.node)
    assert str(caught.value) == "Could not connect Worker jupyter_lab endpoint.\nbusy\ntry later"
    (earlier,) = manager.tcp_bridge_list
    assert earlier.start_disconnect is True
    fake_ssh.wait_ended(0)
    assert len(fake_ssh.calls) == 1


def test_an_aws_image_worker_without_bridges_is_not_probed(aws, fake_ssh, managers):
    manager = managers()
    assert manager.is_svc_connection_healthy("jupyter_lab", aws.node) == (False, -1)
    assert manager.is_svc_connection_healthy("mlflow", aws.node, need_http_connection=False) == (False, -1)
    assert fake_ssh.calls == []
