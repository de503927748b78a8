"""Task runs of a region: a new worker for the one task (upload, start, wait), terminated however the run ends;
a task that ended in error raises once its worker is gone; and what the facade's run_task forwards."""

import os

import pytest

from norvanecore.region_hub import Region, regions

UPLOADED_TO = "/home/ubuntu/norvane/upload"


class TaskWorker:
    """A worker as a task run sees it: every call is recorded in `calls`; `fail` names the call that raises
    (RuntimeError "<name> failed"); `succeeds` is what check_task reports."""

    def __init__(self, calls, fail=None, succeeds=True):
        self.calls = calls
        self.fail = fail
        self.succeeds = succeeds
        self.name = "Worker-3"

    def _call(self, name, *args):
        self.calls.append((name,) + args)
        if self.fail == name:
            raise RuntimeError(name + " failed")

    def upload_files(self, source):
        self._call("upload_files", source)
        return UPLOADED_TO

    def run_task(self, task_file_path):
        self._call("run_task", task_file_path)
        return "task-1"

    def check_task(self, task_uuid):
        self._call("check_task", task_uuid)
        return self.succeeds

    def terminate(self):
        self._call("terminate")


@pytest.fixture
def launches(site_region, monkeypatch):
    """launches.worker is what Region.create_worker gives (None: no worker); launches.calls records the
    creation (as ("create_worker", region, worker_config)) and then the worker's calls."""

    class Launches:
        calls = []
        worker = TaskWorker(calls)

    def create_worker(self, worker_config=None, wait_until_ready=True):
        Launches.calls.append(("create_worker", self, worker_config))
        if Launches.worker == "raise":
            raise ConnectionError("no room for a worker")
        return Launches.worker

    monkeypatch.setattr(Region, "create_worker", create_worker)
    return Launches


@pytest.mark.parametrize("worker_config", [None, {"worker_size": "large"}, '{"worker_size": "large"}'])
@pytest.mark.parametrize(
    "file_name, task_file",
    [
        ("main.py", UPLOADED_TO + "/main.py"),
        ("jobs/main.py", UPLOADED_TO + "/jobs/main.py"),
        ("/opt/main.py", "/opt/main.py"),  # an absolute name is used unchanged
    ],
)
def test_a_task_runs_on_a_new_worker_that_is_then_terminated(
    site_region, launches, worker_config, file_name, task_file
):
    assert site_region.run_task("/local/code", file_name, worker_config) is None
    assert launches.calls == [
        ("create_worker", site_region, worker_config),
        ("upload_files", "/local/code"),
        ("run_task", os.path.join(UPLOADED_TO, file_name)),
        ("check_task", "task-1"),
        ("terminate",),
    ]
    assert launches.calls[2][1] == task_file


@pytest.mark.parametrize(
    "fail, made",
    [
        ("upload_files", ["upload_files"]),
        ("run_task", ["upload_files", "run_task"]),
        ("check_task", ["upload_files", "run_task", "check_task"]),
    ],
)
def test_a_failing_step_still_terminates_the_worker(site_region, launches, fail, made):
    launches.worker.fail = fail
    with pytest.raises(RuntimeError) as caught:
        site_region.run_task("/local/code", "main.py")
    assert str(caught.value) == fail + " failed"
    assert [c[0] for c in launches.calls] == ["create_worker"] + made + ["terminate"]


def test_further_arguments_are_ignored(site_region, launches):
    assert site_region.run_task("/local/code", "main.py", None, "more", verbose=True) is None
    assert launches.calls[0] == ("create_worker", site_region, None) and launches.calls[-1] == ("terminate",)


def test_a_task_that_ended_in_error_raises_after_the_worker_is_gone(site_region, launches):
    launches.worker.succeeds = False
    with pytest.raises(RuntimeError) as caught:
        site_region.run_task("/local/code", "jobs/main.py")
    assert str(caught.value) == "Task jobs/main.py ended in error on worker Worker-3"
    assert launches.calls[-1] == ("terminate",)


@pytest.mark.parametrize(
    "worker, error, message",
    [
        (None, SystemError, "Could not create worker"),
        ("raise", ConnectionError, "no room for a worker"),
    ],
)
def test_no_worker_leaves_nothing_to_terminate(site_region, launches, worker, error, message):
    launches.worker = worker
    with pytest.raises(error) as caught:
        site_region.run_task("/local/code", "main.py")
    assert str(caught.value) == message
    assert [c[0] for c in launches.calls] == ["create_worker"]


@pytest.mark.parametrize("succeeds", [True, False])
def test_a_failing_termination_is_what_the_caller_gets(site_region, launches, succeeds):
    launches.worker.fail, launches.worker.succeeds = "terminate", succeeds
    with pytest.raises(RuntimeError) as caught:
        site_region.run_task("/local/code", "main.py")
    assert str(caught.value) == "terminate failed"
    assert caught.value.__context__ is None


def test_a_termination_failing_after_a_step_failed_carries_that_failure(site_region, launches, monkeypatch):
    launches.worker.fail = "upload_files"

    def terminate(self):
        raise OSError("gone")

    monkeypatch.setattr(TaskWorker, "terminate", terminate)
    with pytest.raises(OSError) as caught:
        site_region.run_task("/local/code", "main.py")
    assert str(caught.value) == "gone"
    assert str(caught.value.__context__) == "upload_files failed"


def test_an_interrupted_wait_still_terminates_the_worker(site_region, launches, monkeypatch):
    def interrupted(self, task_uuid):
        self.calls.append(("check_task", task_uuid))
        raise KeyboardInterrupt

    monkeypatch.setattr(TaskWorker, "check_task", interrupted)
    with pytest.raises(KeyboardInterrupt):
        site_region.run_task("/local/code", "main.py")
    assert launches.calls[-1] == ("terminate",)


# ---------------------------------------------------------------------------------------------------------
# The facade
# ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("succeeds", [True, False])
def test_the_facade_runs_the_task_on_the_factorys_region(site, site_region, launches, succeeds):
    config = {"url": site.url, "email": "ada@example.com", "refresh_token": site_region.refresh_token}
    launches.worker.succeeds = succeeds
    if succeeds:
        assert regions.run_task("/local/code", "main.py", config, "ignored", also="ignored") is None
    else:
        with pytest.raises(RuntimeError):
            regions.run_task("/local/code", "main.py", config)
    [(_, region, given)] = [c for c in launches.calls if c[0] == "create_worker"]
    # A region of its own, made from the configuration, which also reaches the worker unchanged.
    assert region is not site_region and region == site_region and given is config
    assert launches.calls[-1] == ("terminate",)


# ---------------------------------------------------------------------------------------------------------
# End to end: a new Kubernetes worker of the region on the site's port 80 (the fake worker)
# ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def port80_region(region_site_port80, settings_home, hub, fake_clock):
    """A Region of "ada" at the site's port-80 address, the API hub's and the worker handle's sleeps only
    recorded, and no node manager of an earlier region of the same key cached."""
    from hub_nodes import Clock, remove

    from norvanecore import api_hub, worker_hub

    fake_clock(api_hub, Clock)
    fake_clock(worker_hub, Clock)
    refresh = region_site_port80.console.add_user("ada@example.com", "pw-ada", "ada")
    region = Region(url=region_site_port80.port80_url, email="ada@example.com", username="ada", refresh_token=refresh)
    remove(region.get_k8s_region())
    yield region
    remove(region.get_k8s_region())


@pytest.mark.parametrize("states, failed", [(["RUNNING", "SUCCESS"], False), (["RUNNING", "ERROR"], True)])
def test_a_task_run_on_a_new_worker_of_the_site(port80_region, region_site_port80, worker, tmp_path, states, failed):
    from peers.console_workers import Workers

    workers = Workers.of(region_site_port80.console)
    workers.play_states("PENDING", "RUNNING")
    worker.task_states = states
    code = tmp_path / "code"
    code.mkdir()
    (code / "main.py").write_bytes(b"print('hi')\n")
    if failed:
        with pytest.raises(RuntimeError) as caught:
            port80_region.run_task(str(code), "main.py")
        assert str(caught.value) == "Task main.py ended in error on worker Worker-1001"
    else:
        assert port80_region.run_task(str(code), "main.py") is None
    # The folder goes into the upload folder; the file is run from there.
    worker.wait_uploads(1)
    with open(worker.disk_path(UPLOADED_TO + "/code/main.py"), "rb") as f:
        assert f.read() == b"print('hi')\n"
    [started] = worker.calls("RunTask")
    assert started.fields["task_file_path"] == UPLOADED_TO + "/code/main.py"
    assert len(worker.calls("CheckTaskState")) == 2
    # The worker is terminated and gone from the region's cache.
    [(instance_id, reason)] = workers.terminated
    assert reason == "sdk_requested"
    assert port80_region._Region__worker_list == []
