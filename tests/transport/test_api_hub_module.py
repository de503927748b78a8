"""How api_hub loads and what Python sees of its two classes: namespaces in definition order with their
signatures, the process-wide hub and its fields, the process clients it makes, the records it sends, and a
load that starts no thread and touches neither network nor disk (in a fresh interpreter)."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, STATIC, A, M, check_class  # noqa: E402
from gateway_helpers import k8s_machine, local_machine  # noqa: E402

import norvanecore.api_hub as hub  # noqa: E402
from norvanecore import api_def  # noqa: E402

FACADE = (
    "(self, request: 'NVXRequest', node: 'Optional[CloudMachine]' = None, process_id: 'Optional[int]' = None, "
    "webs_gateway: 'Optional[WebSocketClient]' = None, reconnect: 'bool' = True, auto_shutdown: 'bool' = True, "
    "compress: 'Optional[bool]' = None) -> "
)
NODE = "node: 'CloudMachine'"
TRIPLE = "'Tuple[Optional[WebSocketClient], Optional[int], OPResult]'"

API_HUB = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self)"),
    M(
        "api_get_webs_gateway",
        STATIC,
        "(node: 'CloudMachine', process_id: 'Optional[int]' = None, client_timeout_sec: 'Optional[int]' = None, "
        "os_pid: 'int' = -1) -> 'WebSocketClient'",
    ),
    M("get_str", FUNCTION, FACADE + "'Tuple[str, OPResult]'"),
    M("get_response", FUNCTION, FACADE + "'NVXResponse'"),
    M(
        "ping",
        FUNCTION,
        "(self, node: 'Optional[CloudMachine]' = None, process_id: 'Optional[int]' = None, "
        "webs_gateway: 'Optional[WebSocketClient]' = None, reconnect: 'bool' = True, auto_shutdown: 'bool' = True) "
        "-> 'Tuple[Optional[float], OPResult]'",
    ),
    M(
        "view_logs",
        FUNCTION,
        "(self, view_norvane_log: 'bool' = True, log_size_mb: 'int' = 10, node: 'Optional[CloudMachine]' = None, "
        "process_id: 'Optional[int]' = None, webs_gateway: 'Optional[WebSocketClient]' = None) "
        "-> 'Tuple[Optional[str], Optional[str], OPResult]'",
    ),
    M("is_webs_error", STATIC, "(op_result: 'OPResult') -> 'bool'"),
    M("get_df", FUNCTION, FACADE + "'Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]'"),
    M("get_op_result", FUNCTION, FACADE + "'OPResult'"),
    M(
        "start_multipart_node_to_app",
        FUNCTION,
        "(self, request: 'NVXRequest', "
        "node_to_app_receive_handler: 'Callable[[Any, Optional[OPResult], Optional[dict]], None]', "
        "node: 'Optional[CloudMachine]' = None, process_id: 'Optional[int]' = None, "
        "webs_gateway: 'Optional[WebSocketClient]' = None, reconnect: 'bool' = True, "
        "compress: 'Optional[bool]' = None) -> 'OPResult'",
    ),
    M(
        "upload_files",
        FUNCTION,
        "(self, client_path_list: 'List[str]', node_path: 'str', client_path_to_cut: 'Optional[str]' = None, "
        "recursive: 'bool' = False, skip_unmodified_files: 'bool' = True, node: 'Optional[CloudMachine]' = None, "
        "webs_gateway: 'Optional[WebSocketClient]' = None)",
    ),
    M(
        "download_files",
        FUNCTION,
        "(self, node_path_list: 'List[str]', client_dir_path: 'str', node_path_to_cut: 'Optional[str]' = None, "
        "recursive: 'bool' = False, skip_unmodified_files: 'bool' = True, node: 'Optional[CloudMachine]' = None, "
        "webs_gateway: 'Optional[WebSocketClient]' = None)",
    ),
    M(
        "clone_logs",
        STATIC,
        "(webs_gateway: 'Optional[WebSocketClient]' = None, node: 'Optional[CloudMachine]' = None, "
        "process_id: 'Optional[int]' = None) -> 'Optional[str]'",
    ),
    M(
        "launch_node",
        FUNCTION,
        "(self, region: 'CloudRegion', instance_type_def: 'CloudInstanceTypeDef', "
        "instance_config: 'CloudInstanceConfig', auth: 'Optional[CloudAuth]' = None, username: 'Optional[str]' = None, "
        "wait_until_ready: 'bool' = False, wait_until_cloud_provider_ready: 'bool' = False, "
        "auto_shut_down_minutes: 'Optional[int]' = None, additional_params: 'Optional[AdditionalParams]' = None) "
        "-> 'Tuple[Optional[CloudMachine], OPResult]'",
    ),
    M(
        "try_launch_node",
        FUNCTION,
        "(self, region: 'CloudRegion', auth: 'CloudAuth', instance_type_def: 'CloudInstanceTypeDef', "
        "instance_config: 'CloudInstanceConfig', wait_until_cloud_provider_ready: 'bool' = False) -> 'OPResult'",
    ),
    M(
        "_get_default_instance_template",
        FUNCTION,
        "(self, region: 'CloudRegion', auth: 'Optional[CloudAuth]', is_gpu: 'bool') -> 'Optional[InstanceTemplate]'",
    ),
    M("_check_for_ping_err", STATIC, "(op_result: 'OPResult')"),
    M(
        "wait_until_node_to_be_ready",
        FUNCTION,
        "(self, region: 'CloudRegion', instance_id: 'str', auth: 'Optional[CloudAuth]' = None, "
        "username: 'Optional[str]' = None, initial_wait_secs: 'Optional[int]' = None, "
        "wait_until_cloud_provider_ready: 'bool' = False) -> 'bool'",
    ),
    M(
        "start_node",
        FUNCTION,
        "(self, region: 'CloudRegion', auth: 'CloudAuth', instance_id: 'str', wait_until_cloud_provider_ready=False, "
        "reboot=False)",
    ),
    M("stop_node", FUNCTION, "(self, region: 'CloudRegion', auth: 'CloudAuth', instance_id: 'str')"),
    M(
        "terminate_node",
        FUNCTION,
        "(self, region: 'CloudRegion', auth: 'Optional[CloudAuth]', instance_id: 'str', "
        "stop_reason: 'Optional[str]' = None) -> 'OPResult'",
    ),
    M("_add_to_process_pool", FUNCTION, f"(self, {NODE})"),
    M("_add_to_process_pool_async", FUNCTION, f"(self, {NODE})"),
    M("_create_process", FUNCTION, f"(self, {NODE}) -> {TRIPLE}"),
    M("create_process", FUNCTION, f"(self, {NODE}, pool=True) -> {TRIPLE}"),
    M(
        "kill_process",
        FUNCTION,
        f"(self, {NODE}, process_id: 'int', kill_async=True, process_uuid: 'Optional[str]' = None) -> 'OPResult'",
    ),
    M("set_node", FUNCTION, f"(self, {NODE})"),
    M(
        "_kill_process_sync",
        FUNCTION,
        f"(self, {NODE}, process_id: 'int', process_uuid: 'Optional[str]' = None) -> 'OPResult'",
    ),
    M("kill_processes", FUNCTION, f"(self, {NODE}, process_id_list: 'List[int]', kill_async=True) -> 'OPResult'"),
    M("_kill_processes_sync", FUNCTION, f"(self, {NODE}, process_id_list: 'List[int]') -> 'OPResult'"),
    M("restart_node_svc", FUNCTION, f"(self, {NODE}, restart_reason_to_log: 'Optional[str]' = None) -> 'OPResult'"),
    M("replicate_node", FUNCTION, "(self, source_node: 'CloudMachine', target_node: 'CloudMachine') -> 'OPResult'"),
]

WEBS_GATEWAY_MANAGER = [
    M("__init__", FUNCTION, f"(self, {NODE})"),
    M("get_webs_gateway", FUNCTION, "(self) -> 'Tuple[Optional[WebSocketClient], OPResult]'"),
    M("delete", FUNCTION, "(self)"),
    M("delete_async", FUNCTION, "(self)"),
]


@pytest.mark.parametrize("cls, members", [(hub.APIHub, API_HUB), (hub.WebsGatewayManager, WEBS_GATEWAY_MANAGER)])
def test_class_shapes(cls, members):
    check_class(cls, members, module="norvanecore.api_hub")


def test_the_hub_shares_one_logger_and_refers_to_the_process_wide_services():
    from norvanecore.cloud_machine import cloud_manager_glbl
    from norvanecore.core_settings import core_settings_glbl
    from norvanecore.log_hub import Log, get_logger

    assert hub.APIHub.logger is get_logger(Log.CORE)
    second = hub.APIHub()
    for made in (hub.api_hub_glbl, second):
        assert vars(made) == {"core_settings": core_settings_glbl, "cloud_manager": cloud_manager_glbl}
        assert made.core_settings is core_settings_glbl and made.cloud_manager is cloud_manager_glbl
        assert made.logger is hub.APIHub.logger


@pytest.mark.parametrize(
    "kwargs, process_id, client_timeout_sec, os_pid",
    [
        ({}, 0, None, -1),
        ({"process_id": None}, 0, None, -1),
        ({"process_id": 0}, 0, None, -1),
        ({"process_id": 4, "client_timeout_sec": 2, "os_pid": 4711}, 4, 2, 4711),
    ],
)
def test_api_get_webs_gateway_makes_a_new_unconnected_client(kwargs, process_id, client_timeout_sec, os_pid):
    from norvanecore.webs_gateway import WebSocketClient

    node = k8s_machine()
    first = hub.APIHub.api_get_webs_gateway(node, **kwargs)
    second = hub.api_hub_glbl.api_get_webs_gateway(node, **kwargs)
    for client in (first, second):
        assert type(client) is WebSocketClient and client.node is node and client.webs is None
        assert (client.process_id, client.client_timeout_sec, client.os_pid) == (process_id, client_timeout_sec, os_pid)
    assert first is not second and first.uuid != second.uuid


def test_api_get_webs_gateway_passes_every_value_by_name(monkeypatch):
    made = []
    monkeypatch.setattr(hub, "WebSocketClient", lambda **kwargs: made.append(kwargs) or "client")
    node = local_machine()
    assert hub.APIHub.api_get_webs_gateway(node, 3) == "client"
    assert made == [{"node": node, "process_id": 3, "client_timeout_sec": None, "os_pid": -1}]


@pytest.mark.parametrize("platform, expected", [("darwin", True), ("linux", False), ("win32", False)])
def test_os_helper_is_mac_reads_the_platform_at_each_call(monkeypatch, platform, expected):
    from norvanecore.util import OSHelper

    monkeypatch.setattr(sys, "platform", platform)
    assert OSHelper.is_mac() is expected


@pytest.mark.parametrize(
    "record, name, fields",
    [
        (api_def.ViewLogsRequest(), "ViewLogs", {"view_norvane_log": True, "log_size_mb": 10}),
        (
            api_def.ViewLogsRequest(view_norvane_log=False, log_size_mb=2.5),
            "ViewLogs",
            {"view_norvane_log": False, "log_size_mb": 2.5},
        ),
        (api_def.CloneLogsRequest(), "CloneLogs", {}),
        (api_def.CreateProcessRequest(), "CreateProcess", {}),
        (
            api_def.KillProcessRequest(process_id=3, process_uuid="p-1"),
            "KillProcess",
            {"process_id": 3, "process_uuid": "p-1"},
        ),
        (api_def.KillProcessesRequest(process_id_list=[3, 4]), "KillProcesses", {"process_id_list": [3, 4]}),
        (api_def.RestartNodeSvcRequest(), "RestartNodeSvc", {"restart_reason_to_log": None}),
        (
            api_def.ReplicateNodeRequest(
                source_node_name="src", source_node_dns="src.example", source_node_pem_data="-----BEGIN KEY-----"
            ),
            "ReplicateNode",
            {
                "source_node_name": "src",
                "source_node_dns": "src.example",
                "source_node_pem_data": "-----BEGIN KEY-----",
            },
        ),
    ],
)
def test_request_records_travel_under_their_names(record, name, fields):
    assert record.name == name
    assert json.loads(record.model_dump_json()) == {"meta": {"meta_type": "Request", "meta_name": name}, **fields}


def test_the_replication_key_text_stays_out_of_the_record_text():
    record = api_def.ReplicateNodeRequest(
        source_node_name="src", source_node_dns="d", source_node_pem_data="SECRET-KEY"
    )
    assert "SECRET-KEY" not in repr(record) and "SECRET-KEY" not in str(record)


@pytest.mark.parametrize(
    "reply, process_id, os_pid",
    [
        ({"process_id": 5, "os_pid": 4711}, 5, 4711),
        ({"process_id": 5}, 5, None),
    ],
)
def test_create_process_response_reads_the_os_pid_when_the_worker_reports_it(reply, process_id, os_pid):
    response = api_def.CreateProcessResponse.model_validate(
        {"meta": {"meta_type": "Response", "meta_name": "CreateProcess"}, **reply}
    )
    assert (response.process_id, response.os_pid, response.op_result) == (process_id, os_pid, None)


def test_load_makes_the_hub_last_and_starts_no_thread_nor_touches_network_or_disk(run_python):
    run = run_python("""
        import gc, sys, threading
        # What the hub loads is loaded first: its own loading steps are what is watched.
        import base64, time, typing, pandas
        import norvanecore.log_hub, norvanecore.core_spec, norvanecore.core_settings, norvanecore.cloud_spec
        import norvanecore.cloud_machine, norvanecore.webs_gateway, norvanecore.instance_files_desk
        import norvanecore.api_base, norvanecore.api_def, norvanecore.util
        events = []
        WATCHED = ("socket.", "open", "os.", "shutil.", "subprocess.", "_thread.", "tempfile.")
        sys.addaudithook(lambda event, args: events.append(event) if event.startswith(WATCHED) else None)
        before = set(threading.enumerate())
        import norvanecore.api_hub as hub
        after = set(threading.enumerate())
        seen = sorted(set(events))
        print(" ".join(k for k in vars(hub) if not k.startswith("__")))
        print(after == before, seen)
        print(sum(type(o) is hub.APIHub for o in gc.get_objects()), type(hub.api_hub_glbl) is hub.APIHub)
        del sys.modules["norvanecore.api_hub"]
        import norvanecore.api_hub as again
        print(again is hub, again.api_hub_glbl is hub.api_hub_glbl)
    """).check()
    names, quiet, one, again = run.stdout.splitlines()
    assert names.split() == MODULE_NAMES
    assert quiet == "True []"
    assert one == "1 True"
    assert again == "True True"


MODULE_NAMES = [
    "base64",
    "threading",
    "time",
    "pd",
    "Any",
    "Callable",
    "List",
    "Optional",
    "Tuple",
    "get_logger",
    "Log",
    "OPResult",
    "CoreSpec",
    "core_settings_glbl",
    "CloudMachine",
    "CloudRegion",
    "CloudAuth",
    "CloudInstanceTypeDef",
    "CloudInstanceConfig",
    "NodeState",
    "InstanceTemplate",
    "AdditionalParams",
    "cloud_manager_glbl",
    "WebSocketClient",
    "InstanceFilesManager",
    "NVXRequest",
    "NVXResponse",
    "PingRequest",
    "ViewLogsRequest",
    "ViewLogsResponse",
    "CloneLogsRequest",
    "CreateProcessRequest",
    "CreateProcessResponse",
    "KillProcessRequest",
    "KillProcessesRequest",
    "RestartNodeSvcRequest",
    "ReplicateNodeRequest",
    "OSHelper",
    "APIHub",
    "WebsGatewayManager",
    "api_hub_glbl",
]
