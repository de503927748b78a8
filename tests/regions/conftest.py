"""What the region tests share: a region double (the handles' only call back is remove_worker_from_cache), a
Kubernetes region logged in to the fake console with a worker it runs, and worker handles made against them;
for the region module, the clock of the cached lists (its home, fake region site and signed-in users are the
shared fixtures of tests/region_fixtures.py). The API hub's fixtures and machine builders of tests/transport and
the process helpers of tests/worksheets are imported as plain modules."""

import os
import sys

import pytest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "transport"))
sys.path.insert(0, os.path.join(here, "..", "worksheets"))
sys.path.insert(0, here)

from process_helpers import hub  # noqa: E402,F401  (api_hub_glbl on its own cloud manager, its threads joined)
from worker_helpers import RegionDouble, machine  # noqa: E402


@pytest.fixture
def region():
    return RegionDouble()


@pytest.fixture
def k8s_region(console, monkeypatch):
    """A Kubernetes region logged in to the fake console (its access token cache emptied)."""
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_spec import K8sRegion
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    token = console.issue_access("ada", lifetime=10**6)
    return K8sRegion(k8s_config=K8sConfig(host_url=console.url, access_token=token))


@pytest.fixture
def console_machine(console, k8s_region, hub):
    """console_machine(**fields): a worker that the fake console runs, as a machine record of k8s_region."""
    from peers.console_workers import Workers

    workers = Workers.of(console)

    def make(**fields):
        record = machine(k8s_region, **fields)
        workers.add_worker(instance_id=record.instance_id, name=record.name, state="RUNNING")
        return record

    make.terminated = lambda: list(workers.terminated)
    return make


@pytest.fixture
def make_worker(region):
    """make_worker(node=None): Worker(region) with the machine record assigned (none when node is None)."""
    from norvanecore.worker_hub import Worker

    def make(node=None):
        handle = Worker(region)
        if node is not None:
            handle.assign_node(node)
        return handle

    return make


# --- the region module ---------------------------------------------------------------------------------------


@pytest.fixture
def clock(stopped_datetime):
    """The region module's local time, stopped (fake_clock.StoppedClock: `at`, advance(seconds))."""
    from norvanecore import region_hub

    return stopped_datetime(region_hub)
