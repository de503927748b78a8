"""Prediction through a model-serving API against the fake endpoint, and the body compression it uses."""

import base64
import gzip
import io
import logging
import socket
import zlib

import lz4.frame
import pandas as pd
import pytest
import requests

from norvanecore.core_spec import CoreSpec
from norvanecore.steps import Step, StepParam, StepType
from norvanecore.wrangle import WrangleC

TOKEN = "tok-Secret-4711"
ALGOS = ["lz4", "zlib", "deflate", "gzip"]


def predict_step(url, **params):
    s = Step()
    s.step_type = StepType.PREDICT_API
    s.step_params = {
        StepParam.PREDICT_API_URL: url,
        StepParam.PREDICT_API_TOKEN: TOKEN,
        **{StepParam[k]: v for k, v in params.items()},
    }
    return s


def predict(df, url, **params):
    return WrangleC().run_step(df, predict_step(url, **params))


def frame(rows, start=0):
    return pd.DataFrame({"x": range(start, start + rows), "y": [f"v{i}" for i in range(rows)]})


@pytest.fixture
def short_timeout(monkeypatch):
    monkeypatch.setattr(CoreSpec, "PREDICT_API_REQUEST_TIMEOUT_SEC", 0.3)


# --- compression -----------------------------------------------------------------------------------------------

DATA = b"x,y\n" + b"1,abc\n" * 50


@pytest.mark.parametrize(
    "algo, decode",
    [("lz4", lz4.frame.decompress), ("gzip", gzip.decompress), ("zlib", zlib.decompress), ("deflate", zlib.decompress)],
)
def test_compression_formats(algo, decode):
    for data in (DATA, b""):
        packed = WrangleC._compress_df(algo, data)
        assert decode(packed) == data and WrangleC._decompress_df(algo, packed) == data


def test_deflate_is_the_zlib_format():
    assert WrangleC._compress_df("deflate", DATA) == WrangleC._compress_df("zlib", DATA)
    assert WrangleC._compress_df("deflate", DATA)[:1] == b"\x78"  # a zlib header, not a raw stream
    assert WrangleC._decompress_df("deflate", WrangleC._compress_df("zlib", DATA)) == DATA
    with pytest.raises(zlib.error):
        WrangleC._decompress_df("zlib", WrangleC._compress_df("gzip", DATA))
    with pytest.raises(RuntimeError):
        WrangleC._decompress_df("lz4", WrangleC._compress_df("zlib", DATA))


@pytest.mark.parametrize("name", ["LZ4", "Gzip", "", "brotli", None])
def test_unknown_compression_names(name):
    with pytest.raises(NotImplementedError) as err:
        WrangleC._compress_df(name, DATA)
    assert str(err.value) == (
        f"Compression type {name} is not supported. Please use one of the supported "
        "algorithms: ['lz4', 'zlib', 'deflate', 'gzip']"
    )
    with pytest.raises(NotImplementedError) as err:
        WrangleC._decompress_df(name, DATA)
    assert str(err.value) == f"Compression type {name} is not supported."


# --- the exchange ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, sizes",
    [
        (0, [0]),
        (999, [999]),
        (1999, [1999]),
        (2000, [1000, 1000]),
        (2500, [1250, 1250]),
        (3001, [1001, 1000, 1000]),
    ],
)
def test_rows_are_sent_in_floor_chunks(model_api, rows, sizes):
    df = frame(rows, start=100)
    df.index = df.index + 50
    result = predict(df, model_api.url + "/predict")
    sent = [r.rows for r in model_api.requests]
    assert [len(r) - 1 for r in sent] == sizes
    assert [row[0] for r in sent for row in r[1:]] == [str(i) for i in range(100, 100 + rows)]
    assert all(r[0] == ["x", "y"] for r in sent)
    assert list(result.columns) == ["x", "y", "label", "score"]
    assert list(result.index) == list(range(rows)) and result["x"].tolist() == list(range(100, 100 + rows))


def test_batch_size_from_the_step(model_api):
    predict(frame(7), model_api.url, PREDICT_API_BATCH_SIZE=3)
    assert [len(r.rows) - 1 for r in model_api.requests] == [4, 3]
    with pytest.raises(ZeroDivisionError):
        predict(frame(7), model_api.url, PREDICT_API_BATCH_SIZE=0)
    assert len(model_api.requests) == 2


@pytest.mark.parametrize("algo", [None, *ALGOS])
def test_headers_and_body_per_algorithm(model_api, algo):
    df = pd.DataFrame({"x": [1, None], "name": ["é", "b,c"]})
    params = {} if algo is None else {"COMPRESSION_ALGO": algo}
    result = predict(df, model_api.url + "/v1/predict", **params)
    (sent,) = model_api.requests
    assert (sent.method, sent.path, sent.query, sent.proxy) == ("POST", "/v1/predict", [], False)
    names = [name for name, _ in sent.headers]
    assert {"authorization", "content-type", "content-disposition"} <= set(names)
    assert ("content-encoding" in names) == (algo is not None)
    assert sent.header("authorization") == "Bearer " + TOKEN
    assert sent.header("content-type") == "text/csv"
    assert sent.header("content-disposition") == "attachment; filename=data.csv" + ("" if algo is None else "." + algo)
    assert sent.header("content-encoding") == algo
    assert sent.rows == [["x", "name"], ["1.0", "é"], ["", "b,c"]]
    assert result["label"].tolist() == [0, 1]


def test_statuses_are_retried_three_times_without_pause(model_api):
    model_api.script(statuses=[500, 503])
    assert predict(frame(2), model_api.url)["label"].tolist() == [0, 1]
    assert len(model_api.requests) == 3

    model_api.requests.clear()
    model_api.script(statuses=[500, 500, 500], csv="model broke " + "x" * 2000)
    with pytest.raises(ConnectionError) as err:
        predict(frame(2), model_api.url)
    # the note is empty: two blanks follow the status; the reply text is cut at 1000 characters
    assert str(err.value) == "Could not predict using API. Status: 500  " + ("model broke " + "x" * 2000)[:1000]
    assert len(model_api.requests) == 3
    assert len({r.body for r in model_api.requests}) == 1


def test_attempts_are_read_at_call_time(model_api, monkeypatch, core_logs):
    monkeypatch.setattr(CoreSpec, "RETRY_API_FAILURE", 2)
    model_api.script(statuses=[500, 500, 500])
    with pytest.raises(ConnectionError):
        predict(frame(2), model_api.url)
    assert len(model_api.requests) == 2

    monkeypatch.setattr(CoreSpec, "RETRY_API_FAILURE", 0)
    df = frame(2)
    assert predict(df, model_api.url) is df
    assert len(model_api.requests) == 2
    assert [r.getMessage() for r in core_logs.records if r.levelno == logging.WARNING] == ["Prediction result is none"]


@pytest.mark.parametrize("failure", ["time-out", "refused", "undecodable"])
def test_raised_failures_end_the_step_unchanged_after_three_attempts(model_api, short_timeout, failure):
    url, params = model_api.url, {}
    if failure == "time-out":
        model_api.script(delay=1.0)
        expected = requests.exceptions.Timeout
    elif failure == "refused":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{s.getsockname()[1]}"
        expected = requests.exceptions.ConnectionError
    else:
        model_api.script(compress_reply=False)
        params = {"COMPRESSION_ALGO": "lz4"}
        expected = RuntimeError
    with pytest.raises(expected):
        predict(frame(2), url, **params)
    assert len(model_api.requests) == (0 if failure == "refused" else 3)


def test_an_interrupt_stops_at_once(model_api, monkeypatch):
    def interrupted(algo, data):
        raise KeyboardInterrupt

    monkeypatch.setattr(WrangleC, "_decompress_df", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        predict(frame(2), model_api.url, COMPRESSION_ALGO="gzip")
    assert len(model_api.requests) == 1


def test_the_token_reaches_no_message_and_no_log(model_api, core_logs):
    model_api.script(statuses=[401, 401, 401], csv="denied")
    with pytest.raises(ConnectionError) as err:
        predict(frame(2), model_api.url)
    for bad_token in (TOKEN + "\n", "\r" + TOKEN):
        with pytest.raises(ValueError) as bad:
            WrangleC._step_predict_with_api(frame(2), predict_step(model_api.url, PREDICT_API_TOKEN=bad_token))
    assert len(model_api.requests) == 3
    texts = [str(err.value), str(bad.value), *(r.getMessage() for r in core_logs.records)]
    assert not any("Secret" in t for t in texts)


# --- parameters and the URL query -----------------------------------------------------------------------------


def test_columns_ground_truth_and_model_names(model_api):
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4], "y": [0, 1]})
    predict(df, model_api.url + "/p?model=m 1", PREDICT_API_GROUND_TRUTH_COL="y")
    listed = ["b", "a"]
    predict(
        df,
        model_api.url + "/p",
        COLUMN_LIST=listed,
        PREDICT_API_GROUND_TRUTH_COL="y",
        MODEL_COLUMN_LIST=["B", "A", "Y"],
    )
    predict(df, model_api.url + "/p", COLUMN_LIST=["a", "b", "y"], MODEL_COLUMN_LIST=[])
    first, second, third = model_api.requests
    # a URL holding a query gets the step's parameters after "&"
    assert first.query == [("model", "m 1"), ("ground_truth_column", "y")]
    assert first.rows[0] == ["a", "b", "y", "y"]
    assert (second.query, second.rows[0], second.rows[1]) == (
        [("ground_truth_column", "y")],
        ["B", "A", "Y"],
        ["3", "1", "0"],
    )
    assert third.rows[0] == ["a", "b", "y"]
    assert listed == ["b", "a"]


def test_query_values_are_percent_encoded(model_api):
    name = "Sale Price/€+1&x=2"
    predict(pd.DataFrame({"a": [1, 2], name: [0, 1]}), model_api.url + "/p", PREDICT_API_GROUND_TRUTH_COL=name)
    (sent,) = model_api.requests
    assert sent.target == "/p?ground_truth_column=Sale%20Price%2F%E2%82%AC%2B1%26x%3D2"
    assert sent.query == [("ground_truth_column", name)]


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"PREDICT_API_TOKEN": None}, AssertionError, "PREDICT_API_TOKEN must be provided"),
        ({"MODEL_COLUMN_LIST": ["only"]}, AssertionError, ""),
        ({"COMPRESSION_ALGO": "brotli"}, AssertionError, "brotli compression algorithm is not supported"),
        ({"COLUMN_LIST": ["nope"]}, KeyError, "nope"),
    ],
)
def test_refusals_before_any_request(model_api, params, error, message):
    s = predict_step(model_api.url, **{k: v for k, v in params.items() if v is not None})
    if "PREDICT_API_TOKEN" in params:
        del s.step_params[StepParam.PREDICT_API_TOKEN]
    with pytest.raises(error) as err:
        WrangleC._step_predict_with_api(frame(2), s)
    assert (message in str(err.value)) if message else str(err.value) == ""
    assert model_api.requests == []


ALGORITHM_ASKED = """
        import pandas as pd
        from norvanecore.steps import Step, StepParam, StepType
        from norvanecore.wrangle import WrangleC
        asked = []
        class Recorded(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                asked.append("==")
                return str.__eq__(self, other)
            def __str__(self):
                asked.append("str")
                return str.__str__(self)
        def compress(algo, body):
            asked.append("compress")
            raise KeyboardInterrupt
        WrangleC._compress_df = staticmethod(compress)
        s = Step()
        s.step_type = StepType.PREDICT_API
        s.step_params = {StepParam.PREDICT_API_URL: "http://127.0.0.1:9/p", StepParam.PREDICT_API_TOKEN: "t",
                         StepParam.COMPRESSION_ALGO: Recorded("brotli")}
        try:
            WrangleC._step_predict_with_api(pd.DataFrame({"x": [1, 2]}), s)
        except AssertionError:
            asked.append("raised AssertionError")
        except KeyboardInterrupt:
            pass
        print(asked)
"""
# The algorithm check with assertions and under -O, one child per flag set (optimized_checks).
OPTIMIZED_CHECKS = {"assertions": {"code": ALGORITHM_ASKED, "flags": ()}, "-O": ALGORITHM_ASKED}


@pytest.mark.parametrize(
    "flags, asked",
    [
        ((), ["==", "==", "==", "==", "str", "raised AssertionError"]),  # the text only once the test failed
        (("-O",), ["compress"]),
    ],
    ids=["assertions", "-O"],
)
def test_the_algorithm_check_and_its_text_are_left_out_under_optimize(optimized_checks, flags, asked):
    # Under -O the step goes straight on to compressing: the algorithm is neither compared nor turned into text.
    run = optimized_checks[" ".join(flags) or "assertions"].check()
    assert run.stdout.strip().splitlines()[-1] == repr(asked)


def test_the_url_is_read_first():
    s = Step()
    s.step_type = StepType.PREDICT_API
    s.step_params = {StepParam.COMPRESSION_ALGO: "brotli"}
    with pytest.raises(KeyError):
        WrangleC._step_predict_with_api(frame(1), s)


def test_other_engines_are_refused_before_any_request(model_api):
    dd = pytest.importorskip("dask.dataframe")
    with pytest.raises(NotImplementedError) as err:
        predict(dd.from_pandas(frame(4), npartitions=2), model_api.url)
    assert str(err.value) == "Prediction through a model API needs a PANDAS data frame, not DASK"
    assert model_api.requests == []


@pytest.mark.parametrize(
    "reply, new_name, columns",
    [
        ("label,score\n1,0.5\n0,0.25\n", "pred", ["x", "y", "pred", "pred_score"]),
        ("label,score,extra\n1,0.5,a\n0,0.25,b\n", "pred", ["x", "y", "pred", "score", "extra"]),
        ("label\n1\n0\n", "pred", ["x", "y", "pred"]),
        ("label,x\n1,9\n0,8\n", None, ["x", "y", "label", "x"]),
    ],
)
def test_renaming_of_the_prediction(model_api, reply, new_name, columns):
    model_api.script(csv=reply)
    params = {} if new_name is None else {"NEW_COLUMN_NAME": new_name}
    result = predict(frame(2), model_api.url, **params)
    assert list(result.columns) == columns and result.iloc[:, 2].tolist() == [1, 0]


def test_a_reply_with_other_rows_than_its_chunk(model_api):
    model_api.script(csv="label\n1\n")
    with pytest.raises(AssertionError) as err:
        predict(frame(2), model_api.url)
    assert str(err.value) == "Data chunk sent for prediction, and prediction result row count must be the same"


# --- time-series mode ----------------------------------------------------------------------------------------


def test_forecast_rows_are_appended_below(model_api):
    model_api.script(csv="period,value\n2024-01-01/2024-01-07,5\n2024-01-08/2024-01-14,6\n")
    df = pd.DataFrame({"when": pd.to_datetime(["2023-12-24", "2023-12-31"]), "sales": [3, 4]}, index=[7, 9])
    result = predict(
        df,
        model_api.url + "/forecast",
        MODEL_FORECAST_HORIZON=12,
        COLUMN_LIST=["when"],
        NEW_COLUMN_NAME="forecast",
        COMPRESSION_ALGO="gzip",
        PREDICT_API_BATCH_SIZE=1,
    )
    (sent,) = model_api.requests  # one request whatever the batch size
    assert (sent.query, sent.body, sent.header("content-type")) == ([("fh", "12")], b"", "text/csv")
    assert list(result.index) == [0, 1, 2, 3] and list(result.columns) == ["when", "sales", "forecast"]
    assert result["when"].tolist() == list(pd.to_datetime(["2023-12-24", "2023-12-31", "2024-01-07", "2024-01-14"]))
    assert result["sales"].tolist()[:2] == [3, 4] and result["forecast"].tolist()[2:] == [5, 6]


def test_forecast_refusals(model_api):
    df = pd.DataFrame({"when": ["2024-01-01"], "y": [1]})
    model_api.script(csv="d,v\n2024-01-01,1\n")
    with pytest.raises(AssertionError) as err:
        predict(df, model_api.url, MODEL_FORECAST_HORIZON=3, COLUMN_LIST=["when"], PREDICT_API_GROUND_TRUTH_COL="y")
    assert str(err.value) == "Time series forecasting prediction only uses date (1) column. 2 columns were provided."
    assert model_api.requests[0].query == [("fh", "3"), ("ground_truth_column", "y")]
    model_api.script(csv="d\nsoon\n")
    with pytest.raises(IndexError):
        predict(df, model_api.url, MODEL_FORECAST_HORIZON=3, COLUMN_LIST=["when"], NEW_COLUMN_NAME="f")
    with pytest.raises(ValueError):
        predict(df, model_api.url, MODEL_FORECAST_HORIZON=3, COLUMN_LIST=["when"])


# --- network settings --------------------------------------------------------------------------------------------


@pytest.fixture
def settings_proxy(model_api, settings_proxy_at):
    """The settings' proxy points at the fake endpoint (user "proxy-user", password "proxy pw")."""
    settings_proxy_at(model_api.port)
    return model_api


def test_requests_go_through_the_settings_proxy(settings_proxy):
    settings_proxy.script(statuses=[404, 404, 404], csv="no such model")
    url = "http://models.norvane.local/m2/predict"
    with pytest.raises(ConnectionError) as err:
        predict(frame(2), url)
    assert str(err.value) == (
        "Could not predict using API. Status: 404 \n\nIMPORTANT NOTE: For local desktop k8s deployments, only one "
        "model per model deployment works. To test multiple models, please predict using offline files on your "
        "computer OR use an external DNS with an internet IP address other than 127.0.0.1 (or norvane.local)\n\n"
        " no such model"
    )
    assert len(settings_proxy.requests) == 3
    for sent in settings_proxy.requests:
        assert sent.proxy and sent.target == url and sent.path == "/m2/predict"
        assert sent.proxy_authorization == "Basic " + base64.b64encode(b"proxy-user:proxy pw").decode()


def test_settings_are_read_per_call_and_given_to_every_request(model_api, monkeypatch, short_timeout):
    import norvanecore.wrangle as wrangle_module

    calls, sent = [], []

    class Settings:
        def get_requests_proxy_settings(self):
            calls.append(1)
            return [{}, False]

    real = requests.request

    def recording(method, url, **kw):
        sent.append((kw["verify"], kw["proxies"], kw["timeout"]))
        return real(method, url, **kw)

    monkeypatch.setattr(wrangle_module, "core_settings_glbl", Settings())
    monkeypatch.setattr(requests, "request", recording)
    model_api.script(statuses=[500])
    predict(frame(2), model_api.url)
    predict(frame(2), model_api.url)
    assert len(calls) == 2 and sent == [(False, {}, (0.3, 0.3))] * 3
