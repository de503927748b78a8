"""The URLs of an app version: what the resolver composes in and out of the cluster (plain text: nothing
escaped, trimmed or de-duplicated), the record's derived URLs, and the module's classes and signatures."""

import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import FUNCTION, PROPERTY, STATIC, A, M, check_class  # noqa: E402

import norvanecore.app_host_gateway as ag  # noqa: E402
from norvanecore.api_k8s import AppVersionInfo  # noqa: E402

SVC = "http://nvx-svc-apphost-api-42-v3.team-ns.svc.cluster.local:8000"


@pytest.fixture
def scope(monkeypatch):
    """scope(is_k8s, hosts): the resolvers' run-time context, namespace "team-ns"."""

    def make(is_k8s=False, hosts=()):
        ctx = SimpleNamespace(is_k8s=is_k8s, k8s_host_list=list(hosts), k8s_namespace="team-ns")
        monkeypatch.setattr(ag.AppHostUrlResolver, "core_scope", ctx)
        return ctx

    return make


def resolve(host, version="3", prefix="apps", app_name="sales", app_id=42):
    return ag.AppHostUrlResolver().resolve(
        original_host_url=host,
        prefix=prefix,
        app_name=app_name,
        version_info=AppVersionInfo.create_from_version(version),
        app_id=app_id,
    )


@pytest.mark.parametrize(
    "host, is_k8s, hosts, in_cluster",
    [
        ("https://h.example.com", False, ["h.example.com"], False),  # outside: the list is never read
        ("https://h.example.com", True, ["x.example.com", "h.example.com"], True),
        ("http://console.nvx-ns.svc.cluster.local", True, [], True),  # the cluster domain anywhere
        ("https://other.example.com/svc.cluster.local", True, [], True),
        ("https://other.example.com", True, ["h.example.com"], False),
        ("https://h.example.com:8443", True, ["h.example.com:8443"], True),  # port part of the location
        ("https://h.example.com:8443", True, ["h.example.com"], False),
        ("https://h.example.com", True, ["h.example.com:443"], False),
        ("https://H.Example.com", True, ["h.example.com"], False),  # case-sensitive
        ("https://ada@h.example.com", True, ["h.example.com"], False),  # user information is in the location
        ("https://ada@h.example.com", True, ["ada@h.example.com"], True),
        ("h.example.com", True, ["h.example.com"], False),  # no "//": empty location
        ("https://h.example.com/", True, ["h.example.com"], True),
    ],
)
def test_internal_url_goes_in_cluster_only_for_the_clusters_own_host(scope, host, is_k8s, hosts, in_cluster):
    scope(is_k8s, hosts)
    info = resolve(host)
    base = SVC if in_cluster else host
    assert (info.internal_api_url, info.in_cluster) == (base + "/apps/sales/api/v3/", in_cluster)
    # What users see stays on the given host URL, one "/" after it.
    shown = host.rstrip("/")
    assert info.ui_url == shown + "/apps/sales/v3/" and info.api_url == shown + "/apps/sales/api/v3/"
    assert info.version == "3"
    assert info.ping_url == base + "/apps/sales/api/v3/?nvx_sys_task=ping"
    assert info.upload_url == base + "/apps/sales/api/v3/?nvx_sys_task=upload&nvx_sys_params=3"
    assert info.meta_url == base + "/apps/sales/api/v3/?nvx_sys_task=meta"


@pytest.mark.parametrize(
    "host, prefix, app_name, ui",
    [
        ("https://h.example.com/", "apps", "sales", "https://h.example.com/apps/sales/v3/"),  # one "/" after the host
        ("https://h.example.com//", "apps", "sales", "https://h.example.com/apps/sales/v3/"),
        ("https://h.example.com", "", "sales", "https://h.example.com//sales/v3/"),
        ("https://h.example.com", "My Apps", "a?b#c%20/d", "https://h.example.com/My Apps/a?b#c%20/d/v3/"),
        ("https://h.example.com", "apps", "caf\udcff", "https://h.example.com/apps/caf\udcff/v3/"),  # not UTF-8
    ],
)
def test_values_are_inserted_as_plain_text(scope, host, prefix, app_name, ui):
    scope(True, ["h.example.com"])
    info = resolve(host, prefix=prefix, app_name=app_name)
    assert info.ui_url == ui
    assert info.internal_api_url == SVC + f"/{prefix}/{app_name}/api/v3/"


def test_an_empty_version_gives_empty_parameters_and_a_bare_v_segment(scope):
    scope(True, ["h.example.com"])
    info = resolve("https://h.example.com", version="")
    assert info.version == "" and info.upload_url.endswith("/api/v/?nvx_sys_task=upload&nvx_sys_params=")
    assert info.internal_api_url == "http://nvx-svc-apphost-api-42-v.team-ns.svc.cluster.local:8000/apps/sales/api/v/"
    assert (info.ui_url, info.api_url) == (
        "https://h.example.com/apps/sales/v/",
        "https://h.example.com/apps/sales/api/v/",
    )


def test_the_namespace_is_read_at_each_call(scope):
    ctx = scope(True, ["h.example.com"])
    first = resolve("https://h.example.com").internal_api_url
    ctx.k8s_namespace = "other"
    assert first.startswith(SVC) and resolve("https://h.example.com").internal_api_url.startswith(
        "http://nvx-svc-apphost-api-42-v3.other.svc.cluster.local:8000/"
    )


def test_outside_kubernetes_nothing_else_is_consulted(monkeypatch):
    class Scope:
        is_k8s = False
        k8s_host_list = property(lambda self: pytest.fail("host list read"))
        k8s_namespace = property(lambda self: pytest.fail("namespace read"))

    monkeypatch.setattr(ag.AppHostUrlResolver, "core_scope", Scope())
    # Neither parsed (a malformed address passes) nor the version info read.
    assert ag.AppHostUrlResolver()._get_base_url("http://[bad", object(), 42) == ("http://[bad", False)


def test_failures_propagate(scope):
    scope(True, ["h.example.com"])
    with pytest.raises(ValueError):  # urllib.parse's own error for a malformed bracketed address
        resolve("http://[bad")
    with pytest.raises(AttributeError):
        ag.AppHostUrlResolver().resolve("https://h.example.com", "apps", "sales", None, 42)


def test_the_ui_url_without_a_version_info():
    r = ag.AppHostUrlResolver
    assert r.resolve_ui_url("https://h", "apps", "sales") == "https://h/apps/sales/"
    assert (
        r().resolve_ui_url("https://h", "apps", "sales", AppVersionInfo.create_from_version("7"))
        == "https://h/apps/sales/v7/"
    )


@pytest.mark.parametrize(
    "ui_url, version, api_url",
    [
        ("https://h/apps/sales/v3/", "3", "https://h/apps/sales/api/v3/"),
        ("https://h/v3/sales/v3/", "3", "https://h/v3/sales/api/v3/"),  # only the last segment is the version's
        ("https://h/apps/v3/v3/", "3", "https://h/apps/v3/api/v3/"),
        ("https://h/apps/sales/release-3/", "3", "https://h/apps/sales/release-3/"),  # no segment: unchanged
        ("https://h/apps/sales/v3", "3", "https://h/apps/sales/v3"),
        ("https://h/apps/sales/v/", "", "https://h/apps/sales/api/v/"),
    ],
)
def test_api_url_rewrites_the_version_segment(ui_url, version, api_url):
    assert ag.AppHostUrlInfo("x", ui_url, version).api_url == api_url


def test_the_record_keeps_its_values_and_derives_urls_from_them_at_each_read():
    info = ag.AppHostUrlInfo("https://i/", "https://h/a/b/v1/", "1")
    assert info.in_cluster is False
    info.version, info.internal_api_url = "2", "https://j/"
    assert info.upload_url == "https://j/?nvx_sys_task=upload&nvx_sys_params=2"
    assert info.ping_url == "https://j/?nvx_sys_task=ping" and info.api_url == "https://h/a/b/v1/"
    odd = ag.AppHostUrlInfo(None, 5, None, "yes")  # stored unchanged, no validation
    assert (odd.internal_api_url, odd.ui_url, odd.version, odd.in_cluster) == (None, 5, None, "yes")


def test_inside_a_cluster_the_context_comes_from_the_environment(run_python):
    run = run_python(
        """
        import os
        from norvanecore.app_host_gateway import AppHostUrlResolver as R
        from norvanecore.core_scope import core_scope_glbl
        from norvanecore.api_k8s import AppVersionInfo
        v = AppVersionInfo.create_from_version("3")
        print(R.core_scope is core_scope_glbl)
        for host in ("https://h.example.com", "https://H.example.com", "https://x.example.com:8443"):
            info = R().resolve(host, "apps", "sales", v, 42)
            print(info.internal_api_url, info.in_cluster)
        os.environ["NVX_NAMESPACE"] = "later"
        print(R().resolve("https://h.example.com", "apps", "sales", v, 42).internal_api_url)
    """,
        env={
            "KUBERNETES_SERVICE_HOST": "",
            "NVX_K8S_HOSTS": " H.Example.com ,,x.example.com:8443",
            "NVX_NAMESPACE": "team-ns",
        },
    ).check()
    assert run.stdout.splitlines() == [
        "True",
        SVC + "/apps/sales/api/v3/ True",
        "https://H.example.com/apps/sales/api/v3/ False",
        "http://nvx-svc-apphost-api-42-v3.team-ns.svc.cluster.local:8000/apps/sales/api/v3/ True",
        "http://nvx-svc-apphost-api-42-v3.later.svc.cluster.local:8000/apps/sales/api/v3/",
    ]


def test_the_module_defines_its_four_classes_in_order():
    names = [n for n, v in vars(ag).items() if isinstance(v, type) and v.__module__ == ag.__name__]
    assert names == ["ApiErrorConverter", "AppHostUrlInfo", "AppHostUrlResolver", "AppHostGateway"]
    assert all(c.__bases__ == (object,) for c in (ag.AppHostUrlInfo, ag.AppHostUrlResolver, ag.AppHostGateway))
    assert "requests" not in vars(ag)


def test_loading_takes_neither_requests_nor_a_thread(run_python):
    run = run_python("""
        import sys, threading
        import norvanecore.app_host_gateway
        print("requests" in sys.modules, threading.active_count())
    """).check()
    assert run.stdout.split() == ["False", "1"]


def test_the_classes_shapes():
    check_class(
        ag.AppHostUrlInfo,
        [
            M(
                "__init__",
                FUNCTION,
                "(self, internal_api_url: 'str', ui_url: 'str', version: 'str', in_cluster: 'bool' = False)",
            ),
            M("upload_url", PROPERTY, "(self) -> 'str'"),
            M("ping_url", PROPERTY, "(self) -> 'str'"),
            M("meta_url", PROPERTY, "(self) -> 'str'"),
            M("api_url", PROPERTY, "(self) -> 'str'"),
        ],
        bases=(object,),
        metaclass=type,
        module=ag.__name__,
    )
    check_class(
        ag.AppHostUrlResolver,
        [
            A("core_scope", ag.core_scope_glbl),
            M(
                "resolve_ui_url",
                STATIC,
                "(original_host_url: 'str', prefix: 'str', app_name: 'str', "
                "version_info: 'Optional[AppVersionInfo]' = None) -> 'str'",
            ),
            M(
                "resolve",
                FUNCTION,
                "(self, original_host_url: 'str', prefix: 'str', app_name: 'str', "
                "version_info: 'AppVersionInfo', app_id: 'int') -> 'AppHostUrlInfo'",
            ),
            M(
                "_get_base_url",
                FUNCTION,
                "(self, original_host_url: 'str', version_info: 'AppVersionInfo', app_id: 'int') -> 'Tuple[str, bool]'",
            ),
        ],
        bases=(object,),
        metaclass=type,
        module=ag.__name__,
    )
    check_class(
        ag.AppHostGateway,
        [
            A("logger", ag.get_logger(ag.Log.CORE)),
            M("__init__", FUNCTION, "(self)"),
            M("_get_header_dict", STATIC, "(token: 'str') -> 'Dict[str, str]'"),
            M(
                "upload_app_files",
                FUNCTION,
                "(self, host_url: 'str', token: 'str', prefix: 'str', app_id: 'int', "
                "app_name: 'str', version: 'str', app_dir: 'str') "
                "-> 'Tuple[Optional[AppHostUrlInfo], OPResult]'",
            ),
            M("_create_uploading_files_dict", FUNCTION, "(self, app_dir: 'str') -> 'Dict[str, str]'"),
            M(
                "get_app_config",
                FUNCTION,
                "(self, api_url: 'str') -> 'Tuple[Mapping[str, str], Optional[dict], OPResult]'",
            ),
        ],
        bases=(object,),
        metaclass=type,
        module=ag.__name__,
    )
    gateway = ag.AppHostGateway()
    assert isinstance(gateway.app_host_url_resolver, ag.AppHostUrlResolver)
    assert isinstance(gateway.error_converter, ag.ApiErrorConverter)
    assert list(vars(gateway)) == ["app_host_url_resolver", "error_converter"]
