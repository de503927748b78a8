"""The synchronous, finished-reply chat against the fake chat service: the request as the service receives it,
the success rule of requests' `ok`, the failure message, and what never reaches a log."""

import json

import pytest
import requests

from peers.hosting import Reply
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"
REPLY = {
    "id": "chatcmpl-1",
    "object": "chat.completion",
    "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12},
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there"}}],
}


def answer(service, *replies):
    """The chat path's replies, in order (the last repeats)."""
    service.script("POST", PATH, *replies)


def test_a_finished_chat_sends_the_request_in_order_and_returns_the_parsed_triple(chat_service):
    answer(chat_service, Reply(200, REPLY))
    messages = [{"role": "system", "content": "Be brief"}, {"content": "Hi"}]
    assert OpenAIHelper.chat(messages, "gpt-4o", "sk-secret", "org-7") == ("Hello there", 12, "chatcmpl-1")
    [request] = chat_service.requests
    assert (request.method, request.target) == ("POST", PATH)
    ours = [(n, v) for n, v in request.headers if n in ("Content-Type", "Authorization", "OpenAI-Organization")]
    assert ours == [
        ("Content-Type", "application/json"),
        ("Authorization", "Bearer sk-secret"),
        ("OpenAI-Organization", "org-7"),
    ]
    sent = {
        "model": "gpt-4o",
        "messages": [{"role": "system", "content": "Be brief"}, {"content": "Hi", "role": "user"}],
        "max_tokens": 1000,
        "temperature": 0.5,
        "stream": False,
    }
    assert request.body == json.dumps(sent).encode("ascii")  # json.dumps's text, keys in order
    assert list(request.json) == ["model", "messages", "max_tokens", "temperature", "stream"]


def test_text_outside_ascii_is_sent_escaped(chat_service):
    answer(chat_service, Reply(200, REPLY))
    OpenAIHelper.chat([{"role": "user", "content": "héllo ☃ \U0001f600"}], "m", "k", "o")
    body = chat_service.requests[0].body
    assert body.isascii() and b'"content": "h\\u00e9llo \\u2603 \\ud83d\\ude00"' in body


@pytest.mark.parametrize("status", [200, 201, 203, 302])
def test_every_status_below_400_counts_as_success(chat_service, status):
    answer(
        chat_service,
        Reply(status, {"id": 9, "usage": {"total_tokens": 2}, "choices": [{"message": {"content": "ok"}}]}),
    )
    assert OpenAIHelper.chat([], "m", "k", "o") == ("ok", 2, "9")


@pytest.mark.parametrize(
    "status, body",
    [
        (400, '{"error": {"message": "bad model"}}'),
        (401, "Unauthorized"),
        (429, ""),
        (500, "upstream broke\nsecond line"),
    ],
)
def test_a_status_of_400_or_above_raises_connection_error_with_the_body(chat_service, status, body):
    answer(chat_service, Reply(status, body))
    with pytest.raises(ConnectionError) as raised:
        OpenAIHelper.chat([], "m", "k", "o")
    assert type(raised.value) is ConnectionError
    assert str(raised.value) == f"Could not call OpenAI API ({status})\n{body}"


def test_a_successful_reply_that_is_not_json_raises_the_decoders_error(chat_service):
    answer(chat_service, Reply(200, "<html>gateway</html>"))
    with pytest.raises(json.JSONDecodeError):
        OpenAIHelper.chat([], "m", "k", "o")


def test_a_reply_without_fields_still_gives_the_fallback_triple(chat_service):
    answer(chat_service, Reply(200, {}))
    assert OpenAIHelper.chat([], "m", "k", "o") == (
        "Could not locate content in GPT response. Please try again later",
        1234,
        "?",
    )


def test_the_url_is_read_from_the_class_at_each_call(chat_service, monkeypatch):
    chat_service.script("POST", "/other/v1/chat/completions", Reply(200, REPLY))
    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", chat_service.url + "/other/v1/chat/completions")
    assert OpenAIHelper.chat([], "m", "k", "o")[2] == "chatcmpl-1"
    assert [r.path for r in chat_service.requests] == ["/other/v1/chat/completions"]


def test_transport_failures_reach_the_caller_unchanged(chat_service, monkeypatch):
    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", chat_service.refused.url + PATH)
    with pytest.raises(requests.exceptions.ConnectionError):
        OpenAIHelper.chat([], "m", "k", "o")


def test_a_body_json_cannot_write_fails_before_anything_is_sent(chat_service):
    answer(chat_service, Reply(200, REPLY))
    with pytest.raises(TypeError, match="not JSON serializable"):
        OpenAIHelper.chat([{"content": object()}], "m", "k", "o")
    assert chat_service.requests == []


def test_neither_the_key_nor_the_headers_reach_a_log(chat_service, every_log):
    answer(chat_service, Reply(200, {}), Reply(500, "failed"))
    OpenAIHelper.chat([], "m", "sk-very-secret", "org-hidden")
    with pytest.raises(ConnectionError):
        OpenAIHelper.chat([], "m", "sk-very-secret", "org-hidden")
    assert every_log.records  # the fallbacks were logged
    text = "\n".join(f"{r.getMessage()} {r.args} {r.exc_text}" for r in every_log.records)
    assert "sk-very-secret" not in text and "org-hidden" not in text and "Bearer" not in text


def test_requests_post_gets_the_url_alone_by_position_and_the_text_body_headers_and_time_out(monkeypatch):
    # The fake service cannot tell `data=` text from `json=`, nor see the time-out: a recorder takes the call.
    calls = []

    class Response:
        ok, is_redirect, status_code, text = True, False, 200, json.dumps(REPLY)

    def post(*args, **kwargs):
        calls.append((args, kwargs))
        return Response()

    monkeypatch.setattr(requests, "post", post)
    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", "http://service.invalid/v1/chat/completions")
    data, headers = {"model": "m", "messages": [{"role": "user", "content": "é"}]}, {"X-Any": "1"}
    assert OpenAIHelper._chat_non_stream(data, headers, 7.5) == ("Hello there", 12, "chatcmpl-1")
    [(args, kwargs)] = calls
    assert args == ("http://service.invalid/v1/chat/completions",)
    assert list(kwargs) == ["data", "headers", "timeout", "allow_redirects"]
    assert kwargs["data"] == json.dumps(data) and kwargs["headers"] is headers and kwargs["timeout"] == 7.5
    assert kwargs["allow_redirects"] is False
