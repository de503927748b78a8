"""What the worker handle tests share as plain code: the region double, machine records and log texts."""

import itertools


class RegionDouble:
    """A region as far as a worker handle sees it: `workers` is its cached worker list and
    `remove_worker_from_cache` replaces it by the handles of another name (any letter case), as a region
    does; `removed` records the names asked for. `refuse` (an exception) makes the removal raise it."""

    def __init__(self, *workers):
        self.workers = list(workers)
        self.removed = []
        self.refuse = None

    def remove_worker_from_cache(self, worker_name):
        self.removed.append(worker_name)
        if self.refuse is not None:
            raise self.refuse
        from norvanecore.util import NvxList

        kept = NvxList()
        for worker in self.workers:
            if str(worker.name).lower() != str(worker_name).lower():
                kept.append(worker)
        self.workers = kept


def messages(logs, level=None):
    """The texts of the captured "norvane.core.sdk" records (caplog also takes other loggers' records, the
    fake worker's among them), at one level name ("INFO") or all."""
    return [
        r.getMessage() for r in logs.records if r.name == "norvane.core.sdk" and (level is None or r.levelname == level)
    ]


_numbers = itertools.count(1)


def machine(region=None, instance_id=None, name=None, state=None, **fields):
    """A Kubernetes machine record with figures (type "small", 8 GB, 2 CPUs, no GPU), RUNNING unless told."""
    from gateway_helpers import Tokens

    from norvanecore.cloud_spec import CloudInstanceTypeDef, K8sCloudMachine, NodeState

    number = next(_numbers)
    kind = CloudInstanceTypeDef(
        "K8S", fields.pop("instance_type", "small"), 1.0, 2.0, 8.0, 0.0, None, None, [], [], 0.0
    )
    return K8sCloudMachine(
        region,
        f"wn-{number}" if instance_id is None else instance_id,
        kind,
        f"uuid-{number}",
        f"pod-{number}" if name is None else name,
        fields.pop("dns_address", "127.0.0.1"),
        Tokens(),
        state=state or NodeState.RUNNING,
        **fields,
    )
