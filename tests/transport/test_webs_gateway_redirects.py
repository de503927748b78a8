"""The worker websocket's upgrade carries the bearer header: a redirect of it is never followed (the header would
go wherever the reply points), and fails as a handshake answered with any other status that opens no websocket;
a refusal that echoes the request shows "***" for the token in the error (which the exchange logs)."""

import traceback
from urllib.parse import urlsplit

import pytest
import websocket as websocket_client

from gateway_helpers import k8s_machine
from peers.console import ECHO_STYLES, echoed_forms


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("where", ["other port", "other host"])
def test_a_redirected_upgrade_fails_as_a_refused_handshake_and_sends_nothing_there(worker, hosting, status, where):
    from norvanecore import webs_gateway

    target = {
        "other port": f"ws://127.0.0.1:{urlsplit(hosting.url).port}/grab",
        "other host": f"ws://localhost:{worker.port}/w{worker.process_id}/",
    }[where]
    worker.redirect_handshakes = (status, target)
    client = webs_gateway.WebSocketClient(
        k8s_machine(port=50000, dns_address="127.0.0.1", token="tok-42"), process_id=worker.process_id
    )
    with pytest.raises(websocket_client.WebSocketBadStatusException) as raised:
        client.connect()
    assert raised.value.status_code == status and client.webs is None
    assert hosting.requests == [] and [h.path for h in worker.handshakes] == [f"/wn/wk-7/w{worker.process_id}/"]


@pytest.mark.parametrize("token", ["tok-Secret/42", 987654321])  # any token but None is sent as its text
def test_a_refused_upgrade_that_echoes_the_request_shows_no_token(worker, token):
    from norvanecore import webs_gateway

    worker.echo_handshakes = True
    client = webs_gateway.WebSocketClient(
        k8s_machine(port=50000, dns_address="127.0.0.1", token=token), process_id=worker.process_id
    )
    with pytest.raises(websocket_client.WebSocketBadStatusException) as raised:
        client.connect()
    error = raised.value
    assert error.status_code == 401 and "Authorization: Bearer ***" in str(error)
    shown = "".join(traceback.format_exception(error)) + repr(error.resp_body) + repr(error.resp_headers)
    assert str(token) not in shown


@pytest.mark.parametrize("style", sorted(ECHO_STYLES))
def test_a_refused_upgrade_echoing_in_any_style_shows_no_token(worker, style):
    from norvanecore import webs_gateway

    token = "tok-Secret/42+&<é>"
    worker.echo_handshakes = lambda lines: ECHO_STYLES[style]({"msg": "You sent", "details": lines})[1]
    client = webs_gateway.WebSocketClient(
        k8s_machine(port=50000, dns_address="127.0.0.1", token=token), process_id=worker.process_id
    )
    with pytest.raises(websocket_client.WebSocketBadStatusException) as raised:
        client.connect()
    error = raised.value
    body = error.resp_body.decode("utf-8", "surrogateescape")
    shown = "".join(traceback.format_exception(error)) + body + repr(error.resp_headers)
    assert "***" in body
    for form in echoed_forms(token):
        assert form not in shown, (form, shown)
