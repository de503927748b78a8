"""The workflows facade: its refused construction and help texts, deployment through the current region with
keyword arguments only, and the Airflow operations forwarded to AirflowHelper as the module holds it."""

import inspect

import pytest

from norvanecore import workflow_assist
from norvanecore.workflow_assist import AirflowHelper, workflows


class RecordingRegion:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def deploy_workflow(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return "ignored"


@pytest.fixture
def current(regions_of):
    """current.answer (a region, None, or an exception to raise) is what the module's regions.current_region()
    gives; current.asked counts the calls."""
    return regions_of(workflow_assist)


def test_the_facade_cannot_be_made():
    class Nightly(workflows):
        pass

    for cls in (workflows, Nightly):
        name = cls.__name__
        with pytest.raises(SystemError) as caught:
            cls()
        assert str(caught.value) == (
            f"{name} class cannot be instantiated. Please call methods directly, e.g. {name}.some_method()"
        )


def test_the_help_texts():
    assert inspect.cleandoc(workflows.__doc__).splitlines() == [
        "Convenience class to manage Workflows such as Airflow DAGS",
        "Wraps and simplifies functionality of workflow_assist classes",
    ]
    assert inspect.cleandoc(workflows.deploy.__doc__).splitlines() == [
        "Deploys a workflow to current region.",
        "To deploy on another region, please create a region instance and call region.deploy_workflow() instead",
        ":param service_key: Workflow service key, as defined by your admin",
        ":param dag_key: Workflow DAG (Directed Acyclic Graph) key",
        ":param files_path: Files directory, or None for current dir",
    ]
    assert inspect.cleandoc(workflows.get_airflow_params.__doc__).splitlines() == [
        "Returns Airflow DAG parameters that can be used to pass Norvane AI worker parameters",
        "such as service location, worker size etc.",
        ":return: Airflow params dictionary",
    ]
    assert inspect.cleandoc(workflows.run_airflow_task.__doc__).splitlines() == [
        "Runs an Airflow task inside a DAG. This method is not intended to be used by itself.",
        "Please view generated code for Airflow, or the documentation.",
        ":param kwargs: Dynamic Airflow dag Task params",
        ":return: None",
    ]
    assert [n for n in vars(workflows) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "deploy",
        "get_airflow_params",
        "run_airflow_task",
    ]


@pytest.mark.parametrize(
    "args, kwargs, files_path",
    [
        (("svc", "sales_dag"), {}, None),
        (("svc", "sales_dag", "/work/dags"), {}, "/work/dags"),
        ((), {"dag_key": "sales_dag", "files_path": "", "service_key": "svc"}, ""),
    ],
)
def test_deploy_hands_its_arguments_to_the_current_region(current, args, kwargs, files_path):
    current.answer = region = RecordingRegion()
    assert workflows.deploy(*args, **kwargs) is None
    assert region.calls == [((), {"service_key": "svc", "dag_key": "sales_dag", "files_path": files_path})]


def test_deploy_without_a_current_region_sends_nothing(current):
    with pytest.raises(ConnectionError) as caught:
        workflows.deploy("svc", "sales_dag")
    assert str(caught.value) == "Could not connect to current region" and current.asked == 1


@pytest.mark.parametrize("where", ["lookup", "deployment"])
def test_deploy_failures_reach_the_caller_unchanged(current, where):
    failure = SystemError("Could not deploy workflow files. \nrefused")
    current.answer = failure if where == "lookup" else RecordingRegion(error=failure)
    with pytest.raises(SystemError) as caught:
        workflows.deploy("svc", "sales_dag")
    assert caught.value is failure


def test_deploy_without_a_configured_region_fails_as_the_registry_says(run_python):
    run = run_python("""
        from norvanecore.workflow_assist import workflows
        try:
            workflows.deploy("svc", "sales_dag")
        except SystemError as e:
            print(e)
    """).check()
    assert run.stdout.splitlines()[-1] == (
        "No region key provided and the default cannot be located. Please consider reconfiguring"
    )


def test_run_airflow_task_forwards_the_context_to_the_helper(monkeypatch):
    seen = []

    def run(**kwargs):
        seen.append(kwargs)
        return "ignored"

    monkeypatch.setattr(AirflowHelper, "run_airflow_task", run)
    assert workflows.run_airflow_task(dag="d", task_instance="t", params={"a": 1}) is None
    assert seen == [{"dag": "d", "task_instance": "t", "params": {"a": 1}}]
    with pytest.raises(TypeError):
        workflows.run_airflow_task("d")
    assert len(seen) == 1


def test_run_airflow_task_passes_the_helpers_failure_on(monkeypatch):
    failure = RuntimeError("Task extract.py ended in error on worker Worker-3")

    def run(**kwargs):
        raise failure

    monkeypatch.setattr(AirflowHelper, "run_airflow_task", run)
    with pytest.raises(RuntimeError) as caught:
        workflows.run_airflow_task(dag="d")
    assert caught.value is failure


def test_the_helper_is_read_from_the_module_at_each_call(monkeypatch):
    class Other:
        @staticmethod
        def get_airflow_params():
            return {"from": "other"}

    monkeypatch.setattr(workflow_assist, "AirflowHelper", Other)
    assert workflows.get_airflow_params() == {"from": "other"}
