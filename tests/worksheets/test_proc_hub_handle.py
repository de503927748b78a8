"""The process handle: the names the module binds and their order, the class with every operation's signature,
construction and its fields, the identity properties, the line and column forms, the context manager, the
finaliser and get_eng."""

import gc
import os
import sys
import weakref

import pandas as pd
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, STATIC, A, M, check_class  # noqa: E402

from norvanecore import proc_hub  # noqa: E402
from norvanecore.core_spec import NVXEng  # noqa: E402
from norvanecore.proc_hub import Process  # noqa: E402
from norvanecore.sheet_hub import WorksheetManager  # noqa: E402
from norvanecore.steps import Step, StepParam, StepType  # noqa: E402
from norvanecore.webs_gateway import WebSocketClient  # noqa: E402
from manager_helpers import local_machine  # noqa: E402
from proc_helpers import Procs, WorkerDouble, procs, records  # noqa: E402,F401

MODULE_NAMES = [
    "base64",
    "os",
    "sys",
    "datetime",
    "sleep",
    "List",
    "Optional",
    "cast",
    "Tuple",
    "TYPE_CHECKING",
    "Any",
    "pd",
    "ConnConf",
    "EngConf",
    "ConnConfFactory",
    "EngConfFactory",
    "LocalDatasetConnConf",
    "ExportDataRequest",
    "CreateModelRequest",
    "CreateModelResponse",
    "RegisterModelRequest",
    "SearchModelsRequest",
    "SearchModelsResponse",
    "ModelSearchResults",
    "ModelConfig",
    "HeartBeatRequest",
    "api_hub_glbl",
    "LocalCloudMachine",
    "CloudMachine",
    "K8sCloudMachine",
    "K8sRegion",
    "NVXEng",
    "CoreSpec",
    "OPResult",
    "get_logger",
    "Log",
    "Step",
    "StepType",
    "StepParam",
    "JsonLoader",
    "WebSocketClient",
    "APIFooter",
    "Worksheet",
    "ActivityState",
    "WorksheetManager",
    "Process",
]

S, OS = "'str'", "'Optional[str]'"

PROCESS = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self, node: 'CloudMachine', worker: 'Worker')"),
    M("proc_id", PROPERTY, "(self) -> 'int'"),
    M("os_pid", PROPERTY, "(self) -> 'int'"),
    M("conn_conf", PROPERTY, "(self) -> 'ConnConf | None'"),
    M("conn_info", PROPERTY, f"(self) -> {S}"),
    M("worker_name", PROPERTY, f"(self) -> {S}"),
    M("get_csv_header", FUNCTION, f"(self) -> {S}"),
    M("__str__", FUNCTION, f"(self) -> {S}"),
    M("__repr__", FUNCTION, "(self)"),
    M("__enter__", FUNCTION, "(self)"),
    M("__exit__", FUNCTION, "(self, *args)"),
    M("__del__", FUNCTION, "(self)"),
    M("_refresh_node_ws_state", FUNCTION, "(self, wait_for_free_sec: 'float' = 600.0)"),
    M("run_step", FUNCTION, "(self, step: 'Step', record_step=True)"),
    M("get_eng", STATIC, "(df) -> 'NVXEng'"),
    M("show_recorded_steps", FUNCTION, "(self)"),
    M("delete_recorded_steps", FUNCTION, "(self, *args)"),
    M("reset_recorded_steps", FUNCTION, "(self)"),
    M("run_recorded_steps", FUNCTION, "(self)"),
    M(
        "save_ws",
        FUNCTION,
        f"(self, file_path: {S}, sampling_method: {OS} = 'TOP', sample_size: 'Optional[int]' = 1000)",
    ),
    M("get_ws_activity_log", FUNCTION, f"(self) -> {S}"),
    M("show_logs", FUNCTION, "(self, raise_error_on_issues=True)"),
    M("show_issues", FUNCTION, "(self, raise_error_on_issues=True)"),
    M("is_local_norvane_svc_active", STATIC, "() -> 'bool'"),
    M("my_k8s_worker", PROPERTY, "(self) -> 'LocalCloudMachine | K8sCloudMachine'"),
    M("my_k8s_region", PROPERTY, "(self)"),
    M("get_model_api_session_token", FUNCTION, f"(self, api_url: {S}, for_upload=False) -> 'str | None'"),
    M(
        "_load_from_node",
        FUNCTION,
        "(self, conn_conf, node_eng_conf=None, encoding='utf-8', estimated_row_count=0, pool=True)",
    ),
    M("_save_on_node", FUNCTION, "(self, conn_conf)"),
    M("get_file_path_in_caller_stack", STATIC, f"(file_name_or_sub_path: {OS}) -> {S}"),
    M("show_head", FUNCTION, "(self)"),
    M("load", FUNCTION, "(self, conn_conf: 'dict | str | ConnConf', engine='AUTO')"),
    M("save", FUNCTION, "(self, connection: 'dict | str', timeout_min=600)"),
    M("delete_columns", FUNCTION, "(self, column_list: 'List[str]')"),
    M("rename_column", FUNCTION, f"(self, from_column_name: {S}, to_column_name: {S})"),
    M("rename_columns", FUNCTION, "(self, columns_dict: 'dict')"),
    M("change_column_type", FUNCTION, f"(self, column_name: {S}, column_type: {S})"),
    M("filter", FUNCTION, f"(self, filter_expression: {S})"),
    M("one_hot", FUNCTION, f"(self, column_name: {S}, column_prefix: {S})"),
    M("categorical_map", FUNCTION, f"(self, column_name: {S}, column_suffix: {S})"),
    M("split_column", FUNCTION, f"(self, column_name: {S}, split_using: {S})"),
    M("handle_missing", FUNCTION, f"(self, technique: {S}, custom_value: {S}, column_list: 'List[str] | None' = None)"),
    M("sort_column", FUNCTION, "(self, column_list: 'List[str]', ascending: 'Optional[List[bool]]' = None)"),
    M("group_by_column", FUNCTION, "(self, columns: 'List[str]', aggregation: 'dict')"),
    M("time_sample", FUNCTION, f"(self, date_column: {S}, summary_column: {S}, summary_method: {S}, frequency: {S})"),
    M("update_values", FUNCTION, f"(self, column_name: {S}, old_value: {S}, new_value: {S})"),
    M("run_formula", FUNCTION, f"(self, new_column_name: {S}, formula_expression: {S})"),
    M("run_custom_code", FUNCTION, "(self, custom_function)"),
    M("_load_snippet", FUNCTION, f"(self, snippet_name: {S}) -> \"Tuple['SnippetMeta', str]\""),
    M("run_snippet", FUNCTION, f"(self, snippet_name: {S}, **kwargs)"),
    M("run_custom_sql", FUNCTION, f"(self, custom_sql: {S}, sql_table_name: {S})"),
    M("_get_custom_function_code", STATIC, f"(custom_function) -> {S}"),
    M("build_model", FUNCTION, "(self, model_config: 'dict | str', timeout_min=300) -> 'Optional[ModelConfig]'"),
    M("register_model", FUNCTION, "(self)"),
    M("find_model", FUNCTION, f"(self, model_text: {S}) -> 'Optional[ModelSearchResults]'"),
    M(
        "predict",
        FUNCTION,
        f"(self, api_url: {S}, api_token: 'str | None' = None, column_names: 'list[str] | None' = None, "
        "new_column_name: 'str | None' = None, ground_truth_col: 'str | None' = None, model_id: 'int | None' = None, "
        "batch_size: 'int | None' = None, compression_algo: 'str | None' = None)",
    ),
    M(
        "predict_with_offline_model",
        FUNCTION,
        f"(self, column_names: 'Optional[List[str]]' = None, new_column_name: {OS} = None, "
        f"future_horizon: 'Optional[int]' = None, mlflow_model_uri: {OS} = None, model_conf_path: {OS} = None, "
        f"model_conf: {OS} = None, problem_type: {OS} = None)",
    ),
    M(
        "join",
        FUNCTION,
        f"(self, conn_conf: 'str | dict', left_key_col_name: {S}, right_key_col_name: {S}, right_ws_name=None, "
        "join_technique='Left', suffix_for_overlap='_right', summary_column=False)",
    ),
    M("_get_df_from_node", FUNCTION, "(self) -> 'pd.DataFrame'"),
    M("wait_until_done", FUNCTION, "(self, timeout_min=600)"),
    M("get_df_copy", FUNCTION, "(self, timeout_min=600) -> 'pd.DataFrame'"),
    M("kill", FUNCTION, "(self, kill_async=False)"),
    M("_start_heartbeat", FUNCTION, "(self)"),
    M("_heartbeat", FUNCTION, "(self)"),
]


def test_process_namespace_holds_every_operation_in_order():
    check_class(Process, PROCESS, module="norvanecore.proc_hub")
    assert Process.logger.name == "norvane.core.sdk"
    assert Process.__bases__ == (object,)


def test_load_binds_its_names_in_order_and_neither_worker_hub_nor_snippets(run_python):
    run = run_python("""
        import sys, threading
        before = set(threading.enumerate())
        import norvanecore.proc_hub as proc_hub
        print(" ".join(k for k in vars(proc_hub) if not k.startswith("__")))
        print(set(threading.enumerate()) == before,
              [m for m in ("norvanecore.worker_hub", "norvanecore.snippets_assist") if m in sys.modules])
        print(proc_hub.datetime.__module__, proc_hub.sleep.__module__, proc_hub.pd.__name__)
    """).check()
    names, quiet, origins = run.stdout.splitlines()
    assert names.split() == MODULE_NAMES
    assert quiet == "True []"
    assert origins == "datetime time pandas"


# --- construction and identity ------------------------------------------------------------------------------------


def test_construction_sets_the_fields_in_order_and_sends_nothing(worker):
    node, owner = local_machine(), WorkerDouble()
    proc = Process(node=node, worker=owner)
    assert list(vars(proc)) == [
        "worker",
        "sheet_hub",
        "async_op_issue_list",
        "alive",
        "_heart_beat_failure_count",
        "_Process__create_model_response",
    ]
    assert proc.worker is owner and type(proc.sheet_hub) is WorksheetManager
    assert proc.sheet_hub.node is node and proc.sheet_hub.webs_gateway is None and proc.sheet_hub.ws.step_list == []
    assert proc.async_op_issue_list == [] and proc.alive is False and proc._heart_beat_failure_count == 0
    assert proc._Process__create_model_response is None
    assert (proc.proc_id, proc.os_pid, proc.conn_conf, proc.conn_info) == (-1, -1, None, "")
    assert Process(local_machine(), owner).worker is owner  # by position too
    assert worker.requests() == []


def test_the_manager_is_made_with_the_node_by_keyword_alone(monkeypatch):
    calls = []

    class Manager:
        node = webs_gateway = None

        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(proc_hub, "WorksheetManager", Manager)
    node = local_machine()
    Process(node, None)
    assert calls == [((), {"node": node})]


@pytest.mark.parametrize(
    "process_id, os_pid, expected",
    [
        (7, 4242, (7, 4242)),
        (0, 4242, (-1, 4242)),  # the id itself is tested: 0 counts as none
        (None, 4242, (-1, 4242)),
        (7, "default", (7, -1)),  # a gateway built without an OS pid holds -1
        (7, None, (7, None)),  # os_pid passes the gateway's value on unchanged
    ],
)
def test_identity_comes_from_the_gateway(process_id, os_pid, expected):
    proc = Process(local_machine(), None)
    kwargs = {} if os_pid == "default" else {"os_pid": os_pid}
    proc.sheet_hub.webs_gateway = WebSocketClient(local_machine(), process_id=process_id, **kwargs)
    assert (proc.proc_id, proc.os_pid) == expected


@pytest.mark.parametrize("node, name", [(None, ""), ("machine", "wk-1")])
def test_worker_name_is_the_machine_name_or_empty(node, name):
    machine = local_machine() if node else None
    if machine is not None:
        machine.name = "wk-1"
    assert Process(machine, None).worker_name == name


class Conn:
    """A connection record that is falsy when asked (the properties test it for truth)."""

    def __init__(self, desc, truth=True):
        self.friendly_long_desc, self.truth = desc, truth

    def __bool__(self):
        return self.truth


@pytest.mark.parametrize("conn, info", [(None, ""), (Conn("orders table"), "orders table"), (Conn("x", False), "")])
def test_conn_info_is_the_loaded_connection_description(conn, info):
    proc = Process(local_machine(), None)
    if conn is not None:
        proc.sheet_hub.ws.step_list.append(Step(StepType.LOAD, step_params={StepParam.CONN_CONF: conn}))
    assert proc.conn_conf is conn and proc.conn_info == info


# --- printing -----------------------------------------------------------------------------------------------------


def printed(conn_desc="", name="wk-1", gateway=None):
    machine = local_machine()
    machine.name = name
    proc = Process(machine, None)
    if conn_desc:
        proc.sheet_hub.ws.step_list.append(Step(StepType.LOAD, step_params={StepParam.CONN_CONF: Conn(conn_desc)}))
    proc.sheet_hub.webs_gateway = gateway
    return proc


def test_a_fresh_handle_prints_its_defaults():
    proc = printed()
    assert proc.get_csv_header() == "proc_id,os_pid,alive,conn_info,worker_name"
    assert str(proc) == "-1,-1,False,,wk-1"
    assert repr(proc) == "proc_id: -1\nos_pid: -1\nalive: False\nconn_info: \nworker_name: wk-1"


@pytest.mark.parametrize(
    "conn_desc, name, line",
    [
        ("orders", "wk-1", "7,None,True,orders,wk-1"),
        ("two\nlines", "wk\r1", "7,None,True,two lines,wk 1"),  # line breaks become blanks
        ("a\r\nb", "wk-1", "7,None,True,a  b,wk-1"),
    ],
)
def test_the_line_holds_every_cell_as_text_without_line_breaks(conn_desc, name, line):
    proc = printed(conn_desc, name, WebSocketClient(local_machine(), process_id=7, os_pid=None))
    proc.alive = True
    shown = str(proc), repr(proc).splitlines()
    proc.alive = False  # no process 7 to kill at the end
    assert shown[0] == line
    assert shown[1] == [f"{h}: {v}" for h, v in zip(proc.get_csv_header().split(","), line.split(","))]


WARNING = "Header items do not match string items for Addon. Will return a simpler representation."


@pytest.mark.parametrize("conn_desc, name", [("orders, 2024", "wk-1"), ("orders", "wk,1")])
def test_a_comma_in_a_cell_gives_the_line_and_a_warning(sdk_logs, conn_desc, name):
    proc = printed(conn_desc, name)
    assert repr(proc) == str(proc)
    assert records(sdk_logs) == [("WARNING", WARNING)]


def test_the_fall_back_line_is_computed_anew(sdk_logs, monkeypatch):
    lines = iter(["a,b", "second"])
    monkeypatch.setattr(Process, "__str__", lambda self: next(lines))
    assert repr(printed()) == "second"


# --- the context manager, the finaliser and get_eng --------------------------------------------------------------


@pytest.fixture
def kills(monkeypatch):
    """Process.kill replaced by a recorder of (handle id, args, kwargs); kills.fail: an exception to raise."""

    class Kills(list):
        fail = None

    calls = Kills()

    def kill(self, *args, **kwargs):
        calls.append((id(self), args, kwargs))
        if calls.fail is not None:
            raise calls.fail

    monkeypatch.setattr(Process, "kill", kill)
    return calls


def test_a_with_block_kills_once_without_arguments_and_lets_its_error_through(kills):
    proc = Process(local_machine(), None)
    with pytest.raises(KeyError):
        with proc as entered:
            assert entered is proc and kills == []
            raise KeyError("in the block")
    assert kills == [(id(proc), (), {})]
    assert proc.__exit__(None, None, None) is None


def test_an_error_of_kill_leaves_the_with_statement(kills):
    kills.fail = RuntimeError("kill failed")
    with pytest.raises(RuntimeError, match="kill failed"):
        with Process(local_machine(), None):
            pass


def test_the_last_reference_going_kills_once_and_no_error_escapes(kills, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    gc.collect()  # handles of earlier tests go first
    kills.clear(), reported.clear()
    proc = Process(local_machine(), None)
    key = id(proc)
    del proc
    gc.collect()
    assert kills == [(key, (), {})] and reported == []
    kills.fail = RuntimeError("kill failed")
    proc = Process(local_machine(), None)
    del proc
    gc.collect()
    assert len(kills) == 2 and [type(e) for e in reported] == [RuntimeError]


def test_a_handle_whose_construction_failed_is_not_killed(kills, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))

    def refuse(**kwargs):
        raise OSError("no worksheet")

    monkeypatch.setattr(proc_hub, "WorksheetManager", refuse)
    gc.collect()
    kills.clear(), reported.clear()
    with pytest.raises(OSError, match="no worksheet"):
        Process(local_machine(), None)
    gc.collect()
    assert kills == [] and reported == []


def test_get_eng_is_the_engine_of_the_frame():
    assert Process.get_eng(pd.DataFrame({"a": [1]})) is NVXEng.PANDAS
    with pytest.raises(AttributeError, match=r"^DataFrame type \S*int unknown\.\nPlease use Pandas"):
        Process.get_eng(3)


# --- ending against the fake worker -------------------------------------------------------------------------------


def test_a_with_block_ends_the_worker_process_before_its_error_goes_on(procs, worker, sdk_logs):
    proc = procs.make(connected=True)
    pid, owner = proc.proc_id, proc.worker
    with pytest.raises(KeyError):
        with proc:
            raise KeyError("in the block")
    assert worker.killed == [(pid, None)]  # done when the block is left: the kill is synchronous
    assert proc.alive is False and owner.removed == [pid] and owner.proc_list == []
    sdk_logs.clear()
    proc.__del__()  # the later finalisation only logs
    assert worker.killed == [(pid, None)]
    assert records(sdk_logs) == [("INFO", "Process is already dead")]


def test_the_finaliser_of_a_live_handle_kills_its_worker_process(procs, worker):
    owner = WorkerDouble()
    proc = Process(local_machine(), owner)
    proc.sheet_hub.webs_gateway = procs.gateway()
    proc.alive = True
    pid = proc.proc_id
    del proc
    gc.collect()
    assert worker.killed == [(pid, None)] and owner.removed == [pid]


@pytest.mark.parametrize("connected", [False, True])
def test_the_factory_leaves_no_handle_to_a_later_collection(worker, connected):
    # A handle finalised by a collection inside a later test logs there ("Process is already dead").
    factory = Procs(worker)
    gc.disable()
    try:
        handle = weakref.ref(factory.make(connected=connected))
        factory.finish()
        del factory
        assert handle() is None
    finally:
        gc.enable()


@pytest.fixture
def earlier_tests_handle():
    """A handle an earlier test left, kept by a cycle with its owner, for the cyclic collector (kept off meanwhile)."""
    gc.disable()
    owner = WorkerDouble()
    owner.add(Process(local_machine(), owner))
    del owner
    yield
    gc.enable()


def test_a_capture_hears_no_finaliser_of_an_earlier_tests_handle(earlier_tests_handle, sdk_logs):
    gc.collect()  # a collection inside this test
    assert records(sdk_logs) == []
