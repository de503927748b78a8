"""What the feature tests share: a module imported from a file for one test; a facade module's `regions` answering
current_region() as a test says; this folder on sys.path, so its stand-ins of platform packages import as plain
modules. (The fake chat service as OpenAIHelper's endpoint, `chat_service`, is in tests/conftest.py.)"""

import importlib.util
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def import_file():
    """import_file(name, path): the file at `path` imported as the module `name` (its __name__; inspect reads its
    source from that file); every module so imported leaves sys.modules after the test."""
    made = []

    def load(name, path):
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        made.append(name)
        spec.loader.exec_module(module)
        return module

    yield load
    for name in made:
        sys.modules.pop(name, None)


class CurrentRegion:
    """A module's `regions` for one test: current_region() gives `answer` (None: no region), or raises it when it
    is an exception, and counts the calls in `asked`; calling the stand-in sets the answer and gives it back."""

    def __init__(self):
        self.answer, self.asked = None, 0

    def __call__(self, answer):
        self.answer = answer
        return answer

    def current_region(self):
        self.asked += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture
def regions_of(monkeypatch):
    """regions_of(module): a CurrentRegion in place of module.regions for the test."""

    def replace(module):
        stand_in = CurrentRegion()
        monkeypatch.setattr(module, "regions", stand_in)
        return stand_in

    return replace
