"""The package's log records, captured: caplog's handler put on the package's loggers themselves.

The package's loggers do not pass records on to the root once logging is configured, so the handler sits on each
logger listened to (after the configuration, which would otherwise replace it)."""

import contextlib
import logging

import pytest

PACKAGE = "norvane*"


@contextlib.contextmanager
def listening(caplog, *names, alone=False):
    """caplog at DEBUG on each named logger (PACKAGE: every logger of the package known now, the SDK logger
    included), put back as it was afterwards. `alone`: those loggers pass nothing upward meanwhile, so a record
    is caught once also when a logger above is listened to."""
    import norvanecore.log_hub  # noqa: F401  (configures logging first)

    if PACKAGE in names:
        known = [n for n in list(logging.root.manager.loggerDict) if n.startswith("norvane")]
        names = tuple(n for n in names if n != PACKAGE) + tuple(known) + ("norvane.core.sdk",)
    loggers = list({id(lg): lg for lg in map(logging.getLogger, names)}.values())
    saved = [(lg, lg.level, lg.propagate) for lg in loggers]
    for lg in loggers:
        lg.addHandler(caplog.handler)
        lg.setLevel(logging.DEBUG)
        if alone:
            lg.propagate = False
    caplog.set_level(logging.DEBUG)
    try:
        yield caplog
    finally:
        for lg, level, propagate in saved:
            lg.removeHandler(caplog.handler)
            lg.setLevel(level)
            lg.propagate = propagate


def lines(logs, name):
    """(level name, text) of the captured records of the logger `name` (its own, none from below), in order."""
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == name]


def logger_fixture(name):
    """A fixture of the records of the logger `name` alone (`listening(..., alone=True)`), debug lines included,
    each caught once; it takes the name it is assigned to in a test module: `apps_logs = logger_fixture(...)`."""

    @pytest.fixture
    def captured(caplog):
        with listening(caplog, name, alone=True) as logs:
            yield logs

    return captured
