"""Launch configuration, cloud credentials (against real botocore and the AWS peers), node states
and launch parameters of norvanecore.cloud_spec."""

import abc
import enum
import inspect
import re
import types

import botocore.exceptions
import pytest

from norvanecore import cloud_spec as cs
from norvanecore import util
from shapes import ABSTRACT, ABSTRACT_PROPERTY, CLASS, FUNCTION, PROPERTY, STATIC, M, check_class


# --- launch configuration --------------------------------------------------------


def test_instance_config_fields_and_safe_profile_name():
    a, b = cs.CloudInstanceConfig(), cs.CloudInstanceConfig(instance_profile_name="workers")
    assert [
        getattr(a, f)
        for f in (
            "disk_size",
            "launch_instance_settings",
            "key_pair_name",
            "instance_template",
            "name",
            "instance_profile_name",
        )
    ] == [None] * 6
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a.uuid)
    assert a.uuid != b.uuid
    assert list(vars(cs.CloudInstanceConfig(1, {}, "k", None, "n", "p"))) == [
        "uuid",
        "disk_size",
        "launch_instance_settings",
        "key_pair_name",
        "instance_template",
        "name",
        "instance_profile_name",
    ]
    assert (a.get_safe_instance_profile_name(), b.get_safe_instance_profile_name()) == ("", "workers")
    assert cs.CloudInstanceConfig(instance_profile_name="").get_safe_instance_profile_name() == ""


# --- credentials ---------------------------------------------------------------------


def test_cloud_auth_is_abstract_and_a_python_subclass_implementing_the_three_works():
    with pytest.raises(TypeError, match="abstract"):
        cs.CloudAuth()

    class Partial(cs.CloudAuth):
        def to_dict(self):
            return {}

    with pytest.raises(TypeError, match="abstract"):
        Partial()

    class Full(Partial):
        def get_ready(self):
            return cs.CloudAuth.get_ready(self)

        @property
        def is_ready(self):
            return cs.CloudAuth.is_ready.fget(self)

    full = Full()
    assert isinstance(full, cs.CloudAuth) and full.get_ready() is None and full.is_ready is None
    with pytest.raises(NotImplementedError) as err:
        cs.CloudAuth.to_dict(full)
    assert err.value.args == ()
    assert cs.CloudAuth.__abstractmethods__ == frozenset({"to_dict", "get_ready", "is_ready"})


def test_local_cloud_auth():
    auth = cs.LocalCloudAuth()
    assert isinstance(auth, cs.CloudAuth)
    assert (auth.cloud, auth.to_dict(), str(auth), auth.get_ready(), auth.is_ready) == (
        "local",
        {"cloud": "local"},
        "Local Cloud Auth - none needed",
        None,
        True,
    )


def test_aws_keys_are_held_without_any_profile_read(monkeypatch):
    import boto3

    monkeypatch.setattr(boto3, "Session", lambda **kw: pytest.fail("no profile may be read"))
    empty = cs.AWSCloudAuth()
    assert (empty.is_ready, empty.aws_session_token, empty.get_ready()) == (False, None, None)
    assert empty.aws_access_key_id is None and empty.aws_secret_access_key is None
    assert empty.to_dict() == {
        "cloud": "AWS",
        "aws_access_key_id": None,
        "aws_secret_access_key": None,
        "aws_session_token": None,
        "aws_profile": None,
    }
    keys = cs.AWSCloudAuth("AKIA1", "s3cr3t", None)
    assert list(vars(keys)) == [
        "cloud",
        "aws_profile",
        "_aws_access_key_id",
        "_aws_secret_access_key",
        "_aws_session_token",
    ]
    assert keys.is_ready and (keys.aws_access_key_id, keys.aws_secret_access_key) == ("AKIA1", "s3cr3t")
    assert str(keys) == (
        "aws_access_key_id: AKIA1 - aws_secret_access_key: ******** - aws_session_token : None - aws_profile: None"
    )
    shown = str(cs.AWSCloudAuth("AKIA1", "s3cr3t", "Zq9-session"))
    assert "Zq9-session" not in shown and "s3cr3t" not in shown
    with pytest.raises(TypeError):
        cs.AWSCloudAuth("a", "b", "c", "d", "e")
    with pytest.raises(AttributeError):
        keys.aws_access_key_id = "other"


def test_key_credentials_never_load_boto3(run_python):
    run_python("""
        import sys
        from norvanecore import cloud_spec as cs
        auth = cs.AWSCloudAuth("AKIA1", "secret", "token")
        auth.get_ready(); auth.to_dict(); str(auth)
        cs.CloudAuthFactory.from_dict(auth.to_dict()).aws_access_key_id
        cs.AWSCloudAuth().aws_access_key_id
        loaded = [m for m in ("boto3", "botocore") if m in sys.modules]
        assert not loaded, loaded
    """).check()


# One row per kind of profile: what reading the keys gives, or what it raises.
PROFILES = [
    ("static", ("AKIASTATICKEY0000001", "static-secret-1", None), None),
    ("static-token", ("AKIASTATICKEY0000002", "static-secret-2", "static-session-token-2"), None),
    ("role", "assumed", None),
    ("sso-no-cache", None, botocore.exceptions.SSOTokenLoadError),
    ("sso-cached", None, botocore.exceptions.UnauthorizedSSOTokenError),
    ("no-such-profile", None, botocore.exceptions.ProfileNotFound),
    ("region-only", None, AssertionError),
]


@pytest.mark.parametrize("profile, keys, error", PROFILES, ids=[p[0] for p in PROFILES])
def test_keys_from_each_kind_of_profile(aws_profiles, profile, keys, error):
    auth = cs.AWSCloudAuth(aws_profile=profile)
    assert not auth.is_ready and auth.aws_session_token is None
    if error is None:
        got = (auth.aws_access_key_id, auth.aws_secret_access_key, auth.aws_session_token)
        if keys == "assumed":
            assert got[0].startswith("ASIA") and got[1] and got[2]
        else:
            assert got == keys
        assert auth.is_ready
        assert auth.to_dict() == {
            "cloud": "AWS",
            "aws_access_key_id": got[0],
            "aws_secret_access_key": got[1],
            "aws_session_token": got[2],
            "aws_profile": profile,
        }
        return
    raised = util.SSOError if issubclass(error, botocore.exceptions.SSOError) else error
    with pytest.raises(raised) as err:
        auth.get_ready()
    if raised is util.SSOError:
        # The package's error, made from botocore's and chained to it.
        assert isinstance(err.value.__cause__, error)
    assert not auth.is_ready


def test_get_ready_replaces_given_keys_with_the_profiles(aws_profiles):
    auth = cs.AWSCloudAuth("AKIAGIVEN", "given", "given-token", aws_profile="static")
    assert auth.aws_access_key_id == "AKIAGIVEN"
    auth.get_ready()
    assert (auth.aws_access_key_id, auth.aws_secret_access_key, auth.aws_session_token) == (
        "AKIASTATICKEY0000001",
        "static-secret-1",
        None,
    )


def test_sso_error_raised_while_the_caller_handles_another_keeps_botocores_as_its_context(aws_profiles):
    # As `raise SSOError(e) from e` leaves it: botocore's error is both cause and context, and the
    # exception the caller handles stays further down the chain.
    auth = cs.AWSCloudAuth(aws_profile="sso-no-cache")
    outer = KeyError("caller's own")
    try:
        raise outer
    except KeyError:
        with pytest.raises(util.SSOError) as err:
            auth.get_ready()
    cause = err.value.__cause__
    assert isinstance(cause, botocore.exceptions.SSOTokenLoadError)
    assert err.value.__context__ is cause and err.value.__suppress_context__
    chain = [cause]
    while chain[-1].__context__ is not None:
        chain.append(chain[-1].__context__)
    assert outer in chain


FROM_DICT = [
    ({"cloud": "local"}, cs.LocalCloudAuth, None),
    ({"cloud": "LoCaL"}, cs.LocalCloudAuth, None),
    (
        {
            "cloud": "aws",
            "aws_access_key_id": "AKIA1",
            "aws_secret_access_key": "s",
            "aws_session_token": None,
            "aws_profile": None,
        },
        cs.AWSCloudAuth,
        ("AKIA1", "s", None, None),
    ),
    (
        {
            "cloud": "Aws",
            "aws_access_key_id": 7,
            "aws_secret_access_key": None,
            "aws_session_token": "t",
            "aws_profile": "p",
        },
        cs.AWSCloudAuth,
        ("7", None, "t", "p"),
    ),
    ({"cloud": "AWS", "aws_access_key_id": "AKIA1"}, KeyError, "aws_secret_access_key"),
    ({}, KeyError, "cloud"),
    ({"cloud": "gcp"}, SystemError, "Unknown cloud gcp"),
    ({"cloud": "g\udcffcp"}, SystemError, "Unknown cloud g\udcffcp"),  # a text that is not UTF-8 stays as it is
]


@pytest.mark.parametrize("d, kind, expected", FROM_DICT)
def test_auth_from_dict(d, kind, expected):
    if issubclass(kind, Exception):
        with pytest.raises(kind) as err:
            cs.CloudAuthFactory.from_dict(d)
        assert err.value.args == (expected,)
        return
    auth = cs.CloudAuthFactory.from_dict(d)
    assert type(auth) is kind
    if expected is not None:
        assert (
            auth._aws_access_key_id,
            auth._aws_secret_access_key,
            auth._aws_session_token,
            auth.aws_profile,
        ) == expected
        if auth.aws_profile is None:  # (with a profile, to_dict reads it first)
            assert cs.CloudAuthFactory.from_dict(auth.to_dict()).to_dict() == auth.to_dict()


# --- node states -----------------------------------------------------------------------

NODE_STATES = [
    # name, title, display title, AWS state, Kubernetes state
    ("UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"),
    ("PENDING", "Pending", "Pending", "Pending", "PENDING"),
    ("STARTING", "Starting", "Starting", "Starting", None),
    ("RUNNING", "Running", "Running", "Running", "RUNNING"),
    ("STOPPING", "Stopping", "Stopping", "Stopping", None),
    ("SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"),
    ("STOPPED", "Stopped", "Stopped", "Stopped", None),
    ("TERMINATED", "Terminated", "Terminated", "Terminated", None),
    ("CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", None, "CAPACITY_NOT_AVAILABLE"),
    ("FAILED", "Failed", "Failed", None, "FAILED"),
]


def test_node_state_members():
    # The enumeration keeps the member constructor of the class body, a static operation.
    new = cs.NodeState.__dict__["_new_member_"]
    assert isinstance(new, staticmethod) and new.__func__.__qualname__ == "NodeState.__new__"
    assert str(inspect.signature(new.__func__)) == (
        "(cls, title: 'str', display_title: 'str', aws_state: 'Optional[str]' = None, "
        "k8s_state: 'Optional[str]' = None) -> \"'NodeState'\""
    )
    assert [(m.name, m.value, m.display_title, m.aws_state, m.k8s_state) for m in cs.NodeState] == NODE_STATES
    for m in cs.NodeState:
        assert m == m.value and str(m) == m.value and f"{m}" == m.value and isinstance(m, str)
    assert cs.NodeState("Provisioning") is cs.NodeState.CAPACITY_NOT_AVAILABLE
    with pytest.raises(ValueError):
        cs.NodeState("CAPACITY_NOT_AVAILABLE")


LOOKUPS = [
    ("from_value", "Running", "RUNNING"),
    ("from_value", cs.NodeState.RUNNING, "RUNNING"),
    ("from_value", "Provisioning", "CAPACITY_NOT_AVAILABLE"),
    ("from_value", "RUNNING", "state RUNNING is not a valid Worker state"),
    ("from_value", None, "state None is not a valid Worker state"),
    ("from_value", 3, "state 3 is not a valid Worker state"),
    ("from_value", "r\udcffn", "state r\udcffn is not a valid Worker state"),
    ("from_aws_value", "Shutting-down", "SHUTTING_DOWN"),
    ("from_aws_value", None, "CAPACITY_NOT_AVAILABLE"),
    ("from_aws_value", "running", "AWS state running is not a valid Worker state"),
    ("from_k8s_value", "TERMINATING", "SHUTTING_DOWN"),
    ("from_k8s_value", None, "STARTING"),
    ("from_k8s_value", "Running", "K8s state Running is not a valid Worker state"),
    ("from_k8s_value", "STOPPED", "K8s state STOPPED is not a valid Worker state"),
]


@pytest.mark.parametrize("lookup, value, expected", LOOKUPS)
def test_node_state_lookups(lookup, value, expected):
    if " " in expected:
        with pytest.raises(ValueError) as err:
            getattr(cs.NodeState, lookup)(value)
        assert str(err.value) == expected
    else:
        assert getattr(cs.NodeState, lookup)(value) is cs.NodeState[expected]


# --- launch parameters ---------------------------------------------------------------------


@pytest.fixture
def quiet_settings(monkeypatch):
    """Default log level INFO, no module levels, no TLS bypass and no maps key; the settings object
    the operations read is the module's own name, replaced here."""
    monkeypatch.delenv("NVX_LOG_LEVEL", raising=False)
    monkeypatch.delenv("NVX_MODULES_LOG_LEVEL", raising=False)
    settings = types.SimpleNamespace(network__bypass_ssl_verification=False, cloud__google_maps_api_key="")
    monkeypatch.setattr(cs, "core_settings_glbl", settings)
    monkeypatch.setattr(cs.LogHub, "get_default_log_level", staticmethod(lambda: "INFO"))
    monkeypatch.setattr(cs.LogHub, "get_modules_log_level", staticmethod(lambda: ""))
    return settings


@pytest.mark.parametrize(
    "level, modules, bypass, maps_key, expected",
    [
        ("INFO", "", False, "", {}),
        ("INFO", None, False, None, {}),
        (
            "DEBUG",
            "a=DEBUG",
            True,
            "AIza",
            {
                "NVX_LOG_LEVEL": "DEBUG",
                "NVX_MODULES_LOG_LEVEL": "a=DEBUG",
                "bypass_ssl_verification": True,
                "GOOGLE_MAPS_API_KEY": "AIza",
            },
        ),
        ("info", "", False, "", {"NVX_LOG_LEVEL": "info"}),
    ],
)
def test_additional_params_from_log_levels_and_settings(
    quiet_settings, monkeypatch, level, modules, bypass, maps_key, expected
):
    monkeypatch.setattr(cs.LogHub, "get_default_log_level", staticmethod(lambda: level))
    monkeypatch.setattr(cs.LogHub, "get_modules_log_level", staticmethod(lambda: modules))
    quiet_settings.network__bypass_ssl_verification = bypass
    quiet_settings.cloud__google_maps_api_key = maps_key
    assert cs.AdditionalParams().to_dict() == expected


def test_additional_params_share_the_callers_dictionary(quiet_settings):
    d = {"bypass_ssl_verification": False}
    params = cs.AdditionalParams(d)
    assert params.to_dict() is d and d == {"bypass_ssl_verification": False}
    quiet_settings.network__bypass_ssl_verification = True
    cs.AdditionalParams(d)
    assert d["bypass_ssl_verification"] is True
    params.set("x", 1)
    params.set_bypass_ssl_verification()
    params.set_startup_script("echo hé\n")
    params.set_image_pull_policy("IfNotPresent")
    params.set_distributed_conf_dict({"workers": 2})
    assert d == {
        "bypass_ssl_verification": False,
        "x": 1,
        "startup_script_b64": "ZWNobyBow6kK",
        "image_pull_policy": "IfNotPresent",
        "distributed_conf_dict": {"workers": 2},
    }
    params.set("image_pull_policy", "anything")
    assert d["image_pull_policy"] == "anything"
    params.set_startup_script("")
    assert d["startup_script_b64"] == ""


def test_additional_params_refusals(quiet_settings):
    params = cs.AdditionalParams()
    with pytest.raises(AssertionError) as err:
        params.set_image_pull_policy("always")
    assert str(err.value) == "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'"
    with pytest.raises(TypeError):
        params.set_startup_script(b"bytes")
    assert params.to_dict() == {}


# The pull policy check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "pull policy": """
        from norvanecore import cloud_spec as cs
        p = cs.AdditionalParams({})
        p.set_image_pull_policy("always")
        assert p.to_dict()["image_pull_policy"] == "always"
    """,
}


def test_image_pull_policy_is_not_checked_under_optimize(optimized_checks):
    optimized_checks["pull policy"].check()


# --- shapes ------------------------------------------------------------------------------------

OPT = "Optional[str]"


@pytest.mark.parametrize(
    "cls, members, kwargs",
    [
        (
            "CloudInstanceConfig",
            [
                M(
                    "__init__",
                    FUNCTION,
                    "(self, disk_size: 'Optional[int]' = None, launch_instance_settings: "
                    "'Optional[dict]' = None, key_pair_name: 'Optional[str]' = None, instance_template: "
                    "\"Optional['InstanceTemplate']\" = None, name: 'Optional[str]' = None, instance_profile_name: "
                    "'Optional[str]' = None)",
                ),
                M("get_safe_instance_profile_name", FUNCTION, "(self) -> 'str'"),
            ],
            {},
        ),
        (
            "CloudAuth",
            [
                M("to_dict", ABSTRACT, "(self) -> 'dict'"),
                M("get_ready", ABSTRACT, "(self)"),
                M("is_ready", ABSTRACT_PROPERTY, "(self) -> 'bool'"),
            ],
            {"bases": (abc.ABC,), "metaclass": abc.ABCMeta},
        ),
        (
            "LocalCloudAuth",
            [
                M("__init__", FUNCTION, "(self)"),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
                M("__str__", FUNCTION, "(self) -> 'str'"),
                M("get_ready", FUNCTION, "(self)"),
                M("is_ready", PROPERTY, "(self) -> 'bool'"),
            ],
            {"bases": ("CloudAuth",), "metaclass": abc.ABCMeta},
        ),
        (
            "AWSCloudAuth",
            [
                M(
                    "__init__",
                    FUNCTION,
                    f"(self, aws_access_key_id: '{OPT}' = None, aws_secret_access_key: '{OPT}' = None, "
                    f"aws_session_token: '{OPT}' = None, aws_profile: '{OPT}' = None)",
                ),
                M("get_ready", FUNCTION, "(self)"),
                M("is_ready", PROPERTY, "(self) -> 'bool'"),
                M("aws_access_key_id", PROPERTY, f"(self) -> '{OPT}'"),
                M("aws_secret_access_key", PROPERTY, f"(self) -> '{OPT}'"),
                M("aws_session_token", PROPERTY, f"(self) -> '{OPT}'"),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
                M("__str__", FUNCTION, "(self) -> 'str'"),
                M("_populate_keys_from_profile", FUNCTION, "(self)"),
                M("_needs_populating_access_key", FUNCTION, "(self) -> 'bool'"),
            ],
            {"bases": ("CloudAuth",), "metaclass": abc.ABCMeta},
        ),
        (
            "CloudAuthFactory",
            [
                M("from_dict", STATIC, "(d: 'dict') -> 'Union[AWSCloudAuth, LocalCloudAuth]'"),
            ],
            {},
        ),
        (
            "NodeState",
            [
                # (its __new__, the member constructor, is checked with the members)
                M("__str__", FUNCTION, "(self)"),
                M("from_value", CLASS, "(cls, value) -> \"'NodeState'\""),
                M("from_aws_value", CLASS, "(cls, aws_value) -> \"'NodeState'\""),
                M("from_k8s_value", CLASS, "(cls, k8s_value) -> \"'NodeState'\""),
            ],
            {
                "bases": (str, enum.Enum),
                "metaclass": enum.EnumType,
                "annotations": {"display_title": "str", "aws_state": OPT, "k8s_state": OPT},
            },
        ),
        (
            "AdditionalParams",
            [
                M("__init__", FUNCTION, "(self, initial_dict: 'Optional[dict]' = None) -> 'None'"),
                M("set", FUNCTION, "(self, key: 'str', value: 'Any')"),
                M("set_startup_script", FUNCTION, "(self, startup_script: 'str')"),
                M("set_image_pull_policy", FUNCTION, "(self, policy: 'str')"),
                M("set_bypass_ssl_verification", FUNCTION, "(self, bypass: 'bool' = False)"),
                M("set_distributed_conf_dict", FUNCTION, "(self, distributed_conf_dict: 'dict')"),
                M("to_dict", FUNCTION, "(self) -> 'dict'"),
            ],
            {},
        ),
    ],
)
def test_shapes(cls, members, kwargs):
    if "bases" in kwargs:
        kwargs = {**kwargs, "bases": tuple(getattr(cs, b) if isinstance(b, str) else b for b in kwargs["bases"])}
    check_class(getattr(cs, cls), members, **kwargs)
