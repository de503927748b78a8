"""What the feature tests share: the fake chat service as OpenAIHelper's endpoint; this folder on sys.path, so
its stand-ins of platform packages import as plain modules."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def chat_service(hosting, monkeypatch):
    """The fake hosting peer as the class's endpoint (OPENAI_GPT_COMPLETION_URL = its URL + "/v1/chat/completions",
    put back after the test): script POST on "/v1/chat/completions" with Reply or Stream."""
    from norvanecore.llm_assist import OpenAIHelper

    monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", hosting.url + "/v1/chat/completions")
    return hosting
