"""The fake worker's processes: the tests of process creation and kills rely on where each request is
answered and on what it records."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transport"))
from gateway_helpers import local_machine  # noqa: E402


def _client(process_id):
    from norvanecore.webs_gateway import WebSocketClient

    return WebSocketClient(local_machine(), process_id=process_id)


def test_created_processes_are_served_at_50000_plus_id_with_the_same_ids_in_every_test(worker_processes):
    from norvanecore.api_def import CreateProcessRequest, PingRequest

    replies = [_client(0).api_get_response(CreateProcessRequest()) for _ in range(2)]
    ids = [r.process_id for r in replies]
    assert ids == worker_processes.created and len(set(ids)) == 2 and 0 not in ids
    assert [r.os_pid for r in replies] == [30000 + i for i in ids]
    assert all(_client(i).api_get_op_result(PingRequest()).success for i in ids)
    assert [(c.process_id, c.name) for c in worker_processes.calls()] == [
        (0, "CreateProcess"), (0, "CreateProcess"), (ids[0], "Ping"), (ids[1], "Ping")]
    worker_processes.reset()
    assert _client(0).api_get_response(CreateProcessRequest()).process_id == ids[0]


def test_the_os_pid_can_be_left_out_and_only_process_zero_creates(worker_processes):
    from norvanecore.api_def import CreateProcessRequest

    worker_processes.report_os_pid = False
    assert "os_pid" not in _client(0).api_get_response(CreateProcessRequest()).model_fields_set
    refused = _client(worker_processes.process_id).api_get_response(CreateProcessRequest()).op_result
    assert refused.error and refused.msg == "CreateProcess is answered by process 0"


@pytest.mark.parametrize("named, success", [("own", True), ("other", False)])
def test_a_kill_is_answered_only_by_the_process_it_names(worker, named, success):
    from norvanecore.api_def import KillProcessRequest

    process_id = worker.process_id if named == "own" else worker.process_id + 1
    result = _client(worker.process_id).api_get_op_result(KillProcessRequest(process_id=process_id, process_uuid="u-1"))
    assert result.success is success
    [call] = worker.wait_calls("KillProcess")
    assert call.fields == {"process_id": process_id, "process_uuid": "u-1"}
    assert call.path == f"/w{worker.process_id}/"
    assert [len(c.calls) for c in worker.connections] == [1]
