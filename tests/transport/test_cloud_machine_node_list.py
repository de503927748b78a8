"""The node list of a node manager: copies in and out, first match wins, replacement in place, state changes,
and the 3-second lock."""

import threading
import time

import pytest
from node_helpers import aws_node, held_elsewhere, scripted_manager

from norvanecore.cloud_spec import AWSCloudMachine, NodeState


@pytest.fixture
def manager():
    return scripted_manager()


def ids(manager):
    return [n.instance_id for n in manager.get_node_list()]


def test_a_new_manager_holds_the_region_and_an_empty_list(manager):
    from norvanecore.core_settings import core_settings_glbl

    assert manager.region == "region" and manager.core_settings is core_settings_glbl
    assert manager.logger.name == "norvane.core"
    assert type(manager._NodeManager__node_list_lock) is type(threading.Lock())
    assert manager.get_node_list() == []
    assert manager.find_node_by_instance_id("i-1") is None and manager.find_node_by_uuid("u") is None
    assert manager.get_ready_node_next_in_line() is None
    manager.change_node_state("i-1", NodeState.STOPPING)
    assert manager.get_node_list() == []
    manager.set_node(aws_node("i-1"))
    assert ids(manager) == ["i-1"]


def test_records_go_in_and_come_out_as_copies(manager):
    given = [aws_node("i-1"), aws_node("i-2")]
    manager.set_node_list(given)
    given[0].name = "changed after storing"
    given.append(aws_node("i-3"))
    node = aws_node("i-4")
    manager.set_node(node)
    node.process_id_list.append(9)

    listed = manager.get_node_list()
    assert [n.instance_id for n in listed] == ["i-1", "i-2", "i-4"]
    assert listed[0].name == "worker-i-1" and listed[2].process_id_list == []
    assert all(type(n) is AWSCloudMachine for n in listed)

    listed[0].name = "changed after reading"
    listed[0].region.name = "eu-west-1"
    listed.pop()
    for found in (manager.find_node_by_instance_id("i-2"), manager.find_node_by_uuid("uuid-i-2")):
        found.process_id_list.append(1)
    again = manager.get_node_list()
    assert [n.instance_id for n in again] == ["i-1", "i-2", "i-4"]
    assert again[0].name == "worker-i-1" and again[0].region.name == "us-east-1"
    assert again[1].process_id_list == []


def test_set_node_replaces_in_place_or_appends(manager):
    manager.set_node_list([aws_node("i-1"), aws_node("i-2"), aws_node("i-3")])
    replacement = aws_node("i-2")
    replacement.name = "replaced"
    manager.set_node(replacement)
    manager.set_node(aws_node("i-9"))
    assert ids(manager) == ["i-1", "i-2", "i-3", "i-9"]
    assert manager.get_node_list()[1].name == "replaced"
    manager.set_node_list([])
    assert manager.get_node_list() == []


def test_duplicates_first_match_wins(manager):
    first, second = aws_node("i-1", uuid="u-1"), aws_node("i-1", uuid="u-2")
    manager.set_node_list([first, second])
    assert manager.find_node_by_instance_id("i-1").uuid == "u-1"

    manager.change_node_state("i-1", NodeState.STOPPED, ready=True)
    states = [(n.state, n.ready) for n in manager.get_node_list()]
    assert states == [(NodeState.STOPPED, True), (NodeState.RUNNING, False)]

    replacement = aws_node("i-1", uuid="u-3")
    manager.set_node(replacement)
    assert [n.uuid for n in manager.get_node_list()] == ["u-3", "u-2"]


def test_the_first_ready_node_comes_back_until_it_stops(manager):
    manager.set_node_list([aws_node("i-1"), aws_node("i-2", ready=True), aws_node("i-3", ready=True)])
    assert [manager.get_ready_node_next_in_line().instance_id for _ in range(3)] == ["i-2"] * 3
    manager.change_node_state("i-2", NodeState.STOPPING)
    stopped = manager.find_node_by_instance_id("i-2")
    assert stopped.state == NodeState.STOPPING and stopped.ready is False
    assert manager.get_ready_node_next_in_line().instance_id == "i-3"


class Uncopyable:
    instance_id = "i-x"

    def __deepcopy__(self, memo):
        raise RuntimeError("cannot copy")


def test_a_failed_copy_changes_nothing_and_frees_the_lock(manager):
    manager.set_node_list([aws_node("i-1")])
    with pytest.raises(RuntimeError, match="cannot copy"):
        manager.set_node_list([aws_node("i-2"), Uncopyable()])
    with pytest.raises(RuntimeError, match="cannot copy"):
        manager.set_node(Uncopyable())
    assert ids(manager) == ["i-1"]


def test_the_list_lock_times_out_after_three_seconds(manager):
    manager.set_node_list([aws_node("i-1")])
    with held_elsewhere(manager._NodeManager__node_list_lock):
        start = time.monotonic()
        with pytest.raises(TimeoutError) as raised:
            manager.set_node(aws_node("i-2"))
        waited = time.monotonic() - start
    assert 2.9 <= waited < 3.5 and raised.value.args == ()
    assert ids(manager) == ["i-1"]
