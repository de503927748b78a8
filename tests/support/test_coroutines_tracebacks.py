"""A failure leaving a generated generator, coroutine or asynchronous generator names its place in the traceback as a
Python frame would: the module, the C++ file and line of the body, and the function, between the caller and what
raised inside; nothing that renders the traceback tries to read that file."""

import asyncio
import inspect
import linecache
import traceback
from pathlib import Path

import httpx
import pytest
import requests

from norvanecore.llm_assist import OpenAIHelper

SOURCES = Path(__file__).resolve().parents[2]


class Refused(Exception):
    pass


def refuse(*args, **kwargs):
    raise Refused("refused inside")


def run_stream():
    next(OpenAIHelper._chat_stream({}, {}, 5))


def run_coroutine():
    asyncio.run(OpenAIHelper.chat_async([{"role": "user", "content": "x"}], "m", "k", "o"))


def run_async_stream():
    async def first():
        return await anext(OpenAIHelper._chat_async_stream({}, {}, 5))

    asyncio.run(first())


KINDS = [
    # (how it is run, what raises inside, function, its C++ file, the body's form there)
    (
        run_stream,
        (requests, "post"),
        "_chat_stream",
        "features/llm_assist/stream_client.cpp",
        "NVX_GENERATOR(chat_stream,",
    ),
    (
        run_coroutine,
        (OpenAIHelper, "_chat_async_non_stream"),
        "chat_async",
        "features/llm_assist/async_client.cpp",
        "NVX_COROUTINE(chat_async,",
    ),
    (
        run_async_stream,
        (httpx, "AsyncClient"),
        "_chat_async_stream",
        "features/llm_assist/async_client.cpp",
        "NVX_ASYNC_GENERATOR(chat_async_stream,",
    ),
]


@pytest.fixture(params=KINDS, ids=lambda kind: kind[2])
def failed(request, monkeypatch):
    run, (owner, attr), name, source, form = request.param
    monkeypatch.setattr(owner, attr, staticmethod(refuse) if owner is OpenAIHelper else refuse)
    with pytest.raises(Refused) as info:
        run()
    return info, name, source, form


def test_the_traceback_names_the_module_the_cpp_file_and_line_and_the_function(failed):
    info, name, source, form = failed
    entries = traceback.extract_tb(info.value.__traceback__)
    names = [e.name for e in entries]
    assert name in names and names[-1] == "refuse"  # the body's entry sits above what raised inside it
    entry = entries[names.index(name)]
    assert entry.filename == f"norvanecore/llm_assist: {Path(source).name}"
    cpp_lines = (SOURCES / source).read_text().splitlines()
    assert cpp_lines[entry.lineno - 1].lstrip().startswith(form)
    text = "".join(traceback.format_exception(info.value))
    assert f'File "{entry.filename}", line {entry.lineno}, in {name}\n' in text
    assert linecache.getline(entry.filename, entry.lineno) == ""


def test_inspect_and_pytest_render_the_entry_without_a_source_file(failed):
    info, name, source, form = failed
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_name != name:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals["__name__"] == "norvanecore.llm_assist"
    assert inspect.getsourcefile(tb.tb_frame) is None
    with pytest.raises(OSError):
        inspect.getsource(tb.tb_frame)
    assert inspect.getframeinfo(tb).code_context is None
    where = f"norvanecore/llm_assist: {Path(source).name}"
    for style, shown_as in [
        ("long", f"{where}:{tb.tb_lineno}: "),
        ("short", f"{where}:{tb.tb_lineno}: in {name}"),
        ("native", f'File "{where}", line {tb.tb_lineno}, in {name}\n'),
    ]:
        shown = str(info.getrepr(style=style, tbfilter=False))
        assert shown_as in shown and "refused inside" in shown, shown
