"""OpenAIHelper's surface and the synchronous client's request building, role mapping and reply parsing (the
transports replaced by recorders where nothing is sent)."""

import inspect
import logging

import pytest

from log_capture import listening
from norvanecore.llm_assist import OpenAIHelper

TRIPLE = "'tuple[str, int, str]'"
CHAT = (
    "(messages: 'list[dict[str, str]]', model: 'str', api_key: 'str', openai_org: 'str', max_tokens: 'int' = 1000, "
    "temperature: 'float' = 0.5, timeout_sec: 'int' = 60, stream: 'bool' = False)"
)
TRANSPORT = "(data: 'dict', headers: 'dict', timeout_sec: 'int')"
NO_TOKENS = "Could not locate total tokens in open ai gpt response"
NO_CONTENT = "Could not locate content in GPT response. Please try again later"


def test_the_class_holds_its_attributes_and_seven_static_methods_in_order():
    members = [n for n in vars(OpenAIHelper) if not n.startswith("__")]
    assert members == [
        "logger",
        "OPENAI_GPT_COMPLETION_URL",
        "_process_response",
        "chat",
        "_chat_non_stream",
        "_chat_stream",
        "chat_async",
        "_chat_async_non_stream",
        "_chat_async_stream",
    ]
    assert OpenAIHelper.__bases__ == (object,)
    assert OpenAIHelper.logger is logging.getLogger("norvane.core.llm_assist")
    url = OpenAIHelper.OPENAI_GPT_COMPLETION_URL
    assert url.startswith("https://") and url.endswith("/v1/chat/completions")
    assert all(isinstance(vars(OpenAIHelper)[n], staticmethod) for n in members[2:])


@pytest.mark.parametrize(
    "name, signature",
    [
        ("_process_response", f"(response_dict: 'dict') -> {TRIPLE}"),
        ("chat", CHAT + " -> 'Union[tuple[str, int, str], Generator[str, None, None]]'"),
        ("_chat_non_stream", f"{TRANSPORT} -> {TRIPLE}"),
        ("_chat_stream", f"{TRANSPORT} -> 'Generator[str, None, None]'"),
        ("chat_async", CHAT + " -> 'Union[tuple[str, int, str], AsyncGenerator[str, None]]'"),
        ("_chat_async_non_stream", f"{TRANSPORT} -> {TRIPLE}"),
        ("_chat_async_stream", f"{TRANSPORT} -> 'AsyncGenerator[str, None]'"),
    ],
)
def test_static_methods_have_the_declared_signatures(name, signature):
    f = getattr(OpenAIHelper, name)
    assert str(inspect.signature(f)) == signature
    assert f.__qualname__ == f"OpenAIHelper.{name}" and f.__module__ == "norvanecore.llm_assist"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: OpenAIHelper.chat([], "m", "k"), "missing 1 required positional argument: 'openai_org'"),
        (lambda: OpenAIHelper.chat([], "m", "k", "o", 1, 2, 3, False, 9), "takes from 4 to 8 positional arguments"),
        (lambda: OpenAIHelper.chat([], "m", "k", "o", top_p=1), "unexpected keyword argument 'top_p'"),
        (lambda: OpenAIHelper._chat_non_stream({}, {}), "missing 1 required positional argument: 'timeout_sec'"),
        (lambda: OpenAIHelper._process_response({}, response_dict={}), "multiple values for argument"),
    ],
)
def test_wrong_arguments_raise_type_error_at_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.fixture
def sent(monkeypatch):
    """The transports replaced: each call is recorded as (transport, data, headers, timeout_sec)."""
    calls = []

    def recorder(name):
        def transport(data, headers, timeout_sec):
            calls.append((name, data, headers, timeout_sec))
            return name

        return staticmethod(transport)

    monkeypatch.setattr(OpenAIHelper, "_chat_non_stream", recorder("non_stream"))
    monkeypatch.setattr(OpenAIHelper, "_chat_stream", recorder("stream"))
    return calls


def test_chat_builds_headers_and_body_in_order_around_the_callers_own_list(sent):
    messages = [{"role": "system", "content": "Be brief"}, {"content": "Hi"}]
    assert OpenAIHelper.chat(messages, "gpt-x", "sk-1", "org-1") == "non_stream"
    [(_, data, headers, timeout_sec)] = sent
    assert list(headers.items()) == [
        ("Content-Type", "application/json"),
        ("Authorization", "Bearer sk-1"),
        ("OpenAI-Organization", "org-1"),
    ]
    assert list(data.items()) == [
        ("model", "gpt-x"),
        ("messages", messages),
        ("max_tokens", 1000),
        ("temperature", 0.5),
        ("stream", False),
    ]
    assert data["messages"] is messages and timeout_sec == 60


@pytest.mark.parametrize(
    "api_key, org, authorization",
    [
        (None, None, "Bearer None"),
        (42, "", "Bearer 42"),
        ("", "org", "Bearer "),
    ],
)
def test_headers_take_the_keys_text_form_and_the_organisation_as_given(sent, api_key, org, authorization):
    OpenAIHelper.chat([], "", api_key, org, 5, 0.1, 7)
    [(_, data, headers, timeout_sec)] = sent
    assert headers["Authorization"] == authorization and headers["OpenAI-Organization"] is org
    assert (data["model"], data["messages"], data["max_tokens"], data["temperature"], timeout_sec) == (
        "",
        [],
        5,
        0.1,
        7,
    )


@pytest.mark.parametrize(
    "stream, transport",
    [
        (True, "stream"),
        (1, "stream"),
        ("yes", "stream"),
        (False, "non_stream"),
        (0, "non_stream"),
        (None, "non_stream"),
        ("", "non_stream"),
    ],
)
def test_a_truthy_stream_selects_the_stream_and_is_sent_as_given(sent, stream, transport):
    assert OpenAIHelper.chat([], "m", "k", "o", stream=stream) == transport
    assert sent[0][0] == transport and sent[0][1]["stream"] is stream


@pytest.mark.parametrize(
    "message, role",
    [
        ({"content": "a"}, "user"),
        ({"content": "a", "role": None}, "user"),
        ({"content": "a", "role": ""}, "user"),
        ({"content": "a", "role": "human"}, "user"),
        ({"content": "a", "role": "Human"}, "Human"),
        ({"content": "a", "role": "assistant"}, "assistant"),
        ({"content": "a", "role": "system"}, "system"),
        ({"content": "a", "role": "user"}, "user"),
    ],
)
def test_roles_are_mapped_in_place_on_the_callers_dicts(sent, message, role):
    messages = [message]
    OpenAIHelper.chat(messages, "m", "k", "o")
    assert messages[0] is message and message == {"content": "a", "role": role}


@pytest.mark.parametrize("bad, error", [("text", TypeError), (5, TypeError), (None, TypeError), (["role"], TypeError)])
@pytest.mark.parametrize("stream", [False, True])
def test_a_message_that_is_not_a_dict_fails_before_anything_is_sent(sent, bad, error, stream):
    messages = [{"content": "first"}, bad]
    with pytest.raises(error):
        OpenAIHelper.chat(messages, "m", "k", "o", stream=stream)
    assert sent == [] and messages[0]["role"] == "user"


@pytest.fixture
def chat_logs(caplog):
    with listening(caplog, "norvane.core.llm_assist", alone=True) as logs:
        yield logs


def _choices(message):
    return [{"message": message}]


@pytest.mark.parametrize(
    "reply, expected, logged",
    [
        ({"id": 42, "usage": {"total_tokens": "17"}, "choices": _choices({"content": "Hi"})}, ("Hi", 17, "42"), []),
        ({"id": "r-1", "usage": {"total_tokens": 3.9}, "choices": _choices({"content": None})}, (None, 3, "r-1"), []),
        ({"id": None, "usage": {"total_tokens": 1}, "choices": _choices({"content": ["x"]})}, (["x"], 1, "None"), []),
        ({}, (NO_CONTENT, 1234, "?"), [NO_TOKENS, NO_CONTENT]),
        ({"usage": {}, "choices": _choices({"content": "a"})}, ("a", 1234, "?"), [NO_TOKENS]),
        ({"usage": {"total_tokens": 0}, "choices": []}, (NO_CONTENT, 0, "?"), [NO_CONTENT]),
        ({"usage": {"total_tokens": 0}, "choices": [{}]}, (NO_CONTENT, 0, "?"), [NO_CONTENT]),
        (
            {"usage": {"total_tokens": 0}, "choices": _choices({"role": "assistant"})},
            (NO_CONTENT, 0, "?"),
            [NO_CONTENT],
        ),
    ],
)
def test_process_response_reads_id_tokens_and_content_with_its_fallbacks(chat_logs, reply, expected, logged):
    result = OpenAIHelper._process_response(reply)
    assert type(result) is tuple and result == expected
    assert [(r.levelno, r.getMessage()) for r in chat_logs.records] == [(logging.ERROR, m) for m in logged]


@pytest.mark.parametrize(
    "reply, error",
    [
        ({"usage": {"total_tokens": "many"}}, ValueError),
        ({"usage": 5}, TypeError),
        ({"usage": {"total_tokens": 1}, "choices": None}, TypeError),
        ({"usage": {"total_tokens": 1}, "choices": {"message": {}}}, KeyError),  # a dict's first item is its key 0
        ({"usage": {"total_tokens": 1}, "choices": [5]}, TypeError),
    ],
)
def test_process_response_lets_the_interpreters_errors_through(reply, error):
    with pytest.raises(error):
        OpenAIHelper._process_response(reply)


def test_a_logger_assigned_to_the_class_receives_the_messages(monkeypatch, caplog):
    other = logging.getLogger("tests.llm_assist.other")
    monkeypatch.setattr(OpenAIHelper, "logger", other)
    with listening(caplog, "tests.llm_assist.other", alone=True) as logs:
        OpenAIHelper._process_response({"choices": []})
    assert [(r.name, r.getMessage()) for r in logs.records] == [
        ("tests.llm_assist.other", NO_TOKENS),
        ("tests.llm_assist.other", NO_CONTENT),
    ]
