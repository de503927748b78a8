"""Requests that carry a password, a token or a key follow no redirect to another origin (scheme, host or port):
the redirect reply is the operation's refusal and the other origin receives nothing; redirects within the origin
are followed with requests' method rules. A refused reply that echoes the request shows "***" for every secret
the request carried, in the log records and in the error text."""

import asyncio
import json
import logging
import threading

import pytest

from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_spec import K8sRegion
from norvanecore.k8s_console_gateway import K8sConsoleGateway
from norvanecore.token_desk import K8sTokenManager
from norvanecore.util import UnauthorizedError
from peers.console import API, AUTH_PATH as AUTH, ECHO_STYLES, REFRESH_PATH as REFRESH, echoed_forms as forms_of
from peers.console_services import CHANGE, CONNECTIONS, EXTERNAL_AUTH as TOKEN_PATH, LOGIN as LOGIN_PAGE
from peers.hosting import Reply
from peers.http_peer import QuietHandler, start

EMAIL = "ada@example.com"
# Characters the form encodes and every escape family writes otherwise, so each echo differs from the value.
PASSWORD = "pw/Secret+1 é&=<>'\"\\😀"
NEW_PASSWORD = "pw-New-2/+ü"
CHAT = "/v1/chat/completions"
KEY = "sk-live-Key/123"


class Stray:
    """Another origin on 127.0.0.1: records every request it gets and answers each with tokens, so a client that
    follows a redirect there would also take its answer."""

    def __init__(self):
        self.received = []
        lock = threading.Lock()
        received = self.received

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def _handle(self):
                body = self.read_body()
                with lock:
                    received.append((self.command, self.target(), list(self.headers.items()), body))
                payload = json.dumps(
                    {
                        "access": "stolen",
                        "refresh": "stolen",
                        "username": "eve",
                        "id": "x",
                        "usage": {"total_tokens": 1},
                        "choices": [{"message": {"content": "stolen"}}],
                    }
                ).encode()
                self.reply(200, {"Content-Type": "application/json"}, payload)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle

        self.server = start(Handler, "stray-origin")
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"


@pytest.fixture
def stray():
    peer = Stray()
    yield peer
    peer.server.shutdown()
    peer.server.server_close()


@pytest.fixture
def fresh_cache(monkeypatch):
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})


@pytest.fixture
def refresh_token(console, fresh_cache):
    return console.add_user(EMAIL, PASSWORD, username="ada")


def gateway_of(console, access_token=None):
    config = K8sConfig(
        host_url=console.url,
        email=EMAIL,
        password_in_plain_text=PASSWORD,
        access_token=access_token or console.issue_access("ada"),
    )
    return K8sConsoleGateway(K8sRegion(k8s_config=config, name="east"))


def moved(status, location):
    return {"status": status, "body": b"", "headers": {"Location": location}}


# --- every client that sends a credential: a redirect to another origin is a refusal -------------------------


def token_login(console, hosting, to):
    console.reply("POST", AUTH, **moved(307, to))
    with pytest.raises(UnauthorizedError):
        K8sTokenManager(console.url, email=EMAIL, password=PASSWORD).login_with_credentials()


def token_refresh(console, hosting, to):
    console.reply("POST", REFRESH, **moved(308, to))
    manager = K8sTokenManager(console.url, refresh_token=console.add_user("bo@example.com", "x"))
    assert manager._get_new_access_token_with_refresh_token() is False and manager._access_token is None


def token_login_without_password(console, hosting, to):
    console.reply("POST", REFRESH, **moved(307, to))
    with pytest.raises(UnauthorizedError):
        K8sTokenManager(console.url, refresh_token="refresh-abc").login_with_credentials()


def console_request(console, hosting, to):
    console.reply("GET", TOKEN_PATH, **moved(307, to))
    token, result = gateway_of(console).get_external_service_token("svc")
    assert token is None and result.error


def console_password_change(console, hosting, to):
    console.reply("POST", CHANGE, **moved(308, to))
    assert gateway_of(console).change_password(EMAIL, PASSWORD, NEW_PASSWORD).error


def console_browser_login(console, hosting, to):
    console.reply("POST", LOGIN_PAGE, **moved(307, to))
    assert gateway_of(console).get_console_browser_session_cookies() is None


def app_host_metadata(console, hosting, to):
    import norvanecore.app_host_gateway as ag

    hosting.script("GET", "/apps/a/api/", Reply(307, b"", [("Location", to)]), query="nvx_sys_task=meta")
    assert ag.AppHostGateway().get_app_config(hosting.url + "/apps/a/api/")[2].error


def model_host_metadata(console, hosting, to):
    import norvanecore.model_host_gateway as mhg

    hosting.script("GET", "/m", Reply(308, b"", [("Location", to)]))
    assert mhg.ModelHostGateway().get_model_config(hosting.url, "tok-secret", model_api_url=hosting.url + "/m")[2].error


def chat_sync(console, hosting, to):
    from norvanecore.llm_assist import OpenAIHelper

    hosting.script("POST", CHAT, Reply(307, b"", [("Location", to)]))
    with pytest.raises(ConnectionError, match=r"\(307\)"):
        OpenAIHelper.chat([{"content": "hi"}], "m", KEY, "o")


def chat_stream(console, hosting, to):
    from norvanecore.llm_assist import OpenAIHelper

    hosting.script("POST", CHAT, Reply(308, b"", [("Location", to)]))
    with pytest.raises(ConnectionError, match=r"\(308\)"):
        list(OpenAIHelper.chat([{"content": "hi"}], "m", KEY, "o", stream=True))


def chat_async(console, hosting, to):
    from norvanecore.llm_assist import OpenAIHelper

    hosting.script("POST", CHAT, Reply(307, b"", [("Location", to)]))
    with pytest.raises(ConnectionError, match=r"\(307\)"):
        asyncio.run(OpenAIHelper.chat_async([{"content": "hi"}], "m", KEY, "o"))


def chat_async_stream(console, hosting, to):
    from norvanecore.llm_assist import OpenAIHelper

    async def pieces():
        return [p async for p in await OpenAIHelper.chat_async([{"content": "hi"}], "m", KEY, "o", stream=True)]

    hosting.script("POST", CHAT, Reply(307, b"", [("Location", to)]))
    with pytest.raises(ConnectionError, match=r"\(307\)"):
        asyncio.run(pieces())


CLIENTS = [
    token_login,
    token_refresh,
    token_login_without_password,
    console_request,
    console_password_change,
    console_browser_login,
    app_host_metadata,
    model_host_metadata,
    chat_sync,
    chat_stream,
    chat_async,
    chat_async_stream,
]


@pytest.fixture
def chat_at_hosting(hosting, monkeypatch):
    from norvanecore.llm_assist import OpenAIHelper

    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", hosting.url + CHAT)


@pytest.mark.parametrize("client", CLIENTS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("where", ["other port", "other host", "relative to the other host"])
def test_a_redirect_to_another_origin_is_refused_and_sends_nothing(
    console, hosting, stray, chat_at_hosting, refresh_token, client, where
):
    port = stray.server.server_address[1]
    to = {
        "other port": stray.url + "/grab",
        "other host": f"http://localhost:{port}/grab",
        "relative to the other host": f"//127.0.0.1:{port}/grab",
    }[where]
    client(console, hosting, to)
    assert stray.received == []


# --- within the origin ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, follows_as, accepted",
    [
        (307, "POST", True),
        (308, "POST", True),
        (301, "GET", False),  # requests' rules: the form is dropped, the console wants it posted
        (302, "GET", False),
        (303, "GET", False),
    ],
)
def test_a_redirect_within_the_origin_is_followed_with_requests_method_rules(
    console, refresh_token, status, follows_as, accepted
):
    # Under /authx/ the console wants no bearer token, so the scripted redirect answers.
    console.reply("POST", "/authx" + AUTH, **moved(status, AUTH))
    manager = K8sTokenManager(console.url + "/authx", email=EMAIL, password=PASSWORD)
    if accepted:
        assert manager.login_with_credentials().refresh_token == refresh_token
    else:
        with pytest.raises(UnauthorizedError):
            manager.login_with_credentials()
    first, second = console.requests
    assert (first.method, first.path, second.method, second.path) == ("POST", "/authx" + AUTH, follows_as, AUTH)
    assert second.form == (first.form if follows_as == "POST" else None)


def test_a_redirect_chain_within_the_origin_keeps_its_cookies_and_history(console, refresh_token):
    console.reply(
        "POST",
        "/authx/a" + AUTH,
        status=307,
        body=b"",
        headers={"Location": "/authx/b" + AUTH, "Set-Cookie": "hop=1; Path=/"},
    )
    console.reply("POST", "/authx/b" + AUTH, **moved(307, AUTH))
    manager = K8sTokenManager(console.url + "/authx/a", email=EMAIL, password=PASSWORD)
    assert manager.login_with_credentials().access_token
    assert [r.path for r in console.requests] == ["/authx/a" + AUTH, "/authx/b" + AUTH, AUTH]
    assert [r.header("Cookie") for r in console.requests] == [None, "hop=1", "hop=1"]


def test_an_endless_redirect_within_the_origin_stops_at_requests_limit(console):
    import requests

    console.reply("POST", AUTH, **moved(307, AUTH))
    with pytest.raises(requests.TooManyRedirects):
        K8sTokenManager(console.url, email=EMAIL, password=PASSWORD).login_with_credentials()
    assert len(console.requests) == 31


def test_https_to_http_on_the_same_host_and_port_is_refused(console_tls, refresh_token, monkeypatch):
    # Followed, the form would go in clear text to the TLS port (a connection error); refused, the console's
    # redirect reply is the login's refusal.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", console_tls.ca_file)
    plain = console_tls.tls_url.replace("https://", "http://")
    console_tls.reply("POST", AUTH, **moved(307, plain + AUTH))
    with pytest.raises(UnauthorizedError, match="Unable to get access token for"):
        K8sTokenManager(console_tls.tls_url, email=EMAIL, password=PASSWORD).login_with_credentials()
    assert [r.path for r in console_tls.requests] == [AUTH]


# --- echoed secrets --------------------------------------------------------------------------------------------


def error_texts(error):
    """What an exception shows: its text, repr, arguments and notes."""
    return [str(error), repr(error), *map(str, error.args), *getattr(error, "__notes__", [])]


def result_texts(result):
    return [str(result.msg), str(result.details), str(result)]


def refused_login(console, echo):
    console.reply("POST", AUTH, status=401, echo=echo)
    with pytest.raises(UnauthorizedError) as raised:
        K8sTokenManager(console.url, email=EMAIL, password=PASSWORD).login_with_credentials()
    return error_texts(raised.value), [PASSWORD]


def refused_refresh(console, echo):
    token = console.add_user("bo@example.com", "x")
    console.reply("POST", REFRESH, status=401, echo=echo)
    assert K8sTokenManager(console.url, refresh_token=token)._get_new_access_token_with_refresh_token() is False
    return [], [token]


def refused_login_with_refresh_token(console, echo):
    token = console.add_user("bo@example.com", "x")
    console.reply("POST", REFRESH, status=401, echo=echo)
    with pytest.raises(UnauthorizedError) as raised:
        K8sTokenManager(console.url, refresh_token=token).login_with_credentials()
    return error_texts(raised.value), [token]


def refused_console_request(console, echo):
    access = console.issue_access("ada")
    console.reply("GET", TOKEN_PATH, status=403, echo=echo)
    token, result = gateway_of(console, access).get_external_service_token("svc")
    assert token is None and result.error
    return result_texts(result), [access]


def refused_password_change(console, echo):
    access = console.issue_access("ada")
    console.reply("POST", CHANGE, status=400, echo=echo)
    result = gateway_of(console, access).change_password(EMAIL, PASSWORD, NEW_PASSWORD)
    assert result.error
    return result_texts(result), [access, PASSWORD, NEW_PASSWORD]


def refused_browser_login(console, echo):
    console.reply("POST", LOGIN_PAGE, status=403, echo=echo)
    assert gateway_of(console).get_console_browser_session_cookies() is None
    return [], [PASSWORD]


def refused_connection_save(console, echo):
    from norvanecore.api_base import S3ConnConf

    access = console.issue_access("ada")
    secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCY"
    console.reply("POST", CONNECTIONS, status=400, echo=echo)
    conf = S3ConnConf(
        s3_bucket="b", aws_access_key_id="AKIA1", aws_secret_access_key=secret, aws_session_token="sess-Token/9<&>"
    )
    uuid, result = gateway_of(console, access).create_connection("c", conf, None)
    assert uuid is None and result.error
    return result_texts(result), [access, secret, "sess-Token/9<&>"]


ECHOING_OPERATIONS = [
    refused_login,
    refused_refresh,
    refused_login_with_refresh_token,
    refused_console_request,
    refused_password_change,
    refused_browser_login,
    refused_connection_save,
]


@pytest.mark.parametrize("style", sorted(ECHO_STYLES))
@pytest.mark.parametrize("operation", ECHOING_OPERATIONS, ids=lambda o: o.__name__)
def test_an_echoing_console_shows_no_secret_in_logs_or_errors(console, refresh_token, all_logs, operation, style):
    shown, secrets = operation(console, style)
    assert any(r.body for r in console.requests)  # the console did echo what it got
    shown += [r.getMessage() for r in all_logs.records]
    shown += [str(a) for r in all_logs.records for a in (r.args if isinstance(r.args, tuple) else [r.args])]
    assert any("***" in text for text in shown)
    for secret in secrets:
        for form in forms_of(secret):
            assert not any(form in text for text in shown), (secret, form, shown)


@pytest.mark.parametrize("transport", ["sync", "stream", "async"])
def test_a_chat_service_that_echoes_the_request_shows_no_key(hosting, chat_at_hosting, transport):
    from norvanecore.llm_assist import OpenAIHelper

    hosting.script("POST", CHAT, Reply(401, "Unauthorized: Authorization: Bearer " + KEY))
    call = {
        "sync": lambda: OpenAIHelper.chat([], "m", KEY, "o"),
        "stream": lambda: list(OpenAIHelper.chat([], "m", KEY, "o", stream=True)),
        "async": lambda: asyncio.run(OpenAIHelper.chat_async([], "m", KEY, "o")),
    }[transport]
    with pytest.raises(ConnectionError) as raised:
        call()
    assert str(raised.value) == "Could not call OpenAI API (401)\nUnauthorized: Authorization: ***"


def test_an_echoing_host_gateway_shows_no_token(hosting):
    import norvanecore.model_host_gateway as mhg

    hosting.script("GET", "/m", Reply(401, {"msg": "bad token tok-secret", "details": "got Bearer tok-secret"}))
    result = mhg.ModelHostGateway().get_model_config(hosting.url, "tok-secret", model_api_url=hosting.url + "/m")[2]
    assert result.error and "tok-secret" not in result.msg + result.details and "***" in result.details


@pytest.mark.parametrize("password", ["app", "é", "a&"])
def test_a_short_password_echoed_is_masked_where_it_stands_alone(console, fresh_cache, password):
    console.reply("POST", AUTH, status=401, echo=True)
    with pytest.raises(UnauthorizedError) as raised:
        K8sTokenManager(console.url, email="x@example.com", password=password).login_with_credentials()
    text = str(raised.value)
    assert "password=***" in text and '"password": "***"' in text
    assert "application/x-www-form-urlencoded" in text  # a word holding it stays


def test_console_identifiers_named_key_are_not_masked(console):
    # A prefix key names a console record, it proves nothing: a refusal that names it keeps it.
    console.reply(
        "POST",
        API + "modelhost/models/",
        status=400,
        json={"msg": "No prefix pfx-models", "details": "unknown prefix_key pfx-models"},
    )
    model_id, result = gateway_of(console).create_model("m", "pfx-models")
    assert model_id is None and "pfx-models" in result.msg and "pfx-models" in result.details


# --- the hosts and the model API: a reply that quotes the request's header in every echo style ------------------

HOSTED_TOKEN = "tok-Secret/4711+&<é>"  # a header carries Latin-1; each escape family writes it otherwise
HOSTED_KEY = "sk-live/Key+1&'<>"


def header_echo(style, request_headers):
    _, text = ECHO_STYLES[style]({"msg": "Unauthorized", "headers": request_headers})
    return text


def hosted_chat(transport):
    def operation(hosting, model_api, style):
        from norvanecore.llm_assist import OpenAIHelper

        body = header_echo(style, {"Authorization": "Bearer " + HOSTED_KEY})
        hosting.script("POST", CHAT, Reply(401, body))
        call = {
            "sync": lambda: OpenAIHelper.chat([], "m", HOSTED_KEY, "o"),
            "stream": lambda: list(OpenAIHelper.chat([], "m", HOSTED_KEY, "o", stream=True)),
            "async": lambda: asyncio.run(OpenAIHelper.chat_async([], "m", HOSTED_KEY, "o")),
        }[transport]
        with pytest.raises(ConnectionError) as raised:
            call()
        return error_texts(raised.value), [HOSTED_KEY]

    operation.__name__ = f"chat_{transport}"
    return operation


def hosted_model_config(hosting, model_api, style):
    import norvanecore.model_host_gateway as mhg

    hosting.script("GET", "/m", Reply(401, header_echo(style, {"Authorization": "Bearer " + HOSTED_TOKEN})))
    result = mhg.ModelHostGateway().get_model_config(hosting.url, HOSTED_TOKEN, model_api_url=hosting.url + "/m")[2]
    assert result.error
    return result_texts(result), [HOSTED_TOKEN]


def hosted_prediction(hosting, model_api, style):
    import pandas as pd

    from norvanecore.steps import Step, StepParam, StepType
    from norvanecore.wrangle import WrangleC

    model_api.script(
        statuses=[401, 401, 401],
        csv=lambda request: header_echo(style, {"Authorization": request.header("authorization")}),
    )
    step = Step()
    step.step_type = StepType.PREDICT_API
    step.step_params = {StepParam.PREDICT_API_URL: model_api.url, StepParam.PREDICT_API_TOKEN: HOSTED_TOKEN}
    with pytest.raises(ConnectionError) as raised:
        WrangleC().run_step(pd.DataFrame({"x": [1]}), step)
    return error_texts(raised.value), [HOSTED_TOKEN]


@pytest.mark.parametrize("style", sorted(ECHO_STYLES))
@pytest.mark.parametrize(
    "operation",
    [hosted_chat("sync"), hosted_chat("stream"), hosted_chat("async"), hosted_model_config, hosted_prediction],
    ids=lambda o: o.__name__,
)
def test_an_echoing_host_shows_no_secret_in_logs_or_errors(
    hosting, model_api, chat_at_hosting, all_logs, operation, style
):
    shown, secrets = operation(hosting, model_api, style)
    shown += [r.getMessage() for r in all_logs.records]
    assert any("***" in text for text in shown)
    for secret in secrets:
        for form in forms_of(secret):
            assert not any(form in text for text in shown), (secret, form, shown)
