"""Experiment tracking: the manager asks the fake console for the region's MLflow service and its token, points the
real MLflow client at the fake tracking server or at a local SQLite store, and finds or creates the experiment; the
`experiments` facade reports the outcome in the log and never raises."""

import logging
import os
import sys
import types

import pytest

from norvanecore import experiment_assist
from norvanecore.core_scope import core_scope_glbl
from norvanecore.core_spec import CoreSpec, OPResult
from norvanecore.experiment_assist import MLFlowTrackingServerMgr, experiments
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sConsoleGatewayFactory

from peers import console_services
from peers.mlflow_tracking import CREATE, GET_BY_NAME

EMAIL = "ada@example.com"
SERVICE_TOKEN = "svc-token-Q7v9Zr2Lw8"
LOGNAME_BEFORE = "logname-before-the-test"
EXTERNAL = "/console/api/externalservice/externalservices/"
TOKEN_PATH = EXTERNAL + "auth/"
NOT_NAMED = (
    "Could not configure MLflow service. Please make sure you entered the correct service_name or service_key params."
)


# --- fixtures ------------------------------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def mlflow_state(monkeypatch):
    """MLflow's tracking URI and the variables the manager writes are put back after each test; LOGNAME holds a
    known value, so a test sees whether it was touched."""
    import mlflow.tracking._tracking_service.utils as tracking_utils

    monkeypatch.setattr(tracking_utils, "_tracking_uri", None)
    for name in ("MLFLOW_TRACKING_URI", "MLFLOW_TRACKING_TOKEN", "NVX_USERNAME"):
        monkeypatch.setenv(name, "")  # so that the removal is undone, also when the test sets it
        monkeypatch.delenv(name)
    monkeypatch.setenv("LOGNAME", LOGNAME_BEFORE)
    monkeypatch.setenv("MLFLOW_DISABLE_TELEMETRY", "true")


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The local store under a home folder of this test (nothing of it exists yet)."""
    folder = tmp_path / "home" / "norvane" / "mlflow"
    db = str(folder / "mlflow.db")
    monkeypatch.setattr(CoreSpec, "MLFLOW_DEFAULT_DB", db)
    monkeypatch.setattr(CoreSpec, "MLFLOW_DEFAULT_ARTIFACTS_DIR", str(folder / "mlruns"))
    monkeypatch.setattr(CoreSpec, "MLFLOW_DEFAULT_CONN_STR", "sqlite:///" + db)
    return types.SimpleNamespace(folder=str(folder), db=db, artifacts=str(folder / "mlruns"), uri="sqlite:///" + db)


def local_experiment(store, name):
    from mlflow.tracking import MlflowClient

    return MlflowClient(tracking_uri=store.uri).get_experiment_by_name(name)


@pytest.fixture
def region(console, mlflow_tracking, monkeypatch):
    """The run-time context of a Kubernetes region whose console is the fake one and holds the user's refresh
    token; the console lists a workflow service, then two MLflow services (the first at the fake tracking server)
    and a dashboard service. region.refresh_token(None) takes the refresh token away."""
    from norvanecore.token_desk import K8sTokenManager

    refresh = console.add_user(EMAIL, "pw-Secret-1", username="ada")
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(core_scope_glbl, "is_k8s", True)
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", [f"127.0.0.1:{console.port}"])
    monkeypatch.setattr(core_scope_glbl, "refresh_token", refresh)
    monkeypatch.setenv("NVX_PRIMARY_PROTOCOL", "http")
    monkeypatch.setenv("NVX_USER_EMAIL", EMAIL)
    services = console_services.of(console)
    services.external = [
        {
            "key": "airflow-1",
            "name": "Workflows",
            "service_type": "AIRFLOW",
            "url": "http://127.0.0.1:9",
            "git_key": "git-a",
            "configuration": "",
        },
        {
            "key": "mlflow-1",
            "name": "Experiments",
            "service_type": "MLFLOW",
            "url": mlflow_tracking.url,
            "configuration": "",
        },
        {
            "key": "mlflow-2",
            "name": "Experiments Two",
            "service_type": "MLFLOW",
            "url": mlflow_tracking.url + "/two",
            "configuration": "",
        },
        {
            "key": "grafana-1",
            "name": "Dashboards",
            "service_type": "GRAFANA",
            "url": "http://127.0.0.1:9",
            "configuration": None,
        },
    ]
    services.service_tokens = {"airflow-1": "airflow-token", "mlflow-1": SERVICE_TOKEN, "mlflow-2": "second-token"}
    context = type("Region", (), {})()
    context.console, context.tracking, context.services = console, mlflow_tracking, services
    context.refresh_token = lambda value: monkeypatch.setattr(core_scope_glbl, "refresh_token", value)
    return context


@pytest.fixture
def manager(region):
    return MLFlowTrackingServerMgr()


def tracking_uri():
    import mlflow

    return mlflow.get_tracking_uri()


def messages(logs, level=None):
    """The messages of the manager's logger ("norvane.core"), MLflow's own records aside."""
    return [r.getMessage() for r in logs.records if r.name == "norvane.core" and level in (None, r.levelno)]


def console_paths(console):
    return [(r.method, r.path) for r in console.requests if r.path.startswith(EXTERNAL)]


# --- the constructor -----------------------------------------------------------------------------------------


def test_without_a_gateway_the_manager_builds_the_run_time_context_s_one(region):
    manager = MLFlowTrackingServerMgr()
    gateway = manager.k8s_console_gateway
    assert type(gateway) is K8sConsoleGateway
    assert gateway.region.k8s_config.host_url == region.console.url
    assert region.console.requests == []


def test_a_given_gateway_is_kept_and_a_subclass_may_supply_its_own(region):
    gateway = K8sConsoleGatewayFactory.create(host_url="http://127.0.0.1:9", email=EMAIL)
    assert MLFlowTrackingServerMgr(gateway).k8s_console_gateway is gateway
    assert MLFlowTrackingServerMgr(k8s_console_gateway=gateway).k8s_console_gateway is gateway

    class Own(MLFlowTrackingServerMgr):
        @staticmethod
        def _create_k8s_client():
            return gateway

    assert Own().k8s_console_gateway is gateway


# Ids every xdist worker collects alike: a plain object's repr carries its address.
@pytest.mark.parametrize(
    "given",
    ["http://127.0.0.1:9", object(), 0, ""],
    ids=lambda given: "object()" if type(given) is object else repr(given),
)
def test_anything_but_a_gateway_fails_the_assertion_without_message(region, given):
    with pytest.raises(AssertionError) as caught:
        MLFlowTrackingServerMgr(given)
    assert caught.value.args == ()


def test_without_a_refresh_token_the_constructor_raises_the_factory_s_error(region):
    region.refresh_token(None)
    with pytest.raises(SystemError, match=r"^Couldn't get refresh_token\.$"):
        MLFlowTrackingServerMgr()
    assert region.console.requests == []


# --- the tracking server's settings --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, service",
    [
        ({"service_key": "mlflow-1"}, "mlflow-1"),
        ({"service_name": "Experiments Two"}, "mlflow-2"),
        # Both given: the first listed service whose key or name matches.
        ({"service_name": "Experiments Two", "service_key": "mlflow-1"}, "mlflow-1"),
        ({"service_name": "Experiments", "service_key": "mlflow-2"}, "mlflow-1"),
    ],
)
def test_settings_name_the_listed_service_its_url_and_token(manager, region, core_logs, arguments, service):
    url, token, name, result = manager.get_tracking_server_settings(**arguments)
    expected = next(s for s in region.services.external if s["key"] == service)
    assert (url, token, name, result.success) == (
        expected["url"],
        region.services.service_tokens[service],
        expected["name"],
        True,
    )
    assert console_paths(region.console) == [("GET", EXTERNAL), ("GET", TOKEN_PATH)]
    assert region.console.requests_to(TOKEN_PATH)[0].form == [("ext_svc_key", service)]
    assert messages(core_logs, logging.DEBUG)[-1] == f"Getting token for service key: {service}."


def test_settings_of_a_service_the_console_does_not_list(manager, region, core_logs):
    assert manager.get_tracking_server_settings("nope")[:3] == (None, None, None)
    url, token, name, result = manager.get_tracking_server_settings(service_key="gone", service_name="nope")
    assert (url, token, name, result.error) == (None, None, None, True)
    assert result.msgs == "Service with key: gone name: nope not found"
    assert messages(core_logs, logging.ERROR)[-1] == (
        "Error getting external service key: gone name: nope. \nMessage: Service with key: gone name: nope not found"
    )
    assert ("GET", TOKEN_PATH) not in console_paths(region.console)


def test_settings_when_the_console_cannot_list_its_services(manager, region, core_logs):
    region.console.reply("GET", EXTERNAL, status=503, json={"msg": "Down for maintenance", "details": "later"})
    url, token, name, result = manager.get_tracking_server_settings(service_key="mlflow-1")
    assert (url, token, name, result.error) == (None, None, None, True)
    line = messages(core_logs, logging.ERROR)[-1]
    assert line.startswith("Error getting external service key: mlflow-1 name: None. \nMessage: ")
    assert line.endswith(result.msgs)


def test_settings_when_the_console_refuses_the_token(manager, region, core_logs):
    region.console.reply("GET", TOKEN_PATH, status=403, json={"msg": "Not allowed", "details": "no access"})
    url, token, name, result = manager.get_tracking_server_settings(service_key="mlflow-1")
    assert (url, token, name, result.error) == (None, None, None, True)
    line = messages(core_logs, logging.ERROR)[-1]
    assert line == (
        "Getting external service token failed. service_key: mlflow-1. \nop_result success: False\nmsg: " + result.msgs
    )


@pytest.mark.parametrize("arguments", [{}, {"service_name": "", "service_key": None}, {"service_key": ""}])
def test_settings_need_a_name_or_a_key_before_any_console_call(manager, region, arguments):
    with pytest.raises(AssertionError, match=r"^One of service_key or service_name must be provided$"):
        manager.get_tracking_server_settings(**arguments)
    assert region.console.requests == []


def test_settings_let_a_failing_console_call_through(manager, region):
    import requests

    region.console.reply("GET", EXTERNAL, drop=True)
    with pytest.raises(requests.ConnectionError):
        manager.get_tracking_server_settings(service_key="mlflow-1")


def test_a_success_without_a_service_fails_the_assertion(manager, monkeypatch):
    monkeypatch.setattr(
        manager.k8s_console_gateway, "get_experiment_service", lambda **_: (None, OPResult(success=True)), raising=False
    )
    with pytest.raises(AssertionError) as caught:
        manager.get_tracking_server_settings(service_key="mlflow-1")
    assert caught.value.args == ()


# --- connecting MLflow to the service ------------------------------------------------------------------------


def test_connecting_points_mlflow_at_the_service_with_its_token(manager, region, core_logs):
    assert manager.connect_to_mlflow(service_key="mlflow-1") == "Experiments"
    assert tracking_uri() == region.tracking.url
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == SERVICE_TOKEN
    assert messages(core_logs, logging.DEBUG)[-1] == f"Adding MLFlow Tracking URI: {region.tracking.url} Token: ..."


@pytest.mark.parametrize(
    "script",
    [
        None,  # not listed
        ("GET", TOKEN_PATH, 401),  # token refused
    ],
)
def test_connecting_without_usable_settings_leaves_mlflow_as_it_was(manager, region, core_logs, script):
    name = "Experiments" if script else "nope"
    if script:
        region.console.reply(script[0], script[1], status=script[2], json={"msg": "Refused", "details": "d"})
    assert manager.connect_to_mlflow(service_name=name) is None
    assert tracking_uri() != region.tracking.url and "MLFLOW_TRACKING_TOKEN" not in os.environ
    line = messages(core_logs, logging.ERROR)[-1]
    assert line.startswith("Error while getting tracking server settings. \nmessage: error - ")
    assert line.endswith(" \nurl : None\nno_token...")


def test_a_result_that_is_neither_success_nor_error_shows_only_that_a_token_came_back(manager, core_logs, monkeypatch):
    monkeypatch.setattr(
        manager,
        "get_tracking_server_settings",
        lambda **_: ("http://127.0.0.1:9", SERVICE_TOKEN, "Experiments", OPResult(msg="Pending", warning=True)),
    )
    assert manager.connect_to_mlflow(service_key="mlflow-1") == "Experiments"
    line = messages(core_logs, logging.ERROR)[-1]
    assert line.startswith("Error while getting tracking server settings. \nmessage: warning - Pending \nurl : ")
    assert SERVICE_TOKEN not in line and line.endswith("...") and "no_token" not in line
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ


@pytest.mark.parametrize("url, token", [("", SERVICE_TOKEN), (None, SERVICE_TOKEN), ("URL", ""), ("URL", None)])
def test_a_service_without_url_or_token_is_not_used(manager, region, core_logs, url, token, monkeypatch):
    url = region.tracking.url if url == "URL" else url
    monkeypatch.setattr(
        manager, "get_tracking_server_settings", lambda **_: (url, token, "Experiments", OPResult(success=True))
    )
    assert manager.connect_to_mlflow(service_key="mlflow-1") is None
    assert tracking_uri() != region.tracking.url and "MLFLOW_TRACKING_TOKEN" not in os.environ
    [record] = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Could not configure external experiment service"
    assert record.exc_info[0] is AssertionError


@pytest.mark.parametrize("break_it", ["console down", "mlflow missing", "no name or key"])
def test_connecting_catches_every_failure_and_logs_it_with_the_traceback(
    manager, region, core_logs, monkeypatch, break_it
):
    if break_it == "console down":
        region.console.reply("GET", EXTERNAL, drop=True)
    elif break_it == "mlflow missing":
        monkeypatch.setitem(sys.modules, "mlflow", None)
    arguments = {} if break_it == "no name or key" else {"service_key": "mlflow-1"}
    assert manager.connect_to_mlflow(**arguments) is None
    [record] = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Could not configure external experiment service"
    assert record.exc_info is not None and "MLFLOW_TRACKING_TOKEN" not in os.environ


def test_an_interrupt_is_not_swallowed(manager, monkeypatch):
    def interrupted(**_):
        raise KeyboardInterrupt

    monkeypatch.setattr(manager, "get_tracking_server_settings", interrupted)
    with pytest.raises(KeyboardInterrupt):
        manager.connect_to_mlflow(service_key="mlflow-1")


# --- configure: the paths ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, arguments, result_name, external",
    [
        ("local", {}, None, False),
        ("service", {"service_key": "mlflow-1"}, "Experiments", True),
        ("service by name", {"service_name": "Experiments"}, "Experiments", True),
        ("unknown service", {"service_name": "nope"}, None, False),
        ("refused token", {"service_key": "mlflow-1"}, None, False),
    ],
)
def test_configure_tracks_on_the_service_or_falls_back_to_the_local_store(
    manager, region, store, path, arguments, result_name, external
):
    if path == "refused token":
        region.console.reply("GET", TOKEN_PATH, status=403, json={"msg": "Not allowed", "details": "no access"})
    experiment_id, name, using = manager.configure(experiment_name="exp", **arguments)
    assert (name, using) == (result_name, external)
    if external:
        assert tracking_uri() == region.tracking.url
        created = region.tracking.by_name("exp")
        assert experiment_id == created["experiment_id"]
        assert created["tags"] == [{"key": "norvane", "value": "yes"}, {"key": "mlflow.user", "value": "ada"}]
        # One lookup by name, then the creation, nothing else on the wire.
        assert [(r.method, r.path) for r in region.tracking.requests] == [("GET", GET_BY_NAME), ("POST", CREATE)]
        [create] = region.tracking.requests_to(CREATE)
        assert "artifact_location" not in create.json
        assert {r.authorization for r in region.tracking.requests} == {"Bearer " + SERVICE_TOKEN}
        assert not os.path.exists(store.folder)
    else:
        assert tracking_uri() == store.uri
        experiment = local_experiment(store, "exp")
        assert experiment_id == experiment.experiment_id
        assert experiment.tags == {"norvane": "yes", "mlflow.user": "ada"}
        assert experiment.artifact_location.endswith(store.artifacts)
        assert region.tracking.requests == []
    assert os.environ["LOGNAME"] == "ada"
    console_asked = bool(arguments)
    assert bool(console_paths(region.console)) == console_asked


def test_configure_without_arguments_only_sets_up_the_local_store(manager, region, store, core_logs):
    assert manager.configure() == (None, None, False)
    assert os.path.isdir(os.path.dirname(store.db)) and os.path.isdir(store.artifacts)
    assert tracking_uri() == "sqlite:///" + CoreSpec.MLFLOW_DEFAULT_DB
    assert os.environ["LOGNAME"] == LOGNAME_BEFORE
    assert region.console.requests == [] and messages(core_logs) == []


def test_an_existing_experiment_is_found_and_left_as_it_is(manager, region, store, core_logs):
    kept = region.tracking.add_experiment("exp", tags={"owner": "someone"})
    assert manager.configure(service_key="mlflow-1", experiment_name="exp") == (kept, "Experiments", True)
    assert region.tracking.requests_to(CREATE) == []
    assert region.tracking.by_name("exp")["tags"] == [{"key": "owner", "value": "someone"}]

    first, _, _ = manager.configure(experiment_name="local")
    assert manager.configure(experiment_name="local") == (first, None, False)
    assert messages(core_logs, logging.INFO) == [
        f"Experiment to log name exists. id: {kept}",
        f"Created experiment on local Mlflow. id: {first}",
        f"Experiment to log name exists. id: {first}",
    ]


def test_the_service_path_logs_its_creation(manager, region, store, core_logs):
    experiment_id, _, _ = manager.configure(service_key="mlflow-1", experiment_name="exp")
    assert messages(core_logs, logging.INFO) == [f"Created experiment on Mlflow service. id: {experiment_id}"]
    [lookup] = region.tracking.requests_to(GET_BY_NAME)
    assert lookup.query == [("experiment_name", "exp")]


def test_without_an_experiment_name_no_client_is_made(manager, region, store):
    assert manager.configure(service_key="mlflow-1") == (None, "Experiments", True)
    assert region.tracking.requests == [] and os.environ["LOGNAME"] == LOGNAME_BEFORE


def test_an_empty_experiment_name_is_looked_up_and_mlflow_s_refusal_reaches_the_caller(manager, region, store):
    from mlflow.exceptions import MlflowException

    with pytest.raises(MlflowException):
        manager.configure(service_key="mlflow-1", experiment_name="")
    [lookup] = region.tracking.requests_to(GET_BY_NAME)
    assert lookup.query == [("experiment_name", "")]
    assert os.environ["LOGNAME"] == "ada"


@pytest.mark.parametrize(
    "username, expected", [("grace", "grace"), ("Grace Hopper", "Grace Hopper"), ("", "ada"), (None, "ada")]
)
def test_the_user_name_goes_to_logname_and_the_tag(manager, region, store, username, expected):
    manager.configure(service_key="mlflow-1", experiment_name="exp", username=username)
    assert os.environ["LOGNAME"] == expected
    assert region.tracking.by_name("exp")["tags"][1] == {"key": "mlflow.user", "value": expected}


def test_existing_local_folders_are_left_as_they_are(manager, store):
    os.makedirs(store.artifacts)
    marker = os.path.join(store.artifacts, "kept.txt")
    with open(marker, "w") as f:
        f.write("kept")
    manager.configure(experiment_name="exp")
    assert open(marker).read() == "kept"


def test_a_local_folder_that_cannot_be_made_reaches_the_caller(manager, store):
    os.makedirs(os.path.dirname(os.path.dirname(store.db)))
    with open(os.path.dirname(store.db), "w"):  # a file where the store's folder goes
        pass
    with pytest.raises(OSError):
        manager.configure(experiment_name="exp")


def test_without_mlflow_the_service_falls_back_and_the_local_import_fails(
    manager, region, store, monkeypatch, core_logs
):
    monkeypatch.setitem(sys.modules, "mlflow", None)
    with pytest.raises(ImportError):
        manager.configure(service_key="mlflow-1", experiment_name="exp")
    assert messages(core_logs, logging.ERROR) == ["Could not configure external experiment service"]


def test_no_token_reaches_any_log_record(region, store, all_logs):  # MLflow's and urllib3's own records too
    experiments.configure(service_key="mlflow-1", experiment_name="exp")
    region.console.reply("GET", TOKEN_PATH, status=403, json={"msg": "Not allowed", "details": "no access"})
    experiments.configure(service_key="mlflow-1", experiment_name="exp")
    assert region.tracking.by_name("exp") is not None
    secrets = (SERVICE_TOKEN, core_scope_glbl.refresh_token)
    assert all_logs.records
    for record in all_logs.records:
        text = record.getMessage() + (logging.Formatter().formatException(record.exc_info) if record.exc_info else "")
        assert not any(s in text for s in secrets), record.getMessage()


# --- the facade ----------------------------------------------------------------------------------------------


def test_the_facade_reports_the_service_it_configured(region, store, core_logs):
    assert experiments.configure(None, "mlflow-1", "exp") is None
    assert messages(core_logs, logging.INFO)[-1] == "Configured MLflow service Experiments"
    assert region.tracking.by_name("exp") is not None and tracking_uri() == region.tracking.url


@pytest.mark.parametrize(
    "arguments, causes",
    [
        ({}, []),
        ({"experiment_name": "exp"}, []),
        (
            {"service_name": "nope"},
            [
                "Error getting external service key: None name: nope. \nMessage: ",
                "Error while getting tracking server settings. \nmessage: error - ",
            ],
        ),
        (
            {"service_key": "mlflow-1", "refused": True},
            [
                "API returned an error. ",  # the gateway's own line
                "Getting external service token failed. service_key: mlflow-1. ",
                "Error while getting tracking server settings. \nmessage: error - ",
            ],
        ),
    ],
)
def test_the_facade_logs_an_error_whenever_the_local_store_is_used(region, store, core_logs, arguments, causes):
    if arguments.pop("refused", False):
        region.console.reply("GET", TOKEN_PATH, status=403, json={"msg": "Not allowed", "details": "no access"})
    assert experiments.configure(**arguments) is None
    # The causes first, in the order they happened, then the facade's own line.
    errors = messages(core_logs, logging.ERROR)
    assert len(errors) == len(causes) + 1 and errors[-1] == NOT_NAMED
    assert all(line.startswith(cause) for line, cause in zip(errors, causes)), errors
    assert tracking_uri() == store.uri
    if "experiment_name" in arguments:
        assert local_experiment(store, "exp") is not None


def test_the_facade_without_a_refresh_token_changes_nothing(region, store, core_logs):
    region.refresh_token(None)
    assert experiments.configure(service_key="mlflow-1", experiment_name="exp") is None
    [record] = core_logs.records
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "Could not configure MLflow service")
    assert record.exc_info[0] is SystemError and str(record.exc_info[1]) == "Couldn't get refresh_token."
    assert region.console.requests == [] and not os.path.exists(store.folder)
    assert tracking_uri() != store.uri


@pytest.mark.parametrize("failure", ["mlflow missing", "store folder", "manager raises"])
def test_nothing_raised_inside_reaches_the_facade_s_caller(region, store, core_logs, monkeypatch, failure):
    if failure == "mlflow missing":
        monkeypatch.setitem(sys.modules, "mlflow", None)
    elif failure == "store folder":
        os.makedirs(os.path.dirname(os.path.dirname(store.db)))
        open(os.path.dirname(store.db), "w").close()
    else:

        class Broken(MLFlowTrackingServerMgr):
            def configure(self, *args, **kwargs):
                raise RuntimeError("broken")

        monkeypatch.setattr(experiment_assist, "MLFlowTrackingServerMgr", Broken)
    assert experiments.configure(experiment_name="exp") is None
    record = core_logs.records[-1]
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "Could not configure MLflow service")
    assert record.exc_info is not None


def test_the_facade_hands_its_arguments_by_keyword_and_no_user_name(region, monkeypatch, core_logs):
    calls = []

    class Recording(MLFlowTrackingServerMgr):
        def configure(self, *args, **kwargs):
            calls.append((args, kwargs))
            return ("id", "Given Name", True)

    monkeypatch.setattr(experiment_assist, "MLFlowTrackingServerMgr", Recording)
    experiments.configure("n", "k", "e")
    assert calls == [((), {"service_name": "n", "service_key": "k", "experiment_name": "e"})]
    assert messages(core_logs, logging.INFO) == ["Configured MLflow service Given Name"]


def test_the_facade_lets_an_interrupt_through(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(MLFlowTrackingServerMgr, "_create_k8s_client", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        experiments.configure(service_key="mlflow-1")
