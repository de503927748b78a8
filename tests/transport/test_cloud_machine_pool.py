"""The cloud manager's pool of ready worker processes: first come first served per worker, flushes by worker
or of all, and the pool's lock."""

import types

import pytest

from norvanecore.cloud_machine import CloudManager

from node_helpers import timeouts_while_held


def client(name):
    """A pooled process client "A1": worker A, process id 1 (the pool reads only node.uuid and process_id)."""
    return types.SimpleNamespace(node=types.SimpleNamespace(uuid=name[0]), process_id=int(name[1:]), name=name)


def names(pool):
    return [c.name for c in pool]


def filled(*clients):
    manager = CloudManager()
    for name in clients:
        manager.add_to_webs_gateway_pool(client(name))
    return manager


def test_clients_are_added_in_order():
    manager = CloudManager()
    a1, b1 = client("A1"), client("B1")
    assert manager.add_to_webs_gateway_pool(a1) is None
    manager.add_to_webs_gateway_pool(b1)
    assert manager.webs_gateway_pool == [a1, b1]


@pytest.mark.parametrize(
    "pool, takes, given, remaining",
    [
        ([], ["A"], [None], []),
        (["B1"], ["A"], [None], ["B1"]),
        (["A1", "B1", "A2"], ["A"], ["A1"], ["B1", "A2"]),
        (["A1", "B1", "A2"], ["A", "A", "A"], ["A1", "A2", None], ["B1"]),
        (["A1", "B1", "A2"], ["B", "A"], ["B1", "A1"], ["A2"]),
    ],
)
def test_taking_the_first_client_of_a_worker(pool, takes, given, remaining):
    manager = filled(*pool)
    got = [manager.get_from_webs_gateway_pool(uuid) for uuid in takes]
    assert [c.name if c else None for c in got] == given
    assert names(manager.webs_gateway_pool) == remaining


def test_a_take_that_finds_nothing_keeps_the_pool_list():
    manager = filled("B1")
    pool = manager.webs_gateway_pool
    assert manager.get_from_webs_gateway_pool("A") is None and manager.webs_gateway_pool is pool


@pytest.mark.parametrize(
    "pool, uuid, flush_all, ids, remaining",
    [
        (["A1", "B1", "A2"], "A", False, [1, 2], ["B1"]),
        (["A3", "A1"], "A", False, [3, 1], []),
        (["B1"], "A", False, [], ["B1"]),
        ([], "A", False, [], []),
        (["A1", "B1"], "A", True, [], []),
        (["A1", "B1"], None, True, [], []),
    ],
)
def test_flushing(pool, uuid, flush_all, ids, remaining):
    manager = filled(*pool)
    assert manager.flush_webs_gateway_pool(uuid, flush_all=flush_all) == ids
    assert names(manager.webs_gateway_pool) == remaining


def test_flushing_without_a_worker_must_be_asked_for():
    manager = filled("A1")
    with pytest.raises(AssertionError) as error:
        manager.flush_webs_gateway_pool(None)
    assert str(error.value) == "If no node_uuid is provided flush_all=True must be explicitly set"
    assert names(manager.webs_gateway_pool) == ["A1"]


@pytest.mark.parametrize("operation", ["take", "flush"])
def test_a_failed_walk_leaves_the_pool_and_the_lock(operation):
    class Broken:
        @property
        def uuid(self):
            raise RuntimeError("no uuid")

    manager = filled("B1")
    manager.add_to_webs_gateway_pool(types.SimpleNamespace(node=Broken(), process_id=9, name="X9"))
    manager.add_to_webs_gateway_pool(client("A1"))
    with pytest.raises(RuntimeError, match="no uuid"):
        if operation == "take":
            manager.get_from_webs_gateway_pool("A")
        else:
            manager.flush_webs_gateway_pool("A")
    assert names(manager.webs_gateway_pool) == ["B1", "X9", "A1"]
    manager.add_to_webs_gateway_pool(client("C1"))  # the lock was released


def test_the_pool_lock_held_elsewhere_times_out():
    manager = filled("A1")
    calls = {
        "add": lambda: manager.add_to_webs_gateway_pool(client("B1")),
        "take": lambda: manager.get_from_webs_gateway_pool("A"),
        "flush": lambda: manager.flush_webs_gateway_pool("A"),
    }
    errors = timeouts_while_held(manager.webs_gateway_pool_lock, calls)
    assert set(errors) == set(calls)
    assert all(args == () and 2.9 <= waited < 6 for args, waited in errors.values())
    assert names(manager.webs_gateway_pool) == ["A1"]
    assert manager.get_from_webs_gateway_pool("A").name == "A1"
