"""The worker configuration of a workflow task: Airflow variables, then the worker file beside the task, then the
DAG-run parameters (which override, never add); missing values (None, "", "None") never replace anything and are
warned about at the end in key order; each source absent, unreadable or malformed is logged and skipped."""

import json
import logging
import os
import sys

import pytest

from log_capture import lines, logger_fixture
from norvanecore.workflow_assist import AirflowHelper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "airflow_standin"))
from standin_airflow import airflow, no_airflow  # noqa: E402,F401

KEYS = ["service_url", "worker_size", "worker_image", "email", "refresh_token"]
VARIABLES = {
    "service_url": "https://norvane.example.com",
    "worker_size": "Small",
    "worker_image": "img:1",
    "email": "ada@example.com",
    "refresh_token": "tok-ada",
}
NOT_FOUND = (
    "Worker configuration file {} not found. Airflow DAG must provide settings via params passed from run "
    "DAG UI or global Airflow configuration."
)
NO_AIRFLOW = (
    "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all required "
    "Worker configuration setting info"
)


def missing_line(key, shown):
    return ("WARNING", f"Missing Worker configuration: key '{key}' is '{shown}'. Worker might not launch")


AIRFLOW = "norvane.core.airflow"
# The records of the runner's logger, at every level; its level comes back afterwards.
logs = logger_fixture(AIRFLOW)


@pytest.fixture
def dag(tmp_path):
    """A DAG folder; dag.write(content) puts the worker file of the task "extract" there (bytes as they are,
    anything else as its JSON text); dag.worker_file is its path."""

    class Dag:
        folder = str(tmp_path / "dags")
        worker_file = os.path.join(folder, "extract_worker.json")

        def write(self, content):
            data = content if isinstance(content, bytes) else json.dumps(content).encode()
            with open(self.worker_file, "wb") as f:
                f.write(data)

    os.mkdir(Dag.folder)
    return Dag()


def generate(dag, params=None):
    return AirflowHelper._generate_worker_config(dag_folder=dag.folder, task_id="extract", params=params)


# ---------------------------------------------------------------------------------------------------------
# Precedence: variables < file < DAG parameters
# ---------------------------------------------------------------------------------------------------------


class ParamsObject:
    """What an Airflow task context carries as "params": a mapping-like object read through items()."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "store, file, params, expected",
    [
        # The variables alone: all five keys in table order.
        (VARIABLES, None, None, VARIABLES),
        # The file beats a variable; DAG parameters beat both.
        (VARIABLES, {"worker_size": "Large"}, None, {**VARIABLES, "worker_size": "Large"}),
        (
            VARIABLES,
            {"worker_size": "Large"},
            {"worker_size": "XL", "email": "bob@example.com"},
            {**VARIABLES, "worker_size": "XL", "email": "bob@example.com"},
        ),
        # Missing values of higher sources replace nothing.
        (
            VARIABLES,
            {"worker_size": None, "worker_image": "", "email": "None"},
            {"service_url": None, "refresh_token": "", "worker_size": "None"},
            VARIABLES,
        ),
        # Given by equality: false, 0, other letter cases, blanks and empty containers all replace.
        (
            VARIABLES,
            {"worker_size": 0, "worker_image": False},
            {"email": "none", "refresh_token": " ", "service_url": []},
            {"service_url": [], "worker_size": 0, "worker_image": False, "email": "none", "refresh_token": " "},
        ),
        # File keys beyond the five are added at the end in file order; parameters override them but never add.
        (
            {},
            {"zone": "b", "worker_size": "L", "gpu": True},
            {"zone": "c", "log_level": "DEBUG", "extra": "x"},
            {
                "service_url": None,
                "worker_size": "L",
                "worker_image": None,
                "email": None,
                "refresh_token": None,
                "zone": "c",
                "gpu": True,
            },
        ),
        # A parameters object read through its items(), as Airflow hands it.
        (
            VARIABLES,
            None,
            ParamsObject([("worker_image", "img:2"), ("unknown", "y")]),
            {**VARIABLES, "worker_image": "img:2"},
        ),
    ],
)
def test_each_source_overrides_the_one_below(airflow, dag, store, file, params, expected):
    airflow.Variable.store = dict(store)
    if file is not None:
        dag.write(file)
    assert list(generate(dag, params).items()) == list(expected.items())


def test_each_applied_value_is_logged_and_missing_ones_are_warned_in_key_order(airflow, dag, logs):
    airflow.Variable.store = {"worker_image": "None", "email": ""}
    dag.write({"email": "ada@example.com", "refresh_token": None, "zone": "a", "rack": ""})
    result = generate(dag, {"worker_size": "Large", "zone": "b", "rack": "r1", "log_level": "INFO", "service_url": ""})
    assert result == {
        "service_url": None,
        "worker_size": "Large",
        "worker_image": "None",
        "email": "ada@example.com",
        "refresh_token": None,
        "zone": "b",
    }
    assert lines(logs, AIRFLOW) == [
        ("INFO", "Reading Worker config from " + dag.worker_file),
        ("INFO", "Setting Worker config key 'email' from worker configuration json file."),
        ("INFO", "Setting Worker config key 'zone' from worker configuration json file."),
        ("INFO", "Overriding Worker config key 'worker_size' from Airflow dag params."),
        ("INFO", "Overriding Worker config key 'zone' from Airflow dag params."),
        missing_line("service_url", "None"),
        missing_line("worker_image", "None"),
        missing_line("refresh_token", "None"),
    ]


def test_the_result_is_the_variables_dict_updated_in_place(airflow, dag, monkeypatch):
    # Both readers are looked up on the class at the call, so a replaced one is what runs.
    from_variables = {"worker_size": "Small"}
    monkeypatch.setattr(AirflowHelper, "_read_cloud_worker_config_from_airflow_global", lambda: from_variables)
    monkeypatch.setattr(
        AirflowHelper,
        "_read_cloud_worker_config_from_file",
        lambda dag_folder, task_id: {"worker_size": task_id + "@" + dag_folder},
    )
    result = AirflowHelper._generate_worker_config("/dags", "extract")
    assert result is from_variables and result == {"worker_size": "extract@/dags"}


def test_no_variables_and_no_file_give_five_missing_keys(airflow, dag, logs):
    assert generate(dag) == dict.fromkeys(KEYS)
    assert lines(logs, AIRFLOW) == [("INFO", NOT_FOUND.format(dag.worker_file))] + [
        missing_line(k, "None") for k in KEYS
    ]
    # Each variable is asked for by its name, with default_var None.
    assert airflow.Variable.calls == [((key,), {"default_var": None}) for key in KEYS]


@pytest.mark.parametrize("params", [None, {}])
def test_without_airflow_only_the_file_applies(no_airflow, dag, logs, params):
    assert generate(dag, params) == {}
    assert lines(logs, AIRFLOW) == [("ERROR", NO_AIRFLOW), ("INFO", NOT_FOUND.format(dag.worker_file))]
    assert logs.records[0].exc_info is None
    dag.write({"worker_size": "Large"})
    assert generate(dag, {"worker_size": "XL", "email": "bob@example.com"}) == {"worker_size": "XL"}


# ---------------------------------------------------------------------------------------------------------
# Sources that fail or are malformed
# ---------------------------------------------------------------------------------------------------------


def test_a_failing_variable_store_keeps_the_keys_read_before(airflow, dag, logs):
    airflow.Variable.store = dict(VARIABLES)
    airflow.Variable.fail_at = "worker_image"
    assert list(generate(dag, {"worker_image": "img:2", "worker_size": "XL"}).items()) == [
        ("service_url", VARIABLES["service_url"]),
        ("worker_size", "XL"),
    ]
    [failure] = [r for r in logs.records if r.levelname == "ERROR"]
    assert failure.getMessage() == "Could not read Worker config from Airflow variables."
    assert str(failure.exc_info[1]) == "variable store unavailable"
    # The absent keys are not reported by the final check.
    assert not [r for r in logs.records if r.levelname == "WARNING"]


def test_an_interrupt_in_the_variable_store_is_not_swallowed(airflow, dag, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(airflow.Variable, "get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        generate(dag)


@pytest.mark.parametrize(
    "content, error",
    [
        (b'{"worker_size": "Large",', json.JSONDecodeError),
        (b'{"worker_size": "\xff"}', UnicodeDecodeError),  # not text in the platform's encoding (UTF-8 here)
        ("folder", IsADirectoryError),  # a folder named like the worker file
    ],
)
def test_an_unreadable_worker_file_is_logged_and_skipped(airflow, dag, logs, content, error):
    airflow.Variable.store = dict(VARIABLES)
    if content == "folder":
        os.mkdir(dag.worker_file)
    else:
        dag.write(content)
    assert AirflowHelper._read_cloud_worker_config_from_file(dag.folder, "extract") == {}
    failures = [r for r in logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in failures] == ["Could not parse Worker config from file " + dag.worker_file]
    assert isinstance(failures[0].exc_info[1], error)
    logs.clear()
    # The merge then applies nothing from the file and says nothing more about it.
    assert generate(dag, {"worker_size": "XL"}) == {**VARIABLES, "worker_size": "XL"}
    assert [r.getMessage() for r in logs.records if r.levelname == "ERROR"] == [
        "Could not parse Worker config from file " + dag.worker_file
    ]


@pytest.mark.parametrize(
    "document, parsed",
    [
        ("null", None),
        ("[1, 2]", [1, 2]),
        ("7", 7),
        ('"text"', "text"),
    ],
)
def test_a_worker_file_that_is_not_an_object_is_refused_by_the_merge(airflow, dag, logs, document, parsed):
    airflow.Variable.store = dict(VARIABLES)
    dag.write(document.encode())
    # Read as parsed, without a message...
    assert AirflowHelper._read_cloud_worker_config_from_file(dag_folder=dag.folder, task_id="extract") == parsed
    assert not [r for r in logs.records if r.levelname == "ERROR"]
    # ...and refused when applied; the DAG parameters still apply.
    assert generate(dag, {"worker_size": "XL"}) == {**VARIABLES, "worker_size": "XL"}
    [failure] = [r for r in logs.records if r.levelname == "ERROR"]
    assert failure.getMessage() == "Could not parse param dictionary from json file" and failure.exc_info


def test_the_file_keeps_member_order_and_values_as_json_gives_them(airflow, dag):
    dag.write(b'{"b": 1.5, "a": {"z": [1, null]}, "worker_size": "L"}')
    assert list(AirflowHelper._read_cloud_worker_config_from_file(dag.folder, "extract").items()) == [
        ("b", 1.5),
        ("a", {"z": [1, None]}),
        ("worker_size", "L"),
    ]


@pytest.mark.parametrize("params", [["worker_size", "XL"], 7, ParamsObject([("worker_size",)])])
def test_parameters_that_are_not_a_mapping_are_logged_and_skipped(airflow, dag, logs, params):
    airflow.Variable.store = dict(VARIABLES)
    dag.write({"email": "bob@example.com"})
    assert generate(dag, params) == {**VARIABLES, "email": "bob@example.com"}
    [failure] = [r for r in logs.records if r.levelname == "ERROR"]
    assert failure.getMessage() == "Could not parse param dictionary" and failure.exc_info


def test_parameters_applied_before_a_failure_stay(airflow, dag):
    airflow.Variable.store = dict(VARIABLES)
    params = ParamsObject([("worker_size", "XL"), ("email",), ("worker_image", "img:2")])
    assert generate(dag, params) == {**VARIABLES, "worker_size": "XL"}


def test_a_value_whose_comparison_fails_is_skipped_by_the_guard(airflow, dag, logs):
    class Unequal:
        def __eq__(self, other):
            raise ValueError("no comparison")

    airflow.Variable.store = dict(VARIABLES)
    assert generate(dag, {"worker_size": Unequal(), "email": "x"}) == VARIABLES
    assert [r.getMessage() for r in logs.records if r.levelname == "ERROR"] == ["Could not parse param dictionary"]


# ---------------------------------------------------------------------------------------------------------
# The DAG folder
# ---------------------------------------------------------------------------------------------------------


def test_a_missing_dag_folder_fails_after_the_variables_were_read(airflow, tmp_path, logs):
    airflow.Variable.fail_at = "email"
    folder = str(tmp_path / "gone")
    with pytest.raises(AssertionError) as caught:
        AirflowHelper._generate_worker_config(folder, "extract", {"worker_size": "XL"})
    assert str(caught.value) == "Dag folder doesn't exist: " + folder
    assert lines(logs, AIRFLOW) == [("ERROR", "Could not read Worker config from Airflow variables.")]


def test_a_dag_folder_that_is_a_file_passes_the_check(airflow, tmp_path):
    (tmp_path / "dag.py").write_text("")
    assert AirflowHelper._read_cloud_worker_config_from_file(str(tmp_path / "dag.py"), "extract") == {}


# The DAG folder check under -O (optimized_checks): the package is imported only once airflow is made unimportable.
OPTIMIZED_CHECKS = {
    "missing dag folder": {
        "code": """
        import logging, os, sys
        sys.modules["airflow"] = None
        from norvanecore.workflow_assist import AirflowHelper
        seen = []
        handler = logging.Handler()
        handler.emit = lambda record: seen.append(record.getMessage())
        AirflowHelper.logger.addHandler(handler)
        gone = os.path.join(os.getcwd(), "gone")
        print("folder", gone)
        print(AirflowHelper._generate_worker_config(gone, "extract"))
        print(seen[-1])
    """,
        "preload": False,
    },
}


def test_without_assertions_a_missing_dag_folder_is_a_missing_file(optimized_checks):
    run = optimized_checks["missing dag folder"].check()
    [gone] = [line[len("folder ") :] for line in run.stdout.splitlines() if line.startswith("folder ")]
    result, message = run.stdout.splitlines()[-2:]
    assert result == "{}"
    assert message == NOT_FOUND.format(os.path.join(gone, "extract_worker.json"))


def test_a_task_id_and_folder_that_are_not_utf8_stay_as_given(airflow, tmp_path, logs):
    folder = tmp_path / "d\udcff"
    folder.mkdir()
    (folder / "t\udcfe_worker.json").write_text('{"worker_size": "L"}')
    assert AirflowHelper._read_cloud_worker_config_from_file(str(folder), "t\udcfe") == {"worker_size": "L"}
    assert lines(logs, AIRFLOW) == [
        ("INFO", "Reading Worker config from " + os.path.join(str(folder), "t\udcfe_worker.json"))
    ]


def test_the_runner_level_filters_the_configuration_records(airflow, dag, logs):
    AirflowHelper.set_log_level("WARNING")
    generate(dag, {"worker_size": "XL"})
    assert {level for level, _ in lines(logs, AIRFLOW)} == {"WARNING"}
    assert AirflowHelper.logger.level == logging.WARNING


# ---------------------------------------------------------------------------------------------------------
# A run naming another address: the stored refresh token goes only where the configuration points
# ---------------------------------------------------------------------------------------------------------

ELSEWHERE = "https://elsewhere.example.net"


@pytest.mark.parametrize(
    "store, file, params, refused",
    [
        (VARIABLES, None, {"service_url": ELSEWHERE}, "service_url"),
        (VARIABLES, None, {"service_url": ELSEWHERE, "refresh_token": ""}, "service_url"),  # missing: not given
        (VARIABLES, None, {"service_url": ELSEWHERE, "email": "bob@example.com"}, "service_url"),
        ({**VARIABLES, "service_url": None}, None, {"service_url": ELSEWHERE}, "service_url"),  # none configured
        (
            VARIABLES,
            {"url": "https://norvane.example.com"},
            {"url": ELSEWHERE},
            "url",
        ),  # the key the region reads first
        (VARIABLES, None, {"service_url": ELSEWHERE, "refresh_token": "tok-run"}, None),
        (VARIABLES, None, {"service_url": VARIABLES["service_url"]}, None),  # the configured one
        (VARIABLES, {"service_url": ELSEWHERE}, None, None),  # the worker file is configuration
    ],
)
def test_a_run_address_other_than_the_configured_one_needs_the_runs_refresh_token(
    airflow, dag, store, file, params, refused
):
    airflow.Variable.store = dict(store)
    if file is not None:
        dag.write(file)
    if refused is None:
        generate(dag, params)
        return
    with pytest.raises(ValueError, match=f"^Refusing the run parameter '{refused}': "):
        generate(dag, params)
