"""OpenAIHelper's stream and async methods at their line guard: an ordinary failure thrown in at a piece is logged and
the stream goes on; GeneratorExit, KeyboardInterrupt, SystemExit and cancellation pass it and close the response;
the methods' signatures keep their annotation texts."""

import asyncio
import inspect
import json

import pytest

from peers.hosting import Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"


def delta(content):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}}]})


def errors(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.llm_assist" and r.levelname == "ERROR"]


def test_the_signature_keeps_the_annotation_texts():
    sig = inspect.signature(OpenAIHelper._chat_async_stream)
    assert [(p.name, p.annotation) for p in sig.parameters.values()] == [
        ("data", "dict"),
        ("headers", "dict"),
        ("timeout_sec", "int"),
    ]
    assert sig.return_annotation == "AsyncGenerator[str, None]"


# --- the generator ---------------------------------------------------------------------------------------------


@pytest.fixture
def three_pieces(chat_service):
    chat_service.script("POST", PATH, Stream([delta("one"), delta("two"), delta("three")]))
    return chat_service


def test_an_ordinary_exception_thrown_at_a_piece_is_logged_and_the_stream_goes_on(three_pieces, every_log):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    assert next(pieces) == "one"
    assert pieces.throw(ValueError("thrown in")) == "two"
    with pytest.warns(DeprecationWarning, match=r"^the \(type, exc, tb\) signature of throw\(\) is deprecated"):
        assert pieces.throw(ValueError, "as type and value") == "three"
    assert errors(every_log) == ["Unexpected error: thrown in", "Unexpected error: as type and value"]


@pytest.mark.parametrize("thrown", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_exceptions_that_are_not_ordinary_pass_the_line_guard(chat_service, every_log, thrown):
    stream = Stream([delta("one"), delta("two")], gated=True)
    chat_service.script("POST", PATH, stream)
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    assert next(pieces) == "one"
    with pytest.raises(thrown):
        pieces.throw(thrown())
    assert stream.wait_closed() and errors(every_log) == []  # the response was closed on the way out
    with pytest.raises(StopIteration):
        next(pieces)


# --- the asynchronous generator -------------------------------------------------------------------------------


def test_async_generator_asend_athrow_and_aclose(chat_service, every_log):
    stream = Stream([delta("one"), delta("two"), delta("three")], gated=True)
    chat_service.script("POST", PATH, stream)

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert pieces.__aiter__() is pieces
        first = await pieces.asend(None)
        stream.release()
        thrown = await pieces.athrow(ValueError("thrown in"))  # logged by the line guard, the stream goes on
        await pieces.aclose()
        await pieces.aclose()  # closing again does nothing
        with pytest.raises(StopAsyncIteration):
            await pieces.__anext__()
        return first, thrown

    assert asyncio.run(run()) == ("one", "two")
    assert stream.wait_closed() and stream.sent == 2
    assert errors(every_log) == ["Unexpected error: thrown in"]


def test_cancellation_passes_the_line_guard_and_closes_the_stream(chat_service, every_log):
    at_piece = Stream([delta("one"), delta("two")], gated=True)
    stalled = Stream([delta("late")], stall_after=0)
    chat_service.script("POST", PATH, at_piece, stalled)

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert await anext(pieces) == "one"
        with pytest.raises(asyncio.CancelledError):  # thrown in at a piece
            await pieces.athrow(asyncio.CancelledError())
        waiting = OpenAIHelper._chat_async_stream({}, {}, 5)
        with pytest.raises(TimeoutError):  # the task cancelled while it waits for a line
            await asyncio.wait_for(anext(waiting), timeout=0.2)
        with pytest.raises(StopAsyncIteration):
            await anext(waiting)

    asyncio.run(run())
    assert at_piece.wait_closed() and stalled.wait_closed() and errors(every_log) == []
