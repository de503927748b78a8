"""Region records and the process-wide region list of cloud_spec, on the real settings file."""

import hashlib
import threading
import time

import pytest

from norvanecore import cloud_spec as cs
from norvanecore.api_k8s import K8sConfig
from norvanecore.core_settings import core_settings_glbl
from shapes import ANY, FUNCTION, PROPERTY, STATIC, A, M, check_class

STR, BOOL = "-> 'str'", "-> 'bool'"


@pytest.mark.parametrize(
    "cls, members, kwargs",
    [
        (
            "CloudRegion",
            [
                M("__init__", FUNCTION, "(self, cloud: 'str', name: 'str', long_name: 'str', short_name: 'str')"),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
                M("from_dict", STATIC, "(d: 'dict') -> \"'CloudRegion'\""),
                M("__str__", FUNCTION, f"(self) {STR}"),
                M("is_local", PROPERTY, f"(self) {BOOL}"),
                M("is_local_container", PROPERTY, f"(self) {BOOL}"),
                M("is_aws", PROPERTY, f"(self) {BOOL}"),
                M("is_k8s", PROPERTY, f"(self) {BOOL}"),
                M("hash_text", PROPERTY, f"(self) {STR}"),
                M("hash_key", PROPERTY, f"(self) {STR}"),
                M("uuid", PROPERTY, f"(self) {STR}"),
                M("__eq__", FUNCTION, "(self, o: 'object') -> 'bool'"),
                M("username", PROPERTY, f"(self) {STR}"),
            ],
            {},
        ),
        (
            "AWSRegion",
            [
                M("__init__", FUNCTION, "(self, name: 'str', long_name: 'str', short_name: 'str')"),
                M("is_aws", PROPERTY, f"(self) {BOOL}"),
            ],
            {"bases": ("CloudRegion",)},
        ),
        (
            "LocalRegion",
            [
                M("__init__", FUNCTION, "(self, k8s_config: 'K8sConfig | None' = None)"),
                M("is_local", PROPERTY, f"(self) {BOOL}"),
            ],
            {"bases": ("CloudRegion",), "doc": "\n    Local dataset system, the most primitive region\n    "},
        ),
        (
            "K8sRegion",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, k8s_config: 'K8sConfig', name: 'Optional[str]' = None, "
                    "long_name: 'Optional[str]' = None, short_name: 'Optional[str]' = None)",
                ),
                M("is_k8s", PROPERTY, f"(self) {BOOL}"),
                M("hash_text", PROPERTY, f"(self) {STR}"),
                M("hash_key", PROPERTY, f"(self) {STR}"),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
                M("from_dict", STATIC, "(d: 'dict') -> \"'K8sRegion'\""),
                M("username", PROPERTY, f"(self) {STR}"),
                M("__str__", FUNCTION, "(self)"),
            ],
            {"bases": ("CloudRegion",)},
        ),
        (
            "CloudRegions",
            [
                A("_region_list", ANY),  # None when loaded: see the load tests
                A("_region_list_lock", ANY),
                M("get_aws_regions", STATIC, "() -> 'List[AWSRegion]'"),
                M("get_k8s_regions", STATIC, "() -> 'List[K8sRegion]'"),
                M("get_available_regions_list", STATIC, "() -> 'List[CloudRegion]'"),
                M("_set_region_list", STATIC, "(region_list: 'List[CloudRegion]')"),
                M("reset_region_list", STATIC, "()"),
                M("find_with_hash_key", STATIC, "(hash_key: 'str') -> 'Optional[CloudRegion]'"),
                M("find", STATIC, "(cloud: 'str', region_name: 'str') -> 'CloudRegion'"),
                M("get_local_region", STATIC, "() -> 'CloudRegion'"),
                M(
                    "are_region_lists_same",
                    STATIC,
                    "(region_list1: 'List[CloudRegion]', region_list2: 'List[CloudRegion]') -> 'bool'",
                ),
            ],
            {"annotations": {"_region_list": "Optional[List[CloudRegion]]"}},
        ),
    ],
)
def test_class_shapes(cls, members, kwargs):
    kwargs = dict(kwargs, bases=tuple(getattr(cs, b) for b in kwargs.get("bases", ())) or (object,))
    check_class(getattr(cs, cls), members, **kwargs)


class Config:
    """What a region reads of its Kubernetes configuration, and nothing more."""

    def __init__(self, key="k1", user="ada", host="console.example"):
        self.hash_text, self.hash_key, self.username, self.host_dns = f"text-{key}", key, user, host

    def to_dict(self):
        return {"hash_key": self.hash_key}


CONFIG = Config()


@pytest.mark.parametrize(
    "make, fields, kinds",
    [
        # fields: cloud, name, long_name, short_name; kinds: is_local, is_aws, is_k8s
        (lambda: cs.LocalRegion(), ("local", "local", "Local Dataset System", "Local"), (True, False, False)),
        (
            lambda: cs.AWSRegion("eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"),
            ("AWS", "eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"),
            (False, True, False),
        ),
        (lambda: cs.K8sRegion(CONFIG), ("k8s", "k8s", "k8s", "k8s"), (False, False, True)),
        (lambda: cs.K8sRegion(CONFIG, "", "", ""), ("k8s", "k8s", "k8s", "k8s"), (False, False, True)),
        (lambda: cs.K8sRegion(CONFIG, "eu", "", None), ("k8s", "eu", "k8s", "k8s"), (False, False, True)),
        (
            lambda: cs.K8sRegion(CONFIG, "eu", "Cluster (eu)", "eu"),
            ("k8s", "eu", "Cluster (eu)", "eu"),
            (False, False, True),
        ),
        (lambda: cs.CloudRegion(7, None, "long", "short"), (7, None, "long", "short"), (False, False, False)),
    ],
)
def test_region_records(make, fields, kinds):
    region = make()
    assert (region.cloud, region.name, region.long_name, region.short_name) == fields
    assert (region.is_local, region.is_aws, region.is_k8s, region.is_local_container) == (*kinds, False)
    with pytest.raises(AttributeError):
        region.is_aws = True
    with pytest.raises(TypeError, match="unhashable"):
        hash(region)


def test_region_dictionaries_and_text_forms():
    local = cs.LocalRegion()
    assert local.k8s_config is None and str(local) == "Local Dataset System"
    assert local.to_dict() == {
        "cloud": "local",
        "name": "local",
        "long_name": "Local Dataset System",
        "short_name": "Local",
    }
    k8s = cs.K8sRegion(CONFIG, "eu", "Cluster (eu)", "eu")
    assert list(k8s.to_dict()) == ["cloud", "name", "long_name", "short_name", "k8s_config"]
    assert k8s.to_dict()["k8s_config"] == {"hash_key": "k1"} and str(k8s) == "ada@console.example"


@pytest.mark.parametrize(
    "region, hash_text",
    [
        (cs.LocalRegion(), "local-local"),
        (cs.AWSRegion("us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"), "AWS-us-east-1"),
        (cs.CloudRegion("k8s", "Käse", "", ""), "k8s-Käse"),
    ],
)
def test_region_identities(region, hash_text):
    assert region.hash_text == hash_text
    assert region.hash_key == hashlib.md5(hash_text.encode("utf-8")).hexdigest()
    uuid = region.uuid
    assert len(uuid) == 36 and [uuid[i] for i in (8, 13, 18, 23)] == ["-"] * 4
    assert uuid.replace("-", "") == region.hash_key


def test_kubernetes_identity_is_the_configurations():
    region = cs.K8sRegion(Config(key="0123456789abcdef0123456789abcdef"))
    assert region.hash_text == "text-0123456789abcdef0123456789abcdef"
    assert region.uuid == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(ValueError):
        cs.K8sRegion(Config(key="not hexadecimal")).uuid


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (cs.K8sRegion(Config("a"), "eu"), cs.K8sRegion(Config("b"), "eu"), True),  # the configuration takes no part
        (cs.CloudRegion("k8s", "eu", "x", "y"), cs.K8sRegion(CONFIG, "eu"), True),  # nor the kind
        (cs.K8sRegion(CONFIG, "eu"), cs.K8sRegion(CONFIG, "EU"), False),  # case counts
        (cs.AWSRegion("eu", "a", "b"), cs.K8sRegion(CONFIG, "eu"), False),
        (cs.LocalRegion(), "local", False),
        (cs.LocalRegion(), 7, False),
    ],
)
def test_region_equality(left, right, equal):
    assert (left == right) is equal and (left != right) is not equal


@pytest.mark.parametrize(
    "d, kind, fields",
    [
        (
            {"cloud": "AWS", "name": "us-east-1", "long_name": "AWS US East", "short_name": "AWS N. Virginia"},
            cs.CloudRegion,
            ("AWS", "us-east-1", "AWS US East", "AWS N. Virginia"),
        ),
        (cs.LocalRegion().to_dict(), cs.CloudRegion, ("local", "local", "Local Dataset System", "Local")),
        ({"cloud": "K8S", "name": 7, "long_name": None, "short_name": ""}, cs.CloudRegion, ("K8S", "7", "None", "")),
    ],
)
def test_from_dict_gives_plain_regions_of_texts(d, kind, fields):
    region = cs.CloudRegion.from_dict(d)
    assert type(region) is kind and (region.cloud, region.name, region.long_name, region.short_name) == fields
    assert not region.is_aws and not region.is_local


def test_kubernetes_region_comes_back_with_its_configuration():
    config = K8sConfig(host_url="https://console.example", username="ada", region_name="eu", cluster_name="c")
    d = cs.K8sRegion(config, "eu", "", "").to_dict()
    region = cs.CloudRegion.from_dict(d)
    assert type(region) is cs.K8sRegion and (region.name, region.long_name, region.short_name) == ("eu", "k8s", "k8s")
    assert region.k8s_config == config
    with pytest.raises(KeyError, match="name"):
        cs.CloudRegion.from_dict({"cloud": "local"})


def test_user_names_fall_back(monkeypatch, capsys):
    import getpass

    class Broken(Config):
        @property
        def username(self):
            raise LookupError("no user")

        @username.setter
        def username(self, value):
            pass

    monkeypatch.setattr(getpass, "getuser", lambda: "os-user")
    assert cs.LocalRegion().username == "os-user"
    assert cs.K8sRegion(Broken()).username == "os-user"
    assert capsys.readouterr().out == "ERROR: Could not get user name from k8s_config. Err: no user\n"
    monkeypatch.setattr(getpass, "getuser", lambda: (_ for _ in ()).throw(OSError("no login")))
    assert cs.AWSRegion("a", "b", "c").username == "norvane_ai"
    assert cs.K8sRegion(Broken()).username == "norvane_ai"
    assert cs.K8sRegion(CONFIG).username == "ada"


def test_subclasses_reach_the_next_initialiser_in_their_order():
    calls = []

    class Recording(cs.CloudRegion):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class Diamond(cs.AWSRegion, Recording):
        pass

    region = Diamond("eu-west-1", "long", "short")
    assert calls == [("AWS", "eu-west-1", "long", "short")] and region.cloud == "AWS"


@pytest.fixture
def k8s_settings():
    """Saves Kubernetes configurations in the settings file; the region list starts unbuilt."""

    def save(*configs):
        core_settings_glbl.save_k8s_config_list(list(configs))
        cs.CloudRegions.reset_region_list()

    yield save
    core_settings_glbl.save_k8s_config_list([])
    cs.CloudRegions.reset_region_list()


def k8s(email, region_name=None, cluster_name="cluster"):
    return K8sConfig(
        host_url=f"https://{email}.example",
        email=email,
        username=email,
        region_name=region_name,
        cluster_name=cluster_name,
    )


def test_region_list_is_built_from_the_settings_once(k8s_settings):
    k8s_settings()
    regions = cs.CloudRegions.get_available_regions_list()
    assert regions == [] and cs.CloudRegions.get_available_regions_list() is regions  # an empty list is built
    core_settings_glbl.save_k8s_config_list([k8s("a", "eu")])
    assert cs.CloudRegions.get_available_regions_list() is regions  # until it is reset
    cs.CloudRegions.reset_region_list()
    [region] = cs.CloudRegions.get_available_regions_list()
    assert (type(region), region.name, region.long_name, region.short_name) == (
        cs.K8sRegion,
        "eu",
        "cluster (eu)",
        "eu",
    )


@pytest.mark.parametrize(
    "config, fields",
    [
        (k8s("a", "eu"), ("eu", "cluster (eu)", "eu")),
        (k8s("a", ""), ("k8s", "cluster", "k8s")),
        (k8s("a", None, cluster_name=""), ("k8s", "k8s", "k8s")),
    ],
)
def test_kubernetes_regions_of_the_settings(k8s_settings, config, fields):
    k8s_settings(config)
    [region] = cs.CloudRegions.get_k8s_regions()
    assert (region.name, region.long_name, region.short_name) == fields and region.k8s_config == config
    assert cs.CloudRegions.get_k8s_regions()[0] is not region


def test_lookups_see_only_the_kubernetes_regions(k8s_settings):
    k8s_settings(k8s("a", "eu"), k8s("b", "us"))
    found = cs.CloudRegions.find("K8S", "EU")
    assert found.name == "eu" and found is cs.CloudRegions.get_available_regions_list()[0]
    for cloud, name in [("AWS", "us-east-1"), ("local", "local"), ("k8s", "asia")]:
        with pytest.raises(SystemError, match=f"^Could not find {cloud} {name}$"):
            cs.CloudRegions.find(cloud, name)


def test_find_with_hash_key(k8s_settings):
    regions = [cs.K8sRegion(Config("k1"), "eu"), cs.K8sRegion(Config("k2"), "us"), cs.K8sRegion(Config("k2"), "x")]
    cs.CloudRegions._set_region_list(regions)
    assert cs.CloudRegions.find_with_hash_key("k2") is regions[1]
    assert cs.CloudRegions.find_with_hash_key("K2") is None


def test_aws_table_and_local_region():
    regions = cs.CloudRegions.get_aws_regions()
    assert len(regions) == 26 and all(type(r) is cs.AWSRegion and r.is_aws for r in regions)
    first = regions[0]
    assert (first.name, first.long_name, first.short_name) == (
        "us-east-1",
        "AWS US East (N. Virginia)",
        "AWS N. Virginia",
    )
    assert [r.short_name for r in regions if r.name == "sa-east-1"] == ["AWS São Paulo"]
    assert cs.CloudRegions.get_aws_regions()[0] is not first
    local = cs.CloudRegions.get_local_region()
    assert type(local) is cs.LocalRegion and local.k8s_config is None
    assert local == cs.CloudRegions.get_local_region() and local is not cs.CloudRegions.get_local_region()


def aws(*names):
    return [cs.AWSRegion(n, "", "") for n in names]


@pytest.mark.parametrize(
    "first, second, same",
    [
        ([], [], False),
        (aws("a"), None, False),
        (None, aws("a"), False),
        (aws("a", "b"), aws("b", "a"), False),
        (aws("a", "b"), aws("a"), False),
        (aws("a", "b"), aws("a", "b"), True),
        (aws("a"), [cs.CloudRegion("AWS", "a", "other", "names")], True),
    ],
)
def test_region_lists_compare_by_hash_key_in_order(first, second, same):
    assert cs.CloudRegions.are_region_lists_same(first, second) is same


def test_region_list_writes_time_out_while_another_thread_holds_the_lock(k8s_settings):
    k8s_settings()
    lock = cs.CloudRegions._region_list_lock
    assert type(lock) is type(threading.Lock()) and lock.acquire(blocking=False)
    lock.release()
    held, done = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            done.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(5)
    try:
        for write in (lambda: cs.CloudRegions._set_region_list(aws("a")), cs.CloudRegions.reset_region_list):
            started = time.monotonic()
            with pytest.raises(TimeoutError) as caught:
                write()
            # The writes wait the system-wide 3 seconds before they give up.
            assert caught.value.args == () and 2.9 <= time.monotonic() - started < 6
            assert cs.CloudRegions._region_list is None
    finally:
        done.set()
        holder.join()
    regions = aws("a")
    cs.CloudRegions._set_region_list(regions)
    assert cs.CloudRegions.get_available_regions_list() is regions and not lock.locked()


@pytest.mark.parametrize(
    "name, call",
    [
        ("LocalRegion", lambda: cs.CloudRegions.get_local_region()),
        ("AWSRegion", lambda: cs.CloudRegions.get_aws_regions()[0]),
        (
            "CloudRegion",
            lambda from_dict=cs.CloudRegion.from_dict: from_dict(
                {"cloud": "AWS", "name": "n", "long_name": "", "short_name": ""}
            ),
        ),
        ("K8sRegion", lambda from_dict=cs.CloudRegion.from_dict: from_dict({"cloud": "k8s"})),
    ],
)
def test_operations_read_the_module_names_when_they_run(monkeypatch, name, call):
    class Replaced:
        def __init__(self, *args, **kwargs):
            pass

        @staticmethod
        def from_dict(d):
            return Replaced()

    monkeypatch.setattr(cs, name, Replaced)
    assert type(call()) is Replaced
