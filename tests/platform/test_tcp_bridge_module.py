"""How tcp_bridge loads and what Python sees of its two classes: the namespace in order, the class attributes,
every operation in the class's order with its kind and signature, and a load that starts no thread or process and
needs no service-start record (in a fresh interpreter)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, STATIC, A, M, check_class  # noqa: E402

import norvanecore.tcp_bridge as tb  # noqa: E402

IMPORTED = [
    "os",
    "signal",
    "socket",
    "subprocess",
    "threading",
    "time",
    "webbrowser",
    "List",
    "Optional",
    "Tuple",
    "get_logger",
    "Log",
    "CoreSpec",
    "core_settings_glbl",
    "CloudMachine",
    "api_hub_glbl",
]
PORTS = "remote_port: 'int', local_port: 'int', keep_alive: 'bool' = True, open_browser: 'bool' = False"
BRIDGE_ARGS = f"svc_name: 'str', instance_id: 'str', host_dns: 'str', key_path: 'str', {PORTS}"
NODE = "svc_name: 'str', node: 'CloudMachine'"
START = "auto_start_after_failure: 'bool' = False, singleton_service_per_node: 'bool' = True"


def test_namespace_holds_the_imported_names_then_the_two_classes():
    assert [k for k in vars(tb) if not k.startswith("__")] == IMPORTED + ["TCPBridge", "TCPBridgeManager"]
    from norvanecore import api_hub, core_settings, log_hub

    assert tb.core_settings_glbl is core_settings.core_settings_glbl and tb.api_hub_glbl is api_hub.api_hub_glbl
    assert tb.get_logger is log_hub.get_logger


def test_bridge_class_shape():
    check_class(
        tb.TCPBridge,
        [
            A("logger", ANY),
            A("core_settings", ANY),
            M("__init__", FUNCTION, f"(self, {BRIDGE_ARGS}, compress=True)"),
            M("__del__", FUNCTION, "(self)"),
            M("test_tcp_connection_on_port", STATIC, "(local_port: 'int') -> 'bool'"),
            M("test_tcp_connection", FUNCTION, "(self) -> 'bool'"),
            M("test_http_connection_on_port", STATIC, "(local_port: 'int') -> 'bool'"),
            M("get_k8s_ext_service_suffix", STATIC, "(svc_name: 'str') -> 'str'"),
            M(
                "generate_ext_svc_url",
                STATIC,
                "(svc_name: 'str', node: 'CloudMachine', url_suffix: 'str' = '', token_auth_required=False) -> 'str'",
            ),
            M("test_remote_http_connection", STATIC, "(http_url: 'str', headers: 'Optional[dict]' = None) -> 'bool'"),
            M("test_http_connection", FUNCTION, "(self) -> 'bool'"),
            M("_connect_worker", FUNCTION, "(self)"),
            M("connect", FUNCTION, "(self)"),
            M("disconnect", FUNCTION, "(self)"),
            M("_keep_alive_async", FUNCTION, "(self)"),
        ],
        module="norvanecore.tcp_bridge",
    )


def test_manager_class_shape():
    check_class(
        tb.TCPBridgeManager,
        [
            A("logger", ANY),
            A("SELF_STARTING_SERVICES", ["sparkui", "streamlit"]),
            M("__init__", FUNCTION, "(self, dark_mode: 'bool' = True)"),
            M("add_tcp_bridge", FUNCTION, f"(self, {BRIDGE_ARGS}, compress: 'bool' = True)"),
            M("remove_tcp_bridge", FUNCTION, "(self, instance_id: 'str', svc_name: 'str')"),
            M("_port_already_used", STATIC, "(port: 'int') -> 'bool'"),
            M("_kill_existing_tunnel_for_singleton_svc", FUNCTION, f"(self, {NODE}) -> 'int'"),
            M("_find_port", STATIC, "(svc_name: 'str') -> 'int'"),
            M("start_known_service", FUNCTION, f"(self, {NODE}, {START}) -> 'Tuple[int, Optional[dict]]'"),
            M(
                "is_svc_connection_healthy",
                FUNCTION,
                f"(self, {NODE}, url_suffix: 'str' = '', need_http_connection: 'bool' = True) -> 'Tuple[bool, int]'",
            ),
            M(
                "get_or_start_known_service",
                FUNCTION,
                f"(self, {NODE}, {START}, url_suffix: 'str' = '') -> 'Tuple[bool, int, Optional[dict]]'",
            ),
            M("get_default_port", STATIC, "(svc_name: 'str') -> 'int'"),
            M("disconnect_all_tcp_bridges", FUNCTION, "(self, instance_id: 'Optional[str]' = None)"),
            M("stop_known_service", FUNCTION, f"(self, {NODE})"),
            M("get_used_port_service_names", STATIC, "() -> 'List[str]'"),
        ],
        module="norvanecore.tcp_bridge",
    )


def test_class_attributes_are_the_core_logger_and_the_process_settings():
    from norvanecore.core_settings import core_settings_glbl

    assert tb.TCPBridge.logger.name == "norvane.core" and tb.TCPBridgeManager.logger is tb.TCPBridge.logger
    assert tb.TCPBridge.core_settings is core_settings_glbl


def test_load_starts_nothing_and_needs_no_start_records(run_python):
    run = run_python("""
        import threading
        import norvanecore.api_def as api_def
        del api_def.StartExtSvcRequest, api_def.StartExtSvcResponse
        before = threading.active_count()
        import norvanecore.tcp_bridge as tb
        print(threading.active_count() - before, hasattr(tb, "InstanceFilesManager"))
    """).check()
    assert run.stdout.split() == ["0", "False"]
