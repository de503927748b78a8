"""A fake clock for the process handle's waits: it stands in for the module's `datetime` (now()) and `sleep`,
records each pause and moves on by it (or by `step` when set), so minutes pass at once."""

from datetime import datetime, timedelta


class FakeClock:
    def __init__(self, start=datetime(2026, 12, 20, 9, 0, 0)):
        self.t = start
        self.pauses = []
        self.step = None  # seconds each pause moves the clock by, in place of the pause asked for

    def now(self):
        return self.t

    def advance(self, seconds):
        self.t += timedelta(seconds=seconds)

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.advance(seconds if self.step is None else self.step)
