"""The bridge registry of TCPBridgeManager: bridges made, connected, found by worker and service, disconnected
and removed; the port test on the loopback address, the upward port search, the fixed default ports and the
services whose default port is busy. Bridges are a recording double here (the module's TCPBridge replaced);
real bridges with the fake ssh run in test_tcp_bridge_known_services.py. Ports are real listeners."""

import os
import socket

import pytest

import norvanecore.tcp_bridge as tcp_bridge
from norvanecore.tcp_bridge import TCPBridgeManager


class Bridge:
    """A TCPBridge double: keeps its keyword arguments as fields and records connect/disconnect in `events`."""

    events = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.__dict__.update(kwargs)
        self.disconnects = 0
        if kwargs.get("key_path") == "refused":
            raise ValueError("refused key path")

    def connect(self):
        if self.key_path == "no-connect":
            raise OSError("cannot connect")
        Bridge.events.append(("connect", self.local_port))

    def disconnect(self):
        self.disconnects += 1
        Bridge.events.append(("disconnect", self.local_port))


@pytest.fixture
def bridges(monkeypatch):
    """The module's TCPBridge is the recording double for one test."""
    Bridge.events = []
    monkeypatch.setattr(tcp_bridge, "TCPBridge", Bridge)
    return Bridge


def add(manager, instance_id, svc_name, local_port, key_path="/k.pem"):
    manager.add_tcp_bridge(svc_name, instance_id, "host.example", key_path, 8000, local_port)
    return manager.tcp_bridge_list[-1]


def listen_on(port):
    """A socket listening on 127.0.0.1:port, or None when the port cannot be bound here."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.listen()
    return s


@pytest.fixture
def listeners():
    """listeners(*ports): listening sockets on those ports of 127.0.0.1 until the test ends; the test is
    skipped when one of them is taken on this machine."""
    held = []

    def hold(*ports):
        for port in ports:
            s = listen_on(port)
            if s is None:
                pytest.skip(f"port {port} is in use on this machine")
            held.append(s)

    yield hold
    for s in held:
        s.close()


@pytest.fixture
def free_defaults():
    """Skips the test unless nothing listens on the default ports of the known services."""
    for port in (9000, 5500, 4040, 8501, 8080):
        s = listen_on(port)
        if s is None:
            pytest.skip(f"port {port} is in use on this machine")
        s.close()


def removal_messages(logs):
    return [r.getMessage() for r in logs.records if r.getMessage().startswith(("Removed", "Disconnecting"))]


def test_a_manager_starts_empty_and_keeps_its_bridges_to_itself(bridges):
    first, second = TCPBridgeManager(), TCPBridgeManager(False)
    assert (first.tcp_bridge_list, first.dark_mode, second.dark_mode) == ([], True, False)
    add(first, "i-1", "jupyter_lab", 9000)
    assert len(first.tcp_bridge_list) == 1 and second.tcp_bridge_list == []
    assert TCPBridgeManager(dark_mode=False).tcp_bridge_list is not second.tcp_bridge_list


def test_add_passes_nine_keywords_connects_then_registers(bridges):
    manager = TCPBridgeManager()
    manager.add_tcp_bridge("vscode", "i-1", "host.example", "/k.pem", 8080, 8081)
    manager.add_tcp_bridge(
        svc_name="mlflow",
        instance_id="i-2",
        host_dns="h2",
        key_path="/k2",
        remote_port=5500,
        local_port=5501,
        keep_alive=False,
        open_browser=True,
        compress=False,
    )
    first, second = manager.tcp_bridge_list
    assert first.kwargs == {
        "svc_name": "vscode",
        "instance_id": "i-1",
        "host_dns": "host.example",
        "key_path": "/k.pem",
        "remote_port": 8080,
        "local_port": 8081,
        "keep_alive": True,
        "open_browser": False,
        "compress": True,
    }
    assert (second.keep_alive, second.open_browser, second.compress) == (False, True, False)
    assert Bridge.events == [("connect", 8081), ("connect", 5501)]
    assert manager.add_tcp_bridge("x", "i-3", "h", "/k", 1, 2) is None


@pytest.mark.parametrize("key_path, error", [("refused", ValueError), ("no-connect", OSError)])
def test_a_bridge_that_fails_to_build_or_connect_is_not_registered(bridges, key_path, error):
    manager = TCPBridgeManager()
    with pytest.raises(error):
        add(manager, "i-1", "jupyter_lab", 9000, key_path=key_path)
    assert manager.tcp_bridge_list == []


def test_remove_takes_out_only_the_oldest_bridge_of_the_pair(bridges, core_logs):
    manager = TCPBridgeManager()
    older, other, newer = (
        add(manager, "i-1", "jupyter_lab", 9000),
        add(manager, "i-2", "jupyter_lab", 9001),
        add(manager, "i-1", "jupyter_lab", 9002),
    )
    core_logs.clear()
    assert manager.remove_tcp_bridge("i-1", "jupyter_lab") is None
    assert manager.tcp_bridge_list == [other, newer]
    assert (older.disconnects, other.disconnects, newer.disconnects) == (1, 0, 0)
    assert removal_messages(core_logs) == ["Removed tcp bridge for instance id: i-1"]
    manager.remove_tcp_bridge(instance_id="i-1", svc_name="jupyter_lab")
    assert manager.tcp_bridge_list == [other]


@pytest.mark.parametrize("instance_id, svc_name", [("i-9", "jupyter_lab"), ("i-1", "vscode"), ("jupyter_lab", "i-1")])
def test_remove_of_an_unregistered_pair_changes_nothing(bridges, core_logs, instance_id, svc_name):
    manager = TCPBridgeManager()
    bridge = add(manager, "i-1", "jupyter_lab", 9000)
    core_logs.clear()
    manager.remove_tcp_bridge(instance_id, svc_name)
    assert manager.tcp_bridge_list == [bridge] and bridge.disconnects == 0
    assert removal_messages(core_logs) == []


def test_killing_the_singleton_tunnels_disconnects_every_match_and_keeps_them_listed(bridges):
    from gateway_helpers import aws_machine

    node = aws_machine()  # instance id "i-0123"
    manager = TCPBridgeManager()
    assert manager._kill_existing_tunnel_for_singleton_svc("jupyter_lab", node) == -1
    first, other_svc, other_worker, second = (
        add(manager, "i-0123", "jupyter_lab", 9000),
        add(manager, "i-0123", "vscode", 8080),
        add(manager, "i-9", "jupyter_lab", 9005),
        add(manager, "i-0123", "jupyter_lab", 9001),
    )
    assert (other_svc.disconnects, other_worker.disconnects) == (0, 0)
    assert manager._kill_existing_tunnel_for_singleton_svc(svc_name="jupyter_lab", node=node) == 9001
    assert [b.disconnects for b in manager.tcp_bridge_list] == [1, 0, 0, 1]
    assert manager.tcp_bridge_list == [first, other_svc, other_worker, second]


@pytest.mark.parametrize(
    "instance_id, disconnected",
    [(None, ["jupyter_lab", "vscode", "mlflow"]), ("i-1", ["jupyter_lab", "mlflow"]), ("i-7", [])],
)
def test_disconnect_all_by_worker_keeps_the_list(bridges, core_logs, instance_id, disconnected):
    manager = TCPBridgeManager()
    for worker, svc, port in (("i-1", "jupyter_lab", 9000), ("i-2", "vscode", 8080), ("i-1", "mlflow", 5500)):
        add(manager, worker, svc, port)
    core_logs.clear()
    if instance_id is None:
        manager.disconnect_all_tcp_bridges()
    else:
        manager.disconnect_all_tcp_bridges(instance_id)
    assert [b.svc_name for b in manager.tcp_bridge_list if b.disconnects] == disconnected
    assert len(manager.tcp_bridge_list) == 3
    assert removal_messages(core_logs) == ["Disconnecting tcp bridge for " + svc for svc in disconnected]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_the_port_test_sees_listeners_on_the_loopback_address_only(listeners):
    with socket.socket() as spare:
        spare.bind(("127.0.0.1", 0))
        closed = spare.getsockname()[1]  # bound, never listening: refused
        before = open_descriptors()
        assert TCPBridgeManager._port_already_used(closed) is False
        assert open_descriptors() == before
    listening = listen_on(0)
    try:
        before = open_descriptors()
        assert TCPBridgeManager._port_already_used(listening.getsockname()[1]) is True
        assert TCPBridgeManager()._port_already_used(port=listening.getsockname()[1]) is True
        assert open_descriptors() == before
    finally:
        listening.close()


@pytest.mark.parametrize("port", [-1, 65536, 100000, "9000", None])
def test_a_port_number_the_system_refuses_is_not_in_use(port):
    before = open_descriptors()
    assert TCPBridgeManager._port_already_used(port) is False
    assert open_descriptors() == before


@pytest.mark.parametrize("busy, found", [((), 9000), ((9000, 9001), 9002), ((9001,), 9000), ((9000, 9002), 9001)])
def test_the_port_search_climbs_from_the_default_port(listeners, free_defaults, busy, found):
    listeners(*busy)
    assert TCPBridgeManager._find_port("jupyter_lab") == found
    assert TCPBridgeManager._find_port(svc_name="jupyter_lab") == found


def test_the_port_search_gives_up_after_a_hundred_busy_ports(listeners):
    listeners(*range(5500, 5600))
    with pytest.raises(ConnectionError) as caught:
        TCPBridgeManager._find_port("mlflow")
    assert str(caught.value) == "Could not find a suitable local port in range 5500 - 5600"


def test_the_port_search_reads_the_table_before_testing_a_port(monkeypatch):
    tested = []
    monkeypatch.setattr(TCPBridgeManager, "_port_already_used", staticmethod(lambda port: tested.append(port)))
    with pytest.raises(KeyError):
        TCPBridgeManager._find_port("jupyter")
    assert tested == []
    # The class's own port test is the one the search asks (a replaced one counts).
    assert TCPBridgeManager._find_port("vscode") == 8080 and tested == [8080]


@pytest.mark.parametrize(
    "name, port",
    [
        ("jupyter_lab", 8888),
        ("Jupyter_lab", 8888),
        ("jupyter", 8888),
        ("JUPYTERHUB", 8888),
        ("mlflow", 5000),
        ("MLFLOW", 5000),
        ("mlflow-ui", 5000),
    ],
)
def test_the_fixed_default_ports(name, port):
    assert TCPBridgeManager.get_default_port(name) == port
    assert TCPBridgeManager.get_default_port(svc_name=name) == port


@pytest.mark.parametrize(
    "name, message",
    [("VSCODE", "Unknown service vscode"), ("my-jupyter", "Unknown service my-jupyter"), ("", "Unknown service ")],
)
def test_other_names_have_no_fixed_default_port(name, message):
    with pytest.raises(NotImplementedError) as caught:
        TCPBridgeManager.get_default_port(name)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "busy, names",
    [
        ((), []),
        ((8080, 4040), ["sparkui", "vscode"]),
        ((9001,), []),
        ((9000, 5500, 4040, 8501, 8080), ["jupyter_lab", "mlflow", "sparkui", "streamlit", "vscode"]),
    ],
)
def test_services_whose_default_port_is_busy_in_the_table_order(listeners, free_defaults, busy, names):
    listeners(*busy)
    assert TCPBridgeManager.get_used_port_service_names() == names


@pytest.mark.parametrize("args", [("jupyter_lab", None), ("x", "y")])
def test_stopping_a_known_service_is_not_supported(bridges, args):
    manager = TCPBridgeManager()
    with pytest.raises(NotImplementedError) as caught:
        manager.stop_known_service(*args)
    assert caught.value.args == ()
    assert manager.tcp_bridge_list == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_bridges_forward_until_the_registry_ends_them(fake_ssh, probe_server):
    """The registry with the module's own bridge class and the fake ssh: each bridge forwards its local port,
    and the registry's disconnects end every child."""
    ports = [free_port(), free_port()]
    manager = TCPBridgeManager()
    for n, port in enumerate(ports):
        manager.add_tcp_bridge(
            "mlflow", f"i-{n}", "127.0.0.1", "/keys/k.pem", probe_server.port, port, keep_alive=False
        )
        fake_ssh.wait_listening(n)
    assert [c.local_port for c in fake_ssh.calls] == ports
    assert all(TCPBridgeManager._port_already_used(port) for port in ports)
    manager.remove_tcp_bridge("i-0", "mlflow")
    fake_ssh.wait_ended(0)
    assert fake_ssh.call(1).alive and len(manager.tcp_bridge_list) == 1
    manager.disconnect_all_tcp_bridges()
    fake_ssh.wait_ended(1)
    assert len(manager.tcp_bridge_list) == 1
