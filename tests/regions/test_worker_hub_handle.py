"""The worker handle: its fields, the machine's figures, its listing line and representation, whether it is
terminating, the terminated-worker guard, termination against the fake console (accepted, refused, a machine
not found, failures on the way), the `with` block and the handle of the worker the code runs on. The accepted
termination runs against a real region on the fake site; the other cases keep the region double, which records
the removals and can refuse them."""

import pytest
from peers.console_workers import WORKERS, Workers
from worker_helpers import machine, messages

from norvanecore.cloud_spec import NodeState
from norvanecore.core_spec import OPResult

TERMINATED = "This worker is terminated. Please create a new worker."
LOCAL_TEXT = (
    "Skipping to terminate local Norvane AI Worker service. \n"
    "Note: current code is running on the Worker asked to be terminated."
)


class HubDouble:
    """api_hub_glbl as terminate sees it: records each terminate_node call, answers `result` or raises `error`."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result if result is not None else OPResult(success=True, msg="")
        self.error = error

    def terminate_node(self, **kwargs):
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def hub_double(monkeypatch):
    import norvanecore.worker_hub as wh

    double = HubDouble()
    monkeypatch.setattr(wh, "api_hub_glbl", double)
    return double


def test_a_new_handle_sets_its_fields_in_order_and_keeps_the_region_as_given(make_worker, region):
    from norvanecore.util import NvxList

    first, second = make_worker(), make_worker()
    assert list(vars(first)) == [
        "region",
        "_node",
        "_Worker__proc_list",
        "active_node_config_dict",
        "create_model_response",
        "async_op_issue_list",
        "async_op_issue_history_list",
        "_Worker__terminated",
    ]
    assert first.region is region and first._node is None and first._Worker__terminated is False
    assert type(first._Worker__proc_list) is NvxList and list(first._Worker__proc_list) == []
    assert first.active_node_config_dict is None and first.create_model_response is None
    assert first.async_op_issue_list == [] and first.async_op_issue_history_list == []
    assert first.async_op_issue_list is not first.async_op_issue_history_list
    assert first.async_op_issue_list is not second.async_op_issue_list
    assert first._Worker__proc_list is not second._Worker__proc_list


FIGURES = ["instance_id", "name", "type", "total_mem_gb", "cpu", "gpu", "status"]


def test_a_handle_without_a_machine_shows_none_everywhere_and_refuses_the_rest(make_worker, sdk_logs):
    handle = make_worker()
    assert [getattr(handle, f) for f in FIGURES] == [None] * 7
    assert handle.get_csv_header() == "name,type,total_mem_gb,cpu,gpu,instance_id,status"
    assert str(handle) == ",".join(["None"] * 7)
    assert repr(handle) == "\n".join(f"{h}: None" for h in handle.get_csv_header().split(","))
    for operation, message in [
        (lambda: handle.terminating, "No Node"),
        (handle.terminate, "No None"),
        (lambda: handle.load({}), "No Node"),
        (lambda: handle.kill_proc(1), "No Node"),
        (handle.kill_all_procs, "No Node"),
    ]:
        with pytest.raises(AssertionError) as caught:
            operation()
        assert str(caught.value) == message
    assert messages(sdk_logs) == []


def test_the_figures_are_read_afresh_from_the_machine(make_worker):
    node = machine(name="pod-a", instance_id="wn-a", state=NodeState.SHUTTING_DOWN)
    handle = make_worker(node)
    assert [getattr(handle, f) for f in FIGURES] == ["wn-a", "pod-a", "small", 8.0, 2.0, 0.0, "Shutting-down"]
    node.name, node.state = "pod-b", NodeState.RUNNING
    assert (handle.name, handle.status) == ("pod-b", "Running")
    assert str(handle) == "pod-b,small,8.0,2.0,0.0,wn-a,Running"


@pytest.mark.parametrize(
    "name, line",
    [
        ("pod-a", "pod-a,small,8.0,2.0,0.0,wn-a,Running"),
        ("pod\r\na", "pod  a,small,8.0,2.0,0.0,wn-a,Running"),  # CR and LF become blanks, one each
        ("pod\na\rb", "pod a b,small,8.0,2.0,0.0,wn-a,Running"),
    ],
)
def test_the_listing_line_and_representation(make_worker, sdk_logs, name, line):
    handle = make_worker(machine(name=name, instance_id="wn-a"))
    assert str(handle) == line
    assert repr(handle) == "\n".join(f"{h}: {v}" for h, v in zip(handle.get_csv_header().split(","), line.split(",")))
    assert messages(sdk_logs, "WARNING") == []


@pytest.mark.parametrize("name, instance_type", [("pod,a", "small"), ("pod-a", "big,gpu")])
def test_a_comma_in_a_cell_makes_the_representation_warn_once_and_give_the_line(
    make_worker, sdk_logs, name, instance_type
):
    handle = make_worker(machine(name=name, instance_type=instance_type))
    assert repr(handle) == str(handle)
    assert messages(sdk_logs, "WARNING") == [
        "Header items do not match string items for Worker. Will return a simpler representation."
    ]


@pytest.mark.parametrize(
    "state, expected",
    [(s, s in (NodeState.SHUTTING_DOWN, NodeState.TERMINATED)) for s in NodeState],
    ids=[s.name for s in NodeState],
)
def test_terminating_follows_the_machine_state_until_the_handle_is_terminated(make_worker, state, expected):
    handle = make_worker(machine(state=state))
    assert handle.terminating is expected
    handle._Worker__terminated = True
    assert handle.terminating is True


@pytest.mark.parametrize("state", [NodeState.SHUTTING_DOWN, NodeState.TERMINATED])
def test_an_ending_machine_is_refused_work_and_only_logged_by_terminate(make_worker, hub_double, sdk_logs, state):
    handle = make_worker(machine(name="pod-x", state=state))
    for operation in (lambda: handle.load({}), lambda: handle.kill_proc(3), handle.kill_all_procs):
        with pytest.raises(ConnectionError) as caught:
            operation()
        assert str(caught.value) == TERMINATED
    handle.terminate()
    assert messages(sdk_logs) == ["Already terminated pod-x."] and hub_double.calls == []


def test_an_accepted_termination_reaches_the_console_and_drops_the_handle_from_its_region(
    site, site_region, hub, clock, sdk_logs
):
    # A real region on the fake site lists the workers and takes the terminated handle out of its cache.
    workers = Workers.of(site.console)
    for instance_id, name in (("wn-t", "pod-t"), ("wn-o", "pod-o")):
        workers.add_worker(
            instance_id=instance_id,
            name=name,
            state="RUNNING",
            container_image="img",
            wn_type={"name": "small", "cpu_cores": 2, "memory_gb": 8},
        )
    handle, other = site_region.worker_list
    assert handle.region is site_region
    handle.terminate()
    assert workers.terminated == [("wn-t", "sdk_requested")]
    listings = len(site.console.requests_to(WORKERS))
    clock.advance(5)
    assert site_region.worker_list == [other] and len(site.console.requests_to(WORKERS)) == listings
    assert handle.terminating is True
    assert messages(sdk_logs, "INFO") == ["Terminating pod-t.", "pod-t is terminated."]

    handle.terminate()
    assert workers.terminated == [("wn-t", "sdk_requested")]
    assert messages(sdk_logs, "INFO")[-1] == "Already terminated pod-t."


def test_a_refused_termination_raises_and_keeps_the_handle_live_and_cached(
    console_machine, make_worker, region, sdk_logs
):
    node = console_machine(name="pod-r", instance_id="wn-r")
    unknown = machine(node.region, name="pod-u", instance_id="wn-unknown")  # the console runs no such worker
    handle = make_worker(unknown)
    region.workers = [handle]
    with pytest.raises(RuntimeError) as caught:
        handle.terminate()
    assert str(caught.value).startswith("Could not terminate pod-u. ")
    assert str(caught.value).endswith("Worker not found\nDetails: No worker with id wn-unknown")
    assert handle.terminating is False and region.removed == [] and region.workers == [handle]
    assert console_machine.terminated() == []
    assert "pod-u is terminated." not in messages(sdk_logs)

    handle.assign_node(node)  # the handle can still be terminated afterwards
    handle.terminate()
    assert console_machine.terminated() == [("wn-r", "sdk_requested")] and handle.terminating is True


def test_terminate_sends_the_machine_s_own_region_and_a_warning_result_still_terminates(
    make_worker, region, hub_double, sdk_logs
):
    warning = OPResult(warning=True, msg="Could not find Worker with instance wn-w to terminate")
    hub_double.result = warning
    marker = object()
    node = machine(marker, name="pod-w", instance_id="wn-w")
    handle = make_worker(node)
    handle.terminate()
    assert hub_double.calls == [{"region": marker, "auth": None, "instance_id": "wn-w", "stop_reason": "sdk_requested"}]
    assert handle.terminating is True and region.removed == ["pod-w"]
    assert messages(sdk_logs, "INFO")[-1] == "pod-w is terminated."


@pytest.mark.parametrize("failing", ["hub", "region", "interrupt"])
def test_a_failure_inside_the_termination_resets_the_flag_and_passes_unchanged(
    make_worker, region, hub_double, failing
):
    error = KeyboardInterrupt() if failing == "interrupt" else ConnectionError("console down")
    if failing == "region":
        region.refuse = error
    else:
        hub_double.error = error
    handle = make_worker(machine(name="pod-f"))
    with pytest.raises(type(error)) as caught:
        handle.terminate()
    assert caught.value is error
    assert handle.terminating is False
    assert region.removed == ([] if failing != "region" else ["pod-f"])


def test_the_flag_is_set_while_the_hub_call_runs(make_worker, hub_double):
    handle = make_worker(machine(name="pod-s"))
    seen = []

    def terminate_node(**kwargs):
        seen.append(handle.terminating)
        with pytest.raises(ConnectionError):
            handle.kill_all_procs()
        return OPResult(success=True, msg="")

    hub_double.terminate_node = terminate_node
    handle.terminate()
    assert seen == [True]


def test_a_second_thread_s_terminate_during_the_first_one_s_log_is_only_logged(make_worker, hub_double, sdk_logs):
    # The first call's "Terminating" record is written by a stream handler, which lets other threads run: one
    # that terminates the same handle then must find it terminating, not reach the hub a second time.
    import logging
    import threading

    handle = make_worker(machine(name="pod-2"))

    class OtherThreadTerminates(logging.Handler):
        ran = False

        def handle(self, record):  # without the handler's lock, which the other thread's records need too
            if record.getMessage() == "Terminating pod-2." and not self.ran:
                self.ran = True
                other = threading.Thread(target=handle.terminate)
                other.start()
                other.join()

    handler = OtherThreadTerminates()
    logging.getLogger("norvane.core.sdk").addHandler(handler)
    try:
        handle.terminate()
    finally:
        logging.getLogger("norvane.core.sdk").removeHandler(handler)
    assert len(hub_double.calls) == 1 and handle.terminating is True
    assert messages(sdk_logs, "INFO") == ["Terminating pod-2.", "Already terminated pod-2.", "pod-2 is terminated."]


def test_a_machine_without_a_name_cannot_be_terminated(make_worker, hub_double, sdk_logs):
    handle = make_worker(machine(name=""))
    with pytest.raises(AssertionError, match="^Could not locate worker name$"):
        handle.terminate()
    assert messages(sdk_logs) == [] and hub_double.calls == [] and handle.terminating is False


@pytest.mark.parametrize("raising", [False, True])
def test_a_with_block_terminates_on_leaving_and_never_swallows(make_worker, hub_double, raising):
    handle = make_worker(machine(name="pod-b"))
    with pytest.raises(ValueError) if raising else _nothing():
        with handle as entered:
            assert entered is handle
            if raising:
                raise ValueError("inside")
    assert len(hub_double.calls) == 1 and handle.terminating is True


def test_a_failing_termination_takes_the_place_of_the_block_s_exception(make_worker, hub_double):
    hub_double.error = ConnectionError("console down")
    handle = make_worker(machine(name="pod-c"))
    with pytest.raises(ConnectionError, match="console down") as caught:
        with handle:
            raise ValueError("inside")
    assert isinstance(caught.value.__context__, ValueError)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *args):
        return False


def test_a_new_machine_never_clears_the_terminated_flag(make_worker, hub_double):
    handle = make_worker(machine(name="pod-n"))
    handle.terminate()
    handle.assign_node(machine(name="pod-m", state=NodeState.RUNNING))
    assert handle.terminating is True and handle.name == "pod-m"


def test_the_local_worker_factory_refuses_outside_a_worker(monkeypatch, region):
    from norvanecore.worker_hub import Worker

    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    made = []
    monkeypatch.setattr(Worker, "__init__", lambda self, r: made.append(r))
    with pytest.raises(SystemError) as caught:
        Worker.local_worker_factory(object(), region)
    assert str(caught.value) == (
        "Your code is not running on a Norvane AI Worker. Please run on a Worker, or create "
        "and connect to a remote Worker."
    )
    assert made == []


def test_the_local_worker_is_never_sent_a_termination(monkeypatch, region, hub_double, sdk_logs):
    from norvanecore.cloud_spec import LocalCloudMachine
    from norvanecore.worker_hub import Worker

    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-here")
    k8s_region = object()
    handle = Worker.local_worker_factory(region=region, k8s_region=k8s_region)
    assert type(handle) is Worker and handle.region is region
    assert type(handle._node) is LocalCloudMachine and handle._node.region is k8s_region
    handle.terminate()
    assert messages(sdk_logs, "INFO") == [f"Terminating {handle.name}.", LOCAL_TEXT]
    assert hub_double.calls == [] and region.removed == [] and handle.terminating is True


# The handle's assertions under -O (and the truth check with them on, for comparison), all run in one child per
# flag set (optimized_checks).
TRUTH_ASKED = """
        import norvanecore.worker_hub as wh
        from norvanecore.cloud_spec import K8sCloudMachine
        from norvanecore.core_spec import OPResult

        class Unaskable(str):
            def __bool__(self):
                raise RuntimeError("truth value asked")

        class Hub:
            def terminate_node(self, **kwargs):
                return OPResult(success=True, msg="")

        class Region:
            def remove_worker_from_cache(self, worker_name):
                print("removed", worker_name)

        wh.api_hub_glbl = Hub()
        handle = wh.Worker(Region())
        handle.assign_node(K8sCloudMachine(None, "wn-o", None, "uuid-o", Unaskable("named"), "127.0.0.1", None))
        try:
            handle.terminate()
        except RuntimeError as e:
            print("raised", e)
"""
OPTIMIZED_CHECKS = {
    "give way": """
        import norvanecore.worker_hub as wh
        from norvanecore.cloud_spec import K8sCloudMachine
        from norvanecore.core_spec import OPResult

        class Hub:
            def terminate_node(self, **kwargs):
                print("sent", kwargs["instance_id"])
                return OPResult(success=True, msg="")

        class Region:
            def remove_worker_from_cache(self, worker_name):
                print("removed", repr(worker_name))

        wh.api_hub_glbl = Hub()
        handle = wh.Worker(Region())
        try:
            handle.terminating
        except AttributeError as e:
            print("no machine:", type(e).__name__)
        handle.assign_node(K8sCloudMachine(None, "wn-o", None, "uuid-o", "", "127.0.0.1", None))
        handle.terminate()
        print(handle.terminating)
    """,
    "truth assertions": {"code": TRUTH_ASKED, "flags": ()},
    "truth -O": TRUTH_ASKED,
}


def test_the_assertions_give_way_under_optimisation(optimized_checks):
    run = optimized_checks["give way"].check()
    printed = [line for line in run.stdout.splitlines() if not line.startswith("{")]  # log records are JSON
    assert printed == ["no machine: AttributeError", "sent wn-o", "removed ''", "True"]


@pytest.mark.parametrize(
    "flags, shown",
    [
        ((), "raised truth value asked"),
        (("-O",), "removed named"),
    ],
    ids=["assertions", "-O"],
)
def test_terminating_asks_the_name_its_truth_only_with_assertions(optimized_checks, flags, shown):
    run = optimized_checks["truth -O" if flags else "truth assertions"].check()
    assert [line for line in run.stdout.splitlines() if not line.startswith("{")] == [shown]
