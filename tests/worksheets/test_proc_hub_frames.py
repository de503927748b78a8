"""The worker's frame fetched through a process handle after a wait (the local frame replaced, replies without a
frame or with an error, time-outs; assertions off), and the local frame's first rows shown without asking the
worker."""

import pandas as pd
import pytest

from norvanecore import proc_hub, webs_gateway
from norvanecore.cloud_spec import LocalCloudMachine
from norvanecore.webs_gateway import WebSocketClient
from proc_helpers import procs  # noqa: F401  (fixture)

# Text comes back from a worker as "object", the type workers name on the wire on pandas 2 and 3.
FRAME = pd.DataFrame({"a": [1, 2, 3], "b": pd.Series(["x", "y", "z"], dtype=object)})


@pytest.fixture
def waits(monkeypatch, worker):
    """wait_until_done recorded: (timeout_min, GetDF requests the worker had then); `waits.timeout` makes every
    wait raise TimeoutError."""

    class Waits(list):
        timeout = False

    seen = Waits()

    def wait_until_done(self, timeout_min=600):
        seen.append((timeout_min, len(worker.calls("GetDF"))))
        if seen.timeout:
            raise TimeoutError("Timed out waiting for Worker to be free")

    monkeypatch.setattr(proc_hub.Process, "wait_until_done", wait_until_done)
    return seen


def test_the_fetched_frame_becomes_the_local_frame_after_a_wait(procs, waits, worker):
    worker.df_frame = FRAME
    proc = procs.make(connected=True)
    df = proc.get_df_copy(timeout_min=0.5)
    assert waits == [(0.5, 0)] and len(worker.calls("GetDF")) == 1
    assert df is proc.sheet_hub.ws.df
    pd.testing.assert_frame_equal(df, FRAME)


def test_every_fetch_is_a_new_frame_and_the_wait_defaults_to_six_hundred_minutes(procs, waits, worker):
    proc = procs.make(connected=True)
    first = proc.get_df_copy()
    second = proc.get_df_copy()
    assert first is not second and proc.sheet_hub.ws.df is second
    assert [timeout for timeout, _ in waits] == [600, 600]


def test_a_worker_busy_past_the_limit_gets_no_request_and_the_local_frame_stays(procs, waits, worker):
    waits.timeout = True
    proc = procs.make(connected=True)
    proc.sheet_hub.ws.df = FRAME
    with pytest.raises(TimeoutError):
        proc.get_df_copy(timeout_min=1)
    assert worker.calls("GetDF") == [] and proc.sheet_hub.ws.df is FRAME


@pytest.mark.parametrize(
    "script",
    [
        lambda w, p: setattr(w, "df_frame", None),
        lambda w, p: (setattr(w, "df_frame", None), w.play("GetDF", ("error", "no frame", "nothing loaded"))),
        lambda w, p: setattr(
            p.sheet_hub, "webs_gateway", WebSocketClient(LocalCloudMachine(dns_address="127.0.0.2"), process_id=1)
        ),
    ],
    ids=["no-frame", "no-frame-and-an-error", "unreachable"],
)
def test_a_reply_without_a_frame_is_an_assertion_and_keeps_the_local_frame(procs, waits, worker, fake_clock, script):
    fake_clock(webs_gateway)  # no retry pauses
    proc = procs.make(connected=True)
    proc.sheet_hub.ws.df = FRAME
    script(worker, proc)
    with pytest.raises(AssertionError) as raised:
        proc._get_df_from_node()
    assert str(raised.value) == "Could not receive df from Worker"
    assert proc.sheet_hub.ws.df is FRAME


@pytest.mark.parametrize(
    "result, text",
    [
        (
            ("error", "partial frame", "3 rows lost"),
            "Could not load dataframe from Worker. \npartial frame 3 rows lost",
        ),
        (("error", "partial frame"), "Could not load dataframe from Worker. \npartial frame None"),
    ],
)
def test_a_frame_with_an_error_is_kept_and_the_error_raised(procs, waits, worker, result, text):
    worker.df_frame = FRAME
    worker.play("GetDF", result)
    proc = procs.make(connected=True)
    with pytest.raises(SystemError) as raised:
        proc.get_df_copy()
    assert str(raised.value) == text
    pd.testing.assert_frame_equal(proc.sheet_hub.ws.df, FRAME)


# A missing frame under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "missing frame": """
        import pandas as pd
        from norvanecore import proc_hub
        from norvanecore.core_spec import OPResult
        from norvanecore.cloud_spec import LocalCloudMachine

        proc = proc_hub.Process(node=LocalCloudMachine(), worker=None)
        for result in (OPResult(success=True), OPResult(error=True, msg="m", details="d")):
            proc_hub.api_hub_glbl.get_df = lambda webs_gateway=None, request=None: (None, None, result)
            proc.sheet_hub.ws.df = pd.DataFrame({"a": [1]})
            try:
                print("=> returned", proc._get_df_from_node(), "local", proc.sheet_hub.ws.df)
            except SystemError as e:
                print("=> SystemError", repr(str(e)), "local", proc.sheet_hub.ws.df)
    """,
}


def test_without_assertions_a_missing_frame_becomes_the_local_frame(optimized_checks):
    run = optimized_checks["missing frame"].check()
    assert [line for line in run.stdout.splitlines() if line.startswith("=>")] == [
        "=> returned None local None",
        "=> SystemError 'Could not load dataframe from Worker. \\nm d' local None",
    ]


@pytest.mark.parametrize("rows", [3, 8])
def test_show_head_prints_the_first_rows_of_the_local_frame_and_asks_nothing(procs, worker, capsys, rows):
    worker.ws_busy = [True]
    proc = procs.make(connected=True)
    proc.sheet_hub.ws.df = pd.DataFrame({"n": range(rows)})
    assert proc.show_head() is None
    assert capsys.readouterr().out == str(proc.sheet_hub.ws.df.head()) + "\n"
    assert len(proc.sheet_hub.ws.df.head()) == min(rows, 5)
    assert worker.connections == []


def test_the_frame_is_fetched_once_the_worker_reports_the_worksheet_free(procs, worker, monkeypatch):
    slept = []
    monkeypatch.setattr(proc_hub, "sleep", slept.append)
    worker.ws_busy = [True, False]
    worker.df_frame = FRAME
    df = procs.make(connected=True).get_df_copy(timeout_min=1)
    states, [fetch] = worker.calls("GetWSState"), worker.calls("GetDF")
    assert len(states) == 2 and slept == [3] and max(s.at for s in states) < fetch.at
    pd.testing.assert_frame_equal(df, FRAME)
