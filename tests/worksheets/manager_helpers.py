"""What the step-running and loading tests share: a local worker record on the fake worker and a stopwatch
that reads a fixed time."""


def local_machine():
    """A local worker record: process n is reached at 127.0.0.1:50000 + n, where the fake worker serves it."""
    from norvanecore.cloud_spec import LocalCloudMachine

    return LocalCloudMachine(dns_address="127.0.0.1")


class Timer:
    """A stopwatch that always reads `seconds` and counts its restarts."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.starts = 0

    def start(self):
        self.starts += 1

    def seconds_passed(self):
        return self.seconds
