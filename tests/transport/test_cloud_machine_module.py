"""How cloud_machine loads and what Python sees of its five classes: namespaces in definition order with
their signatures, the abstract operations and their base bodies, the resolution order, and a load that
imports nothing of the AWS SDK (in a fresh interpreter)."""

import abc
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ABSTRACT, FUNCTION, STATIC, A, M, check_class  # noqa: E402

import norvanecore.cloud_machine as cm  # noqa: E402

# The provider operations keep one signature in the base and in both kinds.
PROVIDER = [
    (
        "launch_node",
        "(self, instance_type_def: 'CloudInstanceTypeDef', instance_config: 'CloudInstanceConfig', "
        "auth: 'Optional[CloudAuth]' = None, username: 'Optional[str]' = None, dry_run=False, "
        "wait_until_cloud_provider_ready=False, auto_shut_down_minutes: 'int | None' = None, "
        "additional_params: 'Optional[AdditionalParams]' = None) "
        "-> 'Tuple[Optional[CloudMachine], OPResult]'",
    ),
    ("list_instances", "(self) -> 'Tuple[Optional[List[CloudMachine]], OPResult]'"),
    ("start_node", "(self, instance_id: 'str', wait_until_cloud_provider_ready=False, reboot=False)"),
    ("stop_node", "(self, instance_id: 'str')"),
    ("terminate_node", "(self, instance_id: 'str', stop_reason: 'Optional[str]' = None) -> 'OPResult'"),
    ("list_instance_templates", "(self, is_public: 'bool' = True) -> 'Tuple[List[InstanceTemplate], OPResult]'"),
    ("list_instance_types", "(self) -> 'Tuple[List[CloudInstanceTypeDef], OPResult]'"),
]
SIG = dict(PROVIDER)
REGION_AUTH = "self, region: 'CloudRegion', auth: 'Optional[CloudAuth]'"

NODE_MANAGER = [
    M("__init__", FUNCTION, "(self, region: 'CloudRegion') -> 'None'"),
    M("get_node_list", FUNCTION, "(self) -> 'List[CloudMachine]'"),
    M("set_node_list", FUNCTION, "(self, node_list: 'List[CloudMachine]')"),
    M("set_node", FUNCTION, "(self, node: 'CloudMachine')"),
    M("find_node_by_instance_id", FUNCTION, "(self, instance_id: 'str') -> 'Optional[CloudMachine]'"),
    M("find_node_by_uuid", FUNCTION, "(self, uuid: 'str') -> 'Optional[CloudMachine]'"),
    M("get_ready_node_next_in_line", FUNCTION, "(self) -> 'Optional[CloudMachine]'"),
    M("change_node_state", FUNCTION, "(self, instance_id: 'str', node_state: 'NodeState', ready: 'bool' = False)"),
    M("refresh_node", FUNCTION, "(self, node: 'CloudMachine') -> 'OPResult'"),
    M("refresh_node_list", FUNCTION, "(self) -> 'OPResult'"),
] + [M(name, ABSTRACT, sig) for name, sig in PROVIDER]

KEY_PAIR_MANAGER = [
    M(
        "create_key_pair",
        ABSTRACT,
        "(self, key_pair_name: 'str', username: 'Optional[str]') -> 'Tuple[Optional[str], OPResult]'",
    ),
    M("delete_key_pair", ABSTRACT, "(self, key_pair_name: 'str')"),
]

AWS_NODE_MANAGER = (
    [
        A("norvane_security_group_name", "norvane-security-group"),
        M("__init__", FUNCTION, "(self, region: 'CloudRegion', auth: 'AWSCloudAuth', username: 'str')"),
        M("_create_session", STATIC, "(auth: 'AWSCloudAuth') -> 'Session'"),
        M("_get_client", FUNCTION, "(self) -> 'BaseClient'"),
        M("list_instance_templates", FUNCTION, SIG["list_instance_templates"]),
    ]
    + [
        M(name, FUNCTION, SIG[name])
        for name in (
            "launch_node",
            "list_instances",
            "start_node",
            "stop_node",
            "terminate_node",
            "list_instance_types",
        )
    ]
    + [
        M(
            "create_key_pair",
            FUNCTION,
            "(self, key_pair_name: 'str', username: 'Optional[str]' = None) -> 'Tuple[Optional[str], OPResult]'",
        ),
        M("delete_key_pair", FUNCTION, "(self, key_pair_name: 'str')"),
        M("_check_and_get_security_group_id", FUNCTION, "(self) -> 'str'"),
        M("_get_security_group_id", FUNCTION, "(self, name: 'str') -> 'Optional[str]'"),
        M("_create_security_group", FUNCTION, "(self, name: 'str') -> 'str'"),
        M("_get_default_vpc_id", FUNCTION, "(self) -> 'str'"),
        M(
            "_list_inbound_security_group_rules",
            FUNCTION,
            "(self, security_group_id: 'str') -> 'List[SecurityGroupRule]'",
        ),
        M(
            "_add_inbound_security_group_rules",
            FUNCTION,
            "(self, security_group_id: 'str', rules: 'List[SecurityGroupRule]')",
        ),
        M("_add_not_existing_inbound_rules", FUNCTION, "(self, security_group_id: 'str')"),
    ]
)

K8S_NODE_MANAGER = [M("__init__", FUNCTION, "(self, region: 'K8sRegion')")] + [
    M(name, FUNCTION, sig) for name, sig in PROVIDER
]

CLOUD_MANAGER = [
    M("__init__", FUNCTION, "(self)"),
    M("get_node_list", FUNCTION, "(self, region: 'CloudRegion') -> 'List[CloudMachine]'"),
    M("set_node", FUNCTION, "(self, node: 'CloudMachine')"),
    M("get_node_manager", FUNCTION, "(self, region: 'CloudRegion') -> 'NodeManager'"),
    M("get_ready_node_next_in_line", FUNCTION, "(self, region: 'CloudRegion') -> 'Optional[CloudMachine]'"),
    M(
        "find_node_by_instance_id",
        FUNCTION,
        "(self, instance_id: 'str', region: 'CloudRegion') -> 'Optional[CloudMachine]'",
    ),
    M("find_node_by_uuid", FUNCTION, "(self, uuid: 'str', region: 'CloudRegion') -> 'Optional[CloudMachine]'"),
    M("refresh_node", FUNCTION, "(self, node: 'CloudMachine') -> 'OPResult'"),
    M("refresh_node_list", FUNCTION, f"({REGION_AUTH} = None, username: 'Optional[str]' = None) -> 'OPResult'"),
    M("_get_node_manager", FUNCTION, f"({REGION_AUTH} = None, username: 'Optional[str]' = None) -> 'NodeManager'"),
    M("_get_cached_node_manager", FUNCTION, "(self, region: 'Optional[CloudRegion]') -> 'Optional[NodeManager]'"),
    M("_cache_node_manager", FUNCTION, "(self, region: 'CloudRegion', node_manager: 'NodeManager')"),
    M("add_to_webs_gateway_pool", FUNCTION, "(self, webs_gateway: 'WebSocketClient')"),
    M("get_from_webs_gateway_pool", FUNCTION, "(self, node_uuid: 'str') -> 'Optional[WebSocketClient]'"),
    M(
        "flush_webs_gateway_pool",
        FUNCTION,
        "(self, node_uuid: 'Optional[str]', flush_all: 'bool' = False) -> 'List[int]'",
    ),
    M(
        "launch_node",
        FUNCTION,
        f"({REGION_AUTH}, instance_type_def: 'CloudInstanceTypeDef', instance_config: 'CloudInstanceConfig', "
        "username: 'Optional[str]' = None, wait_until_cloud_provider_ready: 'bool' = False, "
        "auto_shut_down_minutes: 'Optional[int]' = None, additional_params: 'Optional[AdditionalParams]' = None) "
        "-> 'Tuple[Optional[CloudMachine], OPResult]'",
    ),
    M(
        "try_launching_node",
        FUNCTION,
        f"({REGION_AUTH}, instance_type_def: 'CloudInstanceTypeDef', instance_config: 'CloudInstanceConfig', "
        "wait_until_cloud_provider_ready: 'bool' = False) -> 'OPResult'",
    ),
    M(
        "list_instances",
        FUNCTION,
        f"({REGION_AUTH} = None, username: 'Optional[str]' = None) -> 'Tuple[Optional[List[CloudMachine]], OPResult]'",
    ),
    M(
        "start_node",
        FUNCTION,
        f"({REGION_AUTH}, instance_id: 'str', wait_until_cloud_provider_ready: 'bool' = False, reboot: 'bool' = False)",
    ),
    M("stop_node", FUNCTION, f"({REGION_AUTH}, instance_id: 'str')"),
    M(
        "terminate_node",
        FUNCTION,
        f"({REGION_AUTH}, instance_id: 'str', stop_reason: 'Optional[str]' = None) -> 'OPResult'",
    ),
    M(
        "create_key_pair",
        FUNCTION,
        f"({REGION_AUTH}, key_pair_name: 'str', username: 'Optional[str]') -> 'Tuple[Optional[str], OPResult]'",
    ),
    M("delete_key_pair", FUNCTION, f"({REGION_AUTH}, key_pair_name: 'str')"),
    M(
        "list_current_instance_templates",
        FUNCTION,
        f"({REGION_AUTH} = None, is_public: 'bool' = True) -> 'Tuple[List[InstanceTemplate], OPResult]'",
    ),
    M(
        "list_instance_types",
        FUNCTION,
        "(self, region: 'CloudRegion') -> 'Tuple[List[CloudInstanceTypeDef], OPResult]'",
    ),
]


@pytest.mark.parametrize(
    "name, members, bases",
    [
        ("NodeManager", NODE_MANAGER, ("ABC",)),
        ("CloudKeyPairManager", KEY_PAIR_MANAGER, ("ABC",)),
        ("AWSNodeManager", AWS_NODE_MANAGER, ("NodeManager", "CloudKeyPairManager")),
        ("K8sNodeManager", K8S_NODE_MANAGER, ("NodeManager",)),
        ("CloudManager", CLOUD_MANAGER, ()),
    ],
)
def test_class_shapes(name, members, bases):
    cls = getattr(cm, name)
    check_class(
        cls,
        members,
        bases=tuple(getattr(cm, b) for b in bases) or (object,),
        metaclass=abc.ABCMeta if bases else type,
        module="norvanecore.cloud_machine",
    )


def test_resolution_order_and_roles():
    assert cm.AWSNodeManager.__mro__ == (cm.AWSNodeManager, cm.NodeManager, cm.CloudKeyPairManager, abc.ABC, object)
    assert issubclass(cm.AWSNodeManager, cm.CloudKeyPairManager)
    assert not issubclass(cm.K8sNodeManager, cm.CloudKeyPairManager)
    assert cm.AWSNodeManager.__abstractmethods__ == frozenset() == cm.K8sNodeManager.__abstractmethods__


class Complete(cm.NodeManager):
    """A node manager of the seven operations, each handing its call to the base body."""

    def launch_node(self, *args, **kwargs):
        return cm.NodeManager.launch_node(self, *args, **kwargs)

    def list_instances(self):
        return cm.NodeManager.list_instances(self)

    def start_node(self, *args, **kwargs):
        return cm.NodeManager.start_node(self, *args, **kwargs)

    def stop_node(self, instance_id):
        return cm.NodeManager.stop_node(self, instance_id)

    def terminate_node(self, *args, **kwargs):
        return cm.NodeManager.terminate_node(self, *args, **kwargs)

    def list_instance_templates(self, *args, **kwargs):
        return cm.NodeManager.list_instance_templates(self, *args, **kwargs)

    def list_instance_types(self):
        return cm.NodeManager.list_instance_types(self)


class KeyPairs(cm.CloudKeyPairManager):
    def create_key_pair(self, key_pair_name, username):
        return cm.CloudKeyPairManager.create_key_pair(self, key_pair_name, username)

    def delete_key_pair(self, key_pair_name):
        return cm.CloudKeyPairManager.delete_key_pair(self, key_pair_name)


@pytest.mark.parametrize("missing", [name for name, _ in PROVIDER])
def test_a_node_manager_missing_an_operation_cannot_be_made(missing):
    partial = type("Partial", (Complete,), {missing: abc.abstractmethod(lambda self, *a, **k: None)})
    with pytest.raises(TypeError, match=missing):
        partial(None)


@pytest.mark.parametrize("make", [lambda: cm.NodeManager(None), lambda: cm.CloudKeyPairManager()])
def test_the_abstract_classes_cannot_be_made(make):
    with pytest.raises(TypeError, match="abstract"):
        make()


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.launch_node("type", "config"),
        lambda m: m.launch_node("type", "config", "auth", "ann", True, True, 30, "params"),
        lambda m: m.list_instances(),
        lambda m: m.start_node("i-1"),
        lambda m: m.start_node("i-1", wait_until_cloud_provider_ready=True, reboot=True),
        lambda m: m.stop_node("i-1"),
        lambda m: m.terminate_node("i-1", stop_reason="done"),
        lambda m: m.list_instance_templates(is_public=False),
        lambda m: m.list_instance_types(),
    ],
)
def test_base_provider_bodies_do_nothing(call):
    manager = Complete("region")
    before = dict(vars(manager))
    assert call(manager) is None
    assert vars(manager).keys() == before.keys() and manager.get_node_list() == []


def test_base_key_pair_bodies_do_nothing_and_username_is_required():
    keys = KeyPairs()
    assert keys.create_key_pair("kp", None) is None and keys.delete_key_pair("kp") is None
    with pytest.raises(TypeError, match="username"):
        cm.CloudKeyPairManager.create_key_pair(keys, "kp")


MODULE_NAMES = [
    "logging",
    "threading",
    "ABC",
    "abstractmethod",
    "deepcopy",
    "List",
    "Optional",
    "Tuple",
    "TYPE_CHECKING",
    "PingRequest",
    "CloudSettingsManager",
    "CloudInstanceTypeDef",
    "CloudRegion",
    "CloudInstanceConfig",
    "CloudInstances",
    "CloudAuth",
    "AWSCloudAuth",
    "CloudMachine",
    "AWSCloudMachine",
    "NodeState",
    "SecurityGroupRule",
    "SecurityGroupRules",
    "InstanceTemplate",
    "K8sRegion",
    "AdditionalParams",
    "core_settings_glbl",
    "core_scope_glbl",
    "get_logger",
    "Log",
    "OPResult",
    "OPResultErrorCode",
    "CoreSpec",
    "K8sConsoleGateway",
    "ObjectMetaTextUtil",
    "WebSocketClient",
    "NodeManager",
    "CloudKeyPairManager",
    "aws_node_manager_client_lock",
    "AWSNodeManager",
    "K8sNodeManager",
    "CloudManager",
    "cloud_manager_glbl",
]


def test_load_imports_no_aws_sdk_and_makes_the_cloud_manager_last(run_python):
    run = run_python("""
        import sys, threading
        import norvanecore.cloud_machine as cm
        print(" ".join(k for k in vars(cm) if not k.startswith("__")))
        print([m for m in ("boto3", "botocore") if m in sys.modules])
        from norvanecore.cloud_machine import cloud_manager_glbl
        import norvanecore.cloud_machine as again
        print(cloud_manager_glbl is again.cloud_manager_glbl is cm.cloud_manager_glbl,
              type(cm.cloud_manager_glbl) is cm.CloudManager, cm.CloudManager() is not cm.cloud_manager_glbl)
        lock = cm.aws_node_manager_client_lock
        print(type(lock) is type(threading.Lock()), lock.locked())
        from norvanecore import api_def, webs_gateway, k8s_console_gateway, cloud_spec, util
        print(cm.PingRequest is api_def.PingRequest, cm.WebSocketClient is webs_gateway.WebSocketClient,
              cm.K8sConsoleGateway is k8s_console_gateway.K8sConsoleGateway,
              cm.NodeState is cloud_spec.NodeState, cm.ObjectMetaTextUtil is util.ObjectMetaTextUtil,
              cm.TYPE_CHECKING)
    """).check()
    names, sdk, same, lock, imported = run.stdout.splitlines()
    assert names.split() == MODULE_NAMES
    assert sdk == "[]"
    assert same == "True True True"
    assert lock == "True False"
    assert imported == "True True True True True False"
