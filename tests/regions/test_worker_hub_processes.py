"""The worker's list of worksheet processes: load adds the new process at the end, proc_list gives a copy,
remove_proc_from_cache replaces the list, and the kill operations walk a snapshot while each live process
removes itself. A small process double shows the bookkeeping; real processes against the fake worker show the
whole road."""

import pytest
from worker_helpers import machine, messages

from norvanecore.cloud_spec import NodeState

TERMINATED = "This worker is terminated. Please create a new worker."


class ProcDouble:
    """A process as the worker's list sees it: made with node and worker by name, `load` records its
    arguments (or raises `load_error`), and a live one's `kill` removes itself from its worker's list."""

    made = []
    load_error = None

    def __init__(self, *, node, worker, proc_id=None, alive=True):
        self.node, self.worker, self.alive = node, worker, alive
        self.proc_id = len(ProcDouble.made) + 1 if proc_id is None else proc_id
        self.loads, self.kills = [], []
        ProcDouble.made.append(self)

    def load(self, **kwargs):
        if ProcDouble.load_error is not None:
            raise ProcDouble.load_error
        self.loads.append(kwargs)

    def kill(self, *args, **kwargs):
        self.kills.append((args, kwargs))
        if self.alive:
            self.alive = False
            self.worker.remove_proc_from_cache(self.proc_id)


@pytest.fixture
def procs(monkeypatch):
    import norvanecore.worker_hub as wh

    monkeypatch.setattr(ProcDouble, "made", [])
    monkeypatch.setattr(ProcDouble, "load_error", None)
    monkeypatch.setattr(wh, "Process", ProcDouble)
    return ProcDouble


@pytest.fixture
def handle(make_worker):
    return make_worker(machine(name="pod-p"))


def listed(handle, proc_ids):
    """Puts process doubles with these ids into the handle's list (as load would) and returns them."""
    made = [ProcDouble(node=handle._node, worker=handle, proc_id=i) for i in proc_ids]
    for proc in made:
        handle._Worker__proc_list.append(proc)
    return made


def test_load_makes_a_process_for_the_machine_and_lists_it_in_load_order(handle, procs):
    conf = {"conn_type": "LOCAL"}
    first = handle.load(conf)
    second = handle.load(conn_conf="x.json", engine="PANDAS")
    assert handle.proc_list == [first, second] and procs.made == [first, second]
    assert first.node is handle._node and first.worker is handle
    assert first.loads == [{"conn_conf": conf, "engine": "AUTO"}]
    assert first.loads[0]["conn_conf"] is conf
    assert second.loads == [{"conn_conf": "x.json", "engine": "PANDAS"}]


def test_a_failed_load_lists_nothing_and_passes_its_error(handle, procs):
    procs.load_error = SystemError("Couldn't load data. Error: no file ")
    with pytest.raises(SystemError) as caught:
        handle.load({})
    assert caught.value is procs.load_error and handle.proc_list == []


def test_proc_list_is_a_new_copy_of_the_same_kind_on_every_read(handle, procs):
    from norvanecore.util import NvxList

    a, b = listed(handle, [1, 2])
    first, second = handle.proc_list, handle.proc_list
    assert type(first) is NvxList and first == [a, b] and first is not second
    first.append("extra")
    assert handle.proc_list == [a, b]
    handle.remove_proc_from_cache(1)
    assert second == [a, b] and handle.proc_list == [b]


@pytest.mark.parametrize(
    "ids, remove, kept",
    [
        ([1, 2, 1], 1, [2]),  # every process of that id goes
        ([1, 2], 7, [1, 2]),  # an id nobody has keeps them all
        ([-1, -1, 3], -1, [3]),  # processes without a connection share -1
        ([], 1, []),
    ],
)
def test_remove_proc_from_cache_replaces_the_list_by_the_others(handle, procs, ids, remove, kept):
    listed(handle, ids)
    before = handle._Worker__proc_list
    handle.remove_proc_from_cache(remove)
    after = handle._Worker__proc_list
    assert after is not before and [p.proc_id for p in after] == kept
    assert [p.proc_id for p in before] == ids


def test_kill_proc_kills_the_first_process_of_the_id_only(handle, procs, sdk_logs):
    first, other, same = listed(handle, [5, 6, 5])
    handle.kill_proc(5)
    assert first.kills == [((), {})] and other.kills == [] and same.kills == []
    assert handle.proc_list == [other]  # the double's own removal drops every process of its id
    assert messages(sdk_logs) == []


def test_kill_proc_of_an_unknown_id_only_logs(handle, procs, sdk_logs):
    (proc,) = listed(handle, [1])
    handle.kill_proc(7)
    assert proc.kills == [] and handle.proc_list == [proc]
    assert messages(sdk_logs, "INFO") == ["Could not locate process id: 7"]


def test_kill_all_procs_reaches_every_listed_process_while_the_list_changes(handle, procs, sdk_logs):
    live, dead, other = listed(handle, [1, 2, 3])
    dead.alive = False
    handle.kill_all_procs()
    assert [len(p.kills) for p in (live, dead, other)] == [1, 1, 1]
    assert handle.proc_list == [dead]  # a process no longer alive stays listed
    assert messages(sdk_logs, "INFO") == ["Killed all processes"]


def test_kill_all_procs_of_an_empty_list_says_so(handle, procs, sdk_logs):
    handle.kill_all_procs()
    assert messages(sdk_logs, "INFO") == ["No process found"]


def test_a_kill_that_raises_stops_the_loop_without_a_summary(handle, procs, sdk_logs):
    first, second = listed(handle, [1, 2])
    first.kill = lambda: (_ for _ in ()).throw(RuntimeError("broken"))
    with pytest.raises(RuntimeError, match="broken"):
        handle.kill_all_procs()
    assert second.kills == [] and messages(sdk_logs) == []


def test_a_terminated_handle_keeps_its_list_but_refuses_the_guarded_members(make_worker, procs, sdk_logs):
    handle = make_worker(machine(name="pod-e", state=NodeState.TERMINATED))
    a, b = listed(handle, [1, 2])
    for operation in (lambda: handle.load({}), lambda: handle.kill_proc(1), handle.kill_all_procs):
        with pytest.raises(ConnectionError) as caught:
            operation()
        assert str(caught.value) == TERMINATED
    assert procs.made == [a, b] and a.kills == [] and b.kills == []
    assert handle.proc_list == [a, b]
    handle.remove_proc_from_cache(1)
    assert handle.proc_list == [b] and messages(sdk_logs) == []


# --- real processes against the fake worker -------------------------------------------------------------


@pytest.fixture
def live(worker, hub, make_worker, monkeypatch):
    """A handle of a Kubernetes worker record on the fake worker's TLS port, so CreateProcess hands out
    processes of their own ids without port 50000. At the end every live process still listed is killed (a
    live process is always listed) and the handles' threads (heartbeats) are joined, so none outlives the test."""
    import threading

    from gateway_helpers import Tokens

    from norvanecore.cloud_spec import K8sCloudMachine
    from norvanecore.core_settings import core_settings_glbl
    from norvanecore.proc_hub import Process

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    before = set(threading.enumerate())
    node = K8sCloudMachine(
        None, "wk-live", None, "uuid-wk-live", "pod-live", "127.0.0.1", Tokens(), port=worker.tls_port
    )
    handle = make_worker(node)
    yield handle

    def heartbeats():
        return [
            t
            for t in threading.enumerate()
            if t not in before and isinstance(getattr(getattr(t, "_target", None), "__self__", None), Process)
        ]

    for proc in handle._Worker__proc_list:
        if proc.alive:
            proc.kill()
    for thread in heartbeats():
        thread.join(10)
    assert heartbeats() == []


def ours(worker, name):
    """The calls of that name on this machine's processes (another session's local-style client can reach the
    fake worker too)."""
    return [c for c in worker.calls(name) if c.path.startswith("/wn/wk-live/")]


def kills(worker):
    return [c.process_id for c in ours(worker, "KillProcess")]


def worker_file():
    from norvanecore.api_base import WorkerFileConnConf

    return WorkerFileConnConf(file_path="/home/ubuntu/data/a.csv")


def test_loads_open_processes_of_their_own_listed_in_load_order(live, worker):
    first = live.load(worker_file())
    second = live.load(conn_conf=worker_file(), engine="PANDAS")
    assert live.proc_list == [first, second]
    # The hub may also have made a spare process for its pool.
    assert {first.proc_id, second.proc_id} <= set(worker.created) and first.proc_id != second.proc_id
    assert first.alive and second.alive and len(ours(worker, "Load")) == 2


def test_a_load_the_worker_refuses_lists_nothing(live, worker):
    worker.refuse("Load", "no such file", "a.csv")
    with pytest.raises(SystemError, match="^Couldn't load data. Error: .*no such file a.csv$"):
        live.load(worker_file())
    assert live.proc_list == []


def test_kill_proc_ends_that_process_on_the_worker_and_drops_it(live, worker, sdk_logs):
    first = live.load(worker_file())
    second = live.load(worker_file())
    live.kill_proc(first.proc_id)
    assert kills(worker) == [first.proc_id]
    assert live.proc_list == [second] and not first.alive and second.alive


def test_kill_all_procs_ends_every_process_and_keeps_the_dead_ones_listed(live, worker, sdk_logs):
    dead = live.load(worker_file())
    dead.kill()
    live._Worker__proc_list.append(dead)  # ended and still listed, as after a heartbeat that gave up
    live_ones = [live.load(worker_file()), live.load(worker_file())]
    earlier = len(kills(worker))
    live.kill_all_procs()
    # Ended one by one, in list order (not asynchronously); the dead process sends nothing.
    assert kills(worker)[earlier:] == [p.proc_id for p in live_ones]
    assert live.proc_list == [dead]
    assert "Process is already dead" in messages(sdk_logs, "INFO")
    assert messages(sdk_logs, "INFO")[-1] == "Killed all processes"
