"""Regions whose provider is scripted, and a clock that only pretends to wait, for the API hub's launch,
readiness and lifecycle tests.

The scripted node manager is cached in `cloud_manager_glbl` for a region of its own, so the hub reaches it
through the real cloud manager: launch, listing, start, stop and terminate answer as the test says, and
the node list, its refresh (which pings running workers) and the lookups are the real ones."""

import copy
import itertools

import pytest
from fake_clock import FakeClock

_numbers = itertools.count(1)


class Clock(FakeClock):
    """Stands in for the hub module's `time`: sleep() records the seconds and moves the clock on by them plus
    `extra` (the time a poll's refresh would take); monotonic() reads it. Its wall clock `time()` runs
    backwards, as a clock set back while waiting would."""

    def __init__(self, extra=0.0):
        super().__init__(now=5000.0, extra=extra)

    perf_counter = FakeClock.monotonic

    def time(self):
        return 10_000.0 - self.now


def provider_class():
    from norvanecore.cloud_machine import NodeManager
    from norvanecore.core_spec import OPResult

    class Provider(NodeManager):
        """A node manager whose provider is scripted. Each listing gives the next list of `listings` (the
        last one again once they run out; copies, as a provider makes new records); every provider call is
        recorded in `calls` as (operation, keywords)."""

        def __init__(self, region):
            super().__init__(region)
            self.calls = []
            self.listings = [[]]
            self.listed = 0
            self.templates = ([], OPResult(success=True))
            self.launched = (None, OPResult(success=True))
            self.terminated = OPResult(success=True)

        def _record(self, operation, **keywords):
            self.calls.append((operation, keywords))

        def operations(self):
            return [name for name, _ in self.calls]

        def launch_node(
            self,
            instance_type_def,
            instance_config,
            auth=None,
            username=None,
            dry_run=False,
            wait_until_cloud_provider_ready=False,
            auto_shut_down_minutes=None,
            additional_params=None,
        ):
            self._record(
                "launch_node",
                instance_type_def=instance_type_def,
                instance_config=instance_config,
                auth=auth,
                username=username,
                dry_run=dry_run,
                wait_until_cloud_provider_ready=wait_until_cloud_provider_ready,
                auto_shut_down_minutes=auto_shut_down_minutes,
                additional_params=additional_params,
            )
            if isinstance(self.launched, Exception):
                raise self.launched
            return self.launched

        def list_instances(self):
            listing = self.listings[min(self.listed, len(self.listings) - 1)]
            self.listed += 1
            return copy.deepcopy(listing), OPResult(success=True)

        def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
            self._record(
                "start_node",
                instance_id=instance_id,
                wait_until_cloud_provider_ready=wait_until_cloud_provider_ready,
                reboot=reboot,
            )

        def stop_node(self, instance_id):
            self._record("stop_node", instance_id=instance_id)

        def terminate_node(self, instance_id, stop_reason=None):
            self._record("terminate_node", instance_id=instance_id, stop_reason=stop_reason)
            return self.terminated

        def list_instance_templates(self, is_public=True):
            self._record("list_instance_templates", is_public=is_public)
            return self.templates

        def list_instance_types(self):
            return [], OPResult(success=True)

    return Provider


def region_of(kind="AWS"):
    """A region of its own for one test: "AWS" (an AWSRegion), "local" (neither AWS nor Kubernetes) or
    "container" (a local container region)."""
    from norvanecore.cloud_spec import AWSRegion, CloudRegion

    name = f"test-{next(_numbers)}"
    if kind == "AWS":
        return AWSRegion(name, "Test " + name, name)
    if kind == "local":
        return CloudRegion("local", name, "Test " + name, name)

    class ContainerRegion(CloudRegion):
        is_local_container = True

    return ContainerRegion("local", name, "Test " + name, name)


def scripted_provider(region):
    """The scripted node manager, cached in cloud_manager_glbl for `region` until remove(region)."""
    from norvanecore.cloud_machine import cloud_manager_glbl

    provider = provider_class()(region)
    cloud_manager_glbl._cache_node_manager(region, provider)
    return provider


def remove(region):
    from norvanecore.cloud_machine import cloud_manager_glbl

    with cloud_manager_glbl._node_manager_hashset_lock:
        cloud_manager_glbl._node_manager_hashset.pop(region.hash_key, None)


@pytest.fixture
def provider():
    """A scripted node manager of an AWS region of its own (provider.region)."""
    region = region_of("AWS")
    yield scripted_provider(region)
    remove(region)


def k8s_node(instance_id, port, state, dns_address="localhost"):
    """A Kubernetes worker record reached at dns_address:port over TLS (a port other than 80 and 50000)."""
    from norvanecore.cloud_spec import K8sCloudMachine

    from gateway_helpers import Tokens

    return K8sCloudMachine(
        None,
        instance_id,
        None,
        "uuid-" + instance_id,
        "worker-" + instance_id,
        dns_address,
        Tokens(),
        port=port,
        state=state,
    )


def _k8s_region_at(url, console, monkeypatch):
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_spec import K8sRegion
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    token = console.issue_access("ada", lifetime=10**6)
    region = K8sRegion(k8s_config=K8sConfig(host_url=url, access_token=token))
    remove(region)
    yield region
    remove(region)


@pytest.fixture
def k8s_region(console, monkeypatch):
    """A Kubernetes region on the fake console (user "ada"); its node manager is dropped from the cloud
    manager's cache afterwards."""
    yield from _k8s_region_at(console.url, console, monkeypatch)


@pytest.fixture
def k8s_region_port80(region_site_port80, console, monkeypatch):
    """The same region on the region site at "http://127.0.0.1" (port 80), where the Kubernetes workers it
    launches are reached too (the worker's host is the region's host DNS name)."""
    yield from _k8s_region_at(region_site_port80.port80_url, console, monkeypatch)


def console_workers(console):
    from peers.console_workers import Workers

    return next(g for g in console.groups if isinstance(g, Workers))


@pytest.fixture
def clock(fake_clock):
    """The hub module's clock replaced by a Clock: nothing really sleeps."""
    from norvanecore import api_hub

    return fake_clock(api_hub, Clock)
