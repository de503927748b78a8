"""Refreshing a node list from the provider and by pinging the fake worker: who is pinged, what a machine that
answers (or does not) is stored with, process ids carried over, and failures as error results."""

import socket

import pytest
from node_helpers import local_node, scripted_manager

from norvanecore.cloud_spec import NodeState
from norvanecore.core_spec import CoreSpec, OPResult


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(CoreSpec, "RETRY_AFTER_CONNECTION_REFUSED", 1)
    monkeypatch.setattr(CoreSpec, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)


@pytest.fixture
def up(worker, monkeypatch):
    """The fake worker's TLS port: a ping without a process id goes to a machine's own port, over TLS."""
    from norvanecore.core_settings import core_settings_glbl

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    return worker.tls_port


@pytest.fixture
def silent_port():
    """A port on 127.0.0.1 that nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_refresh_pings_running_machines_and_carries_process_ids(worker, up, silent_port):
    listing_result = OPResult(success=True, msg="listed")
    new = [
        local_node("i-up", up),
        local_node("i-down", silent_port),
        local_node("i-starting", up, state=NodeState.STARTING),
        local_node("i-stopped", up, state=NodeState.STOPPED),
        local_node("i-up", up, process_ids=[1]),
        local_node("i-new", silent_port, process_ids=[5]),
    ]
    manager = scripted_manager(lambda: (new, listing_result))
    manager.set_node_list(
        [
            local_node("i-up", up, process_ids=[3, 7]),
            local_node("i-down", silent_port),
            local_node("i-gone", silent_port, process_ids=[2]),
        ]
    )

    assert manager.refresh_node_list() is listing_result
    stored = manager.get_node_list()
    assert [n.instance_id for n in stored] == ["i-up", "i-down", "i-starting", "i-stopped", "i-up", "i-new"]
    assert [n.ready for n in stored] == [True, False, False, False, True, False]
    assert stored[0].system_stat == worker.system_stat and stored[0].version == worker.version
    assert [n.system_stat for n in stored[1:4]] == [None, None, None]
    assert [n.process_id_list for n in stored] == [[3, 7], [], [], [], [3, 7], [5]]
    # Each matching record got a list of its own.
    assert new[0].process_id_list is not new[4].process_id_list
    assert worker.request_names().count("Ping") == 2


@pytest.mark.parametrize(
    "listing, stored",
    [
        (lambda: (None, OPResult(error=True, msg="no listing")), ["i-old"]),
        (lambda: ([], OPResult(success=True)), []),
    ],
)
def test_the_listing_decides_what_is_stored(listing, stored):
    manager = scripted_manager(listing)
    manager.set_node_list([local_node("i-old", 1)])
    result = manager.refresh_node_list()
    assert result.msg == listing()[1].msg
    assert [n.instance_id for n in manager.get_node_list()] == stored


def test_a_failed_refresh_is_an_error_result_and_leaves_the_list(core_logs):
    def listing():
        raise RuntimeError("provider down")

    manager = scripted_manager(listing)
    manager.set_node_list([local_node("i-old", 1)])
    result = manager.refresh_node_list()
    assert result.error
    assert result.msg == "Error occurred while refreshing Worker list\n\nRuntimeError occurred: provider down"
    assert "provider down" in result.msgs
    assert [n.instance_id for n in manager.get_node_list()] == ["i-old"]
    record = [r for r in core_logs.records if r.getMessage() == "Error occurred while refreshing Worker list"]
    assert record and record[0].levelname == "DEBUG" and record[0].exc_info[0] is RuntimeError


def test_refresh_node_stores_a_machine_that_answers_as_ready(worker, up):
    manager = scripted_manager()
    node = local_node("i-1", up, state=NodeState.STOPPED)
    manager.set_node_list([local_node("i-0", 1), local_node("i-1", 1)])
    result = manager.refresh_node(node)
    assert result.success and result.msg is None
    assert node.ready is True and node.system_stat is None
    stored = manager.get_node_list()
    assert [n.instance_id for n in stored] == ["i-0", "i-1"]
    assert stored[1].ready is True and stored[1].system_stat == worker.system_stat
    assert stored[1].port == up
    assert worker.request_names() == ["Ping", "GetSystemStat"]


@pytest.mark.parametrize("was_ready", [False, True])
def test_refresh_node_of_a_silent_machine_keeps_the_callers_flag(silent_port, was_ready):
    manager = scripted_manager()
    node = local_node("i-1", silent_port)
    node.ready = was_ready
    result = manager.refresh_node(node)
    assert result.success and node.ready is was_ready
    [stored] = manager.get_node_list()
    assert stored.ready is was_ready and stored.system_stat is None


def test_a_failed_node_refresh_is_an_error_result(core_logs):
    class Uncopyable:
        def __deepcopy__(self, memo):
            raise RuntimeError("cannot copy")

    result = scripted_manager().refresh_node(Uncopyable())
    assert result.error and result.msg == "Error occurred while refreshing Worker\n\nRuntimeError occurred: cannot copy"
    assert any(r.getMessage() == "Error occurred while refreshing Worker" and r.exc_info for r in core_logs.records)


def test_the_list_lock_is_free_while_the_provider_lists():
    seen = []

    def listing():
        seen.append([n.instance_id for n in manager.get_node_list()])  # would wait 3 s and fail if held
        return [local_node("i-new", 1, state=NodeState.STOPPED)], OPResult(success=True)

    manager = scripted_manager(lambda: listing())
    manager.set_node_list([local_node("i-old", 1)])
    assert manager.refresh_node_list().success
    assert seen == [["i-old"]] and [n.instance_id for n in manager.get_node_list()] == ["i-new"]
