"""Tasks on a worker: the start over a process of the API hub (left running), the poll every 3 s on a fake
clock through its own process (killed in the background on every way out), and the outcomes, against the
fake worker's task service."""

import gc
import re

import pytest
from fake_clock import raise_at

import norvanecore.worker_hub as worker_hub
from process_helpers import node, wait_for  # noqa: F401  (node: a Kubernetes record on the fake worker)

TERMINATED = "This worker is terminated. Please create a new worker."


@pytest.fixture
def clock(fake_clock):
    """The module's `time` for one test: sleeps are recorded without waiting."""
    return fake_clock(worker_hub)


@pytest.fixture
def handle(make_worker, node):
    # Earlier tests' process handles log as they are finalised: before the test, not among its records.
    gc.collect()
    return make_worker(node)


def lines(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.sdk"]


def polled_process(worker):
    process_ids = {c.process_id for c in worker.calls("CheckTaskState")}
    assert len(process_ids) == 1  # one process serves every poll of a call
    return process_ids.pop()


def kills(worker):
    """The ids of the worker processes asked to end on this test's machine ("wk-1"). Kills on other paths are
    left out: a test session running beside this one may reach this fake worker's local-style ports."""
    return [c.fields["process_id"] for c in worker.calls("KillProcess") if c.path.startswith("/wn/wk-1/")]


def killed_ids(worker, count=1):
    """kills(worker), once `count` of them have arrived (they run in the background)."""
    wait_for(lambda: len(kills(worker)) >= count)
    return kills(worker)


# ---------------------------------------------------------------------------------------------------------
# Starting a task
# ---------------------------------------------------------------------------------------------------------


# The path goes to the worker as it is: no quoting, whatever shell characters it holds.
@pytest.mark.parametrize("path", ["/home/ubuntu/norvane/upload/job.py", "/w/a b/$(id);`x`|'q'\"&.py"])
def test_a_task_starts_with_an_identifier_of_its_own(handle, worker, sdk_logs, path):
    first = handle.run_task(path)
    second = handle.run_task(path)
    for task_uuid in (first, second):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", task_uuid)
    assert first != second
    assert [c.fields for c in worker.calls("RunTask")] == [
        {"task_uuid": first, "task_file_path": path},
        {"task_uuid": second, "task_file_path": path},
    ]
    # Each start has a worker process of its own, which is left running.
    assert all(c.process_id != 0 for c in worker.calls("RunTask"))
    assert kills(worker) == []
    assert lines(sdk_logs) == ["run_task op_result: True : "] * 2


def test_a_refused_start_raises_and_leaves_its_process(handle, worker, sdk_logs):
    worker.refuse("RunTask", "no room", "disk full")
    with pytest.raises(RuntimeError) as caught:
        handle.run_task("job.py")
    assert str(caught.value) == "Run Task Failed. msgs: no room\nDetails: disk full"
    assert lines(sdk_logs) == ["run_task op_result: False : no room\nDetails: disk full"]
    assert kills(worker) == []


def test_an_ending_worker_starts_nothing(handle, worker):
    from norvanecore.cloud_spec import NodeState

    handle._node.state = NodeState.TERMINATED
    with pytest.raises(ConnectionError) as caught:
        handle.run_task("job.py")
    assert str(caught.value) == TERMINATED and worker.calls() == []


def test_an_ending_worker_is_still_polled(handle, worker, clock):
    # The wait has no guard: a task started before the machine began to shut down is still followed.
    from norvanecore.cloud_spec import NodeState

    task_uuid = handle.run_task("job.py")
    handle._node.state = NodeState.SHUTTING_DOWN
    assert handle.check_task(task_uuid) is True
    assert killed_ids(worker) == [polled_process(worker)]


@pytest.mark.parametrize("operation", [lambda w: w.run_task("job.py"), lambda w: w.check_task("x")])
def test_a_handle_without_machine(make_worker, worker, clock, operation):
    with pytest.raises(AssertionError) as caught:
        operation(make_worker())
    assert str(caught.value) == "No Node"
    assert worker.calls() == [] and clock.sleeps == []


@pytest.mark.parametrize("operation", [lambda w: w.run_task("job.py"), lambda w: w.check_task("x")])
def test_no_process_from_the_hub_kills_nothing(handle, worker, clock, operation):
    worker.refuse("CreateProcess", "too many processes")
    with pytest.raises(ConnectionError) as caught:
        operation(handle)
    assert str(caught.value) == "too many processes"
    assert kills(worker) == [] and clock.sleeps == []


# ---------------------------------------------------------------------------------------------------------
# Waiting for a task
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "states, result",
    [
        (["SUCCESS"], True),
        (["ERROR"], False),
        (["RUNNING", "RUNNING", "SUCCESS"], True),
        (["RUNNING", "ERROR"], False),
    ],
)
def test_a_task_is_polled_every_3_seconds_until_it_ends(handle, worker, clock, sdk_logs, states, result):
    worker.task_states = states
    task_uuid = handle.run_task("job.py")
    sdk_logs.clear()
    assert handle.check_task(task_uuid) is result
    assert clock.sleeps == [3] * len(states)
    checks = worker.calls("CheckTaskState")
    assert [c.fields for c in checks] == [{"task_uuid": task_uuid}] * len(states)
    polled = polled_process(worker)
    assert polled != worker.calls("RunTask")[0].process_id
    # Only the polling process is killed.
    assert killed_ids(worker) == [polled]
    node = handle._node
    poll = ["Sleeping for 3 secs...", "Continuing to check task state...", "check_task_state op_result: True : "]
    assert lines(sdk_logs) == poll * len(states) + [
        f"Killed process with id: {polled} os_pid: {30000 + polled} on worker: {node.name} "
        f"worker instance_id: {node.instance_id}"
    ]


def test_an_unknown_task(handle, worker, clock):
    with pytest.raises(RuntimeError) as caught:
        handle.check_task("no-such-task")
    assert str(caught.value) == "Task with uuid: no-such-task not found"
    assert clock.sleeps == [3]
    assert killed_ids(worker) == [polled_process(worker)]


def test_a_failed_state_request_wins_over_the_state(handle, worker, clock):
    worker.task_states = ["RUNNING"]
    worker.play("CheckTaskState", ("error", "lost track", "restarted"))
    task_uuid = handle.run_task("job.py")
    with pytest.raises(RuntimeError) as caught:
        handle.check_task(task_uuid)
    assert str(caught.value) == "Check Task State Failed. msgs: lost track\nDetails: restarted"
    assert clock.sleeps == [3]
    assert killed_ids(worker) == [polled_process(worker)]


def test_an_exchange_that_fails_in_the_hub_is_an_assertion(handle, worker, clock):
    task_uuid = handle.run_task("job.py")
    worker.close_on("CheckTaskState")
    with pytest.raises(AssertionError) as caught:
        handle.check_task(task_uuid)
    assert caught.value.args == ()
    assert killed_ids(worker) == [polled_process(worker)]


def test_a_long_task_is_polled_until_it_leaves_running(handle, worker, clock):
    worker.task_states = ["RUNNING"] * 40 + ["SUCCESS"]
    assert handle.check_task(handle.run_task("job.py")) is True
    assert clock.sleeps == [3] * 41


def test_an_interrupted_wait_still_kills_its_process(handle, worker, clock):
    worker.task_states = ["RUNNING"]
    task_uuid = handle.run_task("job.py")
    clock.on_sleep = raise_at(3, KeyboardInterrupt)  # Ctrl-C during the third pause
    with pytest.raises(KeyboardInterrupt):
        handle.check_task(task_uuid)
    assert len(worker.calls("CheckTaskState")) == 2
    assert killed_ids(worker) == [polled_process(worker)]


class StateHub:
    """The API hub with the state replies replaced: each get_response answers the next of `replies`; every
    other call goes to the real hub."""

    def __init__(self, hub, replies):
        self.hub = hub
        self.replies = list(replies)

    def __getattr__(self, name):
        return getattr(self.hub, name)

    def get_response(self, request, webs_gateway):
        return self.replies.pop(0)


def state_reply(state, op_result=True):
    from norvanecore.api_def import CheckTaskStateResponse
    from norvanecore.core_spec import OPResult

    reply = CheckTaskStateResponse.model_construct(task_state=state)
    reply.op_result = OPResult(success=True) if op_result else None
    return reply


@pytest.mark.parametrize(
    "replies, error, message",
    [
        (
            [state_reply("RUNNING"), state_reply("PAUSED")],
            RuntimeError,
            "Task with uuid: t-1 state is unknown : PAUSED",
        ),
        ([state_reply("SUCCESS", op_result=False)], AssertionError, "No Op result received"),
    ],
)
def test_replies_the_wire_cannot_carry(handle, worker, clock, monkeypatch, hub, replies, error, message):
    monkeypatch.setattr(worker_hub, "api_hub_glbl", StateHub(hub, replies))
    with pytest.raises(error) as caught:
        handle.check_task("t-1")
    assert str(caught.value) == message
    assert len(killed_ids(worker)) == 1


class KillRefusingHub(StateHub):
    def kill_process(self, node, process_id):
        raise OSError("hub gone")


def test_a_failing_clean_up_takes_the_place_of_the_error(handle, worker, clock, monkeypatch, hub):
    monkeypatch.setattr(worker_hub, "api_hub_glbl", KillRefusingHub(hub, [state_reply("UNKNOWN")]))
    with pytest.raises(OSError) as caught:
        handle.check_task("t-1")
    assert str(caught.value) == "hub gone"
    # As a `finally` block's error: the one it replaced is its context.
    assert str(caught.value.__context__) == "Task with uuid: t-1 not found"
