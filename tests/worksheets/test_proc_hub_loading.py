"""Loading data through a process handle: the worker check, the three connection forms and the refusals, what
the load sets on the connection record, the manager's load with its arguments, the handle made alive before its
heartbeat starts, the summary line, failures; the local service ping and the Kubernetes machine and region."""

import json
import threading

import pytest

from norvanecore import proc_hub, sheet_hub, webs_gateway
from norvanecore.api_base import ConnConfFactory, EngConf, PandasEngConf
from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion, K8sCloudMachine, K8sConfig, K8sRegion, LocalCloudMachine
from norvanecore.core_spec import OPResult
from norvanecore.steps import StepParam
from proc_helpers import procs, records  # noqa: F401  (fixtures)

NO_WORKER = (
    "load() requires a Worker and no Worker defined. To load dataframes locally use __init__() e.g. "
    "ZovuRizovuri(df=your_df_here)"
)
WRONG = "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"
SQL = {"conn_type": "POSTGRESQL", "query": "select * from t"}


@pytest.fixture
def heartbeats(monkeypatch):
    """_start_heartbeat recorded instead of run: (handle, its alive flag at the start)."""
    started = []
    monkeypatch.setattr(proc_hub.Process, "_start_heartbeat", lambda self: started.append((self, self.alive)))
    return started


@pytest.fixture
def manager_loads(monkeypatch):
    """The manager's load replaced: its keywords recorded, `manager_loads.result` answered; `manager_loads.meta`
    becomes the manager's df_meta."""

    class Loads(list):
        result = OPResult(success=True)
        meta = None

    calls = Loads()

    def load(self, **kwargs):
        calls.append(kwargs)
        self.df_meta = calls.meta
        return calls.result

    monkeypatch.setattr(sheet_hub.WorksheetManager, "load", load)
    return calls


# --- refusals before anything is sent ---------------------------------------------------------------------


@pytest.mark.parametrize("conn_conf", [SQL, None, 42, "not json at all", ConnConfFactory.create_or_get(SQL)])
def test_without_a_worker_the_load_is_refused_whatever_the_connection(procs, heartbeats, worker, conn_conf):
    proc = procs.make(node=None)
    with pytest.raises(ConnectionError) as raised:
        proc.load(conn_conf)
    assert str(raised.value) == NO_WORKER
    assert proc.alive is False and heartbeats == [] and worker.calls("Load") == []


@pytest.mark.parametrize("conn_conf", [None, 42, ["conn_type", "S3"], "[1, 2]", "list-file"])
def test_a_connection_that_is_no_dict_is_refused(procs, heartbeats, worker, tmp_path, conn_conf):
    if conn_conf == "list-file":
        path = tmp_path / "conn.json"
        path.write_text("[1, 2]", encoding="utf-8")
        conn_conf = str(path)
    proc = procs.make()
    with pytest.raises(ValueError) as raised:
        proc.load(conn_conf)
    assert str(raised.value) == WRONG
    assert proc.alive is False and heartbeats == [] and worker.calls("Load") == []


# --- the three forms, and what the load sets ---------------------------------------------------------------


@pytest.mark.parametrize("form", ["dict", "json text", "json file", "record"])
def test_each_connection_form_loads_its_record_on_the_worker(procs, heartbeats, worker, tmp_path, form):
    record = ConnConfFactory.create_or_get(SQL)
    if form == "json file":
        (tmp_path / "conn.json").write_text(json.dumps(SQL), encoding="utf-8")
    given = {"dict": SQL, "json text": json.dumps(SQL), "json file": str(tmp_path / "conn.json"), "record": record}[
        form
    ]
    proc = procs.make()
    assert proc.load(given) is None
    [call] = worker.calls("Load")
    assert call.fields["conn_conf"]["query"] == "select * from t"
    assert call.fields["conn_conf"]["ws_name"] == record.friendly_long_desc
    [step] = proc.sheet_hub.ws.step_list
    loaded = step.step_params[StepParam.CONN_CONF]
    assert (loaded is record) == (form == "record")
    assert list(proc.sheet_hub.ws.df["b"]) == ["x", "y"]
    assert heartbeats == [(proc, True)] and proc.alive is True
    assert proc.sheet_hub.ws.sampling_settings.run_steps_only_on_cloud is True


@pytest.mark.parametrize("given, expected", [(None, 5), (0, 0), (7, 7)])
def test_only_an_unset_app_sample_size_becomes_five(procs, heartbeats, worker, given, expected):
    record = ConnConfFactory.create_or_get({**SQL, "sample_size_app": given})
    procs.make().load(record)
    assert record.sample_size_app == expected
    assert worker.calls("Load")[0].fields["conn_conf"]["sample_size_app"] == expected


@pytest.mark.parametrize("given, named", [(None, True), ("", True), ("sales", False)])
def test_an_unnamed_connection_is_named_after_its_description(procs, heartbeats, worker, given, named):
    record = ConnConfFactory.create_or_get({**SQL, "ws_name": given})
    procs.make().load(record)
    assert record.ws_name == (record.friendly_long_desc if named else "sales")


@pytest.mark.parametrize("engine", ["AUTO", "pandas", {"eng_type": "DASK"}, PandasEngConf()])
def test_the_engine_goes_to_the_factory_as_given_and_its_record_to_the_worker(
    procs, heartbeats, worker, monkeypatch, engine
):
    seen = []

    class Factory:
        @staticmethod
        def create_or_get(value):
            seen.append(value)
            return EngConf(eng_type="SPARK", marker="from the factory")

    monkeypatch.setattr(proc_hub, "EngConfFactory", Factory)
    procs.make().load(SQL, engine=engine)
    assert seen == [engine] and seen[0] is engine
    eng_conf = worker.calls("Load")[0].fields["eng_conf"]
    assert eng_conf["eng_type"] == "SPARK" and eng_conf["marker"] == "from the factory"


def test_the_default_engine_is_the_text_auto(procs, heartbeats, worker, monkeypatch):
    seen = []
    monkeypatch.setattr(
        proc_hub,
        "EngConfFactory",
        type("Factory", (), {"create_or_get": staticmethod(lambda v: seen.append(v) or EngConf())}),
    )
    procs.make().load(SQL)
    assert seen == ["AUTO"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (
            lambda p, c, e: p.load(c),
            {"node_eng_conf": "ENG", "encoding": "utf-8", "estimated_row_count": 0, "pool": False},
        ),
        (
            lambda p, c, e: p._load_from_node(c),
            {"node_eng_conf": None, "encoding": "utf-8", "estimated_row_count": 0, "pool": True},
        ),
        (
            lambda p, c, e: p._load_from_node(c, e, "latin-1", 77, False),
            {"node_eng_conf": "ENG", "encoding": "latin-1", "estimated_row_count": 77, "pool": False},
        ),
    ],
    ids=["load", "defaults", "given"],
)
def test_the_manager_load_gets_its_five_keywords(procs, heartbeats, manager_loads, monkeypatch, call, expected):
    eng = EngConf()
    monkeypatch.setattr(proc_hub, "EngConfFactory", type("Factory", (), {"create_or_get": staticmethod(lambda v: eng)}))
    record = ConnConfFactory.create_or_get(SQL)
    call(procs.make(), record, eng)
    [kwargs] = manager_loads
    assert list(kwargs) == ["conn_conf", "node_eng_conf", "encoding", "estimated_row_count", "pool"]
    assert kwargs["conn_conf"] is record
    expected = {**expected, "node_eng_conf": eng if expected["node_eng_conf"] == "ENG" else None}
    assert {k: v for k, v in kwargs.items() if k != "conn_conf"} == expected


# --- the summary line ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "meta, columns",
    [
        ({"DF_DTYPE": {"a": "int64", "b": "object"}}, "\nColumns: {'a': 'int64', 'b': 'object'}"),
        ({"DF_WORKER_ROWS": 2}, ""),
        (None, ""),
    ],
)
def test_the_summary_names_the_connection_the_sampling_and_the_column_types(
    procs, heartbeats, worker, sdk_logs, meta, columns
):
    worker.load_meta = meta
    proc = procs.make()
    proc.load(SQL)
    record = proc.sheet_hub.ws.step_list[0].step_params[StepParam.CONN_CONF]
    text = (
        "Completed loading "
        + record.friendly_long_desc
        + "\nSampling: "
        + str(proc.sheet_hub.ws.sampling_settings)
        + columns
    )
    assert ("INFO", text) in records(sdk_logs)


def test_a_summary_that_cannot_be_built_is_a_warning_and_the_load_still_counts(
    procs, heartbeats, manager_loads, sdk_logs
):
    class Meta(dict):
        def __contains__(self, key):
            raise RuntimeError("odd metadata")

    manager_loads.meta = Meta()
    proc = procs.make()
    assert proc.load(SQL) is None
    [record] = [r for r in sdk_logs.records if r.name == "norvane.core.sdk" and r.levelname == "WARNING"]
    assert record.getMessage() == "Could not parse metadata after load"
    assert record.exc_info[0] is RuntimeError
    assert proc.alive is True and len(heartbeats) == 1


# --- failures -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "result, text",
    [
        (
            OPResult(error=True, msg="no such table", details="relation t"),
            "Couldn't load data. Error: no such table relation t",
        ),
        (OPResult(error=True, msg="no such table"), "Couldn't load data. Error: no such table None"),
        (OPResult(error=True), "Couldn't load data. Error: None None"),
    ],
)
def test_a_failed_load_raises_its_message_and_details(procs, heartbeats, manager_loads, sdk_logs, result, text):
    manager_loads.result = result
    proc = procs.make()
    with pytest.raises(SystemError) as raised:
        proc.load(SQL)
    assert str(raised.value) == text
    assert proc.alive is False and heartbeats == []
    assert proc.sheet_hub.ws.sampling_settings.run_steps_only_on_cloud is not True
    assert not [m for _, m in records(sdk_logs) if m.startswith("Completed loading")]


@pytest.mark.parametrize(
    "script, text",
    [
        (lambda w: w.refuse("Load", "no such table"), "no such table"),
        (lambda w: w.close_on("Load"), "Connection closed by the worker"),
    ],
    ids=["refused", "connection-dropped"],
)
def test_a_load_the_worker_refuses_or_drops_leaves_the_handle_dead(procs, heartbeats, worker, script, text):
    script(worker)
    proc = procs.make()
    with pytest.raises(SystemError, match="^Couldn't load data. Error: .*" + text):
        proc.load(SQL)
    assert proc.alive is False and heartbeats == [] and proc.sheet_hub.ws.step_list == []


def test_an_exception_of_the_manager_load_passes_unchanged(procs, heartbeats, monkeypatch):
    error = ConnectionError("socket gone")

    def broken(self, **kwargs):
        raise error

    monkeypatch.setattr(sheet_hub.WorksheetManager, "load", broken)
    proc = procs.make()
    with pytest.raises(ConnectionError) as raised:
        proc.load(SQL)
    assert raised.value is error and proc.alive is False and heartbeats == []


def test_each_completed_load_starts_a_heartbeat(procs, heartbeats, worker):
    proc = procs.make()
    proc.load(SQL)
    proc.load(SQL)
    assert heartbeats == [(proc, True), (proc, True)] and len(worker.calls("Load")) == 2


# --- the local service ping ---------------------------------------------------------------------------------


def test_the_local_service_is_active_when_process_zero_answers_the_ping(worker_processes):
    assert proc_hub.Process.is_local_norvane_svc_active() is True
    [ping] = worker_processes.calls("Ping")
    assert ping.process_id == 0


def test_a_local_service_answering_with_an_error_is_not_active(worker_processes):
    worker_processes.refuse("Ping", "starting up")
    assert proc_hub.Process.is_local_norvane_svc_active() is False


def test_no_local_service_is_not_active(monkeypatch, fake_clock):
    fake_clock(webs_gateway)  # no retry pauses
    # Nothing listens on this loopback address; the real machine record, only its address differs.
    monkeypatch.setattr(proc_hub, "LocalCloudMachine", lambda: LocalCloudMachine(dns_address="127.0.0.2"))
    assert proc_hub.Process.is_local_norvane_svc_active() is False


# --- the Kubernetes machine and region -----------------------------------------------------------------------


def k8s_region():
    return K8sRegion(k8s_config=K8sConfig(host_url="http://127.0.0.1:9", access_token="t"))


def aws_machine():
    return AWSCloudMachine(
        AWSRegion("us-east-1", "US East (N. Virginia)", "use1"), "i-1", None, "u-1", "aws-1", "127.0.0.1"
    )


def k8s_machine(region):
    return K8sCloudMachine(region, "wk-1", None, "u-1", "wk-one", "127.0.0.1", None)


NO_WORKER_MACHINE, NOT_K8S, NOT_K8S_REGION = (
    "WS manager has no worker?",
    "Only Kubernetes Workers are supported",
    "Only Kubernetes regions are supported",
)


@pytest.mark.parametrize(
    "make_node, worker_error, region_error",
    [
        (lambda: None, NO_WORKER_MACHINE, NO_WORKER_MACHINE),
        (aws_machine, NOT_K8S, NOT_K8S),
        (lambda: LocalCloudMachine(), None, NOT_K8S_REGION),
        (lambda: LocalCloudMachine(region=k8s_region()), None, None),
        (lambda: k8s_machine(k8s_region()), None, None),
        (lambda: k8s_machine(None), None, NOT_K8S_REGION),
    ],
    ids=["none", "aws", "local", "local-k8s-region", "k8s", "k8s-no-region"],
)
def test_the_kubernetes_worker_and_region(procs, make_node, worker_error, region_error):
    node = make_node()
    proc = procs.make(node=node)
    if worker_error:
        with pytest.raises(AssertionError) as raised:
            proc.my_k8s_worker
        assert str(raised.value) == worker_error
    else:
        assert proc.my_k8s_worker is node
    if region_error:
        with pytest.raises(AssertionError) as raised:
            proc.my_k8s_region
        assert str(raised.value) == region_error
    else:
        assert proc.my_k8s_region is node.region


# The record's machine and region under -O, all run in one child (optimized_checks).
OPTIMIZED_CHECKS = {
    "any machine": """
        from norvanecore.proc_hub import Process
        from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion
        node = AWSCloudMachine(AWSRegion("us-east-1", "US East", "use1"), "i-1", None, "u-1", "aws-1", "127.0.0.1")
        proc = Process(node=node, worker=None)
        print("=>", proc.my_k8s_worker is node, proc.my_k8s_region is node.region)
    """,
    **{
        f"no class check {prop}": f"""
        import norvanecore.proc_hub as ph
        from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion
        asked = []
        class Recording(type):
            def __instancecheck__(cls, obj):
                asked.append(cls.__name__)
                return True
        for name in ("LocalCloudMachine", "K8sCloudMachine", "K8sRegion"):
            setattr(ph, name, Recording(name, (), {{}}))
        node = AWSCloudMachine(AWSRegion("us-east-1", "US East", "use1"), "i-1", None, "u-1", "aws-1", "127.0.0.1")
        proc = ph.Process(node=node, worker=None)
        print("=>", type(proc.{prop}).__name__, asked)
    """
        for prop in ["my_k8s_worker", "my_k8s_region"]
    },
}


def test_without_assertions_any_machine_and_region_are_returned(optimized_checks):
    run = optimized_checks["any machine"].check()
    assert [line for line in run.stdout.splitlines() if line.startswith("=>")] == ["=> True True"]


@pytest.mark.parametrize("prop", ["my_k8s_worker", "my_k8s_region"])
def test_without_assertions_no_class_check_is_made(optimized_checks, prop):
    run = optimized_checks[f"no class check {prop}"].check()
    shown = {"my_k8s_worker": "AWSCloudMachine", "my_k8s_region": "AWSRegion"}[prop]
    assert [line for line in run.stdout.splitlines() if line.startswith("=>")] == [f"=> {shown} []"]


def test_a_load_starts_the_heartbeat_thread_that_a_kill_ends(procs, worker, monkeypatch):
    from norvanecore.core_spec import CoreSpec

    monkeypatch.setattr(CoreSpec, "PROC_HEART_BEAT_SEC", 3600)  # no heartbeat is due while the test runs
    proc = procs.make()
    before = set(threading.enumerate())
    proc.load(SQL)
    [beat] = [t for t in threading.enumerate() if t not in before and getattr(t, "_target", None) == proc._heartbeat]
    assert beat.daemon is False and proc.alive is True
    proc.kill()
    beat.join(10)
    assert not beat.is_alive() and proc.alive is False and worker.calls("HeartBeat") == []
