"""Machine types of cloud_spec: the families, the type record, the class decorator and the built-in catalogue."""

import inspect
from collections import Counter

import pytest

from norvanecore import cloud_spec as cs
from shapes import ANY, CLASS, FUNCTION, PROPERTY, STATIC, A, M, check_class

Family, TypeDef, Instances = cs.CloudInstanceFamily, cs.CloudInstanceTypeDef, cs.CloudInstances
P, G, MO, AC = Family.POPULAR, Family.GENERAL_PURPOSE, Family.MEMORY_OPTIMIZED, Family.ACCELERATED_COMPUTING
RECORD = "-> 'CloudInstanceTypeDef'"


@pytest.mark.parametrize(
    "cls, members, kwargs",
    [
        (
            Family,
            [M("to_list", CLASS, "(cls) -> \"List['CloudInstanceFamily']\"")],
            {"bases": (str, cs.Enum), "metaclass": type(cs.Enum)},
        ),
        (
            TypeDef,
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, cloud: 'str', instance_type: 'str', power: 'float', cpu_cores: 'float', "
                    "memory_gb: 'float', gpu_cores: 'float', local_ssd: 'Optional[str]', "
                    "network: 'Optional[str]', instance_family_list: 'List[CloudInstanceFamily]', "
                    "available_regions: 'List[str]', discount: 'float', development_instance=False, "
                    "default=False, distributed=False)",
                ),
                M("__str__", FUNCTION, "(self) -> 'str'"),
                M("get_empty_aws", STATIC, "() -> \"'CloudInstanceTypeDef'\""),
                M("get_empty_k8s", STATIC, "() -> \"'CloudInstanceTypeDef'\""),
                M("is_free_tier", PROPERTY, "(self) -> 'bool'"),
            ],
            {},
        ),
        (
            Instances,
            [
                A("instance_type_def_list", ANY),
                A("instance_type_list", ANY),
                M("static_init", CLASS, "(cls)"),
                M("add_dev_instances", STATIC, "()"),
                M("find", STATIC, f"(cloud: 'str', instance_type: 'str') {RECORD}"),
                M("get_default_local_instance_type", STATIC, f"() {RECORD}"),
                M("get_default_instance_type_def", STATIC, f"(cloud: 'str', is_gpu: 'bool') {RECORD}"),
                M(
                    "filter",
                    CLASS,
                    "(cls, family: 'CloudInstanceFamily', region_name: 'Optional[str]' = None, "
                    "include_development_instances=False) -> 'List[CloudInstanceTypeDef]'",
                ),
            ],
            {
                "annotations": {
                    "instance_type_def_list": "List[List]",
                    "instance_type_list": "List[CloudInstanceTypeDef]",
                }
            },
        ),
    ],
)
def test_class_shapes(cls, members, kwargs):
    check_class(cls, members, **kwargs)


def test_the_decorator_function():
    f = cs.static_init
    assert (f.__qualname__, f.__module__, f.__defaults__, f.__annotations__) == (
        "static_init",
        "norvanecore.cloud_spec",
        None,
        {},
    )
    assert str(inspect.signature(f)) == "(cls)"
    assert Instances.__dict__["static_init"].__func__ is not f

    class Plain:
        pass

    class Counting:
        calls = []

        @classmethod
        def static_init(cls):
            cls.calls.append(cls)
            return "ignored"

    class Refusing:
        def __getattr__(self, name):
            raise LookupError(name)

    assert cs.static_init(Plain) is Plain
    assert cs.static_init(Counting) is Counting and Counting.calls == [Counting]
    with pytest.raises(LookupError):
        cs.static_init(Refusing())  # only a missing attribute is forgiven
    with pytest.raises(TypeError):
        cs.static_init()


def test_families():
    assert list(Family) == [P, G, MO, AC] and Family.to_list() == [P, G, MO, AC]
    assert [f.value for f in Family] == ["Popular", "General Purpose", "Memory Optimized", "Accelerated Computing"]
    assert P == "Popular" and isinstance(P, str)
    assert Family("Memory Optimized") is MO
    with pytest.raises(ValueError):
        Family("memory optimized")


ROWS = Instances.instance_type_def_list


@pytest.mark.parametrize(
    "index, column, value",
    [
        (1, 2, 1),
        (2, 10, 25),
        (0, 10, 0.0),
        (0, 2, 0.1),
        (65, 10, 0.0),  # kinds as written
        (0, 7, "~5"),
        (5, 7, "10"),
        (8, 7, "20"),
        (9, 7, "25"),  # networks as texts
        (50, 5, 1),
        (57, 5, 1),
        (49, 5, 4),
        (60, 4, 61),
        (61, 4, 244),  # odd figures kept
        (50, 10, 77.94),
        (49, 10, 78.53),
        (23, 6, "2x300"),
        (0, 6, None),
        (40, 1, "r6i.24xlarge"),
        (41, 1, "r6i.metal"),
        (42, 1, "r6i.32xlarge"),
    ],
)
def test_catalogue_values(index, column, value):
    cell = ROWS[index][column]
    assert cell == value and type(cell) is type(value)


def test_catalogue_counts_and_lists():
    assert len(ROWS) == 69 and all(type(r) is list and len(r) == 11 for r in ROWS)
    assert [r[1] for r in ROWS][:2] == ["t3.micro", "m5.large"] and ROWS[-1][1] == "t3.large"
    assert Counter(r[0] for r in ROWS) == {"AWS": 68, "local": 1}
    assert Counter(f for r in ROWS for f in r[8]) == {G: 42, P: 21, AC: 20, MO: 7}
    assert Counter(tuple(r[8]) for r in ROWS) == {(G,): 30, (P, G): 12, (AC,): 11, (P, AC): 9, (MO,): 7}
    assert all(type(f) is Family for r in ROWS for f in r[8])
    assert sum(not r[9] for r in ROWS) == 23 and sum(r[6] is None for r in ROWS) == 30
    assert Counter(type(r[2]) for r in ROWS) == {int: 28, float: 41}
    assert Counter(type(r[10]) for r in ROWS) == {float: 67, int: 2}
    lists = [id(x) for r in ROWS for x in (r, r[8], r[9])]
    assert len(set(lists)) == len(lists)  # every row owns its lists
    g5 = ROWS[52][9]
    assert len(g5) == 9 and g5.count("us-west-2") == 2 and ROWS[53][9] == g5 and ROWS[53][9] is not g5
    assert ROWS[10][9][-1] == "ap-east-1" and len(ROWS[10][9]) == 18


def test_records_are_built_from_the_rows():
    records = Instances.instance_type_list
    assert len(records) == 69 and all(type(r) is TypeDef for r in records)
    for row, record in zip(ROWS, records):
        assert (record.cloud, record.instance_type, record.local_ssd, record.network) == (
            row[0],
            row[1],
            row[6],
            row[7],
        )
        assert record.instance_family_list is row[8] and record.available_regions is row[9]
        assert all(
            type(getattr(record, f)) is float for f in ("power", "cpu_cores", "memory_gb", "gpu_cores", "discount")
        )
        assert record.default is False and record.distributed is False
    m5_large, m5_xlarge = records[1], records[2]
    assert (m5_large.power, m5_large.cpu_cores, m5_xlarge.discount) == (1.0, 2.0, 25.0)
    assert [r.instance_type for r in records if r.development_instance] == [
        "local.container",
        "t3.small",
        "t3.medium",
        "t3.large",
    ]


def test_rebuilding_replaces_the_records():
    before, rows_before = Instances.instance_type_list, [list(r) for r in ROWS]
    Instances.static_init()
    Instances.add_dev_instances()
    after = Instances.instance_type_list
    assert len(after) == 69 and after is not before and after[0] is not before[0]
    assert after[10].available_regions is before[10].available_regions
    assert [list(r) for r in Instances.instance_type_def_list] == rows_before


def test_the_build_reaches_its_class_through_its_argument():
    class Small(Instances):
        instance_type_def_list = [
            [7, "T3.Small", "1", 2, 4, 0, None, "~5", [P], [], 3],
            ["LOCALx", "x", 1, 1, 1, 0, None, None, [G], [], 0],
        ]
        instance_type_list = []

    cs.static_init(Small)
    first, second = Small.instance_type_list
    assert (first.cloud, first.power, first.development_instance) == ("7", 1.0, True)
    assert second.development_instance is True and len(Instances.instance_type_list) == 69
    Small.instance_type_def_list.append(["AWS", "bad", "many", 1, 1, 0, None, None, [G], [], 0])
    with pytest.raises(ValueError):
        Small.static_init()
    assert len(Small.instance_type_list) == 2  # the records before the bad row stay
    Small.instance_type_def_list[2] = ["AWS", "short"]
    with pytest.raises(IndexError):
        Small.static_init()


@pytest.mark.parametrize(
    "family, region, include, expected",
    [
        (
            P,
            None,
            False,
            [
                "t3.micro",
                "m5.large",
                "m6i.large",
                "m5dn.large",
                "m5dn.xlarge",
                "m5dn.2xlarge",
                "m5dn.4xlarge",
                "m5dn.8xlarge",
                "g4dn.xlarge",
                "g4dn.2xlarge",
                "g4dn.4xlarge",
                "g4dn.8xlarge",
                "g5.xlarge",
                "g5.2xlarge",
                "g5.4xlarge",
                "g5.8xlarge",
                "g5.12xlarge",
            ],
        ),
        ("Popular", None, False, 17),
        (P, None, True, 21),
        (G, "ap-east-1", False, 29),
        (G, "ap-east-1", True, 33),
        (G, None, False, 38),
        (AC, "us-west-2", False, 20),
        (AC, "US-WEST-2", False, 0),  # region names are compared exactly
        (AC, "eu-north-1", False, 0),
        (MO, "eu-north-1", False, 2),
        (MO, "sa-east-1", False, 3),
    ],
)
def test_filter(family, region, include, expected):
    found = Instances.filter(family, region, include)
    names = [r.instance_type for r in found]
    assert found == [r for r in Instances.instance_type_list if r in found]  # catalogue order
    assert len(names) == len(set(names))
    if isinstance(expected, list):
        assert names == expected
    else:
        assert len(names) == expected
    if include and family is P:
        assert names[-4:] == ["local.container", "t3.small", "t3.medium", "t3.large"]
    if region == "ap-east-1":
        assert not any(n.startswith("m5dn") for n in names) and "t3.micro" in names


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Instances.find("aws", "T3.MICRO"), "t3.micro"),
        (lambda: Instances.find("LOCAL", "Local.Container"), "local.container"),
        (lambda: Instances.get_default_instance_type_def("AWS", True), "g4dn.xlarge"),
        (lambda: Instances.get_default_instance_type_def("AWS", 0), "t3.micro"),
        (lambda: Instances.get_default_local_instance_type(), "local.container"),
        (lambda: Instances.find("k8s", "Medium"), "Could not find k8s Medium"),
        (lambda: Instances.find("AWS", "local.container"), "Could not find AWS local.container"),
        (lambda: Instances.get_default_instance_type_def("k8s", False), "Could not find k8s t3.micro"),
    ],
)
def test_lookups(call, expected):
    if expected.startswith("Could not"):
        with pytest.raises(SystemError) as caught:
            call()
        assert str(caught.value) == expected
    else:
        record = call()
        assert str(record) == expected and record is next(
            r for r in Instances.instance_type_list if r.instance_type == expected
        )


@pytest.mark.parametrize(
    "cloud, instance_type, free",
    [
        ("AWS", "t3.micro", True),
        ("aws", "t3.micro", False),
        ("AWS", "T3.micro", False),
        ("local", "t3.micro", False),
    ],
)
def test_free_tier(cloud, instance_type, free):
    record = TypeDef(cloud, instance_type, 2, 2, 2, 0, None, None, [G], [], 0)
    assert record.is_free_tier is free
    with pytest.raises(AttributeError):
        record.is_free_tier = True


def test_type_records():
    record = TypeDef("AWS", "x", 2, 2, 2, 0, None, None, [G], [], 0)
    assert (record.power, record.development_instance, record.default, record.distributed) == (2, False, False, False)
    assert type(record.power) is int and str(record) == "x"
    assert TypeDef(*"abcdefghijk", True, True, True).distributed is True
    for args in ("abcdefghij", "abcdefghijklmno"):
        with pytest.raises(TypeError):
            TypeDef(*args)
    for make, cloud, name in [(TypeDef.get_empty_aws, "AWS", "m5.large"), (TypeDef.get_empty_k8s, "k8s", "Medium")]:
        empty = make()
        assert vars(empty) == {
            "cloud": cloud,
            "instance_type": name,
            "power": 0.0,
            "cpu_cores": 0.0,
            "memory_gb": 0.0,
            "gpu_cores": 0.0,
            "local_ssd": None,
            "network": None,
            "instance_family_list": [G],
            "available_regions": [],
            "discount": 0.0,
            "development_instance": False,
            "default": False,
            "distributed": False,
        }
        assert (
            empty is not Instances.find("AWS", "m5.large")
            and make().instance_family_list is not empty.instance_family_list
        )


def test_operations_read_the_module_names_when_they_run(monkeypatch):
    made = []
    monkeypatch.setattr(cs, "CloudInstanceTypeDef", lambda **kwargs: made.append(kwargs) or "made")
    assert TypeDef.get_empty_aws() == "made" and made[0]["instance_type"] == "m5.large"

    class Other:
        instance_type_list = [TypeDef("local", "local.container", 1, 1, 1, 0, None, None, [G], [], 0)]

    monkeypatch.setattr(cs, "CloudInstances", Other)
    assert Instances.find("LOCAL", "local.container") is Other.instance_type_list[0]
