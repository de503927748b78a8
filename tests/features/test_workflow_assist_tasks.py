"""The workflow task runner: what loading binds, an Airflow task context run on the region the worker
configuration names (what reaches regions.region_factory and Region.run_task recorded), the runner's log level,
and the DAG parameter definitions."""

import logging
import os
import re
import sys
import types

import pytest

from log_capture import lines, logger_fixture
from norvanecore import workflow_assist
from norvanecore.workflow_assist import AirflowHelper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "airflow_standin"))
from standin_airflow import PACKAGES, airflow, no_airflow  # noqa: E402,F401

START = "Starting to run Norvane AI Airflow task\n"
NOT_INSTALLED = "Airflow is not installed. Please use this method on an Airflow system, e.g. Norvane AI Airflow."


AIRFLOW = "norvane.core.airflow"
# The records of the runner's logger, at every level; its level comes back afterwards.
logs = logger_fixture(AIRFLOW)


class RecordingRegions:
    """The module's `regions`: region_factory and the region's run_task record their arguments in `calls`;
    `fail` is raised by run_task."""

    def __init__(self):
        self.calls = []
        self.fail = None

    def region_factory(self, *args, **kwargs):
        self.calls.append(("region_factory", args, kwargs))
        return self

    def run_task(self, *args, **kwargs):
        self.calls.append(("run_task", args, kwargs))
        if self.fail:
            raise self.fail
        return "ignored"


@pytest.fixture
def regions(monkeypatch):
    recorder = RecordingRegions()
    monkeypatch.setattr(workflow_assist, "regions", recorder)
    return recorder


@pytest.fixture
def dag(tmp_path):
    """A DAG folder holding the task file extract.py."""
    folder = tmp_path / "dags"
    folder.mkdir()
    (folder / "extract.py").write_text("print('extract')\n")
    return str(folder)


def context(folder, task_id="extract", **more):
    return dict(dag=types.SimpleNamespace(folder=folder), task_instance=types.SimpleNamespace(task_id=task_id), **more)


# ---------------------------------------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------------------------------------


def test_the_module_loads_without_airflow_and_binds_its_names_in_order(run_python):
    run = run_python("""
        import logging, sys
        sys.modules["airflow"] = None
        import norvanecore.workflow_assist as w
        print([n for n in vars(w) if not n.startswith("__")])
        print(w.AirflowHelper.logger is logging.getLogger("norvane.core.airflow"), w.regions.__name__)
        print("airflow" in sys.modules and sys.modules["airflow"] is not None)
        try:
            w.workflows.get_airflow_params()
        except ImportError as e:
            print(type(e).__name__)
    """).check()
    assert run.stdout.splitlines()[-4:] == [
        "['os', 'get_logger', 'Log', 'regions', 'AirflowHelper', 'workflows']",
        "True regions",
        "False",
        "ModuleNotFoundError",
    ]


def test_the_class_holds_its_members_in_order():
    assert [n for n in vars(AirflowHelper) if not n.startswith("__")] == [
        "logger",
        "run_airflow_task",
        "set_log_level",
        "get_airflow_params",
        "_read_cloud_worker_config_from_airflow_global",
        "_read_cloud_worker_config_from_file",
        "_generate_worker_config",
    ]


# ---------------------------------------------------------------------------------------------------------
# Running a task
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("as_folder", [False, True])  # a folder named like the task file passes the test
def test_a_task_runs_in_the_dag_folder_on_the_configured_region(airflow, regions, tmp_path, capsys, logs, as_folder):
    folder = tmp_path / "opt" / "dags"
    folder.mkdir(parents=True)
    (folder / "extract.py").mkdir() if as_folder else (folder / "extract.py").write_text("")
    airflow.Variable.store = {"worker_size": "Small"}
    params = {"worker_size": "Large", "log_level": None}
    assert AirflowHelper.run_airflow_task(**context(str(folder), params=params, ts="2026-12-20")) is None
    assert capsys.readouterr().out == START

    [(_, factory_args, factory_kwargs), (_, run_args, run_kwargs)] = regions.calls
    config = factory_args[0]
    assert factory_kwargs == {} and len(factory_args) == 1
    assert config == {
        "service_url": None,
        "worker_size": "Large",
        "worker_image": None,
        "email": None,
        "refresh_token": None,
    }
    assert run_args == ()
    assert run_kwargs == {"code_dir_path": str(folder), "file_name": "extract.py", "worker_config": config}
    assert run_kwargs["worker_config"] is config
    messages = [m for _, m in lines(logs, AIRFLOW)]
    assert messages[0] == f"Will run task id: extract in dag folder: {folder}"
    assert messages[-1] == f"Completed running task id: extract in dag folder: {folder}"


def test_the_task_context_reaches_the_configuration_as_given(airflow, regions, dag, monkeypatch):
    seen = []

    def generate(**kwargs):
        seen.append(kwargs)
        return {"worker_size": "L"}

    monkeypatch.setattr(AirflowHelper, "_generate_worker_config", generate)
    task_id = type("TaskId", (), {"__str__": lambda self: "extract"})()
    params = {"worker_size": "XL"}
    AirflowHelper.run_airflow_task(**context(dag, task_id=task_id, params=params))
    AirflowHelper.run_airflow_task(**context(dag))
    # The task id object itself; params None without "params" in the context.
    assert seen == [
        {"dag_folder": dag, "task_id": task_id, "params": params},
        {"dag_folder": dag, "task_id": "extract", "params": None},
    ]
    assert regions.calls[0][1] == ({"worker_size": "L"},) and regions.calls[1][2]["file_name"] == "extract.py"


@pytest.mark.parametrize(
    "params, set_to",
    [
        ({}, None),
        ({"log_level": ""}, None),
        ({"log_level": None}, None),
        ({"log_level": "DEBUG"}, "DEBUG"),
        ({"log_level": "debug"}, "debug"),
    ],
)
def test_the_log_level_parameter_is_applied_when_given(airflow, regions, dag, monkeypatch, params, set_to):
    asked = []
    monkeypatch.setattr(AirflowHelper, "set_log_level", asked.append)
    AirflowHelper.run_airflow_task(**context(dag, params=params))
    assert asked == ([] if set_to is None else [set_to])
    assert [c[0] for c in regions.calls] == ["region_factory", "run_task"]


def test_an_unsupported_log_level_parameter_only_logs(airflow, regions, dag, logs):
    AirflowHelper.logger.setLevel(logging.INFO)
    AirflowHelper.run_airflow_task(**context(dag, params={"log_level": "debug"}))
    assert ("INFO", "Unsupported log level debug. Please use DEBUG, INFO or WARNING") in lines(logs, AIRFLOW)
    assert AirflowHelper.logger.level == logging.INFO
    assert len(regions.calls) == 2


def test_the_log_level_parameter_is_set_before_the_context_is_read(airflow, regions, dag, logs):
    AirflowHelper.logger.setLevel(logging.INFO)
    AirflowHelper.run_airflow_task(**context(dag, params={"log_level": "WARNING"}))
    # The run's first line already falls under the new level.
    assert [m for level, m in lines(logs, AIRFLOW) if level == "INFO"] == []
    AirflowHelper.logger.setLevel(logging.INFO)
    given = context(dag, params={"log_level": "WARNING"})
    del given["dag"]
    with pytest.raises(AssertionError):
        AirflowHelper.run_airflow_task(**given)
    assert AirflowHelper.logger.level == logging.WARNING


@pytest.mark.parametrize("kwargs", [{}, {"dag": None}])
def test_without_airflow_nothing_of_the_context_is_read(no_airflow, regions, capsys, kwargs):
    with pytest.raises(ModuleNotFoundError) as caught:
        AirflowHelper.run_airflow_task(**kwargs)
    assert str(caught.value) == NOT_INSTALLED
    assert isinstance(caught.value.__cause__, ImportError)
    assert capsys.readouterr().out == START
    assert regions.calls == []


def test_a_positional_argument_is_refused_before_anything_runs(airflow, regions, capsys):
    with pytest.raises(TypeError):
        AirflowHelper.run_airflow_task({"dag": None})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("missing", ["dag", "task_instance"])
def test_a_context_without_dag_or_task_instance_fails_its_assertion(airflow, regions, dag, missing):
    given = context(dag)
    del given[missing]
    with pytest.raises(AssertionError) as caught:
        AirflowHelper.run_airflow_task(**given)
    assert str(caught.value) == "" and regions.calls == []


# The context keys under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "missing key": {
        "code": """
        import types
        from norvanecore.workflow_assist import AirflowHelper
        for given in ({}, {"dag": types.SimpleNamespace(folder="/opt/dags")}):
            try:
                AirflowHelper.run_airflow_task(**given)
            except KeyError as e:
                print("KeyError", e)
    """,
        "env": {"PYTHONPATH": PACKAGES},
    },
}


def test_without_assertions_the_missing_key_is_a_key_error(optimized_checks, tmp_path):
    run = optimized_checks["missing key"].check()
    assert [line for line in run.stdout.splitlines() if line.startswith("KeyError")] == [
        "KeyError 'dag'",
        "KeyError 'task_instance'",
    ]


def test_a_missing_task_file_fails_before_the_configuration_is_read(airflow, regions, tmp_path, logs):
    folder = tmp_path / "dags"
    folder.mkdir()
    (folder / "extract_worker.json").write_text('{"worker_size": "L"}')
    with pytest.raises(FileNotFoundError) as caught:
        AirflowHelper.run_airflow_task(**context(str(folder)))
    path = os.path.join(str(folder), "extract.py")
    assert str(caught.value) == (
        f"Task file to run '{path}' not found. Please make sure your task_id is correct in Airflow DAG and that all "
        "python files are uploaded to Airflow (git repo)"
    )
    assert airflow.Variable.calls == [] and regions.calls == []
    assert [m for _, m in lines(logs, AIRFLOW)] == [f"Will run task id: extract in dag folder: {folder}"]


@pytest.mark.parametrize(
    "failure",
    [
        RuntimeError("Task extract.py ended in error on worker Worker-3"),
        SystemError("Could not create worker"),
        KeyboardInterrupt(),
    ],
)
def test_a_failed_run_reaches_the_caller_unchanged(airflow, regions, dag, logs, failure):
    regions.fail = failure
    with pytest.raises(type(failure)) as caught:
        AirflowHelper.run_airflow_task(**context(dag))
    assert caught.value is failure
    assert not [m for _, m in lines(logs, AIRFLOW) if m.startswith("Completed running task id")]


def test_a_failing_region_lookup_reaches_the_caller(airflow, regions, dag, monkeypatch):
    def refuse(config):
        raise ValueError("If a refresh token is provided, email must also be provided.")

    monkeypatch.setattr(regions, "region_factory", refuse)
    with pytest.raises(ValueError, match="email must also be provided"):
        AirflowHelper.run_airflow_task(**context(dag))


# ---------------------------------------------------------------------------------------------------------
# The log level
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, level, announced",
    [
        ("DEBUG", logging.DEBUG, True),
        ("INFO", logging.INFO, True),
        ("WARNING", logging.WARNING, False),  # announced after the change, so the new level filters it out
    ],
)
def test_a_supported_level_changes_the_runner_logger_alone(logs, value, level, announced):
    import norvanecore.log_hub  # noqa: F401  (its loggers configured)

    others = [logging.getLogger(n) for n in ("norvane.core", "norvane.core.sdk", "norvane.core.apps", "")]
    before = [(lg.level, list(lg.handlers)) for lg in others]
    AirflowHelper.logger.setLevel(logging.ERROR)
    AirflowHelper.set_log_level(log_level=value)
    assert AirflowHelper.logger.level == level
    assert lines(logs, AIRFLOW) == ([("INFO", "Changed log level to: " + value)] if announced else [])
    assert [(lg.level, list(lg.handlers)) for lg in others] == before


@pytest.mark.parametrize("value", ["debug", "Warning", "ERROR", "CRITICAL", "", 10, None])
def test_another_level_is_only_reported(logs, value):
    AirflowHelper.logger.setLevel(logging.INFO)
    assert AirflowHelper.set_log_level(value) is None
    assert AirflowHelper.logger.level == logging.INFO
    assert lines(logs, AIRFLOW) == [("INFO", f"Unsupported log level {value}. Please use DEBUG, INFO or WARNING")]


def test_the_logger_is_read_from_the_class_at_each_call(monkeypatch):
    records = []
    stand_in = types.SimpleNamespace(
        setLevel=lambda level: records.append(("setLevel", level)),
        info=lambda message: records.append(("info", message)),
    )
    monkeypatch.setattr(AirflowHelper, "logger", stand_in)
    AirflowHelper.set_log_level("DEBUG")
    assert records == [("setLevel", logging.DEBUG), ("info", "Changed log level to: DEBUG")]


# ---------------------------------------------------------------------------------------------------------
# DAG parameters
# ---------------------------------------------------------------------------------------------------------

DESCRIPTIONS = {
    "worker_size": "Optional. Updated data pipeline Worker size. E.g. Medium, Large..",
    "email": "Optional. Updated email address of the user to run the data pipeline Worker with.",
    "refresh_token": "Optional. Security token (JWT) for the Norvane AI service if you provided an updated email.",
    "log_level": "Optional. Custom log Level such as DEBUG, INFO ..",
}
EXAMPLES = {
    "service_url": (
        r"Optional. Updated Norvane AI service URL. You can run the Worker on another cluster "
        r"\(Data mesh architecture\) E.g. https://[\w.-]+$"
    ),
    "worker_image": (
        r"Optional. Updated container image and version to use for the data pipeline Worker. "
        r"E.g. [\w.-]+/[\w.-]+/[\w.-]+:[\w.-]+$"
    ),
}


@pytest.mark.parametrize("owner", ["AirflowHelper", "workflows"])
def test_the_dag_parameters_are_six_nullable_texts(airflow, owner):
    get = getattr(workflow_assist, owner).get_airflow_params
    params = get()
    assert list(params) == ["service_url", "worker_size", "worker_image", "email", "refresh_token", "log_level"]
    for key, param in params.items():
        assert isinstance(param, airflow.Param) and param.args == ()
        assert list(param.kwargs) == ["default", "type", "description"]
        assert param.kwargs["default"] is None and param.kwargs["type"] == ["null", "string"]
        description = param.kwargs["description"]
        assert description == DESCRIPTIONS[key] if key in DESCRIPTIONS else re.match(EXAMPLES[key], description)
    again = get()
    assert again is not params and again["log_level"] is not params["log_level"]
    assert again["email"].kwargs["type"] is not params["email"].kwargs["type"]


def test_the_dag_parameters_need_airflow(no_airflow):
    with pytest.raises(ModuleNotFoundError):
        AirflowHelper.get_airflow_params()
