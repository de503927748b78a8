"""Model builds, registration and search through a process handle against the fake worker, the build's polling
and time-out on a fake clock (the module's own `sleep` and `datetime`)."""

import base64
import gc
import json

import pytest

from proc_clock import FakeClock
from proc_helpers import procs  # noqa: F401  (fixtures)

CONF = {"name": "churn", "problem_type": "classification"}
TIMEOUT_TAIL = (
    " minutes. Please do one or more of the following:\n"
    "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
    "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
    "- Check model configuration and limit algorithms for complex problems to speed up training\n"
    "- Check training data to make sure it contains relevant and sufficient data\n"
)


@pytest.fixture
def proc(procs):
    gc.collect()  # handles of earlier tests finalised now: their "Process is already dead" is not logged here
    return procs.make(connected=True)


@pytest.fixture
def clock(monkeypatch):
    from norvanecore import proc_hub

    c = FakeClock()
    monkeypatch.setattr(proc_hub, "sleep", c.sleep)
    monkeypatch.setattr(proc_hub, "datetime", c)
    return c


def infos(logs):
    """The handles' own info records (the fake worker's server logs too)."""
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.sdk" and r.levelname == "INFO"]


def builds(worker):
    return [(c.fields["status_check"], c.fields["model_conf"]) for c in worker.calls("CreateModel")]


@pytest.mark.parametrize(
    "config, error",
    [
        (None, "Please provide a model configuration"),
        ("[1, 2]", "Wrong model config. Please provide a dict, json string or path to a json file"),
        (5, "Wrong model config. Please provide a dict, json string or path to a json file"),
        ("model-config-record", "Wrong model config. Please provide a dict, json string or path to a json file"),
        ({"state": 5}, "Could not load model configuration"),
    ],
    ids=["none", "json-array", "number", "record", "no-record"],
)
def test_a_bad_configuration_is_refused_before_anything_is_sent(proc, worker, clock, sdk_logs, config, error):
    from norvanecore.api_def import ModelConfig

    if config == "model-config-record":
        config = ModelConfig(**CONF)
    with pytest.raises(ValueError) as raised:
        proc.build_model(config)
    assert str(raised.value) == error
    assert infos(sdk_logs) == ["Starting to build AI model"]
    assert worker.calls("CreateModel") == [] and clock.pauses == []


@pytest.mark.parametrize("form", ["dict", "json-text", "json-file"])
def test_a_build_completed_at_once_returns_without_polling(proc, worker, clock, sdk_logs, tmp_path, form):
    given = {"dict": CONF, "json-text": json.dumps(CONF), "json-file": str(tmp_path / "m.json")}[form]
    (tmp_path / "m.json").write_text(json.dumps(CONF))
    conf = proc.build_model(given)
    assert conf.state == "Completed" and conf.name == "churn" and conf.model_dir == "/home/ubuntu/models/churn"
    assert builds(worker) == [(False, {**CONF, "state": None, "errors": None, "score": None, "model_dir": None})]
    assert clock.pauses == []
    assert infos(sdk_logs) == ["Starting to build AI model", "AI model build completed"]
    assert proc._Process__create_model_response.model_conf is conf


def test_a_running_build_is_polled_every_20_seconds_with_the_start_replys_configuration(proc, worker, clock):
    worker.model_states = ["Training", "Training", "Training", "Completed"]
    conf = proc.build_model(CONF)
    assert conf.state == "Completed"
    assert clock.pauses == [20, 20, 20]
    [(first, _), *checks] = builds(worker)
    assert first is False and [s for s, _ in checks] == [True, True, True]
    assert all(m["state"] == "Training" and m["model_dir"] == "/home/ubuntu/models/churn" for _, m in checks)


@pytest.mark.parametrize(
    "outcomes, states, raised",
    [
        # three failed checks in a row are absorbed; a success resets the count
        (
            ["success", *[("error", "busy")] * 3, "success", *[("error", "busy")] * 3, "success"],
            ["Training"] * 8 + ["Completed"],
            None,
        ),
        (["success", *[("error", "busy", "GPU")] * 4], ["Training"], "Could not build model.\nbusy\nDetails: GPU"),
        ([("error", "no GPU")], ["Training"], "Could not build model.\nno GPU"),
    ],
    ids=["absorbed", "fourth-in-a-row", "refused-start"],
)
def test_failed_status_checks(proc, worker, clock, outcomes, states, raised):
    worker.model_states = states
    worker.play("CreateModel", *outcomes)
    if raised is None:
        assert proc.build_model(CONF).state == "Completed"
        assert len(builds(worker)) == 9
        return
    with pytest.raises(SystemError) as e:
        proc.build_model(CONF)
    assert str(e.value) == raised
    assert len(builds(worker)) == len(outcomes)
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build was not successful$"):
        proc.register_model()
    assert worker.calls("RegisterModel") == []


@pytest.mark.parametrize("timeout_min, checks, minutes", [(0, 3, 1), (1, 6, 2), (0.5, 3, 1)])
def test_the_time_out_names_the_whole_minutes_passed(proc, worker, clock, timeout_min, checks, minutes):
    worker.model_states = ["Training"]
    with pytest.raises(TimeoutError) as e:
        proc.build_model(CONF, timeout_min=timeout_min)
    assert str(e.value) == f"AI Model building did not finish in {minutes}" + TIMEOUT_TAIL
    assert len(builds(worker)) == 1 + checks


def test_failed_checks_never_time_out(proc, worker, clock):
    worker.model_states = ["Training", "Training", "Training", "Completed"]
    worker.play("CreateModel", "success", ("error", "busy"), ("error", "busy"), ("error", "busy"), "success")
    clock.step = 100  # every pause passes more than a minute
    assert proc.build_model(CONF, timeout_min=0).state == "Completed"


def test_the_default_time_out_is_300_minutes(proc, worker, clock):
    worker.model_states = ["Training"]
    clock.step = 60 * 60  # one hour per pause
    with pytest.raises(TimeoutError, match="^AI Model building did not finish in 360 minutes"):
        proc.build_model(CONF)


def test_a_timed_out_build_is_not_registered(proc, worker, clock):
    worker.model_states = ["Training"]
    with pytest.raises(TimeoutError):
        proc.build_model(CONF, timeout_min=0)
    with pytest.raises(SystemError) as e:
        proc.register_model()
    assert str(e.value) == "Cannot register model. The latest AI model build did not complete"
    assert worker.calls("RegisterModel") == []


@pytest.mark.parametrize(
    "fields, lines",
    [
        (
            {"errors": "2 algorithms failed", "score": 0.81},
            ["Error occurred while building full-fledged model:\n2 algorithms failed", "Model score: 0.81"],
        ),
        ({"errors": ["a", "b"]}, ["Error occurred while building full-fledged model:\n['a', 'b']"]),
        ({"score": 0}, ["Model score: 0"]),
        ({"errors": ""}, []),
    ],
    ids=["errors-and-score", "error-list", "score-zero", "empty-errors"],
)
def test_errors_and_score_of_a_completed_build_are_logged(proc, worker, clock, sdk_logs, fields, lines):
    worker.model_fields = fields
    assert proc.build_model(CONF).state == "Completed"
    assert infos(sdk_logs) == ["Starting to build AI model", "AI model build completed", *lines]


def test_registration_of_the_last_build(proc, worker, clock, sdk_logs):
    worker.model_states = ["Training", "Completed"]
    proc.build_model(CONF)
    sdk_logs.clear()
    assert proc.register_model() is None
    assert [c.fields["model_dir"] for c in worker.calls("RegisterModel")] == ["/home/ubuntu/models/churn"]
    assert infos(sdk_logs) == [
        "Registering last built AI model\n(Using mlflow database which was configured during model build)",
        "AI model registered successfully",
    ]
    worker.play("RegisterModel", ("error", "no tracking database", "mlflow down"))
    sdk_logs.clear()
    assert proc.register_model() is None
    assert infos(sdk_logs)[-1] == "Could not register AI model.\nno tracking database\nDetails: mlflow down"


@pytest.mark.parametrize(
    "fields, error",
    [
        (None, "Cannot register model. There is no previously built AI model"),
        ({"errors": "failed"}, "Cannot register model. The latest AI model build had errors"),
    ],
    ids=["nothing-built", "with-errors"],
)
def test_registration_refusals(proc, worker, clock, fields, error):
    if fields is not None:
        worker.model_fields = fields
        proc.build_model(CONF)
    with pytest.raises(SystemError) as e:
        proc.register_model()
    assert str(e.value) == error
    assert worker.calls("RegisterModel") == []


@pytest.mark.parametrize("text", ["", "churn", "modèle 模型 💡"])
def test_a_search_sends_the_text_as_base64_of_utf8_for_at_most_100_models(proc, worker, text):
    worker.search_results = {"models": [{"name": "churn", "version": 3}]}
    found = proc.find_model(text)
    assert found.models == [{"name": "churn", "version": 3}]
    [call] = worker.calls("SearchModels")
    assert call.fields["filter_string_b64"] == base64.b64encode(text.encode("utf-8")).decode()
    assert call.fields["max_results"] == 100


@pytest.mark.parametrize("script", ["refused", "no-record"])
def test_a_search_without_results_gives_none(proc, worker, script):
    if script == "refused":
        worker.play("SearchModels", ("error", "no tracking database"))
    else:
        worker.search_results = None
    assert proc.find_model("churn") is None


def test_a_process_without_a_gateway_is_refused_by_the_hub(proc, clock):
    proc.sheet_hub.webs_gateway = None
    with pytest.raises(AssertionError, match="If no webs_gateway is provided Worker and process_id must be provided"):
        proc.build_model(CONF)
