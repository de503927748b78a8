"""WebSocketClient: construction, the connection's URL, headers, time-out, TLS and proxy by machine kind,
against a recorder and against the fake worker over ws, wss (server and mutual TLS) and the proxy."""

import base64
import datetime
import ssl
import sys
import types
import uuid

import pytest
import websocket as websocket_client

from gateway_helpers import Tokens, aws_machine, k8s_machine, local_machine, messages


@pytest.fixture
def gateway():
    from norvanecore import webs_gateway

    return webs_gateway


class Recorder:
    """Stands in for the websocket library: records each opening and hands out a fake connection."""

    def __init__(self):
        self.calls = []
        self.fail = None
        self.WebSocketConnectionClosedException = websocket_client.WebSocketConnectionClosedException
        self.WebSocketBadStatusException = websocket_client.WebSocketBadStatusException
        self.WebSocketProxyException = websocket_client.WebSocketProxyException

    def create_connection(self, url, **options):
        self.calls.append((url, options))
        if self.fail:
            raise self.fail
        return types.SimpleNamespace(connected=True, headers={}, close=lambda: None)


@pytest.fixture
def recorder(gateway, monkeypatch):
    r = Recorder()
    monkeypatch.setattr(gateway, "websocket", r)
    return r


def test_new_client_state(gateway):
    node = local_machine()
    c = gateway.WebSocketClient(node)
    assert uuid.UUID(c.uuid).version == 4
    assert c.node is node
    assert (c.ping_last_result_sec, c.process_id, c.os_pid, c.client_timeout_sec, c.webs) == (-1.0, 0, -1, None, None)
    assert c.core_settings is gateway.core_settings_glbl
    assert isinstance(c.last_request_time, datetime.datetime)
    assert (
        c.multi_part_app_to_node,
        c.multi_part_node_to_app,
        c.multi_part_node_to_app_receive_handler,
        c._local_dir_to_download_files,
        c._node_path_to_cut_for_download,
    ) == (False, False, None, None, None)
    assert c.refresh_system_stat_lock.acquire(blocking=False)
    assert gateway.WebSocketClient(node, process_id=0).process_id == 0
    given = gateway.WebSocketClient(node, 5, 2, 4321)
    assert (given.process_id, given.client_timeout_sec, given.os_pid) == (5, 2, 4321)
    assert gateway.WebSocketClient.logger.name == "norvane.core.websocket"


@pytest.mark.parametrize(
    "make_node, process_id, url, headers",
    [
        (lambda: local_machine(port=80), 3, "ws://127.0.0.1:80/w3/", []),
        (lambda: local_machine(port=50000), 7, "ws://127.0.0.1:50007/w7/", []),
        (lambda: local_machine(port=50000), None, "ws://127.0.0.1:50000/w0/", []),
        (lambda: aws_machine(port=80), 0, "ws://aws.example:80/w0/", []),
        (lambda: k8s_machine(token="tok-1"), 3, "wss://k8s.example:443/wn/wk-7/w3/", ["Authorization: Bearer tok-1"]),
        (lambda: k8s_machine(token=None), 1, "wss://k8s.example:443/wn/wk-7/w1/", []),
        (lambda: k8s_machine(token=""), 1, "wss://k8s.example:443/wn/wk-7/w1/", ["Authorization: Bearer "]),
        (lambda: local_machine(port=8443), 2, "wss://127.0.0.1:8443/w2/", []),
        # A Kubernetes worker's host is its console's host as the address was given ("https://k8s.example/").
        (lambda: k8s_machine(token=None, dns_address="k8s.example/"), 1, "wss://k8s.example:443/wn/wk-7/w1/", []),
    ],
    ids=[
        "port-80",
        "port-50000",
        "no-process-id",
        "aws-port-80",
        "k8s-token",
        "k8s-no-token",
        "k8s-empty-token",
        "other-port",
        "k8s-host-with-slash",
    ],
)
def test_url_and_headers_by_machine_kind(gateway, recorder, make_node, process_id, url, headers):
    c = gateway.WebSocketClient(make_node(), process_id=process_id)
    c.connect()
    ((got_url, options),) = recorder.calls
    assert (got_url, options["header"]) == (url, headers)
    assert ("sslopt" in options) == url.startswith("wss")


@pytest.mark.parametrize("token", ["s3cret\r\nX-Injected: 1", "s3cret\nX-Injected: 1", "s3cret\r"])
def test_a_token_with_a_line_break_adds_no_handshake_header(gateway, recorder, token):
    c = gateway.WebSocketClient(k8s_machine(token=token))
    with pytest.raises(ValueError, match="line break") as e:
        c.connect()
    assert recorder.calls == [] and c.webs is None and "s3cret" not in str(e.value)


def test_local_machine_inside_kubernetes_gets_the_worker_path_and_no_header(gateway, recorder, monkeypatch):
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1")
    node = local_machine(dns_address="localhost")
    node.instance_id = "loc-1"
    gateway.WebSocketClient(node, process_id=2).connect()
    ((url, options),) = recorder.calls
    assert (url, options["header"]) == ("ws://localhost:50002/wn/loc-1/w2/", [])


@pytest.mark.parametrize("timeout, expected", [(None, 7200), (0, 7200), (2, 2)])
def test_timeout(gateway, recorder, timeout, expected):
    gateway.WebSocketClient(local_machine(), client_timeout_sec=timeout).connect()
    assert recorder.calls[0][1]["timeout"] == expected


def test_no_node_fails_before_any_connection(gateway, recorder):
    c = gateway.WebSocketClient(None)
    with pytest.raises(AssertionError):
        c.connect()
    assert recorder.calls == []


@pytest.mark.parametrize(
    "dns_address, host, user, proxied, auth",
    [
        ("worker.example", "127.0.0.1", "proxy-user", True, ("proxy-user", "proxy pw")),
        ("worker.example", "127.0.0.1", "", True, None),
        ("worker.example", "ab", "proxy-user", False, None),
        ("localhost", "127.0.0.1", "proxy-user", False, None),
        ("192.168.1.20", "127.0.0.1", "proxy-user", False, None),
    ],
    ids=["with-user", "no-user", "host-too-short", "localhost", "private-address"],
)
def test_proxy_choice(gateway, recorder, settings_proxy_at, dns_address, host, user, proxied, auth):
    settings = gateway.core_settings_glbl
    settings_proxy_at(3128)
    settings.network__proxy_host = host
    settings.network__proxy_user = user
    gateway.WebSocketClient(local_machine(dns_address=dns_address)).connect()
    options = recorder.calls[0][1]
    if proxied:
        assert (options["http_proxy_host"], options["http_proxy_port"]) == (host, "3128")
        assert options.get("http_proxy_auth") == auth
    else:
        assert "http_proxy_host" not in options and options["http_no_proxy"] == ["*"]


def test_connect_again_discards_the_old_connection_and_a_failure_leaves_none(gateway, recorder):
    c = gateway.WebSocketClient(local_machine())
    c.connect()
    first = c.webs
    c.connect()
    assert c.webs is not first
    recorder.fail = ConnectionRefusedError(111, "refused")
    with pytest.raises(ConnectionRefusedError):
        c.connect()
    assert c.webs is None


def test_missing_certifi_is_logged_once_per_client(gateway, ws_logs, monkeypatch):
    monkeypatch.setitem(sys.modules, "certifi", None)
    c = gateway.WebSocketClient(local_machine())
    errors = [r for r in ws_logs.records if r.levelname == "ERROR" and r.name == "norvane.core.websocket"]
    assert c._certifi_cert_loc is None
    assert [r.getMessage() for r in errors] == ["Could not load certifi library"]
    assert errors[0].exc_info is not None


# --- against the fake worker -------------------------------------------------------------------------


def ping(client):
    from norvanecore.api_def import PingRequest

    return client.api_get_op_result(PingRequest())


def test_direct_local_connection_and_disconnect(client, worker):
    client.connect()
    assert client.webs.connected
    assert worker.handshakes[-1].path == f"/w{worker.process_id}/"
    client.disconnect()
    assert client.webs is not None and client.webs.connected is False
    assert ping(client).success  # the next request connects again


def test_unknown_path_is_refused_with_404(gateway, worker):
    # "/wn//w<n>/" names no worker.
    c = gateway.WebSocketClient(
        k8s_machine(port=50000, dns_address="127.0.0.1", instance_id="", token=None), process_id=worker.process_id
    )
    with pytest.raises(websocket_client.WebSocketBadStatusException) as e:
        c.connect()
    assert e.value.status_code == 404


def test_port_80_on_a_loopback_address(gateway, worker_session, worker):
    from peers.worker import serve_worker

    try:
        server = serve_worker(worker, 80, host="127.0.0.2")
    except OSError as e:
        pytest.skip(f"binding 127.0.0.2:80 was refused: {e}")
    try:
        c = gateway.WebSocketClient(local_machine(port=80, dns_address="127.0.0.2"), process_id=4)
        assert ping(c).success
        assert worker.handshakes[-1].path == "/w4/"
    finally:
        server.shutdown()


def test_kubernetes_bearer_header_reaches_the_handshake(gateway, worker):
    node = k8s_machine(port=50000, dns_address="127.0.0.1", token="tok-42")
    c = gateway.WebSocketClient(node, process_id=worker.process_id)
    assert ping(c).success
    shake = worker.handshakes[-1]
    assert shake.path == f"/wn/wk-7/w{worker.process_id}/"
    assert [v for k, v in shake.headers if k.lower() == "authorization"] == ["Bearer tok-42"]


def test_a_kubernetes_worker_on_a_console_host_written_with_a_trailing_slash(gateway, worker):
    node = k8s_machine(port=50000, dns_address="127.0.0.1/", token="tok-42")
    c = gateway.WebSocketClient(node, process_id=worker.process_id)
    assert ping(c).success
    assert worker.handshakes[-1].path == f"/wn/wk-7/w{worker.process_id}/"


def tls_client(gateway, worker, port, node=None):
    return gateway.WebSocketClient(node or local_machine(port=port, dns_address="localhost"))


def test_wss_trusts_the_bundle_and_checks_the_host_name(gateway, worker):
    c = tls_client(gateway, worker, worker.tls_port)
    c._certifi_cert_loc = worker.ca_file
    assert ping(c).success
    assert worker.handshakes[-1].path == "/w0/"
    # The certifi bundle does not hold the peer's CA.
    plain = tls_client(gateway, worker, worker.tls_port)
    result = ping(plain)
    assert result.error and "SSLCertVerificationError" in result.msg
    # The name in the URL must match the certificate.
    by_address = tls_client(
        gateway, worker, worker.tls_port, local_machine(port=worker.tls_port, dns_address="127.0.0.1")
    )
    by_address._certifi_cert_loc = worker.ca_file
    assert ping(by_address).error


def test_bypass_setting_switches_verification_off(gateway, worker, monkeypatch):
    settings = gateway.core_settings_glbl
    monkeypatch.setattr(settings, "network__bypass_ssl_verification", True)
    c = tls_client(gateway, worker, worker.tls_port, local_machine(port=worker.tls_port, dns_address="127.0.0.1"))
    assert ping(c).success


@pytest.fixture
def instances(tmp_path, monkeypatch):
    """An instances folder of the settings' own (this system refuses to name one)."""
    from norvanecore.core_settings import CoreSettings

    folder = tmp_path / "instances"
    monkeypatch.setattr(CoreSettings, "get_instances_dir", lambda self: str(folder))
    return folder


def test_aws_image_worker_uses_its_own_ca_and_client_certificate(gateway, worker, instances):
    import shutil

    (instances / "uuid-aws").mkdir(parents=True)
    shutil.copy(worker.ca_file, instances / "uuid-aws" / "srv_rootCA.pem")
    shutil.copy(worker.client_pem, instances / "uuid-aws" / "app_user.pem")
    # 127.0.0.1 is not the certificate's name: the host-name check is off on this path.
    c = gateway.WebSocketClient(aws_machine(port=worker.mtls_port, dns_address="127.0.0.1"))
    assert ping(c).success
    assert worker.handshakes[-1].path == "/w0/"
    # Without the client certificate in its place the connection cannot be made.
    (instances / "uuid-aws" / "app_user.pem").unlink()
    result = ping(c)
    assert result.error and result.msg == "Could not run Ping API (FileNotFoundError)"


def test_aws_image_worker_without_an_instances_folder(gateway):
    result = ping(gateway.WebSocketClient(aws_machine()))
    assert result.error and result.msg == "Could not run Ping API (NotImplementedError)"


def test_proxy_tunnels_to_the_worker(gateway, worker, settings_proxy_at):
    settings_proxy_at(worker.proxy.port)
    node = local_machine(dns_address="worker.example")
    c = gateway.WebSocketClient(node, process_id=worker.process_id)
    assert ping(c).success
    (request,) = worker.proxy.requests
    assert request.line == f"CONNECT worker.example:{worker.port} HTTP/1.1"
    assert request.authorization == "Basic " + base64.b64encode(b"proxy-user:proxy pw").decode()
    assert worker.handshakes[-1].path == f"/w{worker.process_id}/"


# The class's operations in definition order, with the parameters and defaults callers pass by name.
OPERATIONS = [
    (
        "__init__",
        "(self, node: 'CloudMachine', process_id: 'Optional[int]' = None, "
        "client_timeout_sec: 'Optional[int]' = None, os_pid: 'int' = -1)",
    ),
    ("reset_multi_part_state", "(self)"),
    ("_get_certifi_cert_loc", "(self) -> 'Optional[str]'"),
    ("connect", "(self)"),
    ("disconnect", "(self)"),
    ("_create_response_obj", "(nvx_response_name: 'str', nvx_response_dict: 'dict') -> 'NVXResponse'"),
    ("_send_message", "(self, message, footer_dict: 'Optional[dict]' = None, compress: 'Optional[bool]' = None)"),
    (
        "_api_primitive",
        "(self, request: 'NVXRequest', reconnect=True, compress: 'Optional[bool]' = None, "
        "start_multi_part_app_to_node=False, start_multi_part_node_to_app=False, retry_connecting=True)"
        " -> 'Tuple[Optional[str], Optional[dict], OPResult]'",
    ),
    (
        "api_get_response",
        "(self, request: 'NVXRequest', reconnect=True, auto_shutdown=True, compress=None) -> 'NVXResponse'",
    ),
    (
        "api_get_op_result",
        "(self, request: 'NVXRequest', reconnect=True, auto_shutdown=True, compress=None) -> 'OPResult'",
    ),
    (
        "api_get_str",
        "(self, request: 'NVXRequest', reconnect=True, auto_shutdown=True, compress=None)"
        " -> 'Tuple[Optional[str], OPResult]'",
    ),
    (
        "api_get_df",
        "(self, request: 'NVXRequest', reconnect=True, auto_shutdown=True, compress=None)"
        " -> 'Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]'",
    ),
    ("api_start_multipart_app_to_node", "(self, request: 'NVXRequest', reconnect=True, compress=None) -> 'OPResult'"),
    ("api_start_multipart_node_to_app", "(self, request: 'NVXRequest', reconnect=True, compress=None) -> 'OPResult'"),
    (
        "api_send_multipart_app_to_node",
        "(self, message, footer_dict: 'Optional[dict]' = None, compress: 'Optional[bool]' = None)",
    ),
    ("api_stop_multipart_app_to_node", "(self)"),
    ("_verbose_log_op_result", "(self, op_result: 'OPResult')"),
    (
        "_generate_path_for_node",
        "(node_path: 'str', client_path: 'str', client_path_to_cut: 'Optional[str]' = None) -> 'str'",
    ),
    (
        "_generate_path_for_local",
        "(node_path: 'str', client_path: 'str', node_path_to_cut: 'Optional[str]' = None) -> 'str'",
    ),
    (
        "api_upload_files",
        "(self, client_path_list: 'List[str]', node_dir_path: 'str', "
        "client_path_to_cut: 'Optional[str]' = None, recursive=False, skip_unmodified_files=True)",
    ),
    ("_send_file_in_chunks", "(self, client_path, path_for_node, modified_epoch: 'Optional[float]' = None)"),
    (
        "_api_download_files_request_handler",
        "(self, file_data, _: 'Optional[OPResult]', footer_dict: 'Optional[dict]')",
    ),
    (
        "api_download_files",
        "(self, node_path_list: 'List[str]', client_dir_path: 'str', "
        "node_path_to_cut: 'Optional[str]' = None, recursive=False, skip_unmodified_files=True)",
    ),
    ("refresh_system_stat", "(self) -> 'OPResult'"),
]


def test_operations_in_order(gateway):
    import inspect

    cls = gateway.WebSocketClient
    names = [n for n in vars(cls) if n == "__init__" or not n.startswith("__")]
    assert names == ["logger"] + [n for n, _ in OPERATIONS]
    static = {"_create_response_obj", "_generate_path_for_node", "_generate_path_for_local"}
    for name, signature in OPERATIONS:
        member = vars(cls)[name]
        assert isinstance(member, staticmethod) == (name in static), name
        assert str(inspect.signature(getattr(cls, name))) == signature, name
    assert [n for n in vars(gateway) if not n.startswith("_")][-1] == "WebSocketClient"
