"""The package's log records, captured: caplog's handler put on the package's loggers themselves.

The package's loggers do not pass records on to the root once logging is configured, so the handler sits on each
logger listened to (after the configuration, which would otherwise replace it)."""

import contextlib
import gc
import logging

import pytest

PACKAGE = "norvane*"
EVERY = "*"


@contextlib.contextmanager
def listening(caplog, *names, alone=False):
    """caplog at DEBUG on each named logger (PACKAGE: every logger of the package known now, the SDK logger
    included), put back as it was afterwards. EVERY also puts caplog on every other logger known now, the root
    and outside libraries' non-propagating ones included, at their own levels: what a process logging at DEBUG
    would write anywhere. Each record is caught once: the handler sits only where no listened logger above
    hears it. `alone`: those loggers pass nothing upward meanwhile (nor to the handlers above)."""
    import norvanecore.log_hub  # noqa: F401  (configures logging first)

    # What earlier tests left to the cyclic collector is finalised before listening: a process handle in a cycle (a
    # worker and its handles hold each other) would otherwise log its finaliser's "Process is already dead" here.
    gc.collect()

    others = []
    if EVERY in names:
        others = [lg for lg in list(logging.root.manager.loggerDict.values()) if isinstance(lg, logging.Logger)]
        others = [lg for lg in others if not lg.name.startswith("norvane")]
        names = tuple(n for n in names if n != EVERY) + ("root", PACKAGE)
    if PACKAGE in names:
        known = [n for n in list(logging.root.manager.loggerDict) if n.startswith("norvane")]
        names = tuple(n for n in names if n != PACKAGE) + tuple(known) + ("norvane.core.sdk",)
    loggers = list({id(lg): lg for lg in map(logging.getLogger, names)}.values())
    others = [lg for lg in others if all(lg is not own for own in loggers)]
    saved = [(lg, lg.level, lg.propagate) for lg in loggers + others]
    for lg in loggers:
        lg.setLevel(logging.DEBUG)
        if alone:
            lg.propagate = False
    heard = {id(lg) for lg in loggers} | {id(logging.root)}
    for lg in loggers + others:
        if not reaches(lg, heard):
            lg.addHandler(caplog.handler)
    caplog.set_level(logging.DEBUG)
    try:
        yield caplog
    finally:
        for lg, level, propagate in saved:
            lg.removeHandler(caplog.handler)
            lg.setLevel(level)
            lg.propagate = propagate


def reaches(logger, heard):
    """Whether a record of `logger` reaches, through propagation, a logger of `heard` above it (which then
    catches it): caplog's handler on both would catch it twice."""
    while logger.propagate and logger.parent is not None:
        logger = logger.parent
        if id(logger) in heard:
            return True
    return False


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
