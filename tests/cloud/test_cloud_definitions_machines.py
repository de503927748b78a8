"""Worker machine records and their kinds, security rules and machine-image templates of
norvanecore.cloud_spec: what each operation answers."""

import abc
import datetime

import pytest

from norvanecore import cloud_spec as cs
from norvanecore.api_k8s import K8sConfig
from norvanecore.webs_format import SysCmd
from shapes import FUNCTION, PROPERTY, STATIC, A, M, check_class

GiB = 1073741824


# Looking a region up builds the process-wide region list; each test leaves it as it found it.
pytestmark = pytest.mark.usefixtures("region_list_kept")


@pytest.fixture
def aws_region():
    return cs.AWSRegion("us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia")


@pytest.fixture
def k8s_region():
    return cs.K8sRegion(
        K8sConfig(username="ada", host_url="https://console.example", cluster_name="c1", region_name="eu"),
        "eu",
        "Europe",
        "EU",
    )


def machine(region, **kw):
    args = dict(region=region, instance_id="i-1", instance_type_def=None, uuid="u-1", name="w1", dns_address="10.0.0.5")
    args.update(kw)
    return cs.CloudMachine(**args)


def test_new_machine_record(aws_region):
    m = machine(aws_region)
    assert list(vars(m)) == [
        "uuid",
        "instance_id",
        "name",
        "region",
        "instance_type_def",
        "dns_address",
        "state",
        "instance_profile_name",
        "key_pair_name",
        "port",
        "_ready",
        "system_stat",
        "version",
        "process_id_list",
        "instance_config",
        "additional_params",
    ]
    assert (m.port, m.state, m.ready, m.system_stat, m.version, m.process_id_list) == (
        443,
        cs.NodeState.UNKNOWN,
        False,
        None,
        None,
        [],
    )
    assert m.state is cs.NodeState.UNKNOWN and m.process_id_list is not machine(aws_region).process_id_list
    assert (m.instance_type_def.instance_type, m.total_mem_gb, m.cpu_cores, m.gpu_cores) == ("m5.large", 0.0, 0.0, 0.0)
    assert m.free_mem_percentage is None
    assert str(m) == (
        "CloudMachine : instance_id : i-1, region : AWS US East (N. Virginia), "
        "instance_type_def: m5.large, state: Unknown"
    )
    assert m.short_desc == "AWS N. Virginia w1 (i-1)"
    assert m.get_ready_description() == "Not Ready"
    m.ready = True
    assert m.ready and m.get_ready_description() == "Ready"
    with pytest.raises(NotImplementedError, match="^Child node class must implement free tier logic$"):
        m.is_free_tier
    with pytest.raises(AttributeError):
        m.is_running = True
    assert m.get_jwt_access_token() is None and m.get_jwt_access_token(60) is None
    assert not (m.is_local_container or m.is_aws_ami or m.is_k8s)


def test_equality_by_instance_id_and_no_hash(aws_region, k8s_region):
    a = machine(aws_region)
    assert a == machine(k8s_region, name="other", state=cs.NodeState.RUNNING)
    assert a != machine(aws_region, instance_id="i-2") and a != "i-1"
    for unhashable in (a, cs.LocalCloudMachine(region=aws_region), cs.SecurityGroupRule(1, 2, "tcp")):
        with pytest.raises(TypeError):
            hash(unhashable)


def test_dictionary_form(aws_region):
    m = machine(aws_region, state=cs.NodeState.RUNNING, key_pair_name="kp")
    m.system_stat = stat = {SysCmd.FREE_MEMORY: 5}
    d = m.to_dict()
    assert d == {
        "region": aws_region.to_dict(),
        "instance_id": "i-1",
        "instance_type_cloud": "AWS",
        "instance_type_name": "m5.large",
        "uuid": "u-1",
        "name": "w1",
        "dns_address": "10.0.0.5",
        "state": "Running",
        "key_pair_name": "kp",
        "system_stat": stat,
    }
    assert d["system_stat"] is stat


STATE_TESTS = [
    "is_running",
    "is_inactive",
    "is_active",
    "is_terminated",
    "can_be_terminated",
    "can_start",
    "can_stop",
    "can_reboot",
    "can_reset",
]
# For each state, the tests that hold (on a machine that is not a Kubernetes one).
STATE_TABLE = {
    "UNKNOWN": {"can_be_terminated"},
    "PENDING": {"is_active", "can_be_terminated"},
    "STARTING": {"is_active", "can_be_terminated"},
    "RUNNING": {"is_running", "is_active", "can_be_terminated", "can_stop", "can_reboot", "can_reset"},
    "STOPPING": {"is_inactive", "can_be_terminated"},
    "SHUTTING_DOWN": {"is_inactive"},
    "STOPPED": {"is_inactive", "can_be_terminated", "can_start"},
    "TERMINATED": {"is_inactive", "is_terminated"},
    "CAPACITY_NOT_AVAILABLE": {"can_be_terminated"},
    "FAILED": {"can_be_terminated"},
}


@pytest.mark.parametrize("state", list(STATE_TABLE))
def test_state_tests(aws_region, k8s_region, state):
    m = machine(aws_region, state=cs.NodeState[state])
    assert {t for t in STATE_TESTS if getattr(m, t)} == STATE_TABLE[state]
    k8s = cs.K8sCloudMachine(k8s_region, "i-1", None, "u", "n", "d", None, state=cs.NodeState[state])
    assert {t for t in STATE_TESTS if getattr(k8s, t)} == STATE_TABLE[state] - {"can_start", "can_stop", "can_reboot"}


# system_stat, then the figures: processes, max, free processes, free bytes, free GiB, disk total, disk free,
# free disk %
CAPACITY = [
    (None, (None, None, None, None, None, None, None, None)),
    ({}, (None, None, None, None, None, None, None, None)),
    ({SysCmd.PROCESS_MEMORY_LIST: [], SysCmd.MAX_PROCESS_COUNT: 4}, (None, 4, None, None, None, None, None, None)),
    (
        {SysCmd.PROCESS_MEMORY_LIST: [{}, {}, {}], SysCmd.MAX_PROCESS_COUNT: "4"},
        (3, 4, 1, None, None, None, None, None),
    ),
    ({SysCmd.PROCESS_MEMORY_LIST: [{}] * 5, SysCmd.MAX_PROCESS_COUNT: 4.9}, (5, 4, -1, None, None, None, None, None)),
    (
        {SysCmd.MAX_PROCESS_COUNT: 0, SysCmd.FREE_MEMORY: 0, SysCmd.DISK_TOTAL: 0, SysCmd.DISK_FREE: 0},
        (None, 0, None, None, None, None, None, None),
    ),
    (
        {SysCmd.FREE_MEMORY: int(1.5 * GiB), SysCmd.DISK_TOTAL: 200, SysCmd.DISK_FREE: 25},
        (None, None, None, int(1.5 * GiB), 1.5, 200, 25, 12.5),
    ),
    ({SysCmd.FREE_MEMORY: str(3 * GiB // 20)}, (None, None, None, 3 * GiB // 20, 0.1, None, None, None)),
]
FIGURES = [
    "processes_count",
    "max_process_count",
    "free_process_count",
    "free_mem_bytes",
    "free_mem_gb",
    "disk_total",
    "disk_free",
    "disk_free_percentage",
]


@pytest.mark.parametrize("stat, expected", CAPACITY)
def test_capacity_figures(aws_region, stat, expected):
    m = machine(aws_region)
    m.system_stat = stat
    got = tuple(getattr(m, f) for f in FIGURES)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("free_gib, expected", [(1.5, 9.0), (2, 12.0), (None, None)])
def test_free_memory_percentage_rounds_half_to_even(aws_region, free_gib, expected):
    m = machine(aws_region, instance_type_def=cs.CloudInstanceTypeDef("AWS", "x", 1, 4, 16, 0, None, None, [], [], 0.0))
    m.system_stat = {SysCmd.FREE_MEMORY: int(free_gib * GiB)} if free_gib else None
    assert m.total_mem_gb == 16 and m.free_mem_percentage == expected
    assert type(m.free_mem_percentage) is type(expected)


def test_statistics_values_that_int_refuses_raise(aws_region):
    m = machine(aws_region)
    m.system_stat = {SysCmd.MAX_PROCESS_COUNT: None, SysCmd.FREE_MEMORY: "lots"}
    with pytest.raises(TypeError):
        m.max_process_count
    with pytest.raises(ValueError):
        m.free_mem_bytes


def test_process_stat(aws_region):
    m = machine(aws_region)
    assert m.get_process_stat(3) == (None, None)
    m.system_stat = {
        SysCmd.PROCESS_MEMORY_LIST: [
            {"used_memory": 1},
            {"process_id": 3, "used_memory": "10"},
            {"process_id": 7},
            {"process_id": "8", "used_memory": 1},
        ]
    }
    assert [m.get_process_stat(p) for p in (7, 3, 8, 9)] == [(7, None), (3, 10), (None, None), (None, None)]


@pytest.mark.parametrize(
    "address, local",
    [
        ("localhost", True),
        ("127.0.0.1", True),
        ("10.0.3.7", True),
        ("172.16.5.5", True),
        ("192.168.1.20", True),
        ("local", True),
        ("10.1.2.3", False),
        ("172.17.0.2", False),
        ("", False),
        ("LOCALHOST", False),
        ("ec2-1-2-3-4.compute.amazonaws.com", False),
    ],
)
def test_has_local_dns(aws_region, address, local):
    assert machine(aws_region, dns_address=address).has_local_dns() is local


# --- machine kinds ---------------------------------------------------------------------------


def test_local_machine_defaults(aws_region, monkeypatch):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    m = cs.LocalCloudMachine(region=aws_region)
    assert (m.instance_id, m.uuid, m.name, m.dns_address, m.state, m.use_proxy, m.port) == (
        "localhost",
        "localhost",
        "localhost",
        "localhost",
        cs.NodeState.UNKNOWN,
        False,
        50000,
    )
    assert m.instance_type_def is cs.CloudInstances.find("local", "local.container")
    assert (m.instance_profile_name, m.key_pair_name) == (None, None)
    assert m.has_local_dns() and m.is_local_container and not m.is_k8s and not m.is_aws_ami
    assert m.is_free_tier is False
    assert m.port == SysCmd.INTERNAL_PORT_RANGE_BEGIN


def test_local_machine_without_a_region_takes_the_local_region():
    # The available list holds Kubernetes regions only; the local region is found all the same.
    m = cs.LocalCloudMachine()
    assert isinstance(m.region, cs.LocalRegion) and m.port == 50000


def test_local_machine_without_the_local_type_fails(aws_region, monkeypatch):
    monkeypatch.setattr(cs.CloudInstances, "instance_type_list", [])
    with pytest.raises(SystemError, match="^Could not find local local.container$"):
        cs.LocalCloudMachine(region=aws_region)


@pytest.mark.parametrize(
    "kw, port",
    [
        ({}, 50000),
        ({"port": 8080}, 50000),
        ({"port": 8080, "use_proxy": True}, 8080),
        ({"use_proxy": True}, 80),
        ({"use_proxy": 0}, 50000),
    ],
)
def test_local_machine_port(aws_region, kw, port):
    assert cs.LocalCloudMachine(region=aws_region, **kw).port == port


@pytest.mark.parametrize(
    "env, given, expected",
    [(None, None, "localhost"), ("pod-7", None, "pod-7"), ("", None, ""), ("pod-7", "", ""), (None, "i-9", "i-9")],
)
def test_local_machine_instance_id(aws_region, monkeypatch, env, given, expected):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    if env is not None:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", env)
    assert cs.LocalCloudMachine(region=aws_region, instance_id=given).instance_id == expected


@pytest.mark.parametrize(
    "total, cores, expected",
    [
        (16 * GiB, 8, (16 * GiB, 16.0, 8)),
        (int(1.25 * GiB), "2", (int(1.25 * GiB), 1.25, 2)),
        (1, None, (1, 0.0, None)),
        (0, 0, (None, None, None)),
        (str(2 * GiB), 4.0, (2 * GiB, 2.0, 4)),
    ],
)
def test_local_machine_figures_from_statistics(aws_region, total, cores, expected):
    m = cs.LocalCloudMachine(region=aws_region)
    assert (m.total_mem_bytes, m.total_mem_gb, m.cpu_cores, m.free_mem_percentage) == (None, None, None, None)
    m.system_stat = {SysCmd.TOTAL_MEMORY: total, SysCmd.CPU_CORES: cores}
    assert (m.total_mem_bytes, m.total_mem_gb, m.cpu_cores) == expected


def test_local_machine_under_kubernetes(aws_region, monkeypatch):
    m = cs.LocalCloudMachine(region=aws_region, state=cs.NodeState.STOPPED)
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    assert not m.is_k8s and m.can_start
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "")
    assert m.is_k8s and not m.can_start


def test_aws_machine(aws_region, k8s_region):
    free = cs.AWSCloudMachine(aws_region, "i-1", cs.CloudInstances.find("AWS", "t3.micro"), "u", "n", "d")
    assert (free.port, free.is_aws_ami, free.is_k8s, free.is_local_container, free.is_free_tier) == (
        443,
        True,
        False,
        False,
        True,
    )
    assert not cs.AWSCloudMachine(
        aws_region, "i-1", cs.CloudInstances.find("AWS", "m5.large"), "u", "n", "d"
    ).is_free_tier
    lower = cs.AWSRegion("us-east-1", "l", "s")
    lower.cloud = "aws"
    for region in (lower, k8s_region):
        with pytest.raises(AssertionError):
            cs.AWSCloudMachine(region, "i-1", None, "u", "n", "d")
    with pytest.raises(TypeError):
        cs.AWSCloudMachine(aws_region, "i-1", None, "u", "n")


# The machine's region check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "region check": """
        from norvanecore import cloud_spec as cs
        r = cs.CloudRegion("k8s", "eu", "l", "s")
        assert cs.AWSCloudMachine(r, "i-1", None, "u", "n", "d").port == 443
        m = cs.K8sCloudMachine(r, "i-1", None, "u", "n", "d", None)
        try:
            m.get_jwt_access_token()
        except AttributeError:
            pass
        else:
            raise SystemExit("no error")
    """,
}


def test_aws_machine_region_check_is_an_assertion(optimized_checks):
    optimized_checks["region check"].check()


class TokenDesk:
    def __init__(self):
        self.asked = []

    def get_access_token(self, *args):
        self.asked.append(args)
        return "tok-%d" % len(self.asked)


def test_k8s_machine(k8s_region):
    desk = TokenDesk()
    m = cs.K8sCloudMachine(k8s_region, "i-1", None, "u", "n", "d", desk, 8443)
    assert (m.token_desk, m.port, m.is_k8s, m.is_aws_ami, m.is_local_container, m.is_free_tier) == (
        desk,
        8443,
        True,
        False,
        False,
        False,
    )
    assert m.instance_type_def.instance_type == "m5.large"
    assert (m.get_jwt_access_token(), m.get_jwt_access_token(120)) == ("tok-1", "tok-2")
    assert desk.asked == [(None,), (120,)]
    bare = cs.K8sCloudMachine(k8s_region, "i-1", None, "u", "n", "d", None)
    assert bare.port == 443
    with pytest.raises(
        AssertionError, match="^k8s Worker manager does not have a token manager but was asked for a token$"
    ):
        bare.get_jwt_access_token()
    with pytest.raises(TypeError):
        cs.K8sCloudMachine(k8s_region, "i-1", None, "u", "n", "d")


def test_kinds_reach_the_base_constructor_through_super(aws_region):
    """A Python subclass mixing in a class with its own __init__ still gets every field set: the
    kinds call the next __init__ of the instance's method-resolution order."""
    calls = []

    class Tracing(cs.CloudMachine):
        def __init__(self, **kw):
            calls.append("tracing")
            super().__init__(**kw)

    class Traced(cs.LocalCloudMachine, Tracing):
        pass

    m = Traced(region=aws_region)
    assert calls == ["tracing"] and m.port == 50000 and m.instance_id == "localhost"


# --- security rules ---------------------------------------------------------------------------


def test_default_inbound_rules():
    first, second = cs.SecurityGroupRules.inbound_list
    assert vars(first) == {"from_port": 443, "to_port": 443, "ip_protocol": "tcp", "description": "Secure Http 443"}
    assert vars(second) == {"from_port": 22, "to_port": 22, "ip_protocol": "tcp", "description": "SSH Access"}
    assert str(first) == (
        "SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , description: Secure Http 443"
    )
    assert cs.SecurityGroupRules.inbound_list is cs.SecurityGroupRules.inbound_list


@pytest.mark.parametrize(
    "rule, equal",
    [
        ((22, 22, "tcp"), True),
        ((22, 22, "tcp", "other"), True),
        ((22, 22, "TCP"), False),
        (("22", 22, "tcp"), False),
        ((22, 23, "tcp"), False),
    ],
)
def test_rule_equality(rule, equal):
    r = cs.SecurityGroupRule(*rule)
    assert (r == cs.SecurityGroupRules.inbound_list[1]) is equal
    assert (r != cs.SecurityGroupRules.inbound_list[1]) is not equal
    assert r != "22" and r != 22
    if len(rule) == 3:
        assert r.description is None and str(r).endswith(" , description: None")


# --- machine-image templates ------------------------------------------------------------------


def test_template_defaults(aws_region):
    before = datetime.datetime.now()
    t = cs.InstanceTemplate("ami-1", aws_region)
    assert before <= t.created_date <= datetime.datetime.now()
    assert (
        t.name,
        t.friendly_name,
        t.is_gpu,
        t.version,
        t.min_app_version,
        t.rec_app_version,
        t.startup_script,
        t.order,
        t.description,
    ) == ("ami-1", "ami-1", False, None, None, None, "", -1000000, "")
    assert cs.InstanceTemplate("ami-1", aws_region, name="").name == "ami-1"
    assert str(cs.InstanceTemplate("t-1", aws_region, name="Base", version="1.2")) == (
        "InstanceTemplate: id:t-1,  version : 1.2 ,  name: Base"
    )
    assert str(cs.InstanceTemplate("t-1", aws_region, name="Base")).endswith("version : None ,  name: Base")
    with pytest.raises(AttributeError):
        t.friendly_name = "x"


GOOD = "NORVANE_AI_GPU_v_2.1.0_min_app_v_2.0_rec_app_v_2.1"
GIVEN = datetime.datetime(2020, 1, 2, 3, 4, 5)
PARSED = datetime.datetime(2024, 3, 5, 14, 30, 0)
# image name, then (is_gpu, version, min, rec, created) or None (not a worker image) or "bare"
IMAGE_NAMES = [
    (GOOD + " 2024-03-05_14_30_00", (True, "2.1.0", "2.0", "2.1", PARSED)),
    (GOOD.replace("GPU", "CPU") + " 2024-03-05_14_30_00", (False, "2.1.0", "2.0", "2.1", PARSED)),
    (GOOD + " 2024-13-05_14_30_00", (True, "2.1.0", "2.0", "2.1", GIVEN)),
    (GOOD + " no-date-here", (True, "2.1.0", "2.0", "2.1", GIVEN)),
    (GOOD + "  2024-03-05_14_30_00", (True, "2.1.0", "2.0", "2.1", GIVEN)),
    (GOOD + " x2024-03-05_14_30_00y 2025-01-01_00_00_00", (True, "2.1.0", "2.0", "2.1", PARSED)),
    ("my-" + GOOD + "-final 2024-03-05_14_30_00", (True, "2.1.0", "2.0", "2.1", PARSED)),
    ("NORVANE_AI_GPU_v_2_min_app_v_2.0_rec_app_v_2.1 2024-03-05_14_30_00", None),
    ("ubuntu-22.04 2024-03-05_14_30_00", None),
    (GOOD, "bare"),
    (None, "bare"),
]


@pytest.mark.parametrize("image_name, expected", IMAGE_NAMES)
def test_template_from_image_name(aws_region, image_name, expected):
    t = cs.InstanceTemplate.create_from("ami-1", image_name, GIVEN, aws_region)
    if expected is None:
        assert t is None
        return
    # (a name that is not given falls back to the identifier)
    assert (t.instance_template_id, t.region, t.name) == ("ami-1", aws_region, image_name or "ami-1")
    if expected == "bare":
        expected = (False, None, None, None, GIVEN)
    assert (t.is_gpu, t.version, t.min_app_version, t.rec_app_version, t.created_date) == expected
    assert (t.startup_script, t.order, t.description) == ("", -1000000, "")


# --- shapes ------------------------------------------------------------------------------------

U = "<NodeState.UNKNOWN: 'Unknown'>"
TAIL = (
    "instance_config: 'Optional[CloudInstanceConfig]' = None, additional_params: 'Optional[AdditionalParams]' = None)"
)
PROFILE_KEYS = "instance_profile_name: 'Optional[str]' = None, key_pair_name: 'Optional[str]' = None, "
ABC_KIND = {"metaclass": abc.ABCMeta}


def props(*rows):
    return [M(name, PROPERTY, f"(self) -> '{ret}'") for name, ret in rows]


@pytest.mark.parametrize(
    "cls, members, kwargs",
    [
        (
            "CloudMachine",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, region: 'CloudRegion', instance_id: 'str', instance_type_def: "
                    "'Optional[CloudInstanceTypeDef]', uuid: 'str', name: 'str', dns_address: 'str', port: 'int' = 443, "
                    f"state: 'NodeState' = {U}, " + PROFILE_KEYS + TAIL,
                ),
                *props(
                    *[
                        (n, "bool")
                        for n in (
                            "is_running",
                            "is_inactive",
                            "is_active",
                            "is_terminated",
                            "can_be_terminated",
                            "can_start",
                            "can_stop",
                            "can_reboot",
                            "can_reset",
                        )
                    ]
                ),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
                M("ready", PROPERTY, "(self) -> 'bool'", setter="(self, ready: 'bool')"),
                *props(("is_free_tier", "bool")),
                M("__str__", FUNCTION, "(self) -> 'str'"),
                M("get_ready_description", FUNCTION, "(self) -> 'str'"),
                *props(
                    ("processes_count", "Optional[int]"),
                    ("max_process_count", "Optional[int]"),
                    ("free_process_count", "Optional[int]"),
                    ("short_desc", "str"),
                ),
                M("get_process_stat", FUNCTION, "(self, process_id: 'int') -> 'Tuple[Optional[int], Optional[int]]'"),
                *props(
                    ("free_mem_bytes", "Optional[int]"),
                    ("free_mem_gb", "Optional[float]"),
                    ("total_mem_gb", "Optional[float]"),
                    ("cpu_cores", "Optional[float]"),
                    ("gpu_cores", "Optional[float]"),
                    ("free_mem_percentage", "Optional[float]"),
                    ("disk_total", "Optional[int]"),
                    ("disk_free", "Optional[int]"),
                    ("disk_free_percentage", "Optional[float]"),
                ),
                M("__eq__", FUNCTION, "(self, other: 'object') -> 'bool'"),
                M("has_local_dns", FUNCTION, "(self) -> 'bool'"),
                *props(("is_local_container", "bool"), ("is_aws_ami", "bool"), ("is_k8s", "bool")),
                M(
                    "get_jwt_access_token",
                    FUNCTION,
                    "(self, token_validity_sec: 'Optional[int]' = None) -> 'Optional[str]'",
                ),
            ],
            {"bases": (abc.ABC,), **ABC_KIND},
        ),
        (
            "LocalCloudMachine",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, region: 'Optional[CloudRegion]' = None, instance_id: 'Optional[str]' = "
                    "None, instance_type_def: 'Optional[CloudInstanceTypeDef]' = None, uuid='localhost', name='localhost', "
                    f"dns_address: 'str' = 'localhost', port: 'int' = 80, state: 'NodeState' = {U}, use_proxy=False, "
                    + TAIL,
                ),
                *props(
                    ("is_free_tier", "bool"),
                    ("total_mem_bytes", "Optional[int]"),
                    ("total_mem_gb", "Optional[float]"),
                    ("cpu_cores", "Optional[int]"),
                    ("is_local_container", "bool"),
                    ("is_k8s", "bool"),
                ),
            ],
            {"bases": ("CloudMachine",), "doc": "\n    Used for code that runs inside a K8s Worker\n    ", **ABC_KIND},
        ),
        (
            "AWSCloudMachine",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, region: 'CloudRegion', instance_id: 'str', instance_type_def: "
                    "'CloudInstanceTypeDef', uuid: 'str', name: 'str', dns_address: 'str', "
                    f"state: 'NodeState' = {U}, " + PROFILE_KEYS + TAIL,
                ),
                *props(("is_free_tier", "bool"), ("is_aws_ami", "bool")),
            ],
            {"bases": ("CloudMachine",), **ABC_KIND},
        ),
        (
            "K8sCloudMachine",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, region: 'CloudRegion', instance_id: 'str', instance_type_def: "
                    "'Optional[CloudInstanceTypeDef]', uuid: 'str', name: 'str', dns_address: 'str', token_desk: "
                    f"'K8sTokenManager', port: 'int' = 443, state: 'NodeState' = {U}, " + PROFILE_KEYS + TAIL,
                ),
                *props(("is_free_tier", "bool"), ("is_k8s", "bool")),
                M(
                    "get_jwt_access_token",
                    FUNCTION,
                    "(self, token_validity_sec: 'Optional[int]' = None) -> 'Optional[str]'",
                ),
            ],
            {"bases": ("CloudMachine",), **ABC_KIND},
        ),
        (
            "SecurityGroupRule",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, from_port: 'int', to_port: 'int', ip_protocol: 'str', description: 'Optional[str]' = None)",
                ),
                M("__eq__", FUNCTION, "(self, other) -> 'bool'"),
                M("__str__", FUNCTION, "(self) -> 'str'"),
            ],
            {},
        ),
        ("SecurityGroupRules", [A("inbound_list")], {"annotations": {"inbound_list": "List[SecurityGroupRule]"}}),
        (
            "InstanceTemplate",
            [
                A("DATE_FORMAT", "%Y-%m-%d_%H_%M_%S"),
                A("NAME_GROUP_PROCESSOR_TYPE_INDEX", 0),
                A("NAME_GROUP_VERSION_INDEX", 1),
                A("NAME_GROUP_MIN_APP_VERSION_INDEX", 3),
                A("NAME_GROUP_REC_APP_VERSION_INDEX", 5),
                M(
                    "__init__",
                    FUNCTION,
                    "(self, instance_template_id: 'str', region: 'CloudRegion', name: 'Optional[str]' = "
                    "None, created_date: 'Optional[datetime]' = None, is_gpu: 'bool' = False, version: 'Optional[str]' = "
                    "None, min_app_version: 'Optional[str]' = None, rec_app_version: 'Optional[str]' = None, "
                    "startup_script: 'str' = '', order: 'Optional[int]' = -1000000, description: 'str' = '') -> 'None'",
                ),
                M("__str__", FUNCTION, "(self) -> 'str'"),
                M("friendly_name", PROPERTY, "(self) -> 'str'"),
                M(
                    "create_from",
                    STATIC,
                    "(image_template_id: 'str', image_template_name: 'str', creation_date: "
                    "'datetime', region: 'CloudRegion') -> \"Optional['InstanceTemplate']\"",
                ),
            ],
            {"annotations": {"DATE_FORMAT": "str"}},
        ),
    ],
)
def test_shapes(cls, members, kwargs):
    if "bases" in kwargs:
        kwargs = {**kwargs, "bases": tuple(getattr(cs, b) if isinstance(b, str) else b for b in kwargs["bases"])}
    check_class(getattr(cs, cls), members, **kwargs)


def test_state_defaults_are_the_member_itself():
    for cls in (cs.CloudMachine, cs.LocalCloudMachine, cs.AWSCloudMachine, cs.K8sCloudMachine):
        assert cs.NodeState.UNKNOWN in cls.__init__.__defaults__
        assert any(d is cs.NodeState.UNKNOWN for d in cls.__init__.__defaults__)
        assert cls.__init__.__defaults__ is cls.__init__.__defaults__
    assert cs.AWSCloudMachine.__init__.__defaults__ == (cs.NodeState.UNKNOWN, None, None, None, None)
    assert cs.K8sCloudMachine.__init__.__defaults__ == (443, cs.NodeState.UNKNOWN, None, None, None, None)
    assert cs.CloudMachine.__hash__ is None and cs.SecurityGroupRule.__hash__ is None
    assert "total_mem_bytes" not in dir(cs.CloudMachine) and "total_mem_bytes" not in dir(cs.K8sCloudMachine)
