"""The client's exchange mark: an exchange in progress keeps the heartbeat's hold from being taken, and while
the hold is taken other threads' exchanges wait for it (never the holder's own), against in-memory connections."""

import _thread
import signal
import threading

import pytest

from gateway_helpers import local_machine
from peers.worker import SUCCESS


class Gate:
    """An open connection whose send or receive stops until the test opens the gate."""

    def __init__(self, stop_in=None):
        self.stop_in = stop_in
        self.reached = threading.Event()
        self.opened = threading.Event()
        self.sent = []
        self.headers = {}
        self.connected = True

    def _stop(self, where):
        if where == self.stop_in:
            self.reached.set()
            assert self.opened.wait(10)

    def send(self, payload, opcode):
        self._stop("send")
        self.sent.append(payload)

    def recv_data(self):
        self._stop("recv")
        return 1, SUCCESS.encode()

    def close(self):
        self._stop("close")
        self.connected = False


@pytest.fixture
def client():
    from norvanecore.webs_gateway import WebSocketClient

    return WebSocketClient(local_machine())


def request():
    from norvanecore.api_def import GetSystemStatRequest

    return GetSystemStatRequest()


OPERATIONS = {
    "api_get_response": lambda c: c.api_get_response(request(), reconnect=False),
    "api_get_op_result": lambda c: c.api_get_op_result(request(), reconnect=False),
    "api_get_str": lambda c: c.api_get_str(request(), reconnect=False),
    "api_get_df": lambda c: c.api_get_df(request(), reconnect=False),
    "_api_primitive": lambda c: c._api_primitive(request(), reconnect=False),
    "stream part": lambda c: c.api_send_multipart_app_to_node("part", {"NODE_PATH": "/a"}),
    "stream stop": lambda c: c.api_stop_multipart_app_to_node(),
}


def run_in_thread(fn):
    errors = []

    def body():
        try:
            fn()
        except BaseException as e:  # reported to the test's own thread
            errors.append(e)

    t = threading.Thread(target=body)
    t.start()
    return t, errors


@pytest.mark.parametrize(
    "name, stop_in",
    [
        ("api_get_response", "recv"),
        ("api_get_op_result", "recv"),
        ("api_get_str", "recv"),
        ("api_get_df", "recv"),
        ("_api_primitive", "recv"),
        ("api_get_response", "send"),
        ("stream part", "send"),
        ("stream stop", "send"),
        ("api_get_op_result", "close"),
        ("stream stop", "close"),
    ],
    ids=[
        "response",
        "op-result",
        "str",
        "df",
        "primitive",
        "response-send",
        "part",
        "stop",
        "op-result-shutdown",
        "stop-disconnect",
    ],
)
def test_an_exchange_in_progress_refuses_the_hold_until_it_ends(client, name, stop_in):
    client.webs = Gate(stop_in)
    t, errors = run_in_thread(lambda: OPERATIONS[name](client))
    try:
        assert client.webs.reached.wait(10)
        assert client.exchange_mark.try_hold() is False
    finally:
        client.webs.opened.set()
        t.join(10)
    assert not t.is_alive() and errors == []
    assert client.exchange_mark.try_hold() is True
    client.exchange_mark.release()


def test_while_held_other_threads_wait_and_the_holders_own_exchanges_go_through(client):
    client.webs = Gate()
    mark = client.exchange_mark
    assert mark.try_hold()
    try:
        assert client.api_get_op_result(request(), reconnect=False, auto_shutdown=False).success
        assert len(client.webs.sent) == 1
        assert mark.try_hold() is False  # one holder at a time
        t, errors = run_in_thread(lambda: client.api_get_op_result(request(), reconnect=False))
        t.join(0.3)
        assert t.is_alive() and len(client.webs.sent) == 1
    finally:
        mark.release()
    t.join(10)
    assert not t.is_alive() and errors == [] and len(client.webs.sent) == 2


def test_ordinary_exchanges_never_wait_for_each_other(client):
    client.webs = Gate("recv")
    t, errors = run_in_thread(lambda: client.api_get_op_result(request(), reconnect=False))
    try:
        assert client.webs.reached.wait(10)
        with client.exchange_mark:  # a second exchange enters at once beside the first
            pass
    finally:
        client.webs.opened.set()
        t.join(10)
    assert errors == []


def test_ctrl_c_ends_a_wait_for_the_holder(client):
    client.webs = Gate()
    holding, done = threading.Event(), threading.Event()

    def holder():
        assert client.exchange_mark.try_hold()
        holding.set()
        done.wait(10)
        client.exchange_mark.release()

    t = threading.Thread(target=holder)
    t.start()
    timer = threading.Timer(0.2, _thread.interrupt_main)
    # Python's own handler, also when the run started with SIGINT ignored (a background job)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        assert holding.wait(10)
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            client.api_get_op_result(request(), reconnect=False)
        assert client.webs.sent == []
    finally:
        signal.signal(signal.SIGINT, previous)
        timer.cancel()
        done.set()
        t.join(10)
    assert client.exchange_mark.try_hold()  # the interrupted wait left nothing counted
    client.exchange_mark.release()


def test_release_without_the_hold_is_refused(client):
    with pytest.raises(RuntimeError, match="not held by this thread"):
        client.exchange_mark.release()
