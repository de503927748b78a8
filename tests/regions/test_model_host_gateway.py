"""model_host_gateway without a network: the module's classes and their shapes, the URLs of a model version in
and out of the cluster, the two header builders, the model file selection and the answer headers read as a
ModelAPIHeaderMeta."""

import logging
import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import FUNCTION, STATIC, A, M, check_class  # noqa: E402

import norvanecore.model_host_gateway as mhg  # noqa: E402
from norvanecore.api_k8s import ModelVersionInfo  # noqa: E402
from norvanecore.core_scope import core_scope_glbl  # noqa: E402

MODULE = "norvanecore.model_host_gateway"
HOST = "https://models.example.com"


def test_the_module_makes_its_four_classes_in_order_after_its_imports():
    names = list(vars(mhg))
    classes = ["ApiErrorConverter", "ModelHostUrlInfo", "ModelHostUrlResolver", "ModelHostGateway"]
    assert [n for n in names if n in classes] == classes and names[-4:] == classes
    assert mhg.ModelVersionInfo is ModelVersionInfo and mhg.core_scope_glbl is core_scope_glbl


def test_loading_leaves_requests_until_a_request_is_sent(run_python):
    run = run_python("""
        import sys
        import norvanecore.model_host_gateway
        print("requests" in sys.modules)
    """).check()
    assert run.stdout.split() == ["False"]


def test_class_shapes():
    check_class(
        mhg.ModelHostUrlInfo,
        [
            M("__init__", FUNCTION, "(self, upload_url: 'str', model_url: 'str', in_cluster: 'bool' = False)"),
        ],
        module=MODULE,
    )
    check_class(
        mhg.ModelHostUrlResolver,
        [
            A("core_scope"),
            M(
                "resolve_model_url",
                STATIC,
                "(original_host_url: 'str', prefix: 'str', model_name: 'str', "
                "version_info: 'Optional[ModelVersionInfo]' = None, get_meta: 'bool' = False)"
                " -> 'str'",
            ),
            M(
                "resolve",
                FUNCTION,
                "(self, original_host_url: 'str', deployment_key: 'str', prefix: 'str', "
                "model_name: 'str', version_info: 'ModelVersionInfo') -> 'ModelHostUrlInfo'",
            ),
            M(
                "_get_base_url",
                FUNCTION,
                "(self, original_host_url: 'str', deployment_key: 'str') -> 'Tuple[str, bool]'",
            ),
        ],
        module=MODULE,
    )
    check_class(
        mhg.ModelHostGateway,
        [
            A("logger"),
            M("__init__", FUNCTION, "(self)"),
            M("_get_header_dict", STATIC, "(token: 'str') -> 'Dict[str, str]'"),
            M(
                "_get_in_cluster_header_dict",
                STATIC,
                "(token: 'str', model_id: 'int', prefix: 'str', version: 'str') -> 'Dict[str, str]'",
            ),
            M(
                "upload_model_files",
                FUNCTION,
                "(self, host_url: 'str', deployment_key: 'str', token: 'str', prefix: 'str', model_id: 'int', "
                "model_name: 'str', version: 'str', model_dir: 'str') -> 'Tuple[Optional[str], OPResult]'",
            ),
            M("_create_uploading_files_dict", FUNCTION, "(self, model_dir: 'str') -> 'Dict[str, str]'"),
            M(
                "get_model_api_header_meta",
                FUNCTION,
                "(self, response_headers: 'Optional[Mapping[str, str]]') -> 'ModelAPIHeaderMeta'",
            ),
            M(
                "get_model_config",
                FUNCTION,
                "(self, host_url: 'str', token: 'str', model_api_url: 'Optional[str]' = None, "
                "prefix: 'Optional[str]' = None, model_name: 'Optional[str]' = None, "
                "version_info: 'Optional[ModelVersionInfo]' = None) "
                "-> 'Tuple[ModelAPIHeaderMeta, Optional[ModelConfig], OPResult]'",
            ),
        ],
        module=MODULE,
    )


def test_the_resolver_reads_the_process_context_and_the_gateway_logs_on_the_core_logger():
    assert mhg.ModelHostUrlResolver.core_scope is core_scope_glbl
    assert mhg.ModelHostGateway.logger is logging.getLogger("norvane.core")
    assert mhg.ApiErrorConverter.logger is logging.getLogger("norvane.core")
    gateway = mhg.ModelHostGateway()
    assert type(gateway.model_host_url_resolver) is mhg.ModelHostUrlResolver
    assert type(gateway.error_converter) is mhg.ApiErrorConverter


def test_url_info_keeps_its_values_and_is_not_in_cluster_unless_told():
    info = mhg.ModelHostUrlInfo("u", "m")
    assert (info.upload_url, info.model_url, info.in_cluster) == ("u", "m", False)
    assert mhg.ModelHostUrlInfo(upload_url=1, model_url=None, in_cluster="x").in_cluster == "x"


# --- URLs --------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "version, get_meta, expected",
    [
        (None, False, HOST + "/pre/m1/"),
        (None, True, HOST + "/pre/m1/?get_meta=true"),
        ("3", False, HOST + "/pre/m1/v3/"),
        ("3", True, HOST + "/pre/m1/v3/?get_meta=true"),
        ("", True, HOST + "/pre/m1/v/?get_meta=true"),  # an empty version still has its tag "v"
    ],
)
def test_model_url(version, get_meta, expected):
    info = None if version is None else ModelVersionInfo.create_from_version(version)
    assert mhg.ModelHostUrlResolver.resolve_model_url(HOST, "pre", "m1", info, get_meta) == expected


@pytest.fixture
def cluster(monkeypatch):
    """cluster(hosts, namespace=...): the process context inside Kubernetes with that host list."""

    def enter(hosts, namespace="team-ns"):
        monkeypatch.setattr(core_scope_glbl, "is_k8s", True)
        monkeypatch.setattr(core_scope_glbl, "k8s_host_list", list(hosts))
        monkeypatch.setenv("NVX_NAMESPACE", namespace)

    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)
    return enter


IN = "http://nvx-svc-modelhost-dk1.team-ns.svc.cluster.local:8000"


@pytest.mark.parametrize(
    "hosts, host_url, base",
    [
        (["models.example.com"], "https://models.example.com", IN),
        (["models.example.com:8443"], "https://models.example.com:8443", IN),
        (["models.example.com:8443"], "https://models.example.com", None),  # the port must match too
        (["models.example.com"], "https://models.example.com:8443", None),
        (["models.example.com"], "https://Models.Example.com", None),  # the list is lower case
        (["user@models.example.com"], "https://user@models.example.com/x", IN),  # the whole network location
        (["models.example.com"], "models.example.com", None),  # no "//": empty location
        ([], "http://console.nvx-ns.svc.cluster.local:8000", IN),  # the cluster's own domain
        ([], "https://models.example.com", None),
        (["models.example.com"], "https://models.example.com/", IN),
    ],
)
def test_resolve_inside_kubernetes(cluster, hosts, host_url, base):
    cluster(hosts)
    info = mhg.ModelHostUrlResolver().resolve(host_url, "dk1", "pre", "m1", ModelVersionInfo.create_from_version("3"))
    assert info.upload_url == (base or host_url) + "/pre/m1/v3/?upload_model=true"
    assert info.in_cluster is (base is not None)
    # The metadata URL always stays on the host the caller gave, one "/" after it.
    assert info.model_url == host_url.rstrip("/") + "/pre/m1/v3/?get_meta=true"


def test_the_namespace_is_read_at_each_call(cluster, monkeypatch):
    cluster(["models.example.com"])
    resolver, v = mhg.ModelHostUrlResolver(), ModelVersionInfo.create_from_version("1")
    assert resolver._get_base_url(HOST, "dk") == ("http://nvx-svc-modelhost-dk.team-ns.svc.cluster.local:8000", True)
    monkeypatch.delenv("NVX_NAMESPACE")
    assert resolver.resolve(HOST, "dk", "p", "m", v).upload_url.startswith("http://nvx-svc-modelhost-dk.nvx-ns.")


@pytest.mark.parametrize(
    "host_url, prefix, name, version, key, upload",
    [
        (HOST + "/", "pre", "m1", "3", "dk", HOST + "/pre/m1/v3/?upload_model=true"),  # one "/" after the host
        (HOST + "//", "pre", "m1", "3", "dk", HOST + "/pre/m1/v3/?upload_model=true"),
        (HOST, "", "m1", "3", "dk", HOST + "//m1/v3/?upload_model=true"),
        (HOST, "a b/c", "m%20?", "1.0", "dk", HOST + "/a b/c/m%20?/v1.0/?upload_model=true"),  # nothing escaped
        (HOST, "pre", "m1", "", "dk", HOST + "/pre/m1/v/?upload_model=true"),
    ],
)
def test_resolve_outside_kubernetes_composes_the_texts_as_given(
    monkeypatch, host_url, prefix, name, version, key, upload
):
    class Outside:
        is_k8s = False
        k8s_host_list = property(lambda self: pytest.fail("host list read"))
        k8s_namespace = property(lambda self: pytest.fail("namespace read"))

    # The context is read through the class member at each call.
    monkeypatch.setattr(mhg.ModelHostUrlResolver, "core_scope", Outside())
    info = mhg.ModelHostGateway().model_host_url_resolver.resolve(
        original_host_url=host_url,
        deployment_key=key,
        prefix=prefix,
        model_name=name,
        version_info=ModelVersionInfo.create_from_version(version),
    )
    assert (info.upload_url, info.in_cluster) == (upload, False)
    assert info.model_url == upload.replace("?upload_model=true", "?get_meta=true")


def test_resolve_failures_propagate(cluster):
    with pytest.raises(AttributeError, match="version_tag"):
        mhg.ModelHostUrlResolver().resolve(HOST, "dk", "p", "m", None)
    cluster(["models.example.com"])
    with pytest.raises(ValueError):  # the URL parser's own error
        mhg.ModelHostUrlResolver().resolve("http://[::1", "dk", "p", "m", ModelVersionInfo.create_from_version("1"))


def test_the_resolver_calls_its_own_overrides():
    class Resolver(mhg.ModelHostUrlResolver):
        def _get_base_url(self, original_host_url, deployment_key):
            return ["http://elsewhere", 1]

    info = Resolver().resolve(HOST, "dk", "p", "m", ModelVersionInfo.create_from_version("2"))
    assert (info.upload_url, info.in_cluster) == ("http://elsewhere/p/m/v2/?upload_model=true", 1)

    class Short(mhg.ModelHostUrlResolver):
        def _get_base_url(self, original_host_url, deployment_key):
            return ("http://elsewhere",)

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Short().resolve(HOST, "dk", "p", "m", ModelVersionInfo.create_from_version("2"))


# --- headers -----------------------------------------------------------------------------------------------------


def test_header_builders():
    G = mhg.ModelHostGateway
    assert G._get_header_dict("tok") == {"Authorization": "Bearer tok"}
    assert G._get_header_dict("") == {"Authorization": "Bearer "}
    headers = G._get_in_cluster_header_dict("tok", 17, "pre", "3")
    assert list(headers.items()) == [
        ("Authorization", "Bearer tok"),
        ("x-nvx-model-id", "17"),
        ("x-nvx-model-version", "3"),
        ("x-nvx-model-prefix", "pre"),
    ]
    assert G._get_in_cluster_header_dict("", 0, "", "")["x-nvx-model-id"] == "0"


@pytest.mark.parametrize("args", [(None, 1, "p", "v"), ("t", None, "p", "v"), ("t", 1, None, "v"), ("t", 1, "p", None)])
def test_in_cluster_headers_need_every_value(args):
    with pytest.raises(AssertionError) as e:
        mhg.ModelHostGateway._get_in_cluster_header_dict(*args)
    assert str(e.value) == ""


# The gateway's assertions under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "assertions": """
        from norvanecore.model_host_gateway import ModelHostGateway as G
        print(G._get_header_dict(None))
        print(list(G._get_in_cluster_header_dict(None, None, None, None).values()))
        print(G()._create_uploading_files_dict(""))
    """,
}


def test_the_assertions_go_with_python_O(optimized_checks):
    # Plain assertions: under -O nothing is checked, as Python's own assert is dropped.
    run = optimized_checks["assertions"].check()
    assert run.stdout.splitlines() == ["{'Authorization': 'Bearer None'}", "['Bearer None', 'None', None, None]", "{}"]


# --- model files -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "present, taken",
    [
        (["model.json", "model.zip", "model.pkl", "model.py"], ["model.json", "model.zip"]),
        (["model.zip", "model.py"], ["model.zip"]),
        (["model.py", "model.pkl"], ["model.pkl", "model.py"]),
        (["model.py", "model.json"], ["model.json", "model.py"]),
        (["model.pkl"], ["model.pkl"]),
        (["README.md", "model.txt", "Model.json", "sub/model.json"], []),  # other names and subfolders ignored
        ([], []),
    ],
)
def test_model_file_selection(tmp_path, present, taken):
    for name in present:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(name)
    files = mhg.ModelHostGateway()._create_uploading_files_dict(str(tmp_path))
    assert list(files.items()) == [(n, os.path.join(str(tmp_path), n)) for n in taken]


def test_file_selection_counts_folders_and_live_links_and_logs_the_map(tmp_path, core_logs):
    (tmp_path / "model.zip").mkdir()
    (tmp_path / "model.pkl").write_text("x")
    os.symlink(tmp_path / "gone", tmp_path / "model.json")  # a dangling link does not count
    files = mhg.ModelHostGateway()._create_uploading_files_dict(str(tmp_path))
    assert list(files) == ["model.zip"]
    assert [r.getMessage() for r in core_logs.records] == ["files_dict : " + str(files)]


@pytest.mark.parametrize("model_dir", ["", None])
def test_file_selection_needs_a_folder(model_dir):
    with pytest.raises(AssertionError, match="^model_dir must be provided$"):
        mhg.ModelHostGateway()._create_uploading_files_dict(model_dir)


def test_a_relative_folder_stays_relative(tmp_path, monkeypatch):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "model.py").write_text("")
    monkeypatch.chdir(tmp_path)
    assert mhg.ModelHostGateway()._create_uploading_files_dict("m") == {"model.py": os.path.join("m", "model.py")}


# --- answer headers ----------------------------------------------------------------------------------------------

FIELDS = [
    "model_id",
    "model_version",
    "model_deployment_key",
    "pod_name",
    "model_prefix",
    "model_name",
    "traffic_weight",
    "auth_detail",
    "extra_config",
]
ALL_HEADERS = {
    "x-nvx-model-id": "17",
    "x-nvx-model-version": "3",
    "x-nvx-deployment-key": "dk",
    "x-nvx-pod-name": "pod-1",
    "x-nvx-model-prefix": "pre",
    "x-nvx-model-name": "m1",
    "x-nvx-model-weight": "50",
    "x-nvx-auth-detail": "auth",
    "x-nvx-extra-config": "{}",
}
ALL_VALUES = [17, "3", "dk", "pod-1", "pre", "m1", 50, "auth", "{}"]


def record(meta):
    return [getattr(meta, f) for f in FIELDS]


@pytest.mark.parametrize(
    "headers, values, logged",
    [
        (ALL_HEADERS, ALL_VALUES, False),
        ({"X-NVX-Model-Id": " -17 "}, [-17] + [None] * 8, False),  # any letter case; sign and blanks
        ({"x-nvx-model-id": "+7", "x-nvx-model-weight": "0"}, [7] + [None] * 5 + [0, None, None], False),
        ({"x-nvx-model-id": "abc", "x-nvx-model-name": "m1"}, [None] * 9, True),
        ({"x-nvx-model-id": "1_000"}, [None] * 9, True),  # whole decimal digits only
        ({"x-nvx-model-id": "\u0661\u0667"}, [None] * 9, True),
        ({"x-nvx-model-id": "-"}, [None] * 9, True),
        ({"x-nvx-model-id": ""}, [None] * 9, True),
        ({**ALL_HEADERS, "x-nvx-model-weight": "0.5"}, ALL_VALUES[:6] + [None] * 3, True),
        ({"x-nvx-extra-config": ""}, [None] * 8 + [""], False),
        ({"other": "x"}, [None] * 9, False),
        (None, [None] * 9, False),
    ],
)
def test_answer_headers_become_the_record(headers, values, logged, core_logs):
    from requests.structures import CaseInsensitiveDict

    given = None if headers is None else CaseInsensitiveDict(headers)
    meta = mhg.ModelHostGateway().get_model_api_header_meta(given)
    assert type(meta) is mhg.ModelAPIHeaderMeta and record(meta) == values
    errors = [(r.getMessage(), r.exc_info is not None) for r in core_logs.records if r.levelno == logging.ERROR]
    assert errors == ([("Could not parse model api headers", True)] if logged else [])
