"""The asynchronous chat stream reads the reply's lines as `async for` does, whatever form the line iterator's
end takes."""

import asyncio
import json

import httpx
import pytest

from peers.hosting import Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"


def delta(content):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}}]})


class LinesEndingInAnext:
    """Hands out each line as an awaitable, then ends as a plain class may: its __anext__ itself raises
    `end` (StopAsyncIteration, or a failure) instead of returning an awaitable."""

    def __init__(self, lines, end):
        self.lines, self.end, self.calls = iter(lines), end, 0

    def __aiter__(self):
        return self

    def __anext__(self):
        self.calls += 1
        for line in self.lines:
            return asyncio.sleep(0, line)
        raise self.end


def collect():
    async def run():
        return [piece async for piece in OpenAIHelper._chat_async_stream({}, {}, 5)]

    return asyncio.run(run())


@pytest.mark.parametrize(
    "lines, pieces",
    [
        ([], []),
        ([delta("one"), "", delta("two")], ["one", "two"]),
    ],
)
def test_an_anext_raising_stop_async_iteration_ends_the_stream(chat_service, monkeypatch, lines, pieces):
    iterator = LinesEndingInAnext(lines, StopAsyncIteration())
    monkeypatch.setattr(httpx.Response, "aiter_lines", lambda self: iterator)
    chat_service.script("POST", PATH, Stream([]))
    assert collect() == pieces
    assert iterator.calls == len(lines) + 1


def test_an_anext_raising_a_failure_ends_the_stream_with_it(chat_service, monkeypatch):
    monkeypatch.setattr(
        httpx.Response, "aiter_lines", lambda self: LinesEndingInAnext([delta("one")], LookupError("lines gone"))
    )
    chat_service.script("POST", PATH, Stream([]))
    with pytest.raises(LookupError, match="^lines gone$"):
        collect()
