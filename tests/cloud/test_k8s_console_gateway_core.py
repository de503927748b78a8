"""The console gateway's frame: the three classes' shapes, construction, the bearer header, the URL builders,
the factory and the request pattern every console operation sends through (against the fake console)."""

import logging
import time
import types

import pytest
import requests
from shapes import ANY, CLASS, FUNCTION, STATIC, A, M, check_class

from norvanecore import k8s_console_gateway as gw_module
from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_spec import K8sRegion
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sConsoleGatewayFactory, K8sResponseConverter
from norvanecore.util import UnauthorizedError
from peers.console_workers import TYPES, WORKERS

MODULE = "norvanecore.k8s_console_gateway"
pytestmark = pytest.mark.usefixtures("fresh_token_cache")


def gateway_for(url, console=None, **config):
    """A gateway on `url` whose region holds an access token of the fake console (when given)."""
    if console is not None:
        config.setdefault("access_token", console.issue_access("ada", lifetime=10**6))
    return K8sConsoleGateway(K8sRegion(k8s_config=K8sConfig(host_url=url, **config)))


# --- shapes ------------------------------------------------------------------------------------------------------


def test_module_holds_the_three_classes_and_their_loggers():
    own = [n for n, v in vars(gw_module).items() if isinstance(v, type) and v.__module__ == MODULE]
    assert own == ["K8sResponseConverter", "K8sConsoleGateway", "K8sConsoleGatewayFactory"]
    assert K8sResponseConverter.logger is logging.getLogger("norvane.core")
    assert K8sConsoleGateway.logger is logging.getLogger("norvane.core")
    assert not hasattr(K8sConsoleGatewayFactory, "logger")


CONVERTER = [
    A("logger", ANY),
    M(
        "convert_pod_dict_to_cloud_machine",
        FUNCTION,
        "(self, pod: 'dict', port: 'int', region: 'K8sRegion', token_desk: 'K8sTokenManager', "
        "instance_config: 'Optional[CloudInstanceConfig]' = None, "
        "additional_params: 'Optional[AdditionalParams]' = None) -> 'K8sCloudMachine'",
    ),
    M("convert_pod_state_to_node_state", STATIC, "(pod_state: 'str') -> 'NodeState'"),
    M("convert_worker_node_type_dict_to_instance_type", STATIC, "(wn_type_dict: 'dict') -> 'CloudInstanceTypeDef'"),
    M(
        "convert_worker_node_template_dict_to_instance_template",
        STATIC,
        "(wn_template_dict: 'dict', region: 'K8sRegion') -> 'InstanceTemplate'",
    ),
    M(
        "convert_conn_dict_to_preset_connection",
        STATIC,
        "(conn_dict: 'dict', region: 'K8sRegion', key_prefix: 'Optional[str]' = None) -> 'PresetConnection'",
    ),
    M("_get_conn_conf_class", STATIC, "(conn_type: 'NVXConn') -> 'Any'"),
    M("get_response_err_details", STATIC, "(response, msg: 'str' = '', details: 'str' = '') -> 'Tuple[str, str]'"),
    M("get_exception_op_result", FUNCTION, "(self, response, msg: 'str' = '', details: 'str' = '') -> 'OPResult'"),
    M("convert_ext_svc_dict_to_external_svc", FUNCTION, "(self, ext_svc_dict: 'dict') -> 'Optional[ExternalService]'"),
    M("convert_model_prefix_dict_to_model_prefix", STATIC, "(model_prefix_dict: 'dict') -> 'ModelPrefix'"),
    M("convert_app_prefix_dict_to_app_prefix", STATIC, "(app_prefix_dict: 'dict') -> 'AppPrefix'"),
    M("convert_model_dict_to_model_meta", FUNCTION, "(self, model_dict: 'dict') -> 'ModelMeta'"),
    M("convert_app_dict_to_app_meta", FUNCTION, "(self, app_dict: 'dict') -> 'AppMeta'"),
    M("convert_model_version_dict_to_model_version", FUNCTION, "(self, version_dict: 'dict') -> 'ModelMetaVersion'"),
    M("convert_app_version_dict_to_app_version", FUNCTION, "(self, version_dict: 'dict') -> 'AppMetaVersion'"),
    M("convert_model_deployment_dict_to_model_deployment", STATIC, "(model_depl_dict: 'dict') -> 'ModelDeployment'"),
    M(
        "convert_app_deployment_setting_dict_to_app_deployment_setting",
        STATIC,
        "(app_depl_setting_dict: 'dict') -> 'AppDeploymentSetting'",
    ),
]

GATEWAY = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self, region: 'K8sRegion')"),
    M("_get_auth_header", FUNCTION, "(self) -> 'dict'"),
    M("_get_console_url", FUNCTION, "(self, url_part: 'str') -> 'str'"),
    M("_get_console_api_url", FUNCTION, "(self, api_name: 'str') -> 'str'"),
    M("_get_services_api_url", FUNCTION, "(self, api_name: 'str') -> 'str'"),
    M("get_cloud_machines", FUNCTION, "(self) -> 'Tuple[Optional[List[K8sCloudMachine]], OPResult]'"),
    M(
        "launch_node",
        FUNCTION,
        "(self, instance_type_def: 'CloudInstanceTypeDef', instance_config: 'CloudInstanceConfig', "
        "auto_shut_down_minutes: 'Optional[int]' = None, additional_params: 'Optional[AdditionalParams]' = None)"
        " -> 'Tuple[Optional[CloudMachine], OPResult]'",
    ),
    M("terminate_node", FUNCTION, "(self, instance_id: 'str', stop_reason: 'Optional[str]' = None) -> 'OPResult'"),
    M("get_cluster_definition", FUNCTION, "(self) -> 'Tuple[Optional[K8sClusterDefinition], OPResult]'"),
    M("change_password", FUNCTION, "(self, email: 'str', old_password: 'str', new_password: 'str') -> 'OPResult'"),
    M(
        "reset_password",
        FUNCTION,
        "(self, email: 'str', temp_code: 'Optional[str]' = '', new_password: 'Optional[str]' = None) -> 'OPResult'",
    ),
    M("list_instance_types", FUNCTION, "(self) -> 'Tuple[List[CloudInstanceTypeDef], OPResult]'"),
    M("list_instance_templates", FUNCTION, "(self) -> 'Tuple[List[InstanceTemplate], OPResult]'"),
    M("get_new_worker_counter", FUNCTION, "(self) -> 'int'"),
    M(
        "create_connection",
        FUNCTION,
        "(self, name: 'str', conn_conf: 'ConnConf', tree_path: 'Optional[str]', can_write=True)"
        " -> 'Tuple[Optional[str], OPResult]'",
    ),
    M(
        "update_connection",
        FUNCTION,
        "(self, conn_uuid: 'str', name: 'str', conn_conf: 'ConnConf', tree_path: 'Optional[str]', can_write=True)"
        " -> 'OPResult'",
    ),
    M("get_connections", FUNCTION, "(self) -> 'Tuple[List[PresetConnection], OPResult]'"),
    M("get_connection_by_uuid", FUNCTION, "(self, conn_uuid: 'str') -> 'Tuple[Optional[PresetConnection], OPResult]'"),
    M("delete_connection", FUNCTION, "(self, conn_uuid: 'str') -> 'OPResult'"),
    M(
        "gpt_get_code",
        FUNCTION,
        "(self, user_query: 'str', code_language: 'str' = 'python', sample_data: 'Optional[str]' = None)"
        " -> 'Tuple[Optional[str], OPResult]'",
    ),
    M(
        "get_workflow_service_by_key",
        FUNCTION,
        "(self, service_key: 'str') -> 'Tuple[Optional[WorkflowService], OPResult]'",
    ),
    M(
        "get_experiment_service",
        FUNCTION,
        "(self, service_key: 'Optional[str]' = None, service_name: 'Optional[str]' = None)"
        " -> 'Tuple[Optional[ExperimentService], OPResult]'",
    ),
    M("get_workflow_services", FUNCTION, "(self) -> 'Tuple[List[WorkflowService], OPResult]'"),
    M("get_experiment_services", FUNCTION, "(self) -> 'Tuple[List[ExperimentService], OPResult]'"),
    M("get_observability_services", FUNCTION, "(self) -> 'Tuple[List[ObservabilityService], OPResult]'"),
    M("get_external_services", FUNCTION, "(self) -> 'Tuple[List[ExternalService], OPResult]'"),
    M("get_external_service_token", FUNCTION, "(self, service_key: 'str') -> 'Tuple[Optional[str], OPResult]'"),
    M("push_files_to_git", FUNCTION, "(self, git_key: 'str', push_folder_name: 'str', file_paths: 'List[str]')"),
    M("get_console_browser_session_cookies", FUNCTION, "(self) -> 'Optional[dict]'"),
    M(
        "get_model_prefixes",
        FUNCTION,
        "(self, with_write_access: 'bool' = False, prefix: 'Optional[str]' = None, "
        "prefix_key: 'Optional[str]' = None) -> 'Tuple[List[ModelPrefix], OPResult]'",
    ),
    M(
        "get_app_prefixes",
        FUNCTION,
        "(self, with_write_access: 'bool' = False, prefix: 'Optional[str]' = None, "
        "prefix_key: 'Optional[str]' = None) -> 'Tuple[List[AppPrefix], OPResult]'",
    ),
    M(
        "get_model_prefix",
        FUNCTION,
        "(self, prefix: 'Optional[str]' = None, prefix_key: 'Optional[str]' = None) -> 'Optional[ModelPrefix]'",
    ),
    M(
        "get_app_prefix",
        FUNCTION,
        "(self, prefix: 'Optional[str]' = None, prefix_key: 'Optional[str]' = None) -> 'Optional[AppPrefix]'",
    ),
    M(
        "get_models",
        FUNCTION,
        "(self, prefix_key: 'Optional[str]' = None, prefix: 'Optional[str]' = None, "
        "model_name: 'Optional[str]' = None) -> 'Tuple[List[ModelMeta], OPResult]'",
    ),
    M(
        "get_apps",
        FUNCTION,
        "(self, prefix_key: 'Optional[str]' = None, prefix: 'Optional[str]' = None, "
        "app_name: 'Optional[str]' = None) -> 'Tuple[List[AppMeta], OPResult]'",
    ),
    M(
        "get_model_by_prefix_and_name",
        FUNCTION,
        "(self, prefix: 'str', model_name: 'str') -> 'Tuple[Optional[ModelMeta], OPResult]'",
    ),
    M(
        "get_app_by_prefix_and_name",
        FUNCTION,
        "(self, prefix: 'str', app_name: 'str') -> 'Tuple[Optional[AppMeta], OPResult]'",
    ),
    M("create_model", FUNCTION, "(self, name: 'str', prefix_key: 'str') -> 'Tuple[Optional[int], OPResult]'"),
    M(
        "get_or_create_app",
        FUNCTION,
        "(self, name: 'str', prefix_key: 'str', deployment_setting_key: 'str', "
        "visible_name: 'Optional[str]' = None, description: 'Optional[str]' = None, icon: 'Optional[str]' = None)"
        " -> 'Tuple[Optional[int], OPResult]'",
    ),
    M(
        "create_model_meta_version",
        FUNCTION,
        "(self, model_id: 'int', deployment_key: 'str', version: 'Optional[str]' = None)"
        " -> 'Tuple[Optional[ModelMetaVersion], OPResult]'",
    ),
    M(
        "create_app_meta_version",
        FUNCTION,
        "(self, app_id: 'int', deployment_setting_key: 'str', version: 'Optional[str]' = None)"
        " -> 'Tuple[Optional[AppMetaVersion], OPResult]'",
    ),
    M("get_model_deployments", FUNCTION, "(self) -> 'Tuple[List[ModelDeployment], OPResult]'"),
    M("get_app_deployment_settings", FUNCTION, "(self) -> 'Tuple[List[AppDeploymentSetting], OPResult]'"),
    M("get_model_token", FUNCTION, "(self, model_id: 'int', upload: 'bool') -> 'Tuple[Optional[str], OPResult]'"),
    M("get_app_token", FUNCTION, "(self, app_id: 'int', upload: 'bool') -> 'Tuple[Optional[str], OPResult]'"),
    M("publish_model_meta_version", FUNCTION, "(self, model_meta_version_id: 'int') -> 'OPResult'"),
    M("publish_app_meta_version", FUNCTION, "(self, app_meta_version_id: 'int') -> 'OPResult'"),
    M("get_model_by_id", FUNCTION, "(self, model_id: 'int') -> 'Tuple[Optional[ModelMeta], OPResult]'"),
    A("HiddenInputParser", ANY),
]

FACTORY = [
    M(
        "create",
        STATIC,
        "(host_url: 'str', refresh_token: 'Optional[str]' = None, email: 'Optional[str]' = None, "
        "access_token: 'Optional[str]' = None) -> 'K8sConsoleGateway'",
    ),
    M("create_with_region", STATIC, "(region: 'K8sRegion') -> 'K8sConsoleGateway'"),
    M("create_default", STATIC, "() -> 'K8sConsoleGateway'"),
]


@pytest.mark.parametrize(
    "cls, members",
    [(K8sResponseConverter, CONVERTER), (K8sConsoleGateway, GATEWAY), (K8sConsoleGatewayFactory, FACTORY)],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_class_shapes(cls, members):
    check_class(cls, members, module=MODULE)
    assert CLASS not in [m.kind for m in members if isinstance(m, M)]


# --- construction, header, URLs ----------------------------------------------------------------------------------


def test_construction_hands_the_region_credentials_to_its_own_token_manager(console, core_logs):
    config = K8sConfig(
        host_url="http://h.example:81/",
        refresh_token="R",
        email="e@x.org",
        access_token="A",
        password_in_plain_text="pw",
    )
    core_logs.clear()
    gw = K8sConsoleGateway(K8sRegion(k8s_config=config))
    assert [(r.levelno, r.getMessage()) for r in core_logs.records] == [(logging.DEBUG, "Creating Kubernetes client")]
    tm = gw.k8s_token_manager
    assert (tm.host_url, tm.refresh_token, tm.email, tm.password) == ("http://h.example:81", "R", "e@x.org", "pw")
    assert isinstance(gw.response_converter, K8sResponseConverter)
    assert gw.response_converter is not gateway_for("http://h.example").response_converter
    assert console.requests == []
    # The password is neither shown nor written to the settings dictionary.
    assert "pw" not in repr(config) and "password_in_plain_text" not in config.to_dict()


@pytest.mark.parametrize("region", [None, "k8s", types.SimpleNamespace(k8s_config=K8sConfig(host_url="h"))])
def test_construction_needs_a_k8s_region(region):
    with pytest.raises(AssertionError) as caught:
        K8sConsoleGateway(region)
    assert caught.value.args == ()


@pytest.mark.parametrize(
    "host, builder, argument, url",
    [
        ("H", "_get_console_api_url", "workernode/workernode/", "H/console/api/workernode/workernode/"),
        ("https://c.example/", "_get_console_api_url", "auth/change/", "https://c.example/console/api/auth/change/"),
        ("https://c.example//", "_get_console_api_url", "a%2Fb/", "https://c.example/console/api/a%2Fb/"),
        ("https://c.example", "_get_services_api_url", "ml/gpt/", "https://c.example/services/api/ml/gpt/"),
        ("https://c.example/", "_get_services_api_url", "ml/gpt/", "https://c.example/services/api/ml/gpt/"),
        ("https://c.example", "_get_console_url", "authx/accounts/login/", "https://c.example/authx/accounts/login/"),
        ("https://c.example/", "_get_console_url", "authx/accounts/login/", "https://c.example/authx/accounts/login/"),
        ("https://c.example/\udcff/", "_get_console_api_url", "x/", "https://c.example/\udcff/console/api/x/"),
    ],
)
def test_url_builders_join_host_and_path_with_one_slash(host, builder, argument, url):
    gw = gateway_for(host)
    assert getattr(gw, builder)(argument) == url
    # The token manager's copy has one trailing "/" cut; the region keeps the address as given.
    assert gw.k8s_token_manager.host_url == host.removesuffix("/") and gw.region.k8s_config.host_url == host


def test_url_builders_read_the_host_at_every_call():
    gw = gateway_for("http://old.example")
    gw.region.k8s_config.host_url = "http://new.example"
    assert gw._get_console_api_url("x/") == "http://new.example/console/api/x/"
    assert gw.k8s_token_manager.host_url == "http://old.example"


def test_auth_header_is_the_bearer_of_the_token_manager(console):
    token = console.issue_access("ada")
    assert gateway_for(console.url, access_token=token)._get_auth_header() == {"Authorization": "Bearer " + token}


class _NoToken:
    def get_access_token(self):
        return None


@pytest.mark.parametrize(
    "manager, error, message",
    [
        (None, UnauthorizedError, "There is no valid access token"),
        (_NoToken(), AssertionError, "No access token obtained"),
    ],
)
def test_auth_header_failure_is_logged_and_raised(console, core_logs, manager, error, message):
    gw = gateway_for(console.url)
    if manager is not None:
        gw.k8s_token_manager = manager
    core_logs.clear()
    with pytest.raises(error, match=message):
        gw._get_auth_header()
    [record] = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Could not get access token" and record.exc_info[0] is error
    # Nothing is sent without a header.
    with pytest.raises(error):
        gw.list_instance_types()
    assert console.requests == []


# The header check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "no token": """
        from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory

        class NoToken:
            def get_access_token(self):
                return None

        gateway = K8sConsoleGatewayFactory.create("http://127.0.0.1:9")
        gateway.k8s_token_manager = NoToken()
        for call in (gateway._get_auth_header, gateway.list_instance_types):
            try:
                print(call())
            except Exception as e:
                print(type(e).__name__, e)
    """,
}


def test_no_header_without_a_token_under_optimisation_too(optimized_checks):
    # Without the check the console would get "Authorization: Bearer None" (port 9 refuses: a send shows up).
    run = optimized_checks["no token"].check()
    printed = [line for line in run.stdout.splitlines() if not line.startswith('{"time"')]  # log records aside
    assert printed == ["AssertionError No access token obtained"] * 2


# --- factory -----------------------------------------------------------------------------------------------------


def test_factory_create_builds_the_region_from_a_host_url(console):
    gw = K8sConsoleGatewayFactory.create("http://h.example/", email="e@x.org")
    config = gw.region.k8s_config
    assert type(gw) is K8sConsoleGateway and type(gw.region) is K8sRegion
    assert (config.host_url, config.email, config.refresh_token, config.access_token) == (
        "http://h.example/",
        "e@x.org",
        None,
        None,
    )
    assert gw.k8s_token_manager.password is None
    region = K8sRegion(k8s_config=K8sConfig(host_url="http://r.example"))
    assert K8sConsoleGatewayFactory.create_with_region(region).region is region
    assert console.requests == []


@pytest.mark.parametrize(
    "local, internal, default, refresh, outcome",
    [
        (
            True,
            "http://nvx-svc-console.ns.svc.cluster.local:8000",
            "https://c.example",
            "R",
            "http://nvx-svc-console.ns.svc.cluster.local:8000",
        ),
        (False, "http://internal", "https://c.example", "R", "https://c.example"),
        (False, "http://internal", "https://c.example", "", "https://c.example"),
        (False, "http://internal", None, "R", AssertionError),
        (True, None, "https://c.example", "R", AssertionError),
        (False, "http://internal", None, None, AssertionError),  # the URL is checked first
        (False, "http://internal", "https://c.example", None, SystemError),
    ],
)
def test_factory_create_default_reads_the_run_time_context(monkeypatch, local, internal, default, refresh, outcome):
    scope = types.SimpleNamespace(
        is_local_k8s=local,
        internal_k8s_url=internal,
        default_k8s_host_url=default,
        refresh_token=refresh,
        user_email="me@x.org",
    )
    monkeypatch.setattr(gw_module, "core_scope_glbl", scope)
    if isinstance(outcome, type):
        with pytest.raises(outcome) as caught:
            K8sConsoleGatewayFactory.create_default()
        assert caught.value.args == (() if outcome is AssertionError else ("Couldn't get refresh_token.",))
        return
    gw = K8sConsoleGatewayFactory.create_default()
    config = gw.region.k8s_config
    assert (config.host_url, config.email, config.refresh_token, config.access_token) == (
        outcome,
        "me@x.org",
        refresh,
        None,
    )


# --- the request pattern -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", ["", "/"])
def test_one_request_with_only_the_bearer_header_added(console, suffix):
    gw = gateway_for(console.url + suffix, console)
    types_, result = gw.list_instance_types()
    [sent] = console.requests
    assert (sent.method, sent.target, sent.body, sent.content_type) == ("GET", TYPES, b"", None)
    assert sent.header("Authorization") == "Bearer " + gw.region.k8s_config.access_token
    assert not sent.proxy
    assert (result.success, len(types_)) == (True, 2)


def test_settings_are_read_for_every_request(console, monkeypatch):
    calls = []

    class Settings:
        def get_requests_proxy_settings(self):
            calls.append(1)
            return [None, True]  # any pair, unpacked as Python unpacks it

    monkeypatch.setattr(gw_module, "core_settings_glbl", Settings())
    gw = gateway_for(console.url, console)
    gw.list_instance_types()
    gw.list_instance_templates()
    assert len(calls) == 2

    class Broken:
        def get_requests_proxy_settings(self):
            return (None,)

    monkeypatch.setattr(gw_module, "core_settings_glbl", Broken())
    with pytest.raises(ValueError, match="not enough values to unpack"):
        gw.list_instance_types()
    assert len(console.requests) == 2


def test_requests_go_through_the_settings_proxy(console, settings_proxy_at):
    import base64

    settings_proxy_at(console.port)
    gw = gateway_for(console.url, console)
    gw.terminate_node("absent")
    [sent] = console.requests
    assert sent.proxy and sent.target == console.url + WORKERS + "absent/?stop_reason=api_requested"
    assert sent.proxy_authorization == "Basic " + base64.b64encode(b"proxy-user:proxy pw").decode()


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_tls_certificate_is_checked_unless_the_settings_bypass_it(console_tls, monkeypatch):
    gw = gateway_for(console_tls.tls_url, console_tls)
    with pytest.raises(requests.exceptions.SSLError):
        gw.list_instance_types()
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", console_tls.ca_file)
    assert gw.list_instance_types()[1].success
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(type(core_settings_glbl), "network__bypass_ssl_verification", property(lambda self: True))
    assert gw.list_instance_types()[1].success


@pytest.mark.parametrize(
    "reply, error",
    [({"drop": True}, requests.exceptions.ConnectionError), ({"delay": 6}, requests.exceptions.ReadTimeout)],
)
def test_transport_failures_reach_the_caller_after_five_seconds_at_most(console, reply, error):
    console.reply("GET", TYPES, json=[], **reply)
    started = time.monotonic()
    with pytest.raises(error):
        gateway_for(console.url, console).list_instance_types()
    assert time.monotonic() - started < 5.9


def test_a_successful_reply_that_is_not_json_reaches_the_caller(console):
    console.reply("GET", TYPES, body=b"<html>", headers={"Content-Type": "text/html"})
    with pytest.raises(ValueError):
        gateway_for(console.url, console).list_instance_types()


# Identifiers go out as one path segment and the stop reason as one query value, so neither can reach
# another endpoint or add query fields; identifiers of unreserved characters are sent unchanged.
@pytest.mark.parametrize(
    "instance_id, reason, target",
    [
        ("wn-1_a.B~9", None, "wn-1_a.B~9/?stop_reason=api_requested"),
        ("a/../b", "user asked", "a%2F..%2Fb/?stop_reason=userasked"),
        ("x&y=1", "x&y=1 z", "x%26y%3D1/?stop_reason=x%26y%3D1z"),
        ("q?stop_reason=forced#f", "a+b%20", "q%3Fstop_reason%3Dforced%23f/?stop_reason=a%2Bb%2520"),
        ("é 1", "", "%C3%A9%201/?stop_reason=api_requested"),
    ],
)
def test_terminate_encodes_the_identifier_and_the_reason(console, instance_id, reason, target):
    gateway_for(console.url, console).terminate_node(instance_id, reason)
    [sent] = console.requests
    assert (sent.method, sent.target) == ("DELETE", WORKERS + target)
    assert sent.path.count("/") == WORKERS.count("/") + 1


@pytest.mark.parametrize("instance_id", ["", ".", ".."])
def test_identifiers_that_name_another_path_are_refused_before_any_request(console, instance_id):
    with pytest.raises(ValueError):
        gateway_for(console.url, console).terminate_node(instance_id)
    assert console.requests == []


def test_form_fields_keep_their_order_and_leave_none_out(console):
    from norvanecore.cloud_spec import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate

    nameless = CloudInstanceTypeDef(
        cloud="k8s",
        instance_type=None,
        power=0.0,
        cpu_cores=1.0,
        memory_gb=1.0,
        gpu_cores=0.0,
        local_ssd=None,
        network=None,
        instance_family_list=[],
        available_regions=[],
        discount=0.0,
    )
    config = CloudInstanceConfig(
        instance_template=InstanceTemplate(instance_template_id="img:1", region=None), name="w"
    )
    gateway_for(console.url, console).launch_node(nameless, config, 5)
    [sent] = console.requests
    assert sent.content_type == "application/x-www-form-urlencoded"
    assert sent.body == b"container_image=img%3A1&display_name=w&auto_shut_down_minutes=5"
