"""WebsGatewayManager: one reusable process per worker, a full worker refused, the held client reused only
once it has connected and closed again, and the kills of delete and delete_async."""

import types

import pytest
from process_helpers import at, confirmed, created, hub, node, paths, sent, wait_for  # noqa: F401

from norvanecore.api_hub import WebsGatewayManager
from norvanecore.core_spec import OPResult

CAPACITY = "Worker {} does not have any free process capacity left. Please view details for more info."
DETAILS = (
    "One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore tab\n"
    "- Restart the app\n- Create a new Worker\n- Use larger Workers with more capacity"
)


class Hub:
    """A stand-in for api_hub_glbl that records the calls and answers create_process by script."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def create_process(self, *args, **kwargs):
        self.calls.append(("create_process", args, kwargs))
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    def kill_process(self, *args, **kwargs):
        self.calls.append(("kill_process", args, kwargs))
        return OPResult(success=True)


@pytest.fixture
def record():
    from norvanecore.cloud_spec import LocalCloudMachine

    machine = LocalCloudMachine(instance_id="i-9", uuid="uuid-9", name="ada-worker", dns_address="127.0.0.1")
    return machine


def client_of(machine, process_id, connected=None):
    """A client of the record; `connected` None: it never connected, else its connection object's flag."""
    from norvanecore.webs_gateway import WebSocketClient

    c = WebSocketClient(machine, process_id)
    if connected is not None:
        c.webs = types.SimpleNamespace(connected=connected)
    return c


def debug_lines(core_logs):
    return [r.getMessage() for r in core_logs.records if r.levelname == "DEBUG"]


def with_stat(machine, most, used):
    machine.system_stat = {"MAX_PROCESS_COUNT": most, "PROCESS_MEMORY_LIST": [{}] * used}


def test_the_worker_must_be_given():
    with pytest.raises(AssertionError, match="^Worker must be provided to create webs_gateway$"):
        WebsGatewayManager(None)


@pytest.mark.parametrize(
    "held, answer, returned, kills, creates, kept",
    [
        # none held: a new process, held from now on
        (None, "new", "new", 0, 1, "new"),
        # held, connected once and closed: handed out again, nothing else happens
        (False, None, "held", 0, 0, "held"),
        # held, never connected: killed and replaced
        ("never", "new", "new", 1, 1, "new"),
        # held, connection open: killed and replaced
        (True, "new", "new", 1, 1, "new"),
        # the worker refuses the new process: its result, the killed client still held
        (True, "refused", None, 1, 1, "held"),
    ],
)
def test_states(monkeypatch, record, core_logs, held, answer, returned, kills, creates, kept):
    from norvanecore import api_hub

    new = client_of(record, 12)
    refusal = OPResult(error=True, msg="worker full")
    answers = {"new": (new, 12, OPResult(success=True)), "refused": (None, None, refusal), None: None}
    stand_in = Hub([answers[answer]])
    monkeypatch.setattr(api_hub, "api_hub_glbl", stand_in)
    manager = WebsGatewayManager(record)
    old = None
    if held is not None:
        old = client_of(record, 7, None if held == "never" else held)
        manager._webs_gateway = old
    clients = {"new": new, "held": old, None: None}

    client, result = manager.get_webs_gateway()
    assert client is clients[returned] and manager._webs_gateway is clients[kept]
    if answer == "refused":
        assert result is refusal
    else:
        assert result.success and result.msg is None
    assert [c for c in stand_in.calls if c[0] == "kill_process"] == [
        ("kill_process", (), {"node": record, "process_id": 7})
    ] * kills
    assert [c for c in stand_in.calls if c[0] == "create_process"] == [("create_process", (record,), {})] * creates
    lines = debug_lines(core_logs)
    if returned == "held":
        assert lines == ["Using existing process for Worker: i-9 - process id: 7 - class: WebsGatewayManager"]
    elif returned == "new":
        assert lines == ["New process for Worker: i-9 - process id: 12 - class: WebsGatewayManager"]
    else:
        assert lines == []


@pytest.mark.parametrize("most, used", [(2, 2), (1, 3)])
def test_a_full_worker_gets_nothing_not_even_the_held_client(monkeypatch, record, most, used):
    from norvanecore import api_hub

    stand_in = Hub([])
    monkeypatch.setattr(api_hub, "api_hub_glbl", stand_in)
    with_stat(record, most, used)
    manager = WebsGatewayManager(record)
    held = manager._webs_gateway = client_of(record, 7, False)
    client, result = manager.get_webs_gateway()
    assert client is None and result.error
    assert (result.msg, result.details) == (CAPACITY.format("ada-worker"), DETAILS)
    assert stand_in.calls == [] and manager._webs_gateway is held


def test_free_capacity_and_an_unknown_one_pass(monkeypatch, record):
    from norvanecore import api_hub

    new = client_of(record, 12)
    stand_in = Hub([(new, 12, OPResult(success=True))] * 2)
    monkeypatch.setattr(api_hub, "api_hub_glbl", stand_in)
    assert record.free_process_count is None
    assert WebsGatewayManager(record).get_webs_gateway()[0] is new
    with_stat(record, 3, 2)
    assert WebsGatewayManager(record).get_webs_gateway()[0] is new


def test_a_failing_capacity_test_is_logged_and_passes(monkeypatch, record, core_logs):
    from norvanecore import api_hub

    class Odd(type(record)):
        @property
        def free_process_count(self):
            raise KeyError("MAX_PROCESS_COUNT")

    odd = Odd(instance_id="i-9", uuid="uuid-9", name="ada-worker", dns_address="127.0.0.1")
    new = client_of(odd, 12)
    monkeypatch.setattr(api_hub, "api_hub_glbl", Hub([(new, 12, OPResult(success=True))]))
    assert WebsGatewayManager(odd).get_webs_gateway()[0] is new
    (record_,) = [r for r in core_logs.records if r.getMessage() == "Could not check for free processes"]
    assert record_.levelname == "ERROR" and record_.exc_info[0] is KeyError


@pytest.mark.parametrize("failure", [SystemError("Could not create Node worker"), ValueError("odd")])
def test_an_error_becomes_the_capacity_result_with_the_error(monkeypatch, record, failure):
    from norvanecore import api_hub

    monkeypatch.setattr(api_hub, "api_hub_glbl", Hub([failure]))
    client, result = WebsGatewayManager(record).get_webs_gateway()
    assert client is None and result.error
    described = f"{type(failure).__name__} occurred: {failure}"
    assert result.msg == CAPACITY.format("ada-worker") + "\n\n" + described
    assert result.details.startswith(DETAILS + "\n\n" + described + "\n\nTraceback")


def test_an_unreadable_name_reaches_the_caller(monkeypatch, record):
    from norvanecore import api_hub

    class Nameless(type(record)):
        @property
        def name(self):
            raise LookupError("no name")

        @name.setter
        def name(self, value):
            pass

    stand_in = Hub([])
    monkeypatch.setattr(api_hub, "api_hub_glbl", stand_in)
    with pytest.raises(LookupError):
        WebsGatewayManager(Nameless(instance_id="i-9", dns_address="127.0.0.1")).get_webs_gateway()
    assert stand_in.calls == []


@pytest.mark.parametrize(
    "operation, kill_async, text",
    [
        ("delete", False, "Killing process id sync: 7 @ worker.uuid: uuid-9"),
        ("delete_async", True, "Killing process id async: 7 @ worker.uuid: uuid-9"),
    ],
)
def test_delete_kills_the_held_process_and_keeps_the_reference(
    monkeypatch, record, core_logs, operation, kill_async, text
):
    from norvanecore import api_hub

    stand_in = Hub([])
    monkeypatch.setattr(api_hub, "api_hub_glbl", stand_in)
    manager = WebsGatewayManager(record)
    getattr(manager, operation)()
    assert stand_in.calls == [] and debug_lines(core_logs) == []

    held = manager._webs_gateway = client_of(record, 7)
    assert getattr(manager, operation)() is None
    assert getattr(manager, operation)() is None
    assert stand_in.calls == [("kill_process", (), {"node": record, "process_id": 7, "kill_async": kill_async})] * 2
    assert debug_lines(core_logs) == [text, text] and manager._webs_gateway is held


def test_a_failed_kill_is_logged_not_raised(monkeypatch, record, core_logs):
    from norvanecore import api_hub

    class Broken(Hub):
        def kill_process(self, *args, **kwargs):
            raise ConnectionError("gone")

    monkeypatch.setattr(api_hub, "api_hub_glbl", Broken([]))
    manager = WebsGatewayManager(record)
    manager._webs_gateway = client_of(record, 7)
    assert manager.delete() is None
    (line,) = [r for r in core_logs.records if r.getMessage() == "Couldn't kill process."]
    assert line.levelname == "ERROR" and line.exc_info[0] is ConnectionError


def test_on_the_fake_worker_a_finished_process_is_reused_then_killed(hub, node, worker, core_logs):
    worker.reply(created(3), match="CreateProcess")
    worker.reply(created(4), match="CreateProcess")
    manager = WebsGatewayManager(node)
    client, result = manager.get_webs_gateway()
    assert result.success and client.process_id == 3
    # A request with the default close: the connection object stays, closed.
    assert hub.ping(webs_gateway=client)[1].success and client.webs is not None and not client.webs.connected
    again, result = manager.get_webs_gateway()
    assert again is client and result.success
    worker.reply(confirmed(), match="KillProcess")
    manager.delete()
    assert sent(worker, "KillProcess")[0]["process_id"] == 3 and paths(worker)[-1] == at(3)
    assert wait_for(lambda: len(sent(worker, "CreateProcess")) == 2)
