"""Worker processes on the fake worker: creation through process 0, the pool taken first and refilled on a
thread after every pooled call, and kills of one or several processes, at once or on a thread."""

import threading

import pytest
from process_helpers import (
    at,
    confirmed,
    created,
    hub,
    node,
    paths,
    refused,
    sent,
    stored,  # noqa: F401
    thread_errors,
    wait_for,
)


@pytest.fixture
def threads(monkeypatch, hub):
    """The threads the hub makes from now on, as (positional, keyword arguments) of each."""
    made = []

    class Recording(threading.Thread):
        def __init__(self, *args, **kwargs):
            if getattr(kwargs.get("target"), "__self__", None) is hub:
                made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(threading, "Thread", Recording)
    return made


def unreachable(monkeypatch, hub):
    """Every process client the hub asks for fails to be made."""

    def refuse(*args, **kwargs):
        raise ConnectionError("no route")

    monkeypatch.setattr(hub, "api_get_webs_gateway", refuse)


def returning(core_logs):
    return [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Client is returning process: ")]


def pool(hub):
    return hub.cloud_manager.webs_gateway_pool


def test_a_fresh_process_first_then_the_pooled_spare(hub, node, worker, core_logs):
    worker.reply(created(3, os_pid=4242), match="CreateProcess")
    worker.reply(created(4, os_pid=4343), match="CreateProcess")
    client, process_id, result = hub.create_process(node)
    assert (client.process_id, client.os_pid, process_id) == (3, 4242, 3) and client.node is node
    assert result.success and result.msg is None and client.webs is None
    # The refill's process joins the pool and the caller's record.
    assert wait_for(lambda: len(pool(hub)) == 1)
    spare = pool(hub)[0]
    assert (spare.process_id, spare.os_pid) == (4, 4343) and node.process_id_list == [3, 4]
    assert (
        paths(worker) == [at(0), at(0)]
        and sent(worker, "CreateProcess") == [{"meta": {"meta_type": "Request", "meta_name": "CreateProcess"}}] * 2
    )

    worker.reply(created(5), match="CreateProcess")
    again = hub.create_process(node)
    assert again[0] is spare and again[1] == 4 and again[2].success and again[2].msg is None
    assert wait_for(lambda: len(pool(hub)) == 1 and pool(hub)[0].process_id == 5)
    assert len(sent(worker, "CreateProcess")) == 3 and node.process_id_list == [3, 4, 5]
    assert returning(core_logs) == [
        "Client is returning process: 3 (fresh)",
        "Client is returning process: 4 (from client pool)",
    ]


def test_the_pool_is_taken_by_worker_uuid(hub, node, worker):
    from norvanecore.cloud_spec import LocalCloudMachine

    other = LocalCloudMachine(instance_id="i-2", uuid="uuid-i-2", dns_address="127.0.0.1")
    theirs = hub.api_get_webs_gateway(other, 9)
    hub.cloud_manager.add_to_webs_gateway_pool(theirs)
    worker.reply(created(3), match="CreateProcess")
    worker.reply(created(4), match="CreateProcess")
    assert hub.create_process(node)[1] == 3
    assert wait_for(lambda: len(pool(hub)) == 2)
    assert pool(hub)[0] is theirs and pool(hub)[1].process_id == 4


def test_without_the_pool_nothing_is_taken_or_refilled(hub, node, worker, core_logs, threads):
    spare = hub.api_get_webs_gateway(node, 9)
    hub.cloud_manager.add_to_webs_gateway_pool(spare)
    worker.reply(created(3), match="CreateProcess")
    client, process_id, result = hub.create_process(node, pool=False)
    assert (client.process_id, client.os_pid, process_id) == (3, -1, 3) and result.success
    assert pool(hub) == [spare] and threads == []
    assert returning(core_logs) == ["Client is returning process: 3 (fresh)"]
    assert len(sent(worker, "CreateProcess")) == 1


def test_a_refused_creation_still_starts_a_refill(hub, node, worker, core_logs, threads):
    worker.reply(refused("worker full"), match="CreateProcess")
    worker.reply(refused("still full"), match="CreateProcess")
    client, process_id, result = hub.create_process(node)
    assert client is None and process_id is None and result.error and result.msg == "worker full"
    assert returning(core_logs) == ["Client is returning process: None (fresh)"] and len(threads) == 1
    line = "Could not create process for process pool. still full\nNone"
    assert wait_for(lambda: any(r.getMessage() == line for r in core_logs.records))
    record = next(r for r in core_logs.records if r.getMessage() == line)
    assert record.levelname == "ERROR" and record.exc_info is None
    assert pool(hub) == [] and node.process_id_list == []


def test_a_failed_creation_is_a_system_error_from_its_cause(hub, node, worker, core_logs, monkeypatch, threads):
    unreachable(monkeypatch, hub)
    with pytest.raises(SystemError, match="^Could not create Node worker$") as raised:
        hub.create_process(node)
    assert isinstance(raised.value.__cause__, ConnectionError)
    # No refill was started, and the record is unchanged.
    assert worker.handshakes == [] and node.process_id_list == []
    assert returning(core_logs) == [] and threads == []


def test_a_refill_that_fails_logs_the_error_with_its_trace(hub, node, worker, core_logs, monkeypatch):
    hub.cloud_manager.add_to_webs_gateway_pool(hub.api_get_webs_gateway(node, 9))
    unreachable(monkeypatch, hub)
    assert hub.create_process(node)[1] == 9
    assert wait_for(lambda: any(r.getMessage() == "Could not create process" for r in core_logs.records))
    record = next(r for r in core_logs.records if r.getMessage() == "Could not create process")
    assert record.levelname == "ERROR" and record.exc_info[0] is SystemError
    assert pool(hub) == []


def test_threads_are_plain_ones(hub, node, worker, threads):
    for process_id in (3, 4):
        worker.reply(created(process_id), match="CreateProcess")
    hub.create_process(node)
    hub.kill_process(node, 3, kill_async=False)
    hub.kill_processes(node, [3], kill_async=False)
    hub.kill_process(node, 3, process_uuid="p-3")
    hub.kill_processes(node, [4])
    assert [(args, sorted(kwargs)) for args, kwargs in threads] == [((), ["args", "target"])] * 3
    assert [list(kwargs["args"]) for _, kwargs in threads] == [[node], [node, 3, "p-3"], [node, [4]]]
    assert [kwargs["target"].__name__ for _, kwargs in threads] == [
        "_add_to_process_pool_async",
        "_kill_process_sync",
        "_kill_processes_sync",
    ]


@pytest.mark.parametrize("kill_async", [True, False])
def test_both_kills_send_the_process_uuid_to_the_process_itself(hub, node, worker, kill_async):
    node.process_id_list = [3, 7]
    worker.reply(confirmed(), match="KillProcess")
    result = hub.kill_process(node, 7, kill_async=kill_async, process_uuid="p-7")
    assert result.success and result.msg is None
    assert wait_for(lambda: stored(hub, node) != [])
    assert sent(worker, "KillProcess") == [
        {"meta": {"meta_type": "Request", "meta_name": "KillProcess"}, "process_id": 7, "process_uuid": "p-7"}
    ]
    assert paths(worker) == [at(7)]
    assert node.process_id_list == [3] and [n.process_id_list for n in stored(hub, node)] == [[3]]


def test_a_refused_kill(hub, node, worker):
    node.process_id_list = [7]
    worker.reply(refused("busy"), match="KillProcess")
    result = hub.kill_process(node, 7, kill_async=False)
    assert result.error and result.msg == "busy"
    assert node.process_id_list == [7] and stored(hub, node) == []
    # The asynchronous form has answered before the worker refuses, and the refusal is lost.
    worker.reply(refused("busy"), match="KillProcess")
    assert hub.kill_process(node, 7).success
    assert wait_for(lambda: len(sent(worker, "KillProcess")) == 2)
    assert node.process_id_list == [7] and stored(hub, node) == []


def test_a_confirmed_kill_of_an_unlisted_id_stores_nothing(hub, node, worker):
    node.process_id_list = [3]
    worker.reply(confirmed(), match="KillProcess")
    assert hub.kill_process(node, 7, kill_async=False).success
    assert node.process_id_list == [3] and stored(hub, node) == []


@pytest.mark.parametrize(
    "listed, killed, left",
    [
        ([3, 7, 9], [7, 11, 3], [9]),
        ([3, 7], [], [3, 7]),
        ([3, 3, 7], [3], [3, 7]),
    ],
)
def test_kill_processes_removes_what_it_finds_and_stores_once(hub, node, worker, listed, killed, left):
    node.process_id_list = list(listed)
    worker.reply(confirmed(), match="KillProcesses")
    assert hub.kill_processes(node, killed, kill_async=False).success
    assert sent(worker, "KillProcesses")[0]["process_id_list"] == killed and paths(worker) == [at(0)]
    assert node.process_id_list == left and [n.process_id_list for n in stored(hub, node)] == [left]


def test_kill_processes_of_the_records_own_list_removes_them_all(hub, node, worker):
    node.process_id_list = [3, 7, 9]
    worker.reply(confirmed(), match="KillProcesses")
    assert hub.kill_processes(node, node.process_id_list).success
    assert wait_for(lambda: stored(hub, node) != [])
    assert sent(worker, "KillProcesses")[0]["process_id_list"] == [3, 7, 9]
    assert node.process_id_list == [] and stored(hub, node)[0].process_id_list == []


def test_a_refused_kill_processes_changes_nothing(hub, node, worker):
    node.process_id_list = [3]
    worker.reply(refused("busy"), match="KillProcesses")
    result = hub.kill_processes(node, [3], kill_async=False)
    assert result.error and result.msg == "busy"
    assert node.process_id_list == [3] and stored(hub, node) == []


def test_set_node_stores_a_copy_with_the_cloud_manager(hub, node):
    node.process_id_list = [5]
    assert hub.set_node(node) is None
    (kept,) = stored(hub, node)
    assert kept is not node and kept.instance_id == "wk-1" and kept.process_id_list == [5]


@pytest.fixture
def local_machine(worker, monkeypatch):
    """A local machine on the fake worker's TLS port (process n at /w<n>/), processes 3 and 7 listed."""
    from node_helpers import local_node

    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    return local_node("i-local", worker.tls_port, process_ids=[3, 7])


@pytest.mark.parametrize(
    "kill, kill_async, killed, left",
    [
        (lambda hub, node, kill_async: hub.kill_process(node, 7, kill_async=kill_async), False, [(7, None)], [3]),
        (lambda hub, node, kill_async: hub.kill_process(node, 7, kill_async=kill_async), True, [(7, None)], [3]),
        (
            lambda hub, node, kill_async: hub.kill_processes(node, [3, 7], kill_async=kill_async),
            False,
            [(3, None), (7, None)],
            [],
        ),
        (
            lambda hub, node, kill_async: hub.kill_processes(node, [3, 7], kill_async=kill_async),
            True,
            [(3, None), (7, None)],
            [],
        ),
    ],
    ids=["kill_process", "kill_process-async", "kill_processes", "kill_processes-async"],
)
def test_a_kill_on_a_local_machine_is_the_workers_answer(
    hub, local_machine, worker, thread_errors, kill, kill_async, killed, left
):
    result = kill(hub, local_machine, kill_async)
    assert result.success and result.msg is None
    assert thread_errors() == []
    assert worker.killed == killed and local_machine.process_id_list == left
    # A local machine has no node list: no node manager was made for it.
    assert hub.cloud_manager._node_manager_hashset == {}


def test_a_kill_on_a_machine_of_an_unknown_cloud_keeps_the_error(hub, local_machine, worker, thread_errors):
    from norvanecore.cloud_spec import CloudRegion

    local_machine.region = CloudRegion("gcp", "eu", "", "")
    with pytest.raises(NotImplementedError, match="^Norvane AI Region gcp is not supported$"):
        hub.kill_process(local_machine, 7, kill_async=False)
    # The worker had confirmed the kill before the record could not be stored.
    assert worker.killed == [(7, None)] and local_machine.process_id_list == [3]
    assert thread_errors() == []
