"""Typed request calls and the worker's system statistics: replies turned into records, texts and data
frames, every failure an error result with its exact message, and the connection closed on request."""

import io
import json
import threading
import time
import types

import pandas as pd
import pytest
from pydantic import BaseModel

from gateway_helpers import local_machine, messages
from peers.worker import NO_BODY, message, response

# pandas' deprecation warnings must never come from the package's own calls (pandas 4 removes what they warn of)
pytestmark = pytest.mark.filterwarnings(
    "error::FutureWarning", "error::DeprecationWarning", "error::pandas.errors.ChainedAssignmentError"
)

OK = {"OP_RESULT": "success"}


def ping():
    from norvanecore.api_def import PingRequest

    return PingRequest()


def typed(meta_name, meta_type="Response", **fields):
    return json.dumps({"meta": {"meta_type": meta_type, "meta_name": meta_name}, **fields})


def test_typed_record(client, worker, ws_logs):
    from norvanecore.api_def import GetSystemStatResponse

    worker.reply([response("GetSystemStat", {"system_stat": {"CPU_CORES": 2}, "node_version": "9"})])
    got = client.api_get_response(ping())
    assert isinstance(got, GetSystemStatResponse)
    assert (got.system_stat, got.node_version, got.op_result.success) == ({"CPU_CORES": 2}, "9", True)
    assert "Returning GetSystemStatResponse" in messages(ws_logs)


def test_a_record_arriving_with_an_error_result_is_still_typed(client, worker):
    from norvanecore.api_def import GetSystemStatResponse

    worker.reply([message(typed("GetSystemStat", node_version="1"), {"OP_RESULT": "error", "OP_RESULT_MSG": "m"})])
    got = client.api_get_response(ping())
    assert isinstance(got, GetSystemStatResponse) and got.op_result.error and got.op_result.msg == "m"


@pytest.mark.parametrize(
    "reply, status",
    [
        (message(NO_BODY, OK), "success"),
        (message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "worker says no"}), "error"),
        (message("", {"OP_RESULT": "warning"}), "warning"),
    ],
    ids=["no-body", "no-body-error", "empty-text"],
)
def test_reply_without_body_gives_an_empty_response(client, worker, reply, status):
    from norvanecore.api_base import EmptyResponse

    worker.reply([reply])
    got = client.api_get_response(ping())
    assert type(got) is EmptyResponse and getattr(got.op_result, status)


class NotARecord(BaseModel):
    meta: dict = {}


@pytest.mark.parametrize(
    "reply, patch, ending",
    [
        (message(typed("NoSuch"), OK), None, None),
        (message(typed("Ping", meta_type="Request"), OK), None, "Did not receive an NVX response json"),
        (message(typed(""), OK), None, "Could not locate Response name"),
        (message(typed(None), OK), None, None),
        (message(b"{}", OK), None, "Expecting none or a string response object"),
        (message("{not json", OK), None, None),
        (message(json.dumps({"data": 1}), OK), None, "'meta'"),
        (message(typed("Plain"), OK), ("PlainResponse", NotARecord), None),
        (message(typed("Loose"), OK), ("LooseResponse", types.SimpleNamespace(model_validate=lambda d: d)), None),
        (message(typed("GetFileStatus", file_status_list=[{"file_path": 1}]), OK), None, None),
    ],
    ids=[
        "unknown-record",
        "not-a-response",
        "no-name",
        "null-name-is-text",
        "bytes-body",
        "bad-json",
        "no-meta",
        "model-not-a-response",
        "other-attribute",
        "invalid-fields",
    ],
)
def test_api_get_response_failures(client, worker, monkeypatch, reply, patch, ending):
    from norvanecore import api_def
    from norvanecore.api_base import EmptyResponse

    if patch:
        monkeypatch.setattr(api_def, patch[0], patch[1], raising=False)
    worker.reply([reply])
    got = client.api_get_response(ping())
    assert type(got) is EmptyResponse and got.op_result.error
    assert got.op_result.msg.startswith("Could not run Ping API to get response. Error: ")
    if ending is not None:
        assert got.op_result.msg.endswith(ending)
    assert got.op_result.msgs.split("\nDetails: ", 1)[1].split(":", 1)[0] in (
        "AssertionError",
        "AttributeError",
        "JSONDecodeError",
        "KeyError",
        "ValidationError",
    )


def test_heartbeat_replies_are_not_logged_by_api_get_response(client, worker, ws_logs):
    from norvanecore.api_def import HeartBeatRequest

    worker.reply([message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "late"})])
    assert client.api_get_response(HeartBeatRequest()).op_result.error
    assert messages(ws_logs) == []
    worker.reply([message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "late"})])
    assert client.api_get_op_result(HeartBeatRequest()).error
    assert messages(ws_logs) == ["Connection error: late"]


@pytest.fixture
def unreachable(gateway_module, pauses):
    from peers.worker import free_port_above

    port = free_port_above(50000)
    return gateway_module.WebSocketClient(local_machine(), process_id=port - 50000)


@pytest.fixture
def gateway_module():
    from norvanecore import webs_gateway

    return webs_gateway


@pytest.mark.parametrize(
    "call, message_text, rest",
    [
        ("api_get_op_result", "Could not run Ping API (ConnectionRefusedError)", None),
        ("api_get_response", "Could not run Ping API to get response. Error: [Errno 111] Connection refused", None),
        ("api_get_str", "Could not run Ping API to receive string. Error: [Errno 111] Connection refused", (None,)),
        ("api_get_df", "Could not run Ping API to receive df. Error: [Errno 111] Connection refused", (None, None)),
    ],
)
def test_failed_exchange_messages(unreachable, call, message_text, rest):
    got = getattr(unreachable, call)(ping())
    if call == "api_get_response":
        result = got.op_result
    elif rest is None:
        result = got
    else:
        *others, result = got
        assert tuple(others) == rest
    assert result.error and result.msg == message_text
    assert "ConnectionRefusedError: [Errno 111] Connection refused" in result.msgs
    assert "Traceback" in result.msgs


@pytest.mark.parametrize("call", ["api_get_response", "api_get_op_result", "api_get_str", "api_get_df"])
@pytest.mark.parametrize("fails", [False, True])
def test_auto_shutdown(client, worker, call, fails):
    if fails:
        worker.reply([message("x", {"OP_RESULT": "bogus"})])
    getattr(client, call)(ping())
    assert client.webs.connected is False
    if fails:
        worker.reply([message("x", {"OP_RESULT": "bogus"})])
    getattr(client, call)(ping(), auto_shutdown=False)
    assert client.webs.connected is True


def test_api_get_str(client, worker):
    worker.reply([message("some text", {"OP_RESULT": "warning", "OP_RESULT_MSG": "w"})])
    text, result = client.api_get_str(ping())
    assert text == "some text" and result.warning
    worker.reply([message(b"raw", OK)])
    assert client.api_get_str(ping())[0] == b"raw"


CSV = "a,b,when\n1,x,2024-01-02\n2,y,2024-03-04\n"


# Without declared types the frame has the types pandas' own reading infers (text is "str" on pandas 3).
INFERRED = None


@pytest.mark.parametrize(
    "meta, dtypes",
    [
        (
            {"DF_DTYPE": {"a": "float64", "b": "object", "when": "datetime64[ns]"}, "DF_TOTAL_ROWS": 2},
            {"a": "float64", "b": "object", "when": "datetime64[ns]"},
        ),
        (
            {"DF_DTYPE": {"a": "object", "b": "object", "when": "object"}},
            {"a": "object", "b": "object", "when": "object"},
        ),
        # the declared unit, whatever unit pandas parses dates at
        (
            {"DF_DTYPE": {"a": "int64", "b": "object", "when": "datetime64[s]"}},
            {"a": "int64", "b": "object", "when": "datetime64[s]"},
        ),
        ({"DF_DTYPE": None}, INFERRED),
        ({}, INFERRED),
        (None, INFERRED),
    ],
    ids=["with-dates", "no-dates", "seconds", "null-dtype", "no-dtype", "no-meta"],
)
def test_api_get_df(client, worker, meta, dtypes):
    footer = dict(OK)
    if meta is not None:
        footer["CUSTOM_RESPONSE_DICT"] = {"DF_META": meta}
    worker.reply([message(CSV, footer)])
    df, df_meta, result = client.api_get_df(ping())
    assert result.success and df_meta == meta
    if dtypes is INFERRED:
        dtypes = {c: str(t) for c, t in pd.read_csv(io.StringIO(CSV)).dtypes.items()}
    assert {c: str(t) for c, t in df.dtypes.items()} == dtypes
    assert list(df["b"]) == ["x", "y"]


@pytest.mark.parametrize(
    "body, declared, expected",
    [
        ("when\n2024-01-02 10:00:00+00:00\n", "datetime64[ns, UTC]", "datetime64[ns, UTC]"),
        # a column the reading leaves as text is handed on as read
        ("when\nnot a date\n", "datetime64[ns]", None),
    ],
    ids=["time-zone", "unparsed"],
)
def test_api_get_df_dates_in_declared_units(client, worker, body, declared, expected):
    worker.reply([message(body, {**OK, "CUSTOM_RESPONSE_DICT": {"DF_META": {"DF_DTYPE": {"when": declared}}}})])
    df, _, result = client.api_get_df(ping())
    assert result.success
    if expected is None:
        expected = str(pd.read_csv(io.StringIO(body), parse_dates=["when"]).dtypes["when"])
    assert str(df.dtypes["when"]) == expected


@pytest.mark.parametrize(
    "body, custom, df_meta, ending",
    [
        (CSV, {"DF_META": None}, None, "Error: "),
        ("a\nnot-a-number\n", {"DF_META": {"DF_DTYPE": {"a": "int64"}}}, {"DF_DTYPE": {"a": "int64"}}, None),
        (b"a,b\n1,2\n", {"DF_META": {"k": 1}}, {"k": 1}, "Error: Expecting none, or a csv string response object"),
    ],
    ids=["null-meta", "unreadable-csv", "bytes-body"],
)
def test_api_get_df_failures(client, worker, body, custom, df_meta, ending):
    worker.reply([message(body, {**OK, "CUSTOM_RESPONSE_DICT": custom})])
    df, got_meta, result = client.api_get_df(ping())
    assert df is None and got_meta == df_meta and result.error
    assert result.msg.startswith("Could not run Ping API to receive df. Error: ")
    if ending:
        assert result.msg.endswith(ending)


def test_api_get_df_without_body_keeps_the_metadata(client, worker):
    worker.reply([message(NO_BODY, {**OK, "CUSTOM_RESPONSE_DICT": {"DF_META": {"DF_WORKER_ROWS": 0}}})])
    assert client.api_get_df(ping())[:2] == (None, {"DF_WORKER_ROWS": 0})


@pytest.mark.parametrize(
    "kwargs, line",
    [
        ({"success": True}, None),
        ({"status": "warning", "msg": "w", "details": "d"}, "Connection warning: w\nDetails: d"),
        ({"error": True, "msg": "e"}, "Connection error: e"),
    ],
)
def test_verbose_log_op_result(gateway_module, ws_logs, kwargs, line):
    from norvanecore.core_spec import OPResult

    gateway_module.WebSocketClient(local_machine())._verbose_log_op_result(OPResult(**kwargs))
    assert messages(ws_logs) == ([line] if line else [])
    # Only the gateway's own records: the session's fake worker may still log a closing connection here.
    assert all(r.levelname == "DEBUG" for r in ws_logs.records if r.name == "norvane.core.websocket")


# --- system statistics --------------------------------------------------------------------------------


def test_refresh_system_stat(client, worker, ws_logs):
    result = client.refresh_system_stat()
    assert result.success
    assert (client.node.system_stat, client.node.version) == (worker.system_stat, "24.8.0")
    assert f"Refreshed Worker system stat. Worker : localhost system_stat : {worker.system_stat}" in messages(ws_logs)
    assert client.webs.connected is False


@pytest.mark.parametrize("reply", [message(NO_BODY, {"OP_RESULT": "error", "OP_RESULT_MSG": "no stats"}), "drop"])
def test_refresh_system_stat_failure_clears_the_statistics(client, worker, ws_logs, reply):
    client.node.system_stat, client.node.version = {"old": 1}, "7"
    worker.reply([reply])
    result = client.refresh_system_stat()
    assert result.error
    assert (client.node.system_stat, client.node.version) == (None, "7")
    assert not any(m.startswith("Refreshed") for m in messages(ws_logs))


def test_refresh_system_stat_ignores_another_record(client, worker, ws_logs):
    client.node.system_stat = {"old": 1}
    worker.reply([response("GetFileStatus", {"file_status_list": []})])
    assert client.refresh_system_stat().success
    assert client.node.system_stat == {"old": 1}
    assert not any(m.startswith("Refreshed") for m in messages(ws_logs))


def test_refresh_system_stat_lock_timeout(client, worker):
    client.node.system_stat = {"old": 1}
    held = threading.Event()

    def hold():
        with client.refresh_system_stat_lock:
            held.set()
            time.sleep(4)

    threading.Thread(target=hold, daemon=True).start()
    held.wait()
    start = time.monotonic()
    with pytest.raises(TimeoutError) as e:
        client.refresh_system_stat()
    assert time.monotonic() - start >= 2.9 and e.value.args == ()
    assert client.node.system_stat == {"old": 1}
