"""sheet_hub's frame: the names its body binds and their order, the worksheet manager's namespace with every
operation's signature, construction and its fields, and a load that binds nothing of the modules loaded late."""

import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, STATIC, A, M, check_class  # noqa: E402

from norvanecore import sheet_hub  # noqa: E402
from norvanecore.local_dataset import LocalDataset  # noqa: E402
from norvanecore.sampling import SamplingSettings  # noqa: E402
from norvanecore.sheet_hub import WorksheetManager  # noqa: E402
from norvanecore.util import NVXTimer  # noqa: E402
from norvanecore.ws import Worksheet  # noqa: E402

MODULE = "norvanecore.sheet_hub"

MODULE_NAMES = [
    "os",
    "np",
    "pd",
    "WrangleC",
    "Step",
    "StepParam",
    "StepType",
    "core_settings_glbl",
    "get_logger",
    "Log",
    "ConnConf",
    "LocalDatasetConnConf",
    "EngConf",
    "InMemoryConnConf",
    "WorkerFileConnConf",
    "RunStepsRequest",
    "ProfileWSRequest",
    "api_hub_glbl",
    "CloudMachine",
    "CloudRegions",
    "K8sRegion",
    "OPResult",
    "Err",
    "CoreSpec",
    "LocalDataset",
    "WsFile",
    "NVXTimer",
    "PythonModuleNameValidator",
    "WebSocketClient",
    "APIFooter",
    "Worksheet",
    "ActivityLog",
    "ActivityState",
    "ColStats",
    "ColViewStat",
    "ActivityType",
    "SamplingSettings",
    "ModelSettingsParser",
    "WorksheetManager",
]

OPT_TEXT, RESULT = "'Optional[str]'", "'OPResult'"

MANAGER = [
    A("logger", ANY),
    M(
        "__init__",
        FUNCTION,
        "(self, ws: 'Optional[Worksheet]' = None, node: 'Optional[CloudMachine]' = None, running_on_node=False, "
        "sampling_settings: 'Optional[SamplingSettings]' = None)",
    ),
    M("has_others_comment_in_activities", PROPERTY, "(self) -> 'bool'"),
    M("create_worksheet", STATIC, "() -> 'Worksheet'"),
    M("add_sys_log_loading_success", FUNCTION, "(self, success_log_message: 'str')"),
    M("add_sys_log_success", FUNCTION, "(self, success_log_message: 'str')"),
    M("add_sys_log_err", FUNCTION, "(self, err_log_message: 'str')"),
    M("add_comment", FUNCTION, "(self, comment_text: 'str')"),
    M("success", FUNCTION, f"(self, msg: {OPT_TEXT} = None, details: {OPT_TEXT} = None) -> {RESULT}"),
    M("error", FUNCTION, f"(self, msg: {OPT_TEXT} = None, details: {OPT_TEXT} = None) -> {RESULT}"),
    M("_handle_auth", STATIC, "(step: 'Step') -> 'Tuple[Step, OPResult]'"),
    M("run_step", FUNCTION, f"(self, step: 'Step', dpc: 'Optional[WrangleC]' = None, record_step=True) -> {RESULT}"),
    M(
        "run_step_list",
        FUNCTION,
        "(self, step_list: 'List[Step]', dpc: 'Optional[WrangleC]' = None, reset_steps=False, record_step=True) "
        "-> 'List[OPResult]'",
    ),
    M("_upload_model_files", FUNCTION, f"(self, model_conf_path: 'str') -> {RESULT}"),
    M("run_step_list_on_node", FUNCTION, f"(self, step_list: 'List[Step]', reset_steps=False) -> {RESULT}"),
    M("has_node_only_step", STATIC, "(step_list: 'List[Step]') -> 'bool'"),
    M("get_unique_values", FUNCTION, "(self, col_name: 'str', rows_to_return: 'int')"),
    M("get_unique_values_count", FUNCTION, "(self, col_name: 'str') -> 'int'"),
    M("get_col_stats", FUNCTION, "(self, col_name: 'str') -> 'Optional[ColStats]'"),
    M(
        "load",
        FUNCTION,
        "(self, conn_conf: 'Optional[ConnConf]', node_eng_conf: 'Optional[EngConf]' = None, "
        f"encoding: {OPT_TEXT} = 'utf-8', estimated_row_count=0, pool=True) -> {RESULT}",
    ),
    M("_conn_conf_is_nvx_file", STATIC, "(conn_conf: 'ConnConf') -> 'bool'"),
    M("_load_from_node", FUNCTION, f"(self, load_step: 'Step', pool=True) -> {RESULT}"),
    M("_create_webs_gateway_if_needed", FUNCTION, "(self, pool=True)"),
    M(
        "_load_from_local",
        FUNCTION,
        f"(self, load_step: 'Step', encoding: {OPT_TEXT}, estimated_row_count: 'int') -> {RESULT}",
    ),
    M("_append_latency_activity_log", FUNCTION, "(self, webs_gateway: 'WebSocketClient')"),
    M("reset_col_view_stat_list", FUNCTION, "(self)"),
    M("refresh_col_view_stat", FUNCTION, "(self)"),
    M("reorder_col_view_index", FUNCTION, "(self)"),
    M("reset_steps", FUNCTION, "(self)"),
    M("load_df", FUNCTION, "(self, df, load_step: 'Optional[Step]' = None)"),
    M("update_df", FUNCTION, "(self, df: 'pd.DataFrame', df_meta: 'Optional[dict]' = None)"),
    M("_update_df_meta_total_rows", FUNCTION, "(self)"),
    M("update_df_meta", FUNCTION, "(self)"),
    M("update_steps", FUNCTION, "(self, new_step_list: 'List[Step]')"),
    M("get_steps_dict", FUNCTION, "(self) -> 'List[dict]'"),
    M("get_steps_from_dict", FUNCTION, "(self, step_dict_list: 'List[dict]')"),
    M(
        "export_to_xl",
        FUNCTION,
        f"(self, export_file_path: 'str', sampling_method: {OPT_TEXT} = 'ALL', "
        f"sample_size: 'Optional[int]' = 50000, for_xl_prep=True) -> {RESULT}",
    ),
    M("export_to_csv", FUNCTION, f"(self, file_path: 'str') -> {RESULT}"),
    M("export_to_json", FUNCTION, f"(self, file_path: 'str') -> {RESULT}"),
    M("import_from_xl", FUNCTION, "(self, import_file_path: 'str') -> 'Tuple[Optional[str], Optional[str], OPResult]'"),
    M("process_dp_commands", STATIC, "(dp_content: 'str') -> 'Tuple[List[Step], str]'"),
    M(
        "create_profile",
        FUNCTION,
        "(self, webs_gateway: 'WebSocketClient', profile_uuid: 'str', profile_title: 'str', "
        f"compare_to_original=False) -> {RESULT}",
    ),
    M("_replace_home_dir", FUNCTION, "(self)"),
    M("save_ws", FUNCTION, f"(self, dest_conn_conf: 'ConnConf', include_data: 'bool' = True) -> {RESULT}"),
    M("_filter_auth_from_steps", FUNCTION, "(self)"),
    M(
        "save_ws_to_local_path",
        FUNCTION,
        f"(self, file_path: 'str', sampling_method: {OPT_TEXT} = None, sample_size: 'Optional[int]' = None, "
        f"include_data: 'bool' = True) -> {RESULT}",
    ),
    M("clean_and_migrate_steps", FUNCTION, "(self)"),
    M("load_ws", FUNCTION, f"(self, source_conn_conf: 'ConnConf') -> {RESULT}"),
    M("get_code_friendly_ws_name", FUNCTION, "(self) -> 'str'"),
    M("delete", FUNCTION, "(self)"),
    M("_current_username", PROPERTY, "(self)"),
]


def test_manager_namespace_holds_every_operation_in_order():
    check_class(WorksheetManager, MANAGER, module=MODULE, annotations={"ws": "Worksheet"})
    assert WorksheetManager.logger is logging.getLogger("norvane.core")


def test_load_binds_its_names_in_order_and_nothing_of_the_late_modules(run_python):
    run = run_python("""
        import sys, threading
        # What the body binds from is loaded first: the module's own loading is what is watched.
        import numpy, pandas
        import norvanecore.wrangle, norvanecore.steps, norvanecore.core_settings, norvanecore.log_hub
        import norvanecore.api_base, norvanecore.api_def, norvanecore.api_hub, norvanecore.cloud_spec
        import norvanecore.core_spec, norvanecore.local_dataset, norvanecore.util, norvanecore.webs_gateway
        import norvanecore.webs_format, norvanecore.ws, norvanecore.sampling, norvanecore.model_settings_parser
        events = []
        WATCHED = ("socket.", "open", "subprocess.", "_thread.", "tempfile.")
        sys.addaudithook(lambda event, args: events.append(event) if event.startswith(WATCHED) else None)
        before = set(threading.enumerate())
        import norvanecore.sheet_hub as sheet_hub
        after = set(threading.enumerate())
        print(" ".join(k for k in vars(sheet_hub) if not k.startswith("__")))
        print(after == before, sorted(set(events)))
        # api_hub's own imports load the console gateway; nothing of it may be bound here.
        late = ("norvanecore.k8s_console_gateway", "norvanecore.file_transfer_desk")
        print([k for k, v in vars(sheet_hub).items() if getattr(v, "__module__", None) in late or
               getattr(v, "__name__", None) in late], "norvanecore.file_transfer_desk" in sys.modules)
    """).check()
    names, quiet, late = run.stdout.splitlines()
    assert names.split() == MODULE_NAMES
    assert quiet == "True []"
    assert late == "[] False"


# --- construction ----------------------------------------------------------------------------------------------


def fields(manager):
    return {
        name: getattr(manager, name)
        for name in (
            "running_on_node",
            "node",
            "webs_gateway",
            "df_meta",
            "_save_conn_conf",
            "process_uuid",
            "tab_name",
        )
    }


def test_a_manager_without_arguments_has_a_new_worksheet_and_empty_fields():
    manager = WorksheetManager()
    assert list(vars(manager)) == [
        "running_on_node",
        "ws",
        "node",
        "webs_gateway",
        "local_dataset",
        "df_meta",
        "timer",
        "_save_conn_conf",
        "process_uuid",
        "tab_name",
    ]
    assert type(manager.ws) is Worksheet and manager.ws.sampling_settings == SamplingSettings()
    assert fields(manager) == {
        "running_on_node": False,
        "node": None,
        "webs_gateway": None,
        "df_meta": None,
        "_save_conn_conf": None,
        "process_uuid": None,
        "tab_name": None,
    }
    assert type(manager.local_dataset) is LocalDataset and type(manager.timer) is NVXTimer
    assert manager.ws.activity_log_list == [] and manager.ws.step_list == []


class FalseWorksheet(Worksheet):
    def __bool__(self):
        return False


@pytest.mark.parametrize("given", [Worksheet, FalseWorksheet])
def test_a_given_worksheet_is_shared_not_copied(given):
    ws = given()
    first, second = WorksheetManager(ws), WorksheetManager(ws=ws)
    assert first.ws is ws and second.ws is ws
    first.ws.step_list.append("seen by both")
    assert ws.step_list == ["seen by both"]


@pytest.mark.parametrize("with_ws", [False, True])
def test_sampling_settings_replace_the_worksheets_own(with_ws):
    ws = Worksheet() if with_ws else None
    settings = SamplingSettings(sampling_method="TOP", sample_size_app=7)
    manager = WorksheetManager(ws, None, False, settings)
    assert manager.ws.sampling_settings is settings
    if with_ws:
        assert manager.ws is ws


def test_no_sampling_settings_leave_the_worksheets_own():
    ws = Worksheet()
    own = ws.sampling_settings
    assert WorksheetManager(ws, sampling_settings=None).ws.sampling_settings is own


def test_running_on_node_and_node_are_stored_as_passed():
    node, flag = object(), "yes"
    manager = WorksheetManager(node=node, running_on_node=flag)
    assert manager.node is node and manager.running_on_node is flag


def test_a_subclass_supplies_the_worksheet():
    made = []

    class Own(WorksheetManager):
        @staticmethod
        def create_worksheet():
            made.append(Worksheet())
            return made[-1]

    assert Own().ws is made[0]


@pytest.mark.parametrize("args, kwargs", [((None,) * 5, {}), ((), {"worksheet": None})])
def test_surplus_or_unknown_arguments_are_refused(args, kwargs):
    with pytest.raises(TypeError):
        WorksheetManager(*args, **kwargs)
