import base64
import json
import os

import pytest

from norvanecore import core_scope
from norvanecore.core_scope import CoreScope

# Build settings of the module (see core_scope.cpp).
LOCAL_DEV_HOST = "norvane.local"
SERVICE_EMAIL = "service@norvane.ai"

READ_VARIABLES = [
    "KUBERNETES_SERVICE_HOST",
    "CONTAINER_RUNNING",
    "container",
    "CONTAINER",
    "NVX_CORE_STATELESS",
    "NVX_K8S_HOSTS",
    "NVX_API_TOKEN",
    "NVX_PRIMARY_PROTOCOL",
    "NVX_USER_EMAIL",
    "NVX_USERNAME",
    "K8S_WORKER_NODE_INSTANCE_ID",
    "NVX_NAMESPACE",
    "NVX_DISTRIBUTED_CONF",
    "NVX_APPHOST",
    "NVX_APP_PREFIX",
    "NVX_APP_NAME",
    "NVX_APP_VERSION",
    "NVX_APP_ID",
    "NVX_JWT_ISSUER",
    "NVX_JWT_PUBLIC_KEY",
]


def b64(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


@pytest.fixture
def scope(monkeypatch):
    """scope(**env) -> a CoreScope built with exactly these variables of the ones it reads."""
    for name in READ_VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def make(**env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        return CoreScope()

    return make


def test_nothing_set_gives_the_defaults(scope):
    s = scope()
    assert (s.is_k8s, s.is_container, s.is_stateless, s.is_worker, s.distributed_worker, s.running_on_apphost) == (
        False,
    ) * 6
    assert s.k8s_host_list == []
    assert [
        s.refresh_token,
        s.default_k8s_host_url,
        s.k8s_worker_node_instance_id,
        s.distributed_conf_dict,
        s.apphost_app_id,
    ] == [None] * 5
    assert s.url_prefix == "/"
    assert s.primary_network_protocol == "https"
    assert s.k8s_namespace == "nvx-ns"
    assert s.internal_k8s_url == "http://nvx-svc-console.nvx-ns.svc.cluster.local:8000"
    assert [s.apphost_app_prefix, s.apphost_app_name, s.apphost_app_version, s.jwt_issuer] == [""] * 4
    assert s.user_email == SERVICE_EMAIL
    assert s.username == SERVICE_EMAIL.split("@")[0]
    assert (s.is_local_k8s, s.is_local_container) == (False, False)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"KUBERNETES_SERVICE_HOST": ""}, (True, False, False)),
        ({"KUBERNETES_SERVICE_HOST": "10.0.0.1"}, (True, False, False)),
        ({"CONTAINER_RUNNING": ""}, (False, True, False)),
        ({"container": "podman"}, (False, True, False)),
        ({"CONTAINER": "0"}, (False, True, False)),
        ({"NVX_CORE_STATELESS": "TRUE"}, (False, False, True)),
        ({"NVX_CORE_STATELESS": "True"}, (False, False, True)),
        ({"NVX_CORE_STATELESS": " true"}, (False, False, False)),
        ({"NVX_CORE_STATELESS": "1"}, (False, False, False)),
        ({"NVX_CORE_STATELESS": "yes"}, (False, False, False)),
    ],
)
def test_presence_and_flag_fields(scope, env, expected):
    s = scope(**env)
    assert (s.is_k8s, s.is_container, s.is_stateless) == expected
    assert type(s.is_k8s) is bool and type(s.is_stateless) is bool


@pytest.mark.parametrize(
    "env, local_container",
    [
        ({"container": ""}, True),
        ({"container": "", "KUBERNETES_SERVICE_HOST": "x"}, False),
        ({"KUBERNETES_SERVICE_HOST": "x"}, False),
    ],
)
def test_local_container_means_container_outside_kubernetes(scope, env, local_container):
    assert scope(**env).is_local_container is local_container


@pytest.mark.parametrize(
    "hosts, expected",
    [
        (" Console.Example.COM ,, API.example.com\t", ["console.example.com", "api.example.com"]),
        (" , ,,  ", []),
        ("", []),
        ("a,a", ["a", "a"]),
    ],
)
def test_host_list_is_cut_lowered_and_trimmed(scope, hosts, expected):
    assert scope(NVX_K8S_HOSTS=hosts).k8s_host_list == expected


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"KUBERNETES_SERVICE_HOST": "", "NVX_K8S_HOSTS": f"app.{LOCAL_DEV_HOST.upper()}.internal"}, True),
        ({"KUBERNETES_SERVICE_HOST": "", "NVX_K8S_HOSTS": f"console.example.com,{LOCAL_DEV_HOST}"}, True),
        ({"KUBERNETES_SERVICE_HOST": "", "NVX_K8S_HOSTS": "console.example.com"}, False),
        ({"KUBERNETES_SERVICE_HOST": ""}, False),
        ({"NVX_K8S_HOSTS": LOCAL_DEV_HOST}, False),  # not inside Kubernetes
    ],
)
def test_local_kubernetes_is_a_substring_test_on_the_hosts(scope, env, expected):
    assert scope(**env).is_local_k8s is expected


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, "https://console.example.com"),
        ({"NVX_PRIMARY_PROTOCOL": "http"}, "http://console.example.com"),
        ({"NVX_PRIMARY_PROTOCOL": ""}, "://console.example.com"),
        ({"NVX_PRIMARY_PROTOCOL": "HTTPS "}, "HTTPS ://console.example.com"),
    ],
)
def test_default_host_url_uses_the_protocol_unchanged(scope, env, expected):
    s = scope(KUBERNETES_SERVICE_HOST="", NVX_K8S_HOSTS="console.example.com, other.example.com", **env)
    assert s.primary_network_protocol == env.get("NVX_PRIMARY_PROTOCOL", "https")
    assert s.default_k8s_host_url == expected


def test_default_host_url_outside_kubernetes_or_without_hosts(scope, monkeypatch):
    assert scope(NVX_K8S_HOSTS="console.example.com").default_k8s_host_url is None
    monkeypatch.delenv("NVX_K8S_HOSTS")
    inside = scope(KUBERNETES_SERVICE_HOST="")
    with pytest.raises(IndexError):
        inside.default_k8s_host_url


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, "/"),
        ({"K8S_WORKER_NODE_INSTANCE_ID": "i-123"}, "/"),
        ({"KUBERNETES_SERVICE_HOST": "", "K8S_WORKER_NODE_INSTANCE_ID": "i-123"}, "/wn/i-123/"),
        ({"KUBERNETES_SERVICE_HOST": "", "K8S_WORKER_NODE_INSTANCE_ID": ""}, "/wn//"),
    ],
)
def test_url_prefix(scope, env, expected):
    assert scope(**env).url_prefix == expected


def test_url_prefix_inside_kubernetes_needs_the_worker_id(scope):
    s = scope(KUBERNETES_SERVICE_HOST="")
    with pytest.raises(AssertionError) as caught:
        s.url_prefix
    assert caught.value.args == ()


@pytest.mark.parametrize("instance_id, is_worker", [(None, False), ("", True), ("i-9", True)])
def test_worker_is_a_present_instance_id(scope, instance_id, is_worker):
    env = {} if instance_id is None else {"K8S_WORKER_NODE_INSTANCE_ID": instance_id}
    s = scope(**env)
    assert s.k8s_worker_node_instance_id == instance_id
    assert s.is_worker is is_worker


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"NVX_USERNAME": "ann", "NVX_USER_EMAIL": "bob@example.com"}, "ann"),
        ({"NVX_USERNAME": "", "NVX_USER_EMAIL": "bob@example.com"}, "bob"),
        ({"NVX_USER_EMAIL": "carol@a@b"}, "carol"),
        ({"NVX_USER_EMAIL": "no-at-sign"}, "no-at-sign"),
        ({"NVX_USER_EMAIL": ""}, "norvane_ai"),
        ({"NVX_USER_EMAIL": "@example.com"}, ""),
    ],
)
def test_username(scope, env, expected):
    s = scope(**env)
    assert s.user_email == env["NVX_USER_EMAIL"]
    assert s.username == expected


def test_username_reports_a_failure_and_falls_back(scope, capsys):
    class Broken(CoreScope):
        @property
        def user_email(self):
            raise RuntimeError("no e-mail here")

    assert Broken().username == "norvane_ai"
    captured = capsys.readouterr()
    assert captured.err == "Could not get username. no e-mail here\n"
    assert captured.out == ""


@pytest.mark.parametrize(
    "encoded, expected",
    [
        (b64(json.dumps({"scheduler": "tcp://s:8786", "workers": 2})), {"scheduler": "tcp://s:8786", "workers": 2}),
        (b64('["a", 1]'), ["a", 1]),
        # Characters outside the base64 alphabet (line breaks of a wrapped value) are skipped.
        ("\n".join(b64('{"k": "caf\u00e9"}')[i : i + 4] for i in range(0, 24, 4)), {"k": "caf\u00e9"}),
    ],
)
def test_distributed_configuration_is_decoded(scope, encoded, expected):
    s = scope(NVX_DISTRIBUTED_CONF=encoded)
    assert s.distributed_conf_dict == expected
    assert s.distributed_worker is True


def test_empty_distributed_configuration_is_none(scope):
    s = scope(NVX_DISTRIBUTED_CONF="")
    assert s.distributed_conf_dict is None and s.distributed_worker is False


@pytest.mark.parametrize(
    "encoded, error",
    [
        ("eyJhIjox", json.JSONDecodeError),  # '{"a":1' cut short
        ("eyJhIjoxfQ", ValueError),  # padding missing
        (base64.b64encode(b"\xff\xfe{}").decode(), UnicodeDecodeError),
        (b64("not json"), json.JSONDecodeError),
        ("\u00e9\u00e9\u00e9\u00e9", ValueError),  # not ASCII at all
    ],
)
def test_undecodable_distributed_configuration_fails_at_every_read(scope, encoded, error):
    s = scope(NVX_DISTRIBUTED_CONF=encoded)
    for _ in range(2):
        with pytest.raises(error):
            s.distributed_conf_dict
        with pytest.raises(error):
            s.distributed_worker
    assert issubclass(error, ValueError)


def test_public_key_is_read_once_then_kept(scope, monkeypatch):
    s = scope()
    with pytest.raises(SystemError, match="^NVX_JWT_PUBLIC_KEY os env key not defined$"):
        s.jwt_public_key
    monkeypatch.setenv("NVX_JWT_PUBLIC_KEY", "QQ")  # incomplete padding
    with pytest.raises(ValueError):
        s.jwt_public_key
    assert s._jwt_public_key is None  # a failure is not kept
    monkeypatch.setenv("NVX_JWT_PUBLIC_KEY", b64("-----BEGIN PUBLIC KEY-----\nabc\n"))
    assert s.jwt_public_key == "-----BEGIN PUBLIC KEY-----\nabc\n"
    monkeypatch.setenv("NVX_JWT_PUBLIC_KEY", b64("another key"))
    assert s.jwt_public_key == "-----BEGIN PUBLIC KEY-----\nabc\n"
    monkeypatch.delenv("NVX_JWT_PUBLIC_KEY")
    assert s.jwt_public_key == "-----BEGIN PUBLIC KEY-----\nabc\n"


def test_empty_public_key_is_kept_like_any_other(scope, monkeypatch):
    s = scope(NVX_JWT_PUBLIC_KEY="")
    assert s.jwt_public_key == ""
    monkeypatch.setenv("NVX_JWT_PUBLIC_KEY", b64("later"))
    assert s.jwt_public_key == ""


@pytest.mark.parametrize("value, expected", [(" 42 ", 42), ("-7", -7), ("+3", 3), ("007", 7)])
def test_app_id_is_a_decimal_integer(scope, value, expected):
    assert scope(NVX_APP_ID=value).apphost_app_id == expected


@pytest.mark.parametrize("value", ["", " ", "4_2", "0x10", "1.0", "abc"])
def test_app_id_that_is_no_integer_fails(scope, value):
    with pytest.raises(ValueError):
        scope(NVX_APP_ID=value).apphost_app_id


@pytest.mark.parametrize("value, expected", [("true", True), ("TRUE", True), (" true", False), ("1", False)])
def test_running_on_apphost_flag(scope, value, expected):
    assert scope(NVX_APPHOST=value).running_on_apphost is expected


# Variables read at every access: a change after construction shows at once.
@pytest.mark.parametrize(
    "name, value, accessor, expected",
    [
        ("NVX_PRIMARY_PROTOCOL", "http", "primary_network_protocol", "http"),
        ("NVX_USER_EMAIL", "dan@example.com", "user_email", "dan@example.com"),
        ("NVX_USER_EMAIL", "dan@example.com", "username", "dan"),
        ("NVX_USERNAME", "erin", "username", "erin"),
        ("K8S_WORKER_NODE_INSTANCE_ID", "i-1", "k8s_worker_node_instance_id", "i-1"),
        ("K8S_WORKER_NODE_INSTANCE_ID", "i-1", "is_worker", True),
        ("NVX_NAMESPACE", "team-a", "k8s_namespace", "team-a"),
        ("NVX_NAMESPACE", "team-a", "internal_k8s_url", "http://nvx-svc-console.team-a.svc.cluster.local:8000"),
        ("NVX_DISTRIBUTED_CONF", b64("{}"), "distributed_conf_dict", {}),
        ("NVX_DISTRIBUTED_CONF", b64("{}"), "distributed_worker", True),
        ("NVX_APPHOST", "true", "running_on_apphost", True),
        ("NVX_APP_PREFIX", "p", "apphost_app_prefix", "p"),
        ("NVX_APP_NAME", "n", "apphost_app_name", "n"),
        ("NVX_APP_VERSION", "3", "apphost_app_version", "3"),
        ("NVX_APP_ID", "12", "apphost_app_id", 12),
        ("NVX_JWT_ISSUER", "issuer", "jwt_issuer", "issuer"),
    ],
)
def test_accessors_follow_the_environment(scope, monkeypatch, name, value, accessor, expected):
    s = scope()
    getattr(s, accessor)
    monkeypatch.setenv(name, value)
    assert getattr(s, accessor) == expected


# Variables read once, at construction: later changes are not seen.
@pytest.mark.parametrize(
    "name, value, field",
    [
        ("KUBERNETES_SERVICE_HOST", "", "is_k8s"),
        ("container", "", "is_container"),
        ("NVX_CORE_STATELESS", "true", "is_stateless"),
        ("NVX_K8S_HOSTS", "late.example.com", "k8s_host_list"),
        ("NVX_API_TOKEN", "late-token", "refresh_token"),
    ],
)
def test_fields_keep_their_construction_values(scope, monkeypatch, name, value, field):
    s = scope()
    before = getattr(s, field)
    monkeypatch.setenv(name, value)
    assert getattr(s, field) == before


@pytest.mark.parametrize("token", ["secret-token", ""])
def test_refresh_token_when_present(scope, token):
    s = scope(NVX_API_TOKEN=token)
    assert s.refresh_token == token
    assert "refresh_token" in vars(s)


def test_refresh_token_absent_is_the_declared_none(scope):
    s = scope()
    assert s.refresh_token is None and "refresh_token" not in vars(s)
    assert CoreScope.__annotations__.keys() == {"is_k8s", "k8s_host_list", "refresh_token"}
    assert (CoreScope.is_k8s, CoreScope.k8s_host_list, CoreScope.refresh_token) == (False, [], None)


def test_every_object_has_a_host_list_of_its_own(scope, monkeypatch):
    first = scope(NVX_K8S_HOSTS="one.example.com")
    monkeypatch.setenv("NVX_K8S_HOSTS", "two.example.com")
    second = CoreScope()
    assert first.k8s_host_list == ["one.example.com"]
    assert second.k8s_host_list == ["two.example.com"]
    assert CoreScope.k8s_host_list == []


def test_environment_bytes_that_are_not_utf8_do_not_break_construction(scope):
    s = scope(NVX_K8S_HOSTS="Caf\udcff.example.com", NVX_API_TOKEN="t\udcfe", NVX_USERNAME="u\udcfd")
    assert s.k8s_host_list == ["caf\udcff.example.com"]
    assert s.refresh_token == "t\udcfe"
    assert s.username == "u\udcfd"


def test_marker_file_is_asked_at_every_read(scope, monkeypatch):
    asked = []
    answers = iter([True, False])

    def exists(path):
        asked.append(path)
        return next(answers)

    s = scope()
    monkeypatch.setattr(os.path, "exists", exists)
    assert (s.is_ec2_ami, s.is_ec2_ami) == (True, False)
    assert asked == ["/home/ubuntu/.norvane/is_ec2"] * 2


def test_construction_goes_through_the_private_steps(scope):
    calls = []

    class Traced(CoreScope):
        @staticmethod
        def _is_k8s():
            calls.append("_is_k8s")
            return True

        def _is_stateless(self):
            calls.append("_is_stateless")
            return True

        def _update_k8s_hosts_list(self):
            calls.append("_update_k8s_hosts_list")
            self.k8s_host_list.append("traced.example.com")

        def _update_refresh_token(self):
            calls.append("_update_refresh_token")

    s = Traced()
    assert calls == ["_is_k8s", "_is_stateless", "_update_k8s_hosts_list", "_update_refresh_token"]
    assert (s.is_k8s, s.is_stateless, s.default_k8s_host_url) == (True, True, "https://traced.example.com")
    assert list(vars(s)) == ["is_k8s", "is_container", "is_stateless", "_jwt_public_key", "k8s_host_list"]


def test_module_load(run_python):
    result = run_python(
        """
        import logging, os, sys, threading
        before = dict(os.environ)
        from norvanecore import core_scope
        from norvanecore.core_scope import CoreScope, core_scope_glbl
        assert type(core_scope_glbl) is CoreScope
        assert list(vars(core_scope))[-1] == "core_scope_glbl"
        assert sorted(m for m in sys.modules if m.startswith("norvanecore")) == ["norvanecore",
                                                                                "norvanecore.core_scope"]
        assert threading.active_count() == 1
        assert dict(os.environ) == before
        assert logging.getLogger().handlers == []
        print(core_scope_glbl.refresh_token, core_scope_glbl.k8s_host_list, core_scope_glbl.is_k8s)
        """,
        env={"NVX_API_TOKEN": "tok", "NVX_K8S_HOSTS": "A.example.com", "KUBERNETES_SERVICE_HOST": None},
    ).check()
    assert result.stdout == "tok ['a.example.com'] False\n"
    assert result.stderr == ""


def test_process_wide_instance_is_a_core_scope():
    assert isinstance(core_scope.core_scope_glbl, CoreScope)
