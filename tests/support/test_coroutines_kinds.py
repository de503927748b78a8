"""The generator, coroutine and asynchronous-generator kinds that the support layer gives C++ code, as Python's own
kinds behave, seen through OpenAIHelper's stream and async methods: what inspect and asyncio see, send/throw/close,
re-entry, asyncio's tasks, time-outs and shutdown, and the garbage collector's view of the objects."""

import asyncio
import collections.abc
import gc
import inspect
import json
import weakref

import pytest

from peers.hosting import Reply, Stream
from norvanecore.llm_assist import OpenAIHelper

PATH = "/v1/chat/completions"
REPLY = {"id": "r1", "usage": {"total_tokens": 3}, "choices": [{"message": {"content": "done"}}]}


def delta(content):
    return "data: " + json.dumps({"choices": [{"delta": {"content": content}}]})


def errors(logs):
    return [r.getMessage() for r in logs.records if r.name == "norvane.core.llm_assist" and r.levelname == "ERROR"]


KINDS = [
    # (method, generator function, coroutine function, async generator function, abc of its objects)
    ("_chat_stream", True, False, False, collections.abc.Generator),
    ("chat_async", False, True, False, collections.abc.Coroutine),
    ("_chat_async_non_stream", False, True, False, collections.abc.Coroutine),
    ("_chat_async_stream", False, False, True, collections.abc.AsyncGenerator),
]


@pytest.mark.parametrize("name, generator, coroutine, async_generator, abc", KINDS)
def test_inspect_and_asyncio_see_each_kind(name, generator, coroutine, async_generator, abc):
    method = getattr(OpenAIHelper, name)
    assert inspect.isgeneratorfunction(method) is generator
    assert inspect.iscoroutinefunction(method) is coroutine
    assert asyncio.iscoroutinefunction(method) is coroutine
    assert inspect.isasyncgenfunction(method) is async_generator
    params = list(inspect.signature(method).parameters)
    assert params[:1] == (["messages"] if name == "chat_async" else ["data"])
    made = method([], "m", "k", "o") if name == "chat_async" else method({}, {}, 5)
    try:
        assert isinstance(made, abc)
        assert inspect.isawaitable(made) is coroutine
        assert asyncio.iscoroutine(made) is coroutine
        assert made.__qualname__ == f"OpenAIHelper.{name}" and name in repr(made)
    finally:
        (made.close if not async_generator else lambda: None)()


# --- the generator ---------------------------------------------------------------------------------------------


@pytest.fixture
def three_pieces(chat_service):
    chat_service.script("POST", PATH, Stream([delta("one"), delta("two"), delta("three")]))
    return chat_service


def test_send_gives_the_next_piece_and_a_finished_generator_stops(three_pieces):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        pieces.send(1)
    assert pieces.send(None) == "one" and pieces.send("ignored") == "two" and next(pieces) == "three"
    with pytest.raises(StopIteration) as stopped:
        next(pieces)
    assert stopped.value.value is None
    pieces.close()  # closing a finished generator does nothing
    with pytest.raises(StopIteration):
        next(pieces)
    assert len(three_pieces.requests) == 1


@pytest.mark.parametrize(
    "count, message",
    [
        (0, "^throw expected at least 1 argument, got 0$"),
        (4, "^throw expected at most 3 arguments, got 4$"),
    ],
)
def test_throw_refuses_a_wrong_number_of_arguments(chat_service, count, message):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    with pytest.raises(TypeError, match=message):
        pieces.throw(*[ValueError, None, None, None][:count])
    pieces.close()
    assert chat_service.requests == []


def test_throwing_into_a_generator_that_has_not_started_sends_nothing(chat_service):
    pieces = OpenAIHelper._chat_stream({}, {}, 5)
    with pytest.raises(ValueError, match="early"):
        pieces.throw(ValueError("early"))
    with pytest.raises(StopIteration):
        next(pieces)
    assert chat_service.requests == []


def test_a_generator_running_refuses_to_be_resumed_from_inside(chat_service, monkeypatch):
    chat_service.script("POST", PATH, Stream(["data: [DONE]", delta("never")]))
    pieces = OpenAIHelper._chat_stream({}, {}, 5)

    class Reentering:
        def error(self, message):
            next(pieces)  # the line guard's log call, while the generator runs

    monkeypatch.setattr(OpenAIHelper, "logger", Reentering())
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(pieces)
    assert pieces.gi_running is False


def test_a_generator_in_a_reference_cycle_is_collected(three_pieces):
    data = {}
    pieces = OpenAIHelper._chat_stream(data, {}, 5)
    data["me"] = pieces  # the generator holds data, data holds the generator
    gone = weakref.ref(pieces)
    del pieces, data
    gc.collect()
    assert gone() is None


# --- the coroutines --------------------------------------------------------------------------------------------


def test_an_awaited_coroutine_cannot_be_reused(chat_service):
    chat_service.script("POST", PATH, Reply(200, REPLY))
    coroutine = OpenAIHelper._chat_async_non_stream({}, {}, 5)
    assert asyncio.run(coroutine) == ("done", 3, "r1")
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(coroutine)


def test_a_coroutine_has_one_awaiter_and_refuses_a_throw_once_finished(chat_service):
    chat_service.script("POST", PATH, Reply(200, REPLY, delay=0.3))

    async def run():
        coroutine = OpenAIHelper._chat_async_non_stream({}, {}, 5)
        first = asyncio.ensure_future(coroutine)
        await asyncio.sleep(0.1)  # the task waits for the reply inside the coroutine

        async def second():
            return await coroutine

        with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
            await second()
        result = await first
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coroutine.throw(ValueError("late"))
        coroutine.close()  # closing a finished coroutine stays silent
        return result

    assert asyncio.run(run()) == ("done", 3, "r1")
    assert len(chat_service.requests) == 1


def test_a_task_waiting_for_the_reply_is_cancelled_by_wait_for(chat_service):
    chat_service.script("POST", PATH, Reply(200, REPLY, delay=5))

    async def run():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(OpenAIHelper.chat_async([], "m", "k", "o"), timeout=0.2)
        task = asyncio.create_task(OpenAIHelper._chat_async_non_stream({}, {}, 5))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(run()) is True


# --- the asynchronous generator -------------------------------------------------------------------------------


@pytest.mark.parametrize("finish", ["aclose", "exhaust"])
def test_athrow_into_a_finished_async_generator_gives_none(chat_service, every_log, finish):
    chat_service.script("POST", PATH, Stream([delta("one")]))

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        if finish == "aclose":
            await pieces.aclose()
        else:
            assert [piece async for piece in pieces] == ["one"]
        return await pieces.athrow(ValueError("late"))

    assert asyncio.run(run()) is None
    assert errors(every_log) == []


def test_a_second_step_while_one_is_awaiting_is_refused(chat_service):
    stream = Stream([delta("one"), delta("two")], gated=True)
    chat_service.script("POST", PATH, stream)

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert await anext(pieces) == "one"
        waiting = asyncio.create_task(anext(pieces))
        await asyncio.sleep(0.05)
        assert pieces.ag_running is True
        with pytest.raises(RuntimeError, match="asynchronous generator is already running"):
            await anext(pieces)
        stream.release()
        return await waiting

    assert asyncio.run(run()) == "two"


def test_asyncio_run_closes_an_unfinished_async_generator_at_shutdown(chat_service):
    stream = Stream([delta("one"), delta("two")], gated=True)
    chat_service.script("POST", PATH, stream)
    kept = []

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        kept.append(pieces)
        return await anext(pieces)

    assert asyncio.run(run()) == "one"
    assert stream.wait_closed()
    assert kept[0].ag_running is False


def test_an_async_generator_dropped_on_a_running_loop_is_closed_through_the_loop(chat_service, monkeypatch):
    import httpx

    stream = Stream([delta("one"), delta("two")], gated=True)
    chat_service.script("POST", PATH, stream)
    exits = []
    original = httpx.AsyncClient.__aexit__

    async def recording_exit(self, *exc_info):
        exits.append(exc_info[0])
        return await original(self, *exc_info)

    monkeypatch.setattr(httpx.AsyncClient, "__aexit__", recording_exit)

    async def run():
        pieces = OpenAIHelper._chat_async_stream({}, {}, 5)
        assert await anext(pieces) == "one"
        del pieces  # the loop's finaliser hook schedules its aclose()
        for _ in range(50):
            if exits:
                break
            await asyncio.sleep(0.01)

    asyncio.run(run())
    assert exits == [GeneratorExit] and stream.wait_closed()
