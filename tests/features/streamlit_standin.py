"""A recording stand-in for the part of Streamlit that app pages use, put in sys.modules as `streamlit` for one test
by the `st_page` fixture (real Streamlit is installed, but its test runner sets no request headers or cookies).

It records, in order, every page configuration, write, error box and expander (`st.calls`), keeps an
attribute-style session state with membership tests (`st.session_state`), serves the request's headers and
cookies as the test sets them (`st.context.headers`, `st.context.cookies`: mappings iterated in their order and
read by name), and ends the run at `stop()` by raising `StopRun`, as Streamlit's own stop control does (a
BaseException, so no handler of the page swallows it), or returns from it `stop_returns` times first, as
Streamlit's stop does outside a page run.
"""

from __future__ import annotations

import sys
import types

import pytest


class StopRun(BaseException):
    """The page run ended at st.stop()."""


class SessionState:
    """Streamlit's per-session state: `key in state`, `state.key`, `state.key = value`."""

    def __init__(self, **values):
        object.__setattr__(self, "_values", dict(values))

    def __contains__(self, key):
        return key in self._values

    def __getattr__(self, name):
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(f'st.session_state has no attribute "{name}".') from None

    def __setattr__(self, name, value):
        self._values[name] = value

    def as_dict(self) -> dict:
        return dict(self._values)


class Context:
    def __init__(self):
        self.headers: dict = {}
        self.cookies: dict = {}


class _Expander:
    def __init__(self, page, label):
        self.page, self.label = page, label

    def __enter__(self):
        self.page.calls.append(("expander", self.label))
        self.page._open.append(self.label)
        return self

    def __exit__(self, *exc):
        self.page._open.pop()
        self.page.calls.append(("expander_end", self.label))
        return False


class StreamlitStandIn(types.ModuleType):
    def __init__(self):
        super().__init__("streamlit")
        self.calls: list[tuple] = []
        self.session_state = SessionState()
        self.context = Context()
        self.stop_returns = 0
        self._open: list[str] = []

    # --- what pages call -----------------------------------------------------------------------------------
    def set_page_config(self, **keywords):
        self.calls.append(("set_page_config", keywords))

    def write(self, *values, **keywords):
        self.calls.append(("write", values, keywords))

    def error(self, text):
        self.calls.append(("error", text, self._open[-1] if self._open else None))

    def expander(self, label):
        return _Expander(self, label)

    def stop(self):
        self.calls.append(("stop",))
        if self.stop_returns > 0:
            self.stop_returns -= 1
            return None
        raise StopRun()

    # --- what tests read -----------------------------------------------------------------------------------
    def of(self, kind) -> list[tuple]:
        return [c for c in self.calls if c[0] == kind]

    @property
    def page_config(self) -> dict:
        [call] = self.of("set_page_config")
        return call[1]

    def request(self, headers=None, cookies=None):
        """The headers and cookies of the page's connection, as mappings in the order given."""
        self.context.headers = dict(headers or {})
        self.context.cookies = dict(cookies or {})
        return self


@pytest.fixture
def st_page(monkeypatch):
    """A fresh stand-in as `streamlit` for the test (sys.modules entry put back afterwards)."""
    page = StreamlitStandIn()
    monkeypatch.setitem(sys.modules, "streamlit", page)
    return page
