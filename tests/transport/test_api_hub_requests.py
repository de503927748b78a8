"""The request facade: which gateway carries the request (the caller's, or a new one for a worker and a
process id), the check made before anything is made, the flags handed on by keyword, the empty text for an
absent body, the stream handler stored before sending, and the websocket-error test."""

import pytest

from gateway_helpers import local_machine

import norvanecore.api_hub as hub
from norvanecore.api_def import DownloadFilesRequest, PingRequest
from norvanecore.core_spec import OPResult
from norvanecore.webs_gateway import WebSocketClient

MISSING = "If no webs_gateway is provided Worker and process_id must be provided"


class Gateway:
    """A gateway that records each call (operation, request, keywords) and answers with `answer`."""

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []
        self.multi_part_node_to_app_receive_handler = None

    def __getattr__(self, operation):
        if not operation.startswith("api_"):
            raise AttributeError(operation)

        def call(*args, **kwargs):
            # The handler a stream needs is in place when the request goes out.
            self.calls.append((operation, args, kwargs, self.multi_part_node_to_app_receive_handler))
            return self.answer

        return call


@pytest.fixture
def made(monkeypatch):
    """The gateways the hub makes for a worker and a process id: [(node, process_id, client)]."""
    made = []
    original = hub.APIHub.api_get_webs_gateway

    def record(node, process_id=None, client_timeout_sec=None, os_pid=-1):
        client = original(node, process_id, client_timeout_sec, os_pid)
        made.append((node, process_id, client))
        return client

    monkeypatch.setattr(hub.APIHub, "api_get_webs_gateway", staticmethod(record))
    return made


def _handler(*part):
    pass


MEMBERS = [
    # member, the arguments after the request, gateway operation, keywords it receives
    ("get_str", (), "api_get_str", {"reconnect": True, "auto_shutdown": True, "compress": None}),
    ("get_response", (), "api_get_response", {"reconnect": True, "auto_shutdown": True, "compress": None}),
    ("get_df", (), "api_get_df", {"reconnect": True, "auto_shutdown": True, "compress": None}),
    ("get_op_result", (), "api_get_op_result", {"reconnect": True, "auto_shutdown": True, "compress": None}),
    (
        "start_multipart_node_to_app",
        (_handler,),
        "api_start_multipart_node_to_app",
        {"reconnect": True, "compress": None},
    ),
]


@pytest.mark.parametrize("member, extra, operation, keywords", MEMBERS)
def test_a_given_gateway_carries_the_request_with_the_default_flags_by_name(made, member, extra, operation, keywords):
    gateway = Gateway(answer=("text", "result"))
    request = PingRequest()
    # node and process_id are ignored when a gateway is given, whatever they are.
    getattr(hub.api_hub_glbl, member)(request, *extra, node=None, process_id=None, webs_gateway=gateway)
    [(called, args, kwargs, _)] = gateway.calls
    assert (called, args, kwargs) == (operation, (request,), keywords)
    assert made == []


@pytest.mark.parametrize("member, extra, operation, keywords", MEMBERS)
def test_flags_are_handed_on_unchanged(member, extra, operation, keywords):
    gateway = Gateway(answer=("text", "result"))
    flags = {"reconnect": False, "compress": True}
    if "auto_shutdown" in keywords:
        flags["auto_shutdown"] = False
    getattr(hub.api_hub_glbl, member)(PingRequest(), *extra, webs_gateway=gateway, **flags)
    assert gateway.calls[0][2] == flags


@pytest.mark.parametrize("member, extra, operation, keywords", MEMBERS)
@pytest.mark.parametrize("node, process_id", [(None, 0), (local_machine(), None), (None, None)])
def test_without_a_gateway_a_worker_and_a_process_id_are_required(
    made, member, extra, operation, keywords, node, process_id
):
    with pytest.raises(AssertionError, match=MISSING):
        getattr(hub.api_hub_glbl, member)(PingRequest(), *extra, node=node, process_id=process_id)
    assert made == []


@pytest.mark.parametrize(
    "answer, expected", [((None, "result"), ""), (("body", "result"), "body"), (("", "result"), "")]
)
def test_get_str_gives_the_empty_text_for_an_absent_body_and_the_same_result(answer, expected):
    result = OPResult(success=True)
    text, got = hub.api_hub_glbl.get_str(PingRequest(), webs_gateway=Gateway(answer=(answer[0], result)))
    assert text == expected and got is result


def test_get_str_unpacks_an_overridden_gateway_answer_checked():
    with pytest.raises(ValueError, match="not enough values to unpack"):
        hub.api_hub_glbl.get_str(PingRequest(), webs_gateway=Gateway(answer=("only one",)))


@pytest.mark.parametrize(
    "member, extra",
    [("get_response", ()), ("get_df", ()), ("get_op_result", ()), ("start_multipart_node_to_app", (_handler,))],
)
def test_other_members_return_the_gateway_answer_as_it_came(member, extra):
    answer = object()
    assert getattr(hub.api_hub_glbl, member)(PingRequest(), *extra, webs_gateway=Gateway(answer=answer)) is answer


def test_a_worker_and_process_id_zero_get_a_new_gateway_that_is_closed_after_the_call(worker_processes, made):
    node = local_machine()
    result = hub.api_hub_glbl.get_op_result(PingRequest(), node, 0)
    assert result.success
    [(given_node, process_id, client)] = made
    assert given_node is node and process_id == 0 and client.process_id == 0
    assert client.webs is not None and not client.webs.connected
    assert [(c.process_id, c.name) for c in worker_processes.calls()] == [(0, "Ping")]


@pytest.mark.parametrize("auto_shutdown, connected", [(True, False), (False, True)])
def test_a_callers_gateway_is_closed_only_when_auto_shutdown_asks(worker, client, auto_shutdown, connected):
    result = hub.api_hub_glbl.get_op_result(PingRequest(), webs_gateway=client, auto_shutdown=auto_shutdown)
    assert result.success and client.webs.connected is connected


def test_get_response_and_get_df_through_a_made_gateway(worker, made):
    node = local_machine()
    response = hub.api_hub_glbl.get_response(PingRequest(), node, worker.process_id)
    df, df_meta, result = hub.api_hub_glbl.get_df(PingRequest(), node=node, process_id=worker.process_id)
    assert type(response).__name__ == "EmptyResponse" and response.op_result.success
    assert (df, df_meta, result.success) == (None, None, True)
    assert [m[1] for m in made] == [worker.process_id, worker.process_id]


def test_start_multipart_node_to_app_stores_the_handler_before_sending(worker, client):
    (worker.disk / "a.txt").write_text("hello")
    parts = []
    result = hub.api_hub_glbl.start_multipart_node_to_app(
        DownloadFilesRequest(node_path_list=["/a.txt"]),
        lambda body, op_result, footer: parts.append(footer),
        webs_gateway=client,
    )
    assert result.success
    assert [p["NODE_PATH"] for p in parts if p and "NODE_PATH" in p] == ["/a.txt"]


def test_start_multipart_node_to_app_replaces_an_earlier_handler_and_leaves_it_there():
    gateway = Gateway(answer="result")
    gateway.multi_part_node_to_app_receive_handler = "earlier"
    hub.api_hub_glbl.start_multipart_node_to_app(PingRequest(), _handler, webs_gateway=gateway)
    assert gateway.calls[0][3] is _handler and gateway.multi_part_node_to_app_receive_handler is _handler


def test_the_facade_makes_gateways_through_an_overridden_maker(worker):
    made = []

    class Hub(hub.APIHub):
        @staticmethod
        def api_get_webs_gateway(node, process_id=None, client_timeout_sec=None, os_pid=-1):
            made.append(process_id)
            return WebSocketClient(node, process_id)

    assert Hub().get_op_result(PingRequest(), local_machine(), worker.process_id).success
    assert made == [worker.process_id]


@pytest.mark.parametrize(
    "result, expected",
    [
        (OPResult(success=True, details="WebSocket closed"), False),
        (OPResult(error=True), False),
        (OPResult(error=True, details=""), False),
        (OPResult(error=True, details="Traceback ... WebSocketConnectionClosedException"), True),
        (OPResult(error=True, details="lost the websocket"), True),
        (OPResult(error=True, details="WEBSOCKET GONE"), True),
        (OPResult(error=True, details="WeBsOcKeT"), True),
        (OPResult(error=True, details="Connection refused"), False),
        (OPResult(error=True, msg="WebSocket in the message only"), False),
        # Details that are no text are read through their text form.
        (OPResult(error=True, details=ConnectionError("websocket lost")), True),
    ],
)
def test_is_webs_error(result, expected):
    assert hub.APIHub.is_webs_error(result) is expected
