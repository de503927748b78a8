"""The preset connection module's shape, the connection kinds, the provider interface and the factory that
picks a provider by the region's kind."""

import inspect

import pytest

from norvanecore import preset_conn
from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_machine import cloud_manager_glbl
from norvanecore.cloud_spec import AWSRegion, CloudRegion, K8sRegion, LocalRegion
from norvanecore.preset_conn import (
    K8sPresetConnectionProvider,
    LocalSavedPresetConnectionProvider,
    PresetConnectionLocalReaderWriter,
    PresetConnectionProvider,
    PresetConnectionProviderFactory,
    PresetConnectionType,
)

CLASSES = [
    "PresetConnectionLocalReaderWriter",
    "PresetConnectionType",
    "PresetConnectionProvider",
    "K8sPresetConnectionProvider",
    "LocalSavedPresetConnectionProvider",
    "PresetConnectionProviderFactory",
]
IMPORTED = [
    "uuid",
    "abstractmethod",
    "Enum",
    "Optional",
    "List",
    "Tuple",
    "cast",
    "ConnConf",
    "CloudRegion",
    "K8sRegion",
    "AWSRegion",
    "PresetConnection",
    "ModelsConnection",
    "WorkflowsConnection",
    "ExperimentConnection",
    "ObservabilityConnection",
    "cloud_manager_glbl",
    "PresetConnectionConfiguration",
    "core_settings_glbl",
    "get_logger",
    "Log",
    "OPResult",
    "K8sConsoleGateway",
]
OPERATIONS = ["get_conn_list", "create", "update", "get_conn", "delete_conn"]


def k8s_region():
    return K8sRegion(k8s_config=K8sConfig(host_url="http://console.example"))


def aws_region():
    return AWSRegion("us-east-1", "US East (N. Virginia)", "N. Virginia")


def test_module_binds_its_imports_then_the_six_classes_and_nothing_else():
    names = [name for name in vars(preset_conn) if not name.startswith("__")]
    assert names == IMPORTED + CLASSES
    import uuid

    assert preset_conn.uuid is uuid


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            PresetConnectionLocalReaderWriter,
            ["__init__", "get_connections", "add_connection", "update_connection", "delete_connection"],
        ),
        (PresetConnectionProvider, ["__init__"] + OPERATIONS),
        (K8sPresetConnectionProvider, ["__init__"] + OPERATIONS),
        (LocalSavedPresetConnectionProvider, OPERATIONS),
        (PresetConnectionProviderFactory, ["get_preset_conn_provider"]),
    ],
)
def test_classes_define_their_members_in_order(cls, members):
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == members


def test_connection_kinds_are_a_plain_enumeration_numbered_from_one():
    import enum

    assert [(m.name, m.value) for m in PresetConnectionType] == [
        ("DATA_CONNECTION", 1),
        ("WN_FILE", 2),
        ("MODEL", 3),
        ("WORKFLOW", 4),
        ("EXPERIMENT", 5),
        ("OBSERVABILITY", 6),
    ]
    assert type(PresetConnectionType) is enum.EnumType and not issubclass(PresetConnectionType, int)
    assert PresetConnectionType(4) is PresetConnectionType.WORKFLOW
    assert PresetConnectionType.WORKFLOW != 4


@pytest.mark.parametrize(
    "cls", [PresetConnectionProvider, K8sPresetConnectionProvider, LocalSavedPresetConnectionProvider]
)
@pytest.mark.parametrize(
    "operation, signature",
    [
        (
            "get_conn_list",
            "(self, preset_conn_type: 'Optional[PresetConnectionType]' = None) -> 'List[PresetConnection]'",
        ),
        (
            "create",
            "(self, name: 'str', conn_conf: 'ConnConf', tree_path: 'Optional[str]' = None, can_write=True) "
            "-> 'Tuple[Optional[str], OPResult]'",
        ),
        (
            "update",
            "(self, conn_uuid: 'str', name: 'str', conn_conf: 'ConnConf', tree_path: 'Optional[str]' = None, "
            "can_write=True) -> 'OPResult'",
        ),
        ("get_conn", "(self, conn_uuid: 'str') -> 'Tuple[Optional[PresetConnection], OPResult]'"),
        ("delete_conn", "(self, conn_uuid: 'str') -> 'OPResult'"),
    ],
)
def test_every_provider_declares_the_five_operations_alike(cls, operation, signature):
    assert str(inspect.signature(getattr(cls, operation))) == signature


def test_factory_is_one_static_operation():
    assert isinstance(vars(PresetConnectionProviderFactory)["get_preset_conn_provider"], staticmethod)
    assert (
        str(inspect.signature(PresetConnectionProviderFactory.get_preset_conn_provider))
        == "(region: 'CloudRegion') -> 'PresetConnectionProvider'"
    )


def test_base_provider_sets_its_four_attributes_in_order_and_owns_its_store():
    region = aws_region()
    first, second = PresetConnectionProvider(region), PresetConnectionProvider(region)
    assert list(vars(first)) == ["region", "cloud_manager", "conn_reader_writer", "logger"]
    assert first.region is region
    assert first.cloud_manager is cloud_manager_glbl and second.cloud_manager is cloud_manager_glbl
    assert isinstance(first.conn_reader_writer, PresetConnectionLocalReaderWriter)
    assert first.conn_reader_writer is not second.conn_reader_writer
    assert first.logger.name == "norvane.core"


@pytest.mark.parametrize(
    "operation, args",
    [
        ("get_conn_list", ()),
        ("get_conn_list", (PresetConnectionType.MODEL,)),
        ("create", ("orders", None)),
        ("create", ("orders", None, "/sales", False)),
        ("update", ("u-1", "orders", None)),
        ("get_conn", ("u-1",)),
        ("delete_conn", ("u-1",)),
    ],
)
def test_base_operations_are_marked_abstract_yet_callable_and_give_none(operation, args):
    assert getattr(PresetConnectionProvider, operation).__isabstractmethod__ is True
    assert getattr(PresetConnectionProvider(aws_region()), operation)(*args) is None


def test_store_holds_the_settings_and_the_core_logger():
    from norvanecore.core_settings import core_settings_glbl

    store = PresetConnectionLocalReaderWriter()
    assert list(vars(store)) == ["core_settings", "logger"]
    assert store.core_settings is core_settings_glbl and store.logger.name == "norvane.core"


def test_kubernetes_provider_keeps_the_region_itself_and_a_gateway_of_its_own():
    region = k8s_region()
    provider = K8sPresetConnectionProvider(region)
    assert list(vars(provider)) == ["region", "cloud_manager", "conn_reader_writer", "logger", "_client"]
    assert provider.region is region and provider._client.region is region
    assert K8sPresetConnectionProvider(region)._client is not provider._client


def test_kubernetes_provider_refuses_another_region_after_the_base_attributes(monkeypatch):
    seen = {}
    real_init = PresetConnectionProvider.__init__

    def init(self, region):
        real_init(self, region)
        seen.update(vars(self))

    monkeypatch.setattr(PresetConnectionProvider, "__init__", init)
    with pytest.raises(AssertionError) as raised:
        K8sPresetConnectionProvider(aws_region())
    assert str(raised.value) == "" and list(seen) == ["region", "cloud_manager", "conn_reader_writer", "logger"]


class SubK8sRegion(K8sRegion):
    pass


@pytest.mark.parametrize(
    "make, kind",
    [
        (k8s_region, K8sPresetConnectionProvider),
        (lambda: SubK8sRegion(k8s_config=K8sConfig(host_url="http://console.example")), K8sPresetConnectionProvider),
        (aws_region, LocalSavedPresetConnectionProvider),
    ],
)
def test_factory_builds_a_new_provider_of_the_region_kind(make, kind):
    region = make()
    first = PresetConnectionProviderFactory.get_preset_conn_provider(region)
    second = PresetConnectionProviderFactory.get_preset_conn_provider(region=region)
    assert type(first) is kind and first.region is region
    assert first is not second and first.conn_reader_writer is not second.conn_reader_writer
    assert first.cloud_manager is second.cloud_manager is cloud_manager_glbl


@pytest.mark.parametrize("region", [LocalRegion(), CloudRegion("k8s", "r", "Region", "R"), None])
def test_factory_refuses_every_other_region_naming_its_class(region):
    with pytest.raises(NotImplementedError) as raised:
        PresetConnectionProviderFactory.get_preset_conn_provider(region)
    assert str(raised.value) == "Unable to create PresetConnectionProvider for region type: " + str(type(region))
