"""Preset connections and the service connections of a region, in norvanecore.cloud_spec."""

import hashlib
import uuid

import pytest

from norvanecore import api_base
from norvanecore import cloud_spec as cs
from norvanecore.api_k8s import K8sConfig
from norvanecore.conf_model import PresetConnectionConfiguration
from shapes import FUNCTION, PROPERTY, STATIC, M, check_class

KINDS = [
    "is_model_connection",
    "is_workflow_connection",
    "is_experiment_connection",
    "is_observability_connection",
    "is_worker_node",
    "is_local_datasets",
]


# Looking a region up builds the process-wide region list; each test leaves it as it found it.
pytestmark = pytest.mark.usefixtures("region_list_kept")


@pytest.fixture
def k8s_region():
    return cs.K8sRegion(
        K8sConfig(username="ada", host_url="https://console.example", cluster_name="c1", region_name="eu"),
        "eu",
        "Europe",
        "EU",
    )


def true_kinds(conn):
    return [k for k in KINDS if getattr(conn, k)]


def test_plain_preset_connection(k8s_region):
    c = cs.PresetConnection("u-1", "Folder/Sales", k8s_region)
    assert list(vars(c)) == [
        "uuid",
        "conn_conf",
        "key",
        "region",
        "node_instance_id",
        "can_write",
        "editable",
        "ready",
        "owner_email",
    ]
    assert (c.conn_conf, c.has_conn_conf, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == (
        None,
        False,
        None,
        True,
        False,
        True,
        "?@?.?",
    )
    assert true_kinds(c) == [] and c.friendly_desc == "Europe / Folder/Sales"
    # A base record may name a worker machine without being a worker-file connection.
    assert cs.PresetConnection("u", "k", k8s_region, node_instance_id="i-1").node_instance_id == "i-1"
    with pytest.raises(AssertionError, match="^You must provide region for PresetConnection$"):
        cs.PresetConnection("u", "k", None)
    for name in ["friendly_desc", *KINDS]:
        with pytest.raises(AttributeError):
            setattr(c, name, True)


@pytest.mark.parametrize(
    "key, name, tree_path",
    [
        ("Models", "Models", None),
        ("", "", None),
        ("Workflow Services/train", "train", "Workflow Services/"),
        ("a/b/c", "c", "a/b/"),
        ("x/x", "x", "x/"),
        ("Folder/", "", "Folder/"),
    ],
)
def test_names_and_tree_paths(k8s_region, key, name, tree_path):
    c = cs.PresetConnection("u", key, k8s_region)
    assert (c.name, c.tree_path) == (name, tree_path)


def test_local_dataset_connection():
    conf = api_base.LocalDatasetConnConf(file_path="/data/a.csv")
    c = cs.LocalDatasetConnection(conf)
    assert (c.uuid, c.key, c.name, c.tree_path, c.conn_conf) == (
        "11111111-1111-1111-1111-111111111111",
        "Local Datasets",
        "Local Datasets",
        None,
        conf,
    )
    assert isinstance(c.region, cs.LocalRegion) and c.friendly_desc == "Local Dataset System / Local Datasets"
    assert true_kinds(c) == ["is_local_datasets"] and (c.editable, c.can_write) == (False, True)
    assert cs.LocalDatasetConnection.__mro__ == (cs.LocalDatasetConnection, cs.PresetConnection, object)
    with pytest.raises(TypeError):
        cs.LocalDatasetConnection()


def worker(region, ready, state=cs.NodeState.SHUTTING_DOWN, instance_id="i-7"):
    m = cs.K8sCloudMachine(region, instance_id, None, "u-7", "gpu-box", "10.0.0.7", None, state=state)
    m.ready = ready
    return m


@pytest.mark.parametrize("ready, key", [(True, "gpu-box Files"), (False, "gpu-box - Shutting Down")])
def test_worker_file_connection_of_a_machine(k8s_region, ready, key):
    m = worker(k8s_region, ready)
    c = cs.PresetConnection.from_node(m)
    assert type(c) is cs.WorkerFileConnection and isinstance(c.conn_conf, api_base.WorkerFileConnConf)
    assert (c.uuid, c.key, c.region, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == (
        "u-7",
        key,
        k8s_region,
        "i-7",
        True,
        False,
        ready,
        "?@?.?",
    )
    assert true_kinds(c) == ["is_worker_node"]
    m.ready = not ready
    assert c.ready is ready  # a snapshot of the machine


def test_worker_file_connection_refusals(k8s_region):
    conf = api_base.WorkerFileConnConf()
    with pytest.raises(AssertionError, match="^Node can not be None for a WorkerFileConnection$"):
        cs.WorkerFileConnection(conf, None)
    with pytest.raises(AssertionError, match="^Worker Node Connections must have node_instance_id$"):
        cs.PresetConnection.from_node(worker(k8s_region, True, instance_id=None))
    with pytest.raises(TypeError):
        cs.WorkerFileConnection(conf)


@pytest.mark.parametrize(
    "cloud, region_name, expected",
    [
        ("local", "local", ("local", "local")),
        ("AWS", "us-east-1", ("AWS", "us-east-1")),
    ],
)
def test_saved_local_and_aws_connections_come_back(cloud, region_name, expected):
    saved = PresetConnectionConfiguration(
        uuid="u-9",
        conn_conf={"conn_type": "S3", "endpoint_url": "http://s3"},
        key="Data/s3",
        cloud=cloud,
        region_name=region_name,
        can_write=False,
        owner_email="ada@example.com",
    )
    c = cs.PresetConnection.from_preset_conn_conf(saved)
    assert type(c) is cs.PresetConnection and (c.region.cloud, c.region.name) == expected
    assert isinstance(c.conn_conf, api_base.S3ConnConf) and c.conn_conf.endpoint_url == "http://s3"
    assert (c.uuid, c.key, c.can_write, c.editable, c.ready, c.owner_email, c.node_instance_id) == (
        "u-9",
        "Data/s3",
        False,
        True,
        True,
        "ada@example.com",
        None,
    )
    back = c.to_preset_conn_conf()
    assert back.model_dump(exclude={"conn_conf"}) == saved.model_dump(exclude={"conn_conf"})
    assert back.conn_conf is c.conn_conf


def test_saved_connection_of_an_unknown_region_fails():
    saved = PresetConnectionConfiguration(uuid="u", conn_conf=None, key="k", cloud="k8s", region_name="nowhere")
    with pytest.raises(SystemError, match="^Could not find k8s nowhere$"):
        cs.PresetConnection.from_preset_conn_conf(saved)


@pytest.fixture
def available_k8s_region(k8s_region):
    cs.CloudRegions._set_region_list([k8s_region])
    yield k8s_region
    cs.CloudRegions.reset_region_list()


def test_worker_file_round_trip_keeps_no_kind(available_k8s_region):
    c = cs.PresetConnection.from_node(worker(available_k8s_region, True))
    saved = c.to_preset_conn_conf()
    assert (saved.cloud, saved.region_name, saved.can_write, saved.key) == ("k8s", "eu", True, "gpu-box Files")
    back = cs.PresetConnection.from_preset_conn_conf(saved)
    assert type(back) is cs.PresetConnection and back.region is available_k8s_region
    assert (back.editable, back.ready, back.node_instance_id, back.conn_conf) == (True, True, None, c.conn_conf)


# --- service connections -------------------------------------------------------------------


def expected_uuid(text):
    return str(uuid.UUID(hashlib.md5(text.encode("utf-8")).hexdigest()))


SERVICES = [
    (cs.ModelsConnection, (), "-models", "is_model_connection", None),
    (
        cs.WorkflowsConnection,
        ("Workflow Services/train", "wf-1", "http://wf"),
        "-workflow-",
        "is_workflow_connection",
        "workflow_svc_key",
    ),
    (
        cs.ExperimentConnection,
        ("Experiment Services/é", "ex-1", "http://ex"),
        "-experiment-",
        "is_experiment_connection",
        "experiment_svc_key",
    ),
    (
        cs.ObservabilityConnection,
        ("Observability Services/o", "ob-1", "http://ob"),
        "-observability-",
        "is_observability_connection",
        "observability_svc_key",
    ),
]


@pytest.mark.parametrize("cls, args, suffix, kind, service_field", SERVICES, ids=lambda v: getattr(v, "__name__", None))
def test_service_connections(k8s_region, cls, args, suffix, kind, service_field):
    c = cls(k8s_region, *args)
    key = args[0] if args else "Models"
    hashed = k8s_region.hash_text + suffix + (key if args else "")
    assert c.uuid == expected_uuid(hashed) == (cls._create_uuid(k8s_region, *args[:1]))
    assert c.uuid == cls(k8s_region, *args).uuid
    assert (c.key, c.region, c.conn_conf, c.has_conn_conf, c.can_write, c.editable, c.ready, c.owner_email) == (
        key,
        k8s_region,
        None,
        False,
        True,
        False,
        True,
        "?@?.?",
    )
    assert true_kinds(c) == [kind]
    if service_field:
        assert (getattr(c, service_field), c.url) == args[1:]
        assert list(vars(c))[-2:] == [service_field, "url"]
        folder, _, name = key.rpartition("/")
        assert (c.name, c.tree_path) == (name, folder + "/")
        with pytest.raises(TypeError):
            cls(k8s_region, *args[:2])
        assert cls(region=k8s_region, key=key, url=args[2], **{service_field: args[1]}).uuid == c.uuid
    else:
        assert (c.name, c.tree_path) == ("Models", None)
    with pytest.raises(AssertionError):
        c.to_preset_conn_conf()
    with pytest.raises(AttributeError):
        setattr(c, kind, False)


def test_service_uuids_differ_by_kind_and_key(k8s_region):
    ids = {
        cls(k8s_region, "k", "s", "u").uuid
        for cls in (cs.WorkflowsConnection, cs.ExperimentConnection, cs.ObservabilityConnection)
    }
    ids |= {cs.WorkflowsConnection(k8s_region, "K", "s", "u").uuid, cs.ModelsConnection(k8s_region).uuid}
    assert len(ids) == 5


def test_service_uuid_comes_through_the_instance():
    class Fixed(cs.ModelsConnection):
        @staticmethod
        def _create_uuid(region):
            return "fixed"

    assert Fixed(cs.LocalRegion()).uuid == "fixed"
    with pytest.raises(AttributeError):
        cs.ModelsConnection(None)


# --- shapes ------------------------------------------------------------------------------------


def props(*names, ret="bool"):
    return [M(name, PROPERTY, f"(self) -> '{ret}'") for name in names]


def service(field, kind):
    return [
        M("__init__", FUNCTION, f"(self, region: 'K8sRegion', key: 'str', {field}: 'str', url: 'str') -> 'None'"),
        *props(kind),
        M("_create_uuid", STATIC, "(region: 'K8sRegion', key: 'str') -> 'str'"),
    ]


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            "PresetConnection",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, uuid: 'str', key: 'str', region: 'CloudRegion', conn_conf: "
                    "'Optional[ConnConf]' = None, node_instance_id: 'Optional[str]' = None, can_write=True, editable: "
                    "'bool' = False, ready: 'bool' = True, owner_email: 'str' = '?@?.?') -> 'None'",
                ),
                *props("has_conn_conf", *KINDS),
                M("from_node", STATIC, "(node: 'CloudMachine') -> \"'PresetConnection'\""),
                M(
                    "from_preset_conn_conf",
                    STATIC,
                    "(preset_conn_conf: 'PresetConnectionConfiguration') -> \"'PresetConnection'\"",
                ),
                M("to_preset_conn_conf", FUNCTION, "(self) -> 'PresetConnectionConfiguration'"),
                *props("friendly_desc", "name", ret="str"),
                *props("tree_path", ret="Optional[str]"),
            ],
        ),
        (
            "LocalDatasetConnection",
            [
                M("__init__", FUNCTION, "(self, conn_conf: 'ConnConf') -> 'None'"),
                *props("is_local_datasets"),
            ],
        ),
        (
            "WorkerFileConnection",
            [
                M("__init__", FUNCTION, "(self, conn_conf: 'ConnConf', node: 'CloudMachine') -> 'None'"),
                *props("is_worker_node"),
            ],
        ),
        (
            "ModelsConnection",
            [
                M("__init__", FUNCTION, "(self, region: 'K8sRegion') -> 'None'"),
                *props("is_model_connection"),
                M("_create_uuid", STATIC, "(region: 'K8sRegion') -> 'str'"),
            ],
        ),
        ("WorkflowsConnection", service("workflow_svc_key", "is_workflow_connection")),
        ("ExperimentConnection", service("experiment_svc_key", "is_experiment_connection")),
        ("ObservabilityConnection", service("observability_svc_key", "is_observability_connection")),
    ],
)
def test_shapes(cls, members):
    bases = (object,) if cls == "PresetConnection" else (cs.PresetConnection,)
    check_class(getattr(cs, cls), members, bases=bases)
