"""How experiment_assist loads and what Python sees of its two classes (namespace in order, kinds, signatures and
annotation texts, help text, the refused facade construction), a load and a facade call where MLflow is missing,
the manager's assertions with and without -O, and the local store under the home folder (fresh interpreters)."""

import inspect
import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import FUNCTION, STATIC, A, M, check_class  # noqa: E402

import norvanecore.experiment_assist as ea  # noqa: E402
from norvanecore.log_hub import Log, get_logger  # noqa: E402

MODULE = "norvanecore.experiment_assist"
IMPORTED = [
    "os",
    "Tuple",
    "Optional",
    "core_scope_glbl",
    "get_logger",
    "Log",
    "OPResult",
    "CoreSpec",
    "K8sConsoleGateway",
    "K8sConsoleGatewayFactory",
]
NAME_KEY = "service_name: 'Optional[str]' = None, service_key: 'Optional[str]' = None"
QUIET_MLFLOW = {
    "MLFLOW_DISABLE_TELEMETRY": "true",
    "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "0",
    "MLFLOW_TRACKING_URI": None,
    "MLFLOW_TRACKING_TOKEN": None,
}


def printed(run):
    """What a child printed, the package's log records (JSON lines on standard output) aside."""
    return [line for line in run.stdout.splitlines() if not line.startswith('{"time"')]


def test_the_module_binds_what_it_imports_then_its_two_classes():
    names = [n for n in vars(ea) if not n.startswith("__")]
    assert names == IMPORTED + ["MLFlowTrackingServerMgr", "experiments"]
    import os as os_module
    import typing

    from norvanecore.core_scope import core_scope_glbl
    from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory

    assert (ea.os, ea.Tuple, ea.Optional, ea.core_scope_glbl, ea.K8sConsoleGatewayFactory) == (
        os_module,
        typing.Tuple,
        typing.Optional,
        core_scope_glbl,
        K8sConsoleGatewayFactory,
    )


def test_the_manager_s_members_in_order():
    check_class(
        ea.MLFlowTrackingServerMgr,
        [
            A("logger"),
            M("__init__", FUNCTION, "(self, k8s_console_gateway: 'Optional[K8sConsoleGateway]' = None) -> 'None'"),
            M("_create_k8s_client", STATIC, "() -> 'K8sConsoleGateway'"),
            M(
                "get_tracking_server_settings",
                FUNCTION,
                f"(self, {NAME_KEY}) -> 'Tuple[Optional[str], Optional[str], Optional[str], OPResult]'",
            ),
            M(
                "connect_to_mlflow",
                FUNCTION,
                "(self, service_name: 'str | None' = None, service_key: 'str | None' = None) -> 'str | None'",
            ),
            M(
                "configure",
                FUNCTION,
                f"(self, {NAME_KEY}, experiment_name: 'Optional[str]' = None, "
                "username: 'Optional[str]' = None) -> 'Tuple[Optional[str], Optional[str], bool]'",
            ),
        ],
        module=MODULE,
    )
    assert ea.MLFlowTrackingServerMgr.logger is get_logger(Log.CORE)
    assert ea.MLFlowTrackingServerMgr.logger.name == "norvane.core"


def test_the_facade_s_members_and_help_text():
    doc = ea.experiments.__doc__
    check_class(
        ea.experiments,
        [
            M("__init__", FUNCTION, "(self)"),
            M("configure", STATIC, f"({NAME_KEY}, experiment_name: 'Optional[str]' = None)"),
        ],
        module=MODULE,
        doc=doc,
    )
    assert inspect.cleandoc(doc).splitlines() == [
        "Convenience class to manage ML experiments.",
        "Wraps and simplifies functionality of experiment_assist classes",
    ]
    assert ea.experiments.configure.__annotations__ == {
        n: "Optional[str]" for n in ("service_name", "service_key", "experiment_name")
    }


def test_the_facade_cannot_be_instantiated_and_a_subclass_names_itself():
    with pytest.raises(SystemError) as caught:
        ea.experiments()
    assert str(caught.value) == (
        "experiments class cannot be instantiated. Please call methods directly, e.g. experiments.some_method()"
    )

    class lab(ea.experiments):
        pass

    with pytest.raises(SystemError, match=r"^lab class cannot be instantiated\. .* e\.g\. lab\.some_method\(\)$"):
        lab()


@pytest.mark.parametrize(
    "call",
    [
        lambda: ea.experiments.configure("n", "k", "e", "extra"),
        lambda: ea.MLFlowTrackingServerMgr.configure(object(), "n", "k", "e", "u", "extra"),
        lambda: ea.MLFlowTrackingServerMgr.get_tracking_server_settings(object(), "n", "k", "extra"),
        lambda: ea.MLFlowTrackingServerMgr._create_k8s_client("extra"),
        lambda: ea.experiments.configure(username="u"),
    ],
    ids=["facade", "configure", "settings", "client", "keyword"],
)
def test_surplus_arguments_are_the_interpreter_s_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_the_module_loads_and_the_facade_answers_where_mlflow_is_missing(run_python, tmp_path):
    run = run_python(
        """
        import logging, sys
        sys.modules["mlflow"] = None            # as if MLflow were not installed
        import norvanecore.experiment_assist as ea
        from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory
        seen = []
        handler = logging.Handler()
        handler.emit = lambda r: seen.append((r.levelname, r.getMessage(), r.exc_info and r.exc_info[0].__name__))
        ea.MLFlowTrackingServerMgr.logger.addHandler(handler)
        gateway = K8sConsoleGatewayFactory.create(host_url="http://127.0.0.1:9", email="ada@example.com")
        ea.MLFlowTrackingServerMgr._create_k8s_client = staticmethod(lambda: gateway)
        print(ea.experiments.configure(service_key="mlflow-1", experiment_name="exp"))
        for line in seen:
            print(*line, sep="|")
        try:
            ea.MLFlowTrackingServerMgr(gateway).configure()
        except ImportError as e:
            print("ImportError", type(e).__name__)
    """,
        env=QUIET_MLFLOW,
    ).check()
    assert printed(run) == [
        "None",
        "ERROR|Could not configure external experiment service|ModuleNotFoundError",
        "ERROR|Could not configure MLflow service|ModuleNotFoundError",
        "ImportError ModuleNotFoundError",
    ]


def test_the_local_store_lies_under_the_home_folder(run_python, tmp_path):
    home = tmp_path / "the home"
    home.mkdir()
    run = run_python(
        """
        import os, sys
        import norvanecore.experiment_assist as ea
        print("mlflow" in sys.modules)
        import mlflow
        from mlflow.tracking import MlflowClient
        from norvanecore.core_spec import CoreSpec
        from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory
        gateway = K8sConsoleGatewayFactory.create(host_url="http://127.0.0.1:9", email="ada@example.com")
        home = os.path.expanduser("~")
        print(CoreSpec.MLFLOW_DEFAULT_DB == os.path.join(home, "norvane", "mlflow", "mlflow.db"))
        experiment_id, name, using = ea.MLFlowTrackingServerMgr(gateway).configure(experiment_name="exp")
        print(name, using, mlflow.get_tracking_uri() == "sqlite:///" + CoreSpec.MLFLOW_DEFAULT_DB)
        print(os.path.isfile(CoreSpec.MLFLOW_DEFAULT_DB), os.path.isdir(CoreSpec.MLFLOW_DEFAULT_ARTIFACTS_DIR))
        experiment = MlflowClient().get_experiment(experiment_id)
        print(experiment.name, experiment.artifact_location.endswith(os.path.join(home, "norvane", "mlflow", "mlruns")))
        print(os.environ["LOGNAME"], experiment.tags["mlflow.user"], experiment.tags["norvane"])
    """,
        env={**QUIET_MLFLOW, "NVX_USER_EMAIL": "grace@example.com"},
        home=home,
    ).check()
    assert printed(run) == ["False", "True", "None False True", "True True", "exp True", "grace grace yes"]


# The manager's assertions, with a stand-in gateway (under -O its type is not checked); each case prints the
# outcome: "raised <type> <args>" or "returned <value>", and for connect_to_mlflow whether MLflow was touched.
_ASSERTIONS = """
    import json, os, sys
    import mlflow
    import norvanecore.experiment_assist as ea
    from norvanecore.core_spec import OPResult
    from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory

    class Stand:
        def __init__(self, service=None, result=None):
            self.service, self.result, self.asked = service, result, []
        def get_experiment_service(self, service_key=None, service_name=None):
            self.asked.append((service_key, service_name))
            return self.service, self.result
        def get_external_service_token(self, key):
            return TOKEN, OPResult(success=True)

    class Service:
        key, name = "mlflow-1", "Experiments"
        def __init__(self, url):
            self.url = url

    def outcome(f):
        try:
            return "returned " + repr(f())
        except Exception as e:
            return "raised " + type(e).__name__ + " " + repr(e.args)

    def manager(gateway):
        m = ea.MLFlowTrackingServerMgr.__new__(ea.MLFlowTrackingServerMgr)
        m.k8s_console_gateway = gateway
        return m

    TOKEN = "tok"
    gateway = K8sConsoleGatewayFactory.create(host_url="http://127.0.0.1:9", email="ada@example.com")
    print("constructor:", outcome(lambda: type(ea.MLFlowTrackingServerMgr("not a gateway").k8s_console_gateway)))
    stand = Stand(None, OPResult(msg="Service with key: None name: None not found", error=True))
    print("no name or key:", outcome(lambda: manager(stand).get_tracking_server_settings()[:3]), stand.asked)
    stand = Stand(None, OPResult(success=True))
    print("no service:", outcome(lambda: manager(stand).get_tracking_server_settings(service_key="k")))
    for url, TOKEN in (("", "tok"), ("http://127.0.0.1:9", "")):
        before = mlflow.get_tracking_uri()
        stand = Stand(Service(url), OPResult(success=True))
        print("url %r token %r:" % (url, TOKEN), outcome(lambda: manager(stand).connect_to_mlflow(service_key="k")),
              mlflow.get_tracking_uri() == before, "MLFLOW_TRACKING_TOKEN" in os.environ)
"""


# The manager with its assertions and under -O, one child per flag set (optimized_checks).
OPTIMIZED_CHECKS = {
    "assertions": {"code": _ASSERTIONS, "env": QUIET_MLFLOW, "flags": ()},
    "-O": {"code": _ASSERTIONS, "env": QUIET_MLFLOW},
}


@pytest.mark.parametrize(
    "flags, lines",
    [
        (
            (),
            [
                "constructor: raised AssertionError ()",
                "no name or key: raised AssertionError ('One of service_key or service_name must be provided',) []",
                "no service: raised AssertionError ()",
                "url '' token 'tok': returned None True False",
                "url 'http://127.0.0.1:9' token '': returned None True False",
            ],
        ),
        (
            ("-O",),
            [
                "constructor: returned <class 'str'>",
                "no name or key: returned (None, None, None) [(None, None)]",
                "no service: raised AttributeError (\"'NoneType' object has no attribute 'key'\",)",
                # Held under -O too: a service without an address or token is never reported as in use.
                "url '' token 'tok': returned None True False",
                "url 'http://127.0.0.1:9' token '': returned None True False",
            ],
        ),
    ],
    ids=["assertions", "-O"],
)
def test_the_manager_s_assertions(optimized_checks, flags, lines):
    assert printed(optimized_checks[" ".join(flags) or "assertions"].check()) == lines


def test_the_facade_logs_through_the_manager_s_class_logger(monkeypatch, all_logs):
    seen = []

    class Logger:
        def info(self, message, *args, **kwargs):
            seen.append(("info", message))

        def error(self, message, *args, **kwargs):
            seen.append(("error", message, kwargs.get("exc_info")))

    monkeypatch.setattr(ea.MLFlowTrackingServerMgr, "logger", Logger())
    monkeypatch.setattr(ea.MLFlowTrackingServerMgr, "_create_k8s_client", staticmethod(lambda: 1 / 0))
    ea.experiments.configure()
    assert seen == [("error", "Could not configure MLflow service", True)]
    assert not [r for r in all_logs.records if r.levelno >= logging.ERROR]
