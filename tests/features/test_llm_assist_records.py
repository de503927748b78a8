"""The language-model records of llm_assist: pydantic models whose annotations are texts resolved in the module,
whose dict defaults are never shared, and which load and work without the HTTP libraries."""

import pytest
from pydantic import ValidationError

from norvanecore import llm_assist
from norvanecore.llm_assist import NvxLangMessage, NvxLangRequest, NvxLangResponse


@pytest.mark.parametrize(
    "record, annotations",
    [
        (NvxLangMessage, {"content": "str", "role": "str | None"}),
        (
            NvxLangRequest,
            {
                "messages": "list[NvxLangMessage]",
                "lang_model": "str | None",
                "streaming": "bool",
                "temperature": "float",
                "max_tokens": "int",
                "lang_model_kwargs": "dict",
            },
        ),
        (
            NvxLangResponse,
            {
                "content": "str",
                "lang_model": "str | None",
                "input_tokens": "int",
                "output_tokens": "int",
                "total_tokens": "int",
                "additional_kwargs": "dict",
            },
        ),
    ],
)
def test_records_declare_their_fields_in_order_as_texts(record, annotations):
    assert record.__bases__ == (llm_assist.BaseModel,)
    assert record.__module__ == "norvanecore.llm_assist" and record.__qualname__ == record.__name__
    assert record.__annotations__ == annotations
    assert list(record.model_fields) == list(annotations)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: NvxLangMessage(content="hi"), {"content": "hi", "role": None}),
        (lambda: NvxLangMessage(content="hi", role="human"), {"content": "hi", "role": "human"}),
        (
            lambda: NvxLangRequest(messages=[]),
            {
                "messages": [],
                "lang_model": None,
                "streaming": False,
                "temperature": 0.5,
                "max_tokens": 4094,
                "lang_model_kwargs": {},
            },
        ),
        (
            lambda: NvxLangResponse(content="x"),
            {
                "content": "x",
                "lang_model": None,
                "input_tokens": 0,
                "output_tokens": 0,
                "total_tokens": 0,
                "additional_kwargs": {},
            },
        ),
        # pydantic's conversions: an int text to int, a mapping to the message record.
        (lambda: NvxLangResponse(content="x", total_tokens="7"), {"total_tokens": 7}),
        (
            lambda: NvxLangRequest(messages=[{"content": "a", "role": "system"}], temperature=1),
            {"messages": [{"content": "a", "role": "system"}], "temperature": 1.0},
        ),
    ],
)
def test_records_take_their_defaults_and_convert_as_pydantic_does(make, expected):
    dumped = make().model_dump()
    assert {k: dumped[k] for k in expected} == expected


@pytest.mark.parametrize(
    "make",
    [
        lambda: NvxLangMessage(),
        lambda: NvxLangMessage(role="user"),
        lambda: NvxLangMessage(content=None),
        lambda: NvxLangRequest(),
        lambda: NvxLangRequest(messages=[{"role": "user"}]),  # a message without content
        lambda: NvxLangRequest(messages="not a list"),
        lambda: NvxLangResponse(),
        lambda: NvxLangResponse(content="x", input_tokens="many"),
    ],
)
def test_missing_or_unconvertible_fields_fail_validation(make):
    with pytest.raises(ValidationError):
        make()


def test_messages_are_message_records_resolved_in_the_module_also_after_a_rebuild():
    assert NvxLangRequest.model_fields["messages"].annotation == list[NvxLangMessage]
    assert NvxLangRequest.model_rebuild(force=True)
    request = NvxLangRequest.model_validate({"messages": [{"content": "a"}]})
    assert type(request.messages[0]) is NvxLangMessage and request.messages[0].role is None
    assert NvxLangRequest.model_json_schema()["$defs"]["NvxLangMessage"]["required"] == ["content"]


@pytest.mark.parametrize(
    "record, required, field",
    [
        (NvxLangRequest, {"messages": []}, "lang_model_kwargs"),
        (NvxLangResponse, {"content": "x"}, "additional_kwargs"),
    ],
)
def test_dict_defaults_are_never_shared(record, required, field):
    first, second = record(**required), record(**required)
    getattr(first, field)["key"] = 1
    assert getattr(second, field) == {} and getattr(record(**required), field) == {}
    assert record.model_fields[field].default == {}


def test_the_module_and_its_records_work_without_requests_and_httpx(run_python):
    run = run_python("""
        import sys
        sys.modules["requests"] = sys.modules["httpx"] = None
        from norvanecore.llm_assist import NvxLangRequest, OpenAIHelper
        print(NvxLangRequest.model_validate({"messages": [{"content": "a"}]}).model_dump_json())
        messages = [{"content": "a"}]
        try:
            OpenAIHelper.chat(messages, "m", "k", "o")
        except ImportError as e:
            print(type(e).__name__, e.name, messages[0]["role"])
    """).check()
    assert run.stdout.splitlines() == [
        '{"messages":[{"content":"a","role":null}],"lang_model":null,"streaming":false,"temperature":0.5,'
        '"max_tokens":4094,"lang_model_kwargs":{}}',
        "ModuleNotFoundError requests user",
    ]


@pytest.mark.parametrize("blocked", ["pydantic", "norvanecore.log_hub"])
def test_the_module_does_not_load_without_pydantic_or_log_hub(run_python, blocked):
    run = run_python(f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import norvanecore.llm_assist
        except ImportError as e:
            print(type(e).__name__, e.name)
    """).check()
    assert run.stdout.split() == ["ModuleNotFoundError", blocked]
