"""The asynchronous chat client against the fake chat service: chat_async in both modes, the success rule of
exactly 200, nothing sent before the await (or, streamed, before the first iteration), and concurrent calls."""

import asyncio
import json

import pytest

from peers.hosting import Reply, Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"
REPLY = {
    "id": "chatcmpl-9",
    "usage": {"total_tokens": 31},
    "choices": [{"message": {"role": "assistant", "content": "Async hello"}}],
}


def delta(content):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}}]})


def test_awaiting_chat_async_sends_the_request_in_order_and_gives_the_triple(chat_service):
    chat_service.script("POST", PATH, Reply(200, REPLY))
    messages = [{"role": "human", "content": "Hi"}, {"role": "Human", "content": "kept"}]
    coroutine = OpenAIHelper.chat_async(messages, "gpt-4o", "sk-async", "org-a")
    assert chat_service.requests == [] and messages[0]["role"] == "human"  # nothing before the await
    assert asyncio.run(coroutine) == ("Async hello", 31, "chatcmpl-9")
    [request] = chat_service.requests
    ours = [(n, v) for n, v in request.headers if n.lower() in ("content-type", "authorization", "openai-organization")]
    assert ours == [
        ("Content-Type", "application/json"),
        ("Authorization", "Bearer sk-async"),
        ("OpenAI-Organization", "org-a"),
    ]
    assert request.json == {
        "model": "gpt-4o",
        "messages": [{"role": "user", "content": "Hi"}, {"role": "Human", "content": "kept"}],
        "max_tokens": 1000,
        "temperature": 0.5,
        "stream": False,
    }
    assert list(request.json) == ["model", "messages", "max_tokens", "temperature", "stream"]


@pytest.mark.parametrize("status", [201, 204, 500])
def test_only_status_200_counts_as_success(chat_service, status):
    body = "" if status == 204 else json.dumps(REPLY)
    chat_service.script("POST", PATH, Reply(status, body))
    with pytest.raises(ConnectionError) as raised:
        asyncio.run(OpenAIHelper._chat_async_non_stream({}, {}, 5))
    assert str(raised.value) == f"Could not call OpenAI API ({status})\n{body}"


def test_a_finished_reply_that_is_not_json_raises_the_decoding_error(chat_service):
    chat_service.script("POST", PATH, Reply(200, "not json"))
    with pytest.raises(json.JSONDecodeError):
        asyncio.run(OpenAIHelper._chat_async_non_stream({}, {}, 5))


@pytest.mark.parametrize("stream", [True, 1, "yes"])
def test_a_truthy_stream_gives_an_async_generator_that_sends_at_its_first_iteration(chat_service, stream):
    chat_service.script("POST", PATH, Stream([delta("A"), delta("B")]))
    messages = [{"content": "Hi"}]

    async def run():
        pieces = await OpenAIHelper.chat_async(messages, "m", "k", "o", stream=stream)
        assert type(pieces).__name__ == "async_generator" and chat_service.requests == []
        assert messages == [{"content": "Hi", "role": "user"}]
        messages.append({"role": "user", "content": "added after the await"})
        return [p async for p in pieces]

    assert asyncio.run(run()) == ["A", "B"]
    [request] = chat_service.requests
    assert request.json["stream"] == stream and request.json["messages"][1]["content"] == "added after the await"


def test_a_coroutine_never_awaited_sends_nothing_and_leaves_the_messages(chat_service):
    messages = [{"content": "Hi"}]
    coroutine = OpenAIHelper.chat_async(messages, "m", "k", "o")
    coroutine.close()
    assert messages == [{"content": "Hi"}] and chat_service.requests == []


def test_a_coroutine_dropped_without_being_awaited_warns_as_python_does(chat_service):
    with pytest.warns(RuntimeWarning, match="^coroutine 'OpenAIHelper.chat_async' was never awaited$"):
        OpenAIHelper.chat_async([], "m", "k", "o")
    assert chat_service.requests == []


def test_a_message_that_is_not_a_dict_fails_the_await_before_anything_is_sent(chat_service):
    with pytest.raises(TypeError):
        asyncio.run(OpenAIHelper.chat_async(["text"], "m", "k", "o"))
    assert chat_service.requests == []


def test_a_body_httpx_cannot_write_fails_before_anything_is_sent(chat_service):
    with pytest.raises(TypeError):
        asyncio.run(OpenAIHelper._chat_async_non_stream({"x": object()}, {}, 5))
    assert chat_service.requests == []


def test_concurrent_calls_run_on_one_loop_through_gather(chat_service):
    chat_service.script("POST", PATH, Reply(200, REPLY, delay=0.05))

    async def run():
        return await asyncio.gather(*(OpenAIHelper.chat_async([], "m", "k", "o") for _ in range(3)))

    assert asyncio.run(run()) == [("Async hello", 31, "chatcmpl-9")] * 3
    assert len(chat_service.requests) == 3


def test_a_connection_failure_reaches_the_caller(chat_service, monkeypatch):
    import httpx

    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", chat_service.refused.url + PATH)
    with pytest.raises(httpx.ConnectError):
        asyncio.run(OpenAIHelper.chat_async([], "m", "k", "o"))
