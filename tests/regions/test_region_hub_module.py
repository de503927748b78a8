"""The region module: the names it binds in their order, and both classes, Region and regions, with every
member in the class's order, its kind, signature and help text; regions cannot be instantiated."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, STATIC, A, M, check_class  # noqa: E402

from norvanecore import region_hub  # noqa: E402
from norvanecore.region_hub import Region, regions  # noqa: E402

MODULE_NAMES = [
    "os",
    "copy",
    "json",
    "base64",
    "time",
    "datetime",
    "AddOn",
    "K8sConfig",
    "ModelPrefix",
    "ModelDeployment",
    "K8sAuthToken",
    "AppPrefix",
    "AppDeploymentSetting",
    "ModelMeta",
    "AppMeta",
    "AppHostGateway",
    "K8sCloudMachine",
    "K8sRegion",
    "InstanceTemplate",
    "CloudInstanceConfig",
    "CloudInstanceTypeDef",
    "AdditionalParams",
    "Connection",
    "core_settings_glbl",
    "core_scope_glbl",
    "CoreSpec",
    "get_logger",
    "Log",
    "K8sConsoleGateway",
    "K8sConsoleGatewayFactory",
    "ModelHostGateway",
    "JsonLoader",
    "NvxList",
    "Worker",
    "WorkerSize",
    "WorkerImage",
    "WorkflowDeployMgrFactory",
    "api_hub_glbl",
    "Region",
    "regions",
]


def _help(lines):
    """A help text as a docstring under a `def` reads."""
    return "\n" + "".join(f"        {line}\n" for line in lines) + "        "


REGION = [
    A("logger", ANY),
    M(
        "__init__",
        FUNCTION,
        "(self, url: 'str', email: 'str | None' = None, username: 'str | None' = None, "
        "refresh_token: 'str | None' = None, access_token: 'str | None' = None)",
    ),
    M("get_csv_header", FUNCTION, "(self) -> 'str'"),
    M("__str__", FUNCTION, "(self) -> 'str'"),
    M("__repr__", FUNCTION, "(self) -> 'str'"),
    M("__eq__", FUNCTION, "(self, other) -> 'bool'"),
    M("host_dns", PROPERTY, "(self) -> 'str'"),
    M("key", PROPERTY, "(self) -> 'str'"),
    M("is_default", PROPERTY, "(self) -> 'bool'"),
    M("_create_console_client", FUNCTION, "(self) -> 'K8sConsoleGateway'"),
    M("get_k8s_region", FUNCTION, "(self) -> 'K8sRegion'"),
    M("worker_list", PROPERTY, "(self) -> 'NvxList[Worker]'"),
    M("reload_worker_list", FUNCTION, "(self)"),
    M("get_default_worker_size", FUNCTION, "(self) -> 'str'"),
    M("get_default_worker_image", FUNCTION, "(self) -> 'str'"),
    M(
        "create_worker",
        FUNCTION,
        "(self, worker_config: 'str | dict | None' = None, wait_until_ready: 'bool' = True) -> 'Worker'",
    ),
    M("get_local_worker", FUNCTION, "(self, *args, **kwargs) -> 'Worker'"),
    M(
        "get_or_create_worker",
        FUNCTION,
        "(self, worker_config: 'str | dict | None' = None, *args, **kwargs) -> 'Worker'",
    ),
    M(
        "_launch_new_k8s_node",
        FUNCTION,
        "(self, cloud_worker_config: 'dict', wait_until_ready: 'bool' = True) -> 'K8sCloudMachine'",
    ),
    M("_create_worker", FUNCTION, "(self, config: 'dict', wait_until_ready: 'bool' = True) -> 'Worker'"),
    M("model_prefix_list", PROPERTY, "(self) -> 'NvxList[ModelPrefix]'"),
    M("model_list", PROPERTY, "(self) -> 'NvxList[ModelMeta]'"),
    M("app_list", PROPERTY, "(self) -> 'NvxList[AppMeta]'"),
    M("app_prefix_list", PROPERTY, "(self) -> 'NvxList[AppPrefix]'"),
    M("reload_model_prefix_list", FUNCTION, "(self)"),
    M("reload_model_list", FUNCTION, "(self)"),
    M("reload_app_list", FUNCTION, "(self)"),
    M("reload_app_prefix_list", FUNCTION, "(self)"),
    M("model_deployment_list", PROPERTY, "(self) -> 'NvxList[ModelDeployment]'"),
    M("app_deployment_setting_list", PROPERTY, "(self) -> 'NvxList[AppDeploymentSetting]'"),
    M("reload_model_deployment_list", FUNCTION, "(self)"),
    M("reload_app_deployment_setting_list", FUNCTION, "(self)"),
    M(
        "deploy_model",
        FUNCTION,
        "(self, deployment_key: 'str', prefix: 'str', model_name: 'str', model_dir: 'str | None' = None)",
    ),
    M(
        "deploy_app",
        FUNCTION,
        "(self, deployment_setting_key: 'str', prefix: 'str', app_name: 'str', "
        "app_dir: 'str | None' = None, visible_name: 'str | None' = None, "
        "description: 'str | None' = None, icon: 'str | None' = None) -> 'tuple[str, str]'",
    ),
    M(
        "deploy_workflow",
        FUNCTION,
        "(self, service_key: 'str', dag_key: 'str', files_path: 'str | None' = None, *args, **kwargs)",
    ),
    M("logout", FUNCTION, "(self)"),
    M("set_default", FUNCTION, "(self)"),
    M(
        "run_task",
        FUNCTION,
        "(self, code_dir_path: 'str', file_name: 'str', worker_config: 'str | dict | None' = None, *args, **kwargs)",
    ),
    M("get_model_api_session_token", FUNCTION, "(self, api_url: 'str', for_upload=False) -> 'str | None'"),
    M(
        "get_app_api_session_token",
        FUNCTION,
        "(self, api_url: 'str | None' = None, app_id: 'int | None' = None, for_upload=False) -> 'str | None'",
    ),
    M("addon_list", PROPERTY, "(self) -> 'NvxList[AddOn]'"),
    M("reload_addon_list", FUNCTION, "(self)"),
    M("get_addon", FUNCTION, "(self, key: 'str') -> 'AddOn | None'"),
    M("open_addon", FUNCTION, "(self, key: 'str')"),
    M(
        "get_worker",
        FUNCTION,
        "(self, worker_name_or_num: 'str | int') -> 'Worker | None'",
        doc=_help(
            [
                "Finds a worker in this region",
                ":param worker_name_or_num: E.g. Worker-123 or just 123",
                ":return: Worker, if found, else None",
            ]
        ),
    ),
    M(
        "get_connection",
        FUNCTION,
        "(self, uuid_or_name: 'str') -> 'Connection | None'",
        doc=_help(
            [
                "Finds the data source connection in the active region, available to the logged-in user.",
                ":param uuid_or_name: Globally unique id (uuid) or connection name.",
                "Please note that connection names are not unique and can be renamed later.",
                "For production deployments, prefer uuid.",
                ":return: Connection, if found, else None",
            ]
        ),
    ),
    M(
        "remove_worker_from_cache",
        FUNCTION,
        "(self, worker_name: 'str')",
        doc=_help(
            [
                "For internal use. Please use terminate_worker(), which will also remove from cache",
                ":param worker_name: Worker name to remove from cache",
                ":return: None",
            ]
        ),
    ),
    M(
        "terminate_worker",
        FUNCTION,
        "(self, worker_name_or_num: 'str | int', all_workers: 'bool' = False) -> 'bool'",
        doc=_help(
            [
                "Terminates a worker in this region",
                ":param worker_name_or_num: E.g. Worker-123 or just 123",
                ":param all_workers: If True, terminates all workers",
            ]
        ),
    ),
    M(
        "terminate_all_workers",
        FUNCTION,
        "(self) -> 'bool'",
        doc=_help(["Terminates all of your workers in this region."]),
    ),
    M("_Region__conn_list_sort_key", STATIC, "(conn: 'Connection') -> 'str'"),
    M("connection_list", PROPERTY, "(self) -> 'NvxList[Connection]'"),
    M("reload_connection_list", FUNCTION, "(self)"),
    M("worker_size_list", PROPERTY, "(self) -> 'NvxList[WorkerSize]'"),
    M("reload_worker_size_list", FUNCTION, "(self)"),
    M("_Region__worker_image_list_sort_key", STATIC, "(worker_image: 'WorkerImage') -> 'int'"),
    M("worker_image_list", PROPERTY, "(self) -> 'NvxList[WorkerImage]'"),
    M("reload_worker_image_list", FUNCTION, "(self)"),
    M("get_access_token", FUNCTION, "(self) -> 'str'"),
    M("get_refresh_and_access_token", FUNCTION, "(self) -> 'tuple[str, str]'"),
]
REGIONS = [
    A("_regions__last_region", None),
    M("__init__", FUNCTION, "(self)"),
    M("running_on_a_worker", STATIC, "() -> 'bool'"),
    M(
        "login",
        STATIC,
        "(url: 'str', email: 'str', password: 'str | None' = None, "
        "refresh_token: 'str | None' = None, save_password: 'bool' = False, "
        "access_token: 'str | None' = None, save_config: 'bool' = True, *args, **kwargs) -> 'Region'",
    ),
    M("logout", STATIC, "(region_key: 'str | None' = None, all_regions: 'bool' = False, *args, **kwargs)"),
    M("get_region_list", STATIC, "() -> 'NvxList[Region]'"),
    M("get_region", STATIC, "(region_key: 'str | None' = None, *args, **kwargs) -> 'Region'"),
    M("get_default_region", STATIC, "(*args, **kwargs) -> 'Region'"),
    M("current_region", STATIC, "(*args, **kwargs) -> 'Region'"),
    M("set_default_region", STATIC, "(region_key: 'str', *args, **kwargs) -> 'bool'"),
    M("region_factory", STATIC, "(worker_config: 'str | dict | None' = None) -> 'Region'"),
    M("get_local_worker", STATIC, "(*args, **kwargs) -> 'Worker'"),
    M("create_worker", STATIC, "(worker_config: 'str | dict | None' = None, *args, **kwargs) -> 'Worker'"),
    M("get_or_create_worker", STATIC, "(worker_config: 'str | dict | None' = None, *args, **kwargs) -> 'Worker'"),
    M(
        "run_task",
        STATIC,
        "(code_dir_path: 'str', file_name: 'str', worker_config: 'str | dict | None' = None, *args, **kwargs)",
    ),
]


def test_the_module_binds_its_names_in_order():
    own = [k for k in vars(region_hub) if not k.startswith("__")]
    assert own == MODULE_NAMES
    assert region_hub.datetime.__name__ == "datetime" and region_hub.datetime.__module__ == "datetime"


def test_region_has_every_member_in_order():
    check_class(Region, REGION, module="norvanecore.region_hub")
    assert Region.logger.name == "norvane.core.sdk"


def test_regions_has_every_static_method_in_order_and_the_remembered_region():
    check_class(
        regions, REGIONS, module="norvanecore.region_hub", annotations={"_regions__last_region": "Region | None"}
    )


@pytest.mark.parametrize("args, kwargs", [((None, 1), {}), ((), {"worker_config": None, "x": 1})])
def test_region_factory_takes_its_one_parameter_only(args, kwargs):
    with pytest.raises(TypeError):
        regions.region_factory(*args, **kwargs)


def test_the_facade_cannot_be_instantiated_and_a_subclass_names_itself():
    with pytest.raises(SystemError) as raised:
        regions()
    assert str(raised.value) == (
        "regions class cannot be instantiated. Please call methods directly, e.g. regions.some_method()"
    )
    mine = type("mine", (regions,), {})
    with pytest.raises(SystemError, match=r"^mine class cannot be instantiated\. .* e\.g\. mine\.some_method\(\)$"):
        mine()


@pytest.mark.parametrize("value, expected", [(None, False), ("wn-7", True), ("", True)])
def test_running_on_a_worker_follows_the_worker_variable(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    else:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", value)
    assert regions.running_on_a_worker() is expected
