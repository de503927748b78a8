"""Both streamed chats against the fake chat service: the synchronous generator (requests) and the asynchronous
one (httpx), read through one table of lines; the failure before the first piece; the line guard; early
closing; stalls; and what never reaches a log."""

import asyncio
import json

import httpx
import pytest
import requests

from peers.hosting import Reply, Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"
HEADERS = {
    "Content-Type": "application/json",
    "Authorization": "Bearer sk-stream-secret",
    "OpenAI-Organization": "org-stream-hidden",
}


def delta(content, **extra):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}, **extra}]})


def run_sync(data, timeout_sec=5):
    return list(OpenAIHelper._chat_stream(data, HEADERS, timeout_sec))


def run_async(data, timeout_sec=5):
    async def collect():
        return [piece async for piece in OpenAIHelper._chat_async_stream(data, HEADERS, timeout_sec)]

    return asyncio.run(collect())


CONSUMERS = {"sync": run_sync, "async": run_async}


def errors(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.llm_assist" and r.levelname == "ERROR"]


@pytest.fixture(params=sorted(CONSUMERS))
def consume(request):
    return CONSUMERS[request.param]


LINES = [
    # (lines of the reply, pieces handed on, error messages logged)
    ([delta("Hel"), delta("lo")], ["Hel", "lo"], []),
    (["", "   ", ": keep-alive", "event: message", "data:" + json.dumps({"choices": []}), delta("A")], ["A"], []),
    (["   " + delta("padded") + "  "], ["padded"], []),
    (
        [
            "data: " + json.dumps({"id": 1}),
            "data: " + json.dumps({"choices": [{"index": 0}]}),
            delta(None),
            delta(""),
            "data: " + json.dumps({"choices": [{"delta": {}}]}),
            delta("B"),
        ],
        ["B"],
        [],
    ),
    (
        ["data: " + json.dumps({"choices": []}), delta("after")],
        ["after"],
        ["Unexpected error: list index out of range"],
    ),
    (
        ["data: 7", "data: " + json.dumps({"choices": ["text"]}), delta("C")],
        ["C"],
        [
            "Unexpected error: argument of type 'int' is not iterable",
            "Unexpected error: 'str' object has no attribute 'get'",
        ],
    ),
    (
        [delta("end"), "data: [DONE]"],
        ["end"],
        ["Failed to decode JSON: Expecting value: line 1 column 2 (char 1). Line content: data: [DONE]"],
    ),
    ([delta(["not", "text"])], [["not", "text"]], []),  # a truthy content is handed on unchanged
]


@pytest.mark.parametrize("lines, pieces, logged", LINES)
def test_stream_lines_give_the_pieces_and_log_the_failures(chat_service, every_log, consume, lines, pieces, logged):
    chat_service.script("POST", PATH, Stream(lines))
    assert consume({"model": "m", "stream": True}) == pieces
    assert errors(every_log) == logged


def test_a_line_that_is_not_utf8_is_logged_and_the_sync_stream_goes_on(chat_service, every_log):
    chat_service.script("POST", PATH, Stream([b"data: \xff\xfe", delta("ok").encode()]))
    assert run_sync({}) == ["ok"]
    [message] = errors(every_log)
    assert message.startswith("Unexpected error: 'utf-8' codec can't decode byte 0xff")


@pytest.mark.parametrize(
    "consumer, status", [("sync", 400), ("sync", 500), ("async", 201), ("async", 204), ("async", 500)]
)
def test_a_refused_stream_raises_connection_error_at_the_first_iteration(chat_service, consumer, status):
    body = "" if status == 204 else f"refused {status}\nsecond line"
    chat_service.script("POST", PATH, Reply(status, body))
    with pytest.raises(ConnectionError) as raised:
        CONSUMERS[consumer]({})
    assert str(raised.value) == f"Could not call OpenAI API ({status})\n{body}"
    assert type(raised.value) is ConnectionError


def test_the_sync_stream_takes_any_ok_status(chat_service):
    chat_service.script("POST", PATH, Stream([delta("yes")], status=201))
    assert run_sync({}) == ["yes"]


def test_the_sync_request_is_sent_at_the_first_iteration_with_the_body_of_that_moment(chat_service):
    chat_service.script("POST", PATH, Stream([delta("x")]))
    messages = [{"role": "user", "content": "first"}]
    stream = OpenAIHelper.chat(messages, "gpt", "sk-1", "org", stream=True)
    assert chat_service.requests == [] and messages[0]["role"] == "user"
    messages.append({"content": "added later"})
    assert list(stream) == ["x"]
    [request] = chat_service.requests
    assert request.json["messages"][1] == {"content": "added later"}
    assert request.json["stream"] is True and request.header("Authorization") == "Bearer sk-1"


def test_the_first_piece_arrives_before_the_second_is_sent_and_closing_reads_no_further_line(chat_service):
    stream = Stream([delta("one"), delta("two"), delta("three")], gated=True)
    chat_service.script("POST", PATH, stream)
    pieces = OpenAIHelper._chat_stream({}, HEADERS, 5)
    assert next(pieces) == "one" and stream.sent == 1
    pieces.close()
    assert stream.wait_closed() and stream.sent == 1
    with pytest.raises(StopIteration):
        next(pieces)


def test_a_dropped_sync_stream_closes_its_response(chat_service):
    stream = Stream([delta("one"), delta("two")], gated=True)
    chat_service.script("POST", PATH, stream)
    pieces = OpenAIHelper._chat_stream({}, HEADERS, 5)
    assert next(pieces) == "one"
    del pieces
    assert stream.wait_closed()


def test_a_stall_longer_than_the_time_out_ends_the_sync_stream_with_requests_error(chat_service):
    chat_service.script("POST", PATH, Stream([delta("one"), delta("two")], stall_after=1))
    pieces = OpenAIHelper._chat_stream({}, HEADERS, 0.3)
    assert next(pieces) == "one"
    with pytest.raises(requests.exceptions.ConnectionError, match="timed out"):
        next(pieces)


def test_a_stall_longer_than_the_time_out_ends_the_async_stream_with_httpx_read_timeout(chat_service):
    chat_service.script("POST", PATH, Stream([delta("one"), delta("two")], stall_after=1))

    async def run():
        got = []
        with pytest.raises(httpx.ReadTimeout):
            async for piece in OpenAIHelper._chat_async_stream({}, HEADERS, 0.3):
                got.append(piece)
        return got

    assert asyncio.run(run()) == ["one"]


def test_neither_the_key_nor_the_headers_reach_a_log(chat_service, all_logs, consume):
    chat_service.script("POST", PATH, Stream([delta("a"), "data: {", "data: 3"]))
    consume({})
    chat_service.script("POST", PATH, Reply(500, "no"))
    with pytest.raises(ConnectionError):
        consume({})
    assert len(errors(all_logs)) == 2
    text = "\n".join(f"{r.name} {r.getMessage()} {r.args} {r.exc_text}" for r in all_logs.records)
    assert "sk-stream-secret" not in text and "org-stream-hidden" not in text and "Bearer" not in text
