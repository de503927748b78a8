"""Prediction-step authorisation against the fake console: which steps are left alone, the three assertion
messages in their order, the region chosen by the URL's exact network location, the model id as int() reads it,
the console's token written into the step (and nowhere else) or its refusal returned as it came."""

import logging

import pytest

from norvanecore.api_k8s import K8sConfig
from norvanecore.core_settings import core_settings_glbl
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.steps import Step, StepParam, StepType
from peers.console_registry import MODEL_AUTH, MODELS, Registry

TOKEN, MODEL_ID, URL = StepParam.PREDICT_API_TOKEN, StepParam.PREDICT_API_MODEL_ID, StepParam.PREDICT_API_URL


@pytest.fixture
def regions(monkeypatch):
    """Saves Kubernetes logins in the settings (so get_k8s_regions reads them); none afterwards."""
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})

    def save(*configs):
        core_settings_glbl.save_k8s_config_list(list(configs))

    yield save
    core_settings_glbl.save_k8s_config_list([])


@pytest.fixture
def registry(console):
    registry = next(g for g in console.groups if isinstance(g, Registry))
    registry.add(MODELS, id=12, name="churn", model_prefix={"key": "k", "prefix": "p"})
    return registry


def login(console, host_url=None, email="ada@example.com", **fields):
    """A login to the fake console, or to `host_url` when given; the settings keep one login per host and
    e-mail address."""
    return K8sConfig(
        host_url=host_url or console.url,
        email=email,
        access_token=console.issue_access("ada", lifetime=10**6),
        **fields,
    )


def predict_step(url=None, model_id=12, **params):
    step = Step(step_type=StepType.PREDICT_API, step_params={URL: url, MODEL_ID: model_id, TOKEN: None})
    step.step_params.update(params)
    return step


def authorise(step):
    returned, result = WorksheetManager._handle_auth(step=step)
    assert returned is step
    return result


def test_other_steps_pass_untouched_without_reading_a_parameter(console):
    step = Step(step_type=StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: ["a"]})
    step.step_params = None  # reading it would fail
    result = authorise(step)
    assert result.success and (result.msg, result.details) == (None, None)
    assert console.requests == []


@pytest.mark.parametrize("token", ["", "tok-1", 0])
def test_a_token_that_is_not_none_ends_the_work(console, token):
    step = predict_step(url=None, model_id="not a number", **{TOKEN: token})
    assert authorise(step).success and step.step_params[TOKEN] is token
    assert console.requests == []


@pytest.mark.parametrize(
    "drop, url, message",
    [
        ((TOKEN, MODEL_ID), "https://h/p", "Either a api token or model id must be provided"),
        ((TOKEN, MODEL_ID, URL), None, "Either a api token or model id must be provided"),
        ((TOKEN, URL), None, "Predict api url must be provided"),
        ((), "h.example/predict", "Could not locate predict api dns"),
        ((), "https:///predict", "Could not locate predict api dns"),
    ],
)
def test_missing_parts_fail_in_order(console, drop, url, message):
    step = predict_step(url=url, model_id="not a number")
    for key in drop:
        del step.step_params[key]
    with pytest.raises(AssertionError) as raised:
        WorksheetManager._handle_auth(step)
    assert raised.value.args == (message,)
    assert console.requests == []


@pytest.mark.parametrize("model_id", ["12a", "0x0c", "1e1"])
def test_a_model_id_that_int_refuses_is_raised(console, regions, registry, model_id):
    regions(login(console))
    with pytest.raises(ValueError):
        authorise(predict_step(url=console.url + "/p", model_id=model_id))
    assert console.requests == []


@pytest.mark.parametrize("model_id", [12, " +12 ", 12.9, "12", "١٢"])
def test_the_token_goes_into_the_step_and_nowhere_else(console, regions, registry, all_logs, model_id):
    regions(login(console))
    manager = WorksheetManager()
    step = predict_step(url=console.url + "/v1/predict?x=1")
    step.step_params[MODEL_ID] = model_id
    result = authorise(step)
    [(path, sent_id, upload, token)] = registry.tokens
    assert (path, sent_id, upload) == (MODEL_AUTH, "12", "False")
    assert result.success and (result.msg, result.details) == (None, None)
    assert step.step_params[TOKEN] == token
    assert token not in all_logs.text and manager.ws.activity_log_list == []


def test_the_first_region_of_that_exact_host_is_used(console, regions, registry):
    host = console.url.split("//")[1]
    regions(
        login(console, host_url="http://127.0.0.1"),  # no port: another text
        login(console),
        K8sConfig(host_url=console.url, email="bob@example.com", access_token="x"),
    )  # never asked
    step = predict_step(url="http://" + host + "/predict")
    assert authorise(step).success and step.step_params[TOKEN] == registry.tokens[0][3]


@pytest.mark.parametrize("saved", [(), ("127.0.0.1",)])
def test_no_region_of_that_host_asks_for_a_login(console, regions, saved):
    regions(*(login(console, host_url="http://" + h) for h in saved))
    host = console.url.split("//")[1]
    url = "http://user@" + host + "/predict"
    step = predict_step(url=url)
    result = authorise(step)
    assert result.error and result.details is None
    assert result.msg == (
        "Unable to predict from url : "
        + url
        + " \nYou need to login for https://user@"
        + host
        + " \nEnter your credentials from settings."
    )
    assert step.step_params[TOKEN] is None and console.requests == []


def test_a_refusal_of_the_console_is_returned_and_the_step_keeps_no_token(console, regions):
    regions(login(console))
    step = predict_step(url=console.url + "/predict", model_id=404)  # the console knows no such model
    result = authorise(step)
    assert result.error and result.msg.startswith("Could not get model auth token")
    assert step.step_params[TOKEN] is None
    assert [r.path for r in console.requests_to(MODEL_AUTH)] == [MODEL_AUTH]
