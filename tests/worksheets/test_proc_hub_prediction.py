"""Prediction steps: through a model API (a session token from the worker's region when none is given) or
with a model on the worker; keys set as their values allow, in order; no token or token-bearing address in
any log line."""

import pytest

from norvanecore import proc_hub

from proc_helpers import RegionDouble, records
from proc_steps import proc, procs, sent  # noqa: F401  (fixtures)


URL = "https://models.example/m/7/predict"


class Refusing(RegionDouble):
    """A region whose token request fails with `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def get_model_api_session_token(self, api_url, for_upload=False):
        super().get_model_api_session_token(api_url, for_upload)
        raise self.error


@pytest.fixture
def region(proc):
    return proc.worker.region


@pytest.mark.parametrize(
    "options, optional_params",
    [
        ({}, []),
        (
            {
                "column_names": ["a", "b"],
                "new_column_name": "p",
                "ground_truth_col": "y",
                "model_id": 7,
                "batch_size": 500,
                "compression_algo": "gzip",
            },
            [
                ("COLUMN_LIST", ["a", "b"]),
                ("NEW_COLUMN_NAME", "p"),
                ("PREDICT_API_GROUND_TRUTH_COL", "y"),
                ("PREDICT_API_MODEL_ID", 7),
                ("PREDICT_API_BATCH_SIZE", 500),
                ("COMPRESSION_ALGO", "gzip"),
            ],
        ),
        # false values are left out, but for the compression, which only None leaves out
        (
            {
                "column_names": [],
                "new_column_name": "",
                "ground_truth_col": "",
                "model_id": 0,
                "batch_size": 0,
                "compression_algo": "",
            },
            [("COMPRESSION_ALGO", "")],
        ),
    ],
)
def test_an_api_prediction_sends_the_address_the_token_and_what_is_given(
    proc, worker, region, options, optional_params
):
    assert proc.predict(URL, "tok-given", **options) is None
    assert sent(worker) == [
        ("PREDICT_API", [("PREDICT_API_URL", URL), ("PREDICT_API_TOKEN", "tok-given")] + optional_params)
    ]
    assert region.calls == [] and len(proc.sheet_hub.ws.step_list) == 1


@pytest.mark.parametrize("token", [None, ""])
def test_without_a_token_the_regions_session_token_is_used(proc, worker, region, token):
    proc.predict(URL, token, new_column_name="p")
    assert region.calls == [(URL, False)]
    assert sent(worker) == [
        (
            "PREDICT_API",
            [("PREDICT_API_URL", URL), ("PREDICT_API_TOKEN", "model-session-token"), ("NEW_COLUMN_NAME", "p")],
        )
    ]


@pytest.mark.parametrize(
    "url, region_token, message, asked",
    [
        ("", "t", "Please enter api_url.", []),
        (None, "t", "Please enter api_url.", []),
        (
            URL,
            None,
            "No model API session token obtained, please try again or request a regular model API token",
            [(URL, False)],
        ),
        (
            URL,
            "",
            "No model API session token obtained, please try again or request a regular model API token",
            [(URL, False)],
        ),
    ],
)
def test_a_missing_address_or_token_is_logged_and_nothing_runs(
    proc, worker, sdk_logs, url, region_token, message, asked
):
    proc.worker.region = RegionDouble(region_token)
    assert proc.predict(url) is None
    assert records(sdk_logs) == [("ERROR", message)]
    assert proc.worker.region.calls == asked and worker.calls("RunSteps") == []


def test_the_regions_errors_reach_the_caller(proc, worker):
    proc.worker.region = Refusing(
        ValueError(
            "Could not locate model id to get api access token. Please retry, or explicitly provide an API access token"
        )
    )
    with pytest.raises(ValueError, match="^Could not locate model id"):
        proc.predict(URL)
    assert worker.calls("RunSteps") == []


@pytest.mark.parametrize("for_upload, answer", [(False, "tok-1"), (True, "tok-2"), (True, None)])
def test_the_session_token_is_the_regions_answer(proc, for_upload, answer):
    proc.worker.region = RegionDouble(answer)
    assert proc.get_model_api_session_token(URL, for_upload=for_upload) == answer
    assert proc.worker.region.calls == [(URL, for_upload)]


@pytest.mark.parametrize(
    "options, params",
    [
        ({"column_names": ["a"], "new_column_name": "p"}, [("COLUMN_LIST", ["a"]), ("NEW_COLUMN_NAME", "p")]),
        (
            {
                "column_names": [],
                "new_column_name": "",
                "future_horizon": 0,
                "mlflow_model_uri": "runs:/abc/model",
                "model_conf_path": "/not/here/model.conf",
                "model_conf": "",
                "problem_type": "regression",
            },
            [
                ("COLUMN_LIST", []),
                ("NEW_COLUMN_NAME", ""),
                ("MODEL_FORECAST_HORIZON", 0),
                ("NODE_MODEL_MLFLOW_MODEL_URI", "runs:/abc/model"),
                ("MODEL_CONF_FILE", "/not/here/model.conf"),
                ("MODEL_CONF", ""),
                ("MODEL_PROBLEM_TYPE", "regression"),
            ],
        ),
    ],
)
def test_an_offline_prediction_sends_every_value_that_is_not_none(proc, worker, options, params):
    assert proc.predict_with_offline_model(**options) is None
    assert sent(worker) == [("NODE_PREDICT", params)]
    assert len(proc.sheet_hub.ws.step_list) == 1


@pytest.mark.parametrize(
    "options, missing",
    [
        ({"column_names": ["a"]}, "NEW_COLUMN_NAME"),
        ({"new_column_name": "p"}, "COLUMN_LIST"),
        ({}, "NEW_COLUMN_NAME"),
    ],
)
def test_an_offline_prediction_needs_columns_and_a_new_column(proc, worker, options, missing):
    with pytest.raises(AssertionError, match=missing):
        proc.predict_with_offline_model(**options)
    assert worker.calls("RunSteps") == []


def test_no_token_reaches_a_log_line(proc, worker, every_log):
    secret_url = "https://models.example/m/7/predict?token=url-secret-9917"
    proc.worker.region = RegionDouble("session-secret-4471")
    proc.predict(URL, "given-secret-2288", column_names=["a"])
    proc.predict(secret_url)
    worker.refuse("RunSteps", "Model API refused")
    with pytest.raises(SystemError):
        proc.predict(URL, "refused-secret-6601")
    text = "\n".join(r.getMessage() for r in every_log.records)
    assert every_log.records  # the exchanges were logged
    for secret in ("given-secret-2288", "session-secret-4471", "url-secret-9917", "refused-secret-6601"):
        assert secret not in text


def test_without_a_token_the_session_token_of_a_real_region_on_the_site_is_used(
    proc, worker, region_site, console, hosting, monkeypatch
):
    """The worker's region is a Region on the fake site: the model id comes from the model's metadata, the
    token from the console's model-auth answer."""
    from peers.console_registry import MODELS, Registry
    from peers.hosting import Reply

    from norvanecore.region_hub import Region
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    refresh = console.add_user("ada@example.com", "pw-ada", "ada")
    proc.worker.region = Region(region_site.url, "ada@example.com", "ada", refresh)
    registry = next(g for g in console.groups if isinstance(g, Registry))
    registry.add(MODELS, id=7, name="m7")
    hosting.script("GET", "/api/m7/predict", Reply(200, {}, [("x-nvx-model-id", "7")]))
    url = region_site.url + "/api/m7/predict"
    proc.predict(url, None, new_column_name="p")
    [(path, model_id, upload, token)] = registry.tokens
    assert (model_id, upload) == ("7", "False")
    assert sent(worker) == [
        ("PREDICT_API", [("PREDICT_API_URL", url), ("PREDICT_API_TOKEN", token), ("NEW_COLUMN_NAME", "p")])
    ]
