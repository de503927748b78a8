"""A stand-in for the `time` module that a module under test looks up at call time: its pauses are recorded
and move a fake clock on at once, so waits of minutes pass in no time.

`fake_clock(module, **options)` (a fixture) puts a new FakeClock in place of `module.time` for the test and
returns it; `stopped_datetime(module, at=...)` does the same for `module.datetime`, whose now() then reads a
StoppedClock."""

import datetime

import pytest


class FakeClock:
    """time() and monotonic() read `now`. sleep(seconds) records the seconds in `sleeps`, then runs
    `on_sleep(n, seconds)` when set (n counts the sleeps from 1; it may raise, as Ctrl-C during the pause would,
    and the clock then stays), then moves `now` on by the seconds plus `extra` (what the work between two pauses
    would take)."""

    def __init__(self, now=1_000_000.0, extra=0.0, on_sleep=None):
        self.now = now
        self.extra = extra
        self.on_sleep = on_sleep
        self.sleeps = []

    def time(self):
        return self.now

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(len(self.sleeps), seconds)
        self.now += seconds + self.extra


def raise_at(n, error):
    """An `on_sleep` that makes the n-th sleep (1 first) raise `error`."""

    def hook(count, seconds):
        if count == n:
            raise error

    return hook


@pytest.fixture
def fake_clock(monkeypatch):
    def install(module, cls=FakeClock, **options):
        clock = cls(**options)
        monkeypatch.setattr(module, "time", clock)
        return clock

    return install


class StoppedClock:
    """The local time a module reads through its global `datetime` (datetime.now): `at` is now; advance(seconds)
    moves it on."""

    def __init__(self, at):
        self.at = at

    def advance(self, seconds):
        self.at += datetime.timedelta(seconds=seconds)


@pytest.fixture
def stopped_datetime(monkeypatch):
    """stopped_datetime(module, at=...) puts a datetime class whose now() reads a StoppedClock in place of
    `module.datetime` for the test and returns the clock."""

    def install(module, at=datetime.datetime(2026, 12, 20, 12, 0, 0)):
        clock = StoppedClock(at)

        class Stopped(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return clock.at

        monkeypatch.setattr(module, "datetime", Stopped)
        return clock

    return install
