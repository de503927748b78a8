"""The protocols of the support layer's generator, coroutine and asynchronous-generator objects that Python's own
follow and callers rely on: what a failure thrown in at a yield meets (the body's own handler, as a `try` around
the `yield` would), the ways an unfinished one ends (close, dropping it, an exception that is no ordinary failure)
and what its `with` / `async with` exits then, an exit that suppresses the block's failure, `co_return` of a value,
and the messages of sends that come too early. Seen through OpenAIHelper's stream and async methods."""

import asyncio
import gc
import json
import weakref

import pytest

from peers.hosting import Reply, Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"
REPLY = {"id": "r1", "usage": {"total_tokens": 3}, "choices": [{"message": {"content": "done"}}]}


class Stop(BaseException):
    """No ordinary failure: a body's handler of ordinary failures lets it through."""


def delta(content):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}}]})


def errors(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.llm_assist" and r.levelname == "ERROR"]


@pytest.fixture
def gated_pieces(chat_service):
    """A stream of three pieces whose second and third wait for release(): the stream stays unfinished."""
    stream = Stream([delta("one"), delta("two"), delta("three")], gated=True)
    chat_service.script("POST", PATH, stream)
    return stream


@pytest.fixture
def recorded_exits(monkeypatch):
    """The exception types httpx.AsyncClient.__aexit__ is handed, in order."""
    import httpx

    exits = []
    original = httpx.AsyncClient.__aexit__

    async def recording_exit(self, *exc_info):
        exits.append(exc_info[0])
        return await original(self, *exc_info)

    monkeypatch.setattr(httpx.AsyncClient, "__aexit__", recording_exit)
    return exits


# --- the generator ---------------------------------------------------------------------------------------------


def test_an_ordinary_failure_thrown_at_a_yield_meets_the_body_s_handler(gated_pieces, every_log):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    assert next(pieces) == "one"
    gated_pieces.release()
    assert pieces.throw(ValueError("thrown in")) == "two"  # logged by the line guard, the loop goes on
    assert errors(every_log) == ["Unexpected error: thrown in"]
    gated_pieces.release()
    assert list(pieces) == ["three"]


@pytest.mark.parametrize("end", ["close", "drop", "throw a non-ordinary exception"])
def test_an_unfinished_generator_that_ends_leaves_its_with_block(gated_pieces, every_log, end):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    assert next(pieces) == "one"
    if end == "close":
        pieces.close()
    elif end == "drop":
        gone = weakref.ref(pieces)
        del pieces
        gc.collect()
        assert gone() is None
    else:
        with pytest.raises(Stop):
            pieces.throw(Stop())
    assert gated_pieces.wait_closed()  # the response's __exit__ closed the connection
    assert errors(every_log) == []  # GeneratorExit and Stop passed the line guard
    if end != "drop":
        with pytest.raises(StopIteration):
            next(pieces)


# --- the coroutines --------------------------------------------------------------------------------------------


def test_a_coroutine_refuses_an_early_send_and_a_closed_one_cannot_be_reused(chat_service):
    coroutine = OpenAIHelper._chat_async_non_stream({}, {}, 5)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coroutine.send(1)
    coroutine.close()
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coroutine.send(None)
    assert chat_service.requests == []


def test_a_coroutine_returns_the_value_of_its_co_return_also_an_async_generator(chat_service):
    chat_service.script("POST", PATH, Stream([delta("one"), delta("two")]))

    async def run():
        pieces = await OpenAIHelper.chat_async([{"role": "user", "content": "hi"}], "m", "k", "o", stream=True)
        return [piece async for piece in pieces]

    assert asyncio.run(run()) == ["one", "two"]


@pytest.mark.parametrize(
    "method, empty",
    [
        ("_chat_async_non_stream", None),
        ("_chat_async_stream", []),
    ],
)
def test_an_async_exit_that_suppresses_the_failure_ends_the_block_quietly(chat_service, monkeypatch, method, empty):
    import httpx

    chat_service.script("POST", PATH, Reply(500, {"error": "refused"}))
    original = httpx.AsyncClient.__aexit__
    seen = []

    async def suppressing_exit(self, *exc_info):
        await original(self, *exc_info)
        seen.append(exc_info[0])
        return True  # the refusal goes no further

    monkeypatch.setattr(httpx.AsyncClient, "__aexit__", suppressing_exit)

    async def run():
        if method == "_chat_async_non_stream":
            return await OpenAIHelper._chat_async_non_stream({}, {}, 5)
        return [piece async for piece in OpenAIHelper._chat_async_stream({}, {}, 5)]

    assert asyncio.run(run()) == empty
    assert seen == [ConnectionError]


# --- the asynchronous generator -------------------------------------------------------------------------------


def test_an_async_generator_refuses_an_early_asend_and_a_throw_before_it_starts_ends_it(chat_service):
    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        with pytest.raises(TypeError, match="^can't send non-None value to a just-started async generator$"):
            await pieces.asend(1)
        with pytest.raises(ValueError, match="^early$"):
            await pieces.athrow(ValueError("early"))
        with pytest.raises(StopAsyncIteration):
            await anext(pieces)

    asyncio.run(run())
    assert chat_service.requests == []


def test_an_ordinary_failure_thrown_at_an_async_yield_meets_the_body_s_handler(gated_pieces, every_log):
    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert await anext(pieces) == "one"
        gated_pieces.release()
        second = await pieces.athrow(ValueError("thrown in"))
        gated_pieces.release()
        return second, [piece async for piece in pieces]

    assert asyncio.run(run()) == ("two", ["three"])
    assert errors(every_log) == ["Unexpected error: thrown in"]


@pytest.mark.parametrize("how", ["aclose", "athrow"])
def test_an_unfinished_async_generator_that_ends_leaves_both_async_with_blocks(gated_pieces, recorded_exits, how):
    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert await anext(pieces) == "one"
        if how == "aclose":
            assert await pieces.aclose() is None
        else:
            with pytest.raises(Stop):
                await pieces.athrow(Stop())
        with pytest.raises(StopAsyncIteration):
            await anext(pieces)

    asyncio.run(run())
    assert recorded_exits == [GeneratorExit if how == "aclose" else Stop]
    assert gated_pieces.wait_closed()


@pytest.mark.parametrize(
    "make",
    [
        lambda data: OpenAIHelper._chat_async_non_stream(data, {}, 5),
        lambda data: OpenAIHelper._chat_async_stream(data, {}, 5),
    ],
    ids=["coroutine", "async generator"],
)
def test_an_object_in_a_reference_cycle_with_its_arguments_is_collected(chat_service, make):
    data = {}
    made = make(data)
    data["me"] = made  # the object holds data, data holds the object
    if hasattr(made, "close"):
        made.close()  # a coroutine never awaited would warn when collected
    gone = weakref.ref(made)
    del made, data
    gc.collect()
    assert gone() is None
    assert chat_service.requests == []
