"""What the process-handle tests share: a worker double that owns handles as a worker does, a region double,
and a factory of handles for the fake worker's machine that kills every handle it made when the test ends, so
no heartbeat thread outlives a test.

    from proc_helpers import WorkerDouble, RegionDouble, procs, records   # fixtures: import by name

    def test_x(procs, worker):
        proc = procs.make()                  # a new handle: not alive, no gateway
        proc = procs.make(connected=True)    # a gateway to the fake worker's process and alive, as after a load
        procs.created                        # [(node, pool)] of every process api_hub_glbl was asked to create
"""

import threading

import pytest

from manager_helpers import local_machine


class RegionDouble:
    """A worker's region: hands out `token` for a model API and records each request (api_url, for_upload)."""

    def __init__(self, token="model-session-token"):
        self.token = token
        self.calls = []

    def get_model_api_session_token(self, api_url, for_upload=False):
        self.calls.append((api_url, for_upload))
        return self.token


class WorkerDouble:
    """The worker that owns the handles: its list (proc_list is a copy, as the worker's is), the removal a kill
    calls (recorded in `removed`), and its region."""

    def __init__(self, region=None):
        self.region = region if region is not None else RegionDouble()
        self._procs = []
        self.removed = []

    @property
    def proc_list(self):
        return list(self._procs)

    def add(self, proc):
        self._procs.append(proc)

    def remove_proc_from_cache(self, proc_id):
        self.removed.append(proc_id)
        self._procs = [p for p in self._procs if p.proc_id != proc_id]


class Procs:
    def __init__(self, fake_worker):
        self.fake_worker = fake_worker
        self.made = []
        self.created = []
        self.before = set(threading.enumerate())

    def gateway(self, node=None):
        """A client of the fake worker's process, as the worksheet manager keeps it after creating the process."""
        from norvanecore.webs_gateway import WebSocketClient

        return WebSocketClient(node or local_machine(), process_id=self.fake_worker.process_id)

    def make(self, connected=False, node="local", worker=None):
        """A Process for `node` (default: a local machine record reaching the fake worker) owned by `worker`
        (default: a new WorkerDouble that lists it). connected: the handle gets a gateway to the fake worker's
        process and is alive, as a completed load leaves it, but without a heartbeat."""
        from norvanecore.proc_hub import Process

        node = local_machine() if node == "local" else node
        owner = worker if worker is not None else WorkerDouble()
        proc = Process(node=node, worker=owner)
        self.made.append(proc)
        if isinstance(owner, WorkerDouble):
            owner.add(proc)
        if connected:
            proc.sheet_hub.webs_gateway = self.gateway(node)
            proc.alive = True
        return proc

    def finish(self):
        from norvanecore.api_hub import APIHub

        for proc in self.made:
            try:
                if proc.alive:
                    proc.kill()
            except Exception:
                pass
            proc.alive = False
        # Heartbeats end once their handle is not alive; asynchronous kills once sent.
        for thread in threading.enumerate():
            owner = getattr(getattr(thread, "_target", None), "__self__", None)
            if thread not in self.before and (owner in self.made or isinstance(owner, APIHub)):
                thread.join(10)
        for proc in self.made:
            gateway = proc.sheet_hub.webs_gateway if proc.sheet_hub is not None else None
            if gateway is not None:
                gateway.disconnect()
            # A double's list and its handle hold each other: left so, the handle's finaliser would run at a later
            # collection, inside another test, and its "Process is already dead" would be among that test's records.
            if isinstance(proc.worker, WorkerDouble):
                proc.worker._procs = [p for p in proc.worker._procs if p is not proc]
        left = [
            t.name for t in threading.enumerate() if getattr(getattr(t, "_target", None), "__self__", None) in self.made
        ]
        assert not left, f"threads of process handles still running: {left}"


@pytest.fixture
def procs(worker, monkeypatch):
    """The factory of handles (see the module's text). api_hub_glbl runs on a cloud manager of its own and its
    create_process hands out clients of the fake worker's process, so a load reaches the fake worker without a
    process-creating service on port 50000."""
    from norvanecore.api_hub import api_hub_glbl
    from norvanecore.cloud_machine import CloudManager
    from norvanecore.core_spec import OPResult

    factory = Procs(worker)
    monkeypatch.setattr(api_hub_glbl, "cloud_manager", CloudManager())

    def create_process(node=None, pool=True):
        factory.created.append((node, pool))
        return factory.gateway(node), worker.process_id, OPResult(success=True)

    monkeypatch.setattr(api_hub_glbl, "create_process", create_process)
    yield factory
    factory.finish()


def records(logs):
    """(level name, message) of every record of the handles' logger, oldest first (the fake worker's own
    server records are left out)."""
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == "norvane.core.sdk"]
