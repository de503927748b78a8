"""What the step-sending tests of the process handle share: a handle connected to the fake worker's process,
and the steps that process was sent.

    from proc_steps import proc, procs, sent   # fixtures: import by name
"""

import pytest

from proc_helpers import procs  # noqa: F401  (fixture)


@pytest.fixture
def proc(procs):
    """A handle with a gateway to the fake worker's process, as a load leaves it."""
    return procs.make(connected=True)


def sent(worker):
    """(step_type, [(key, value), ...]) of every step the fake worker was sent, keys in the order they travelled."""
    return [
        (d["step_type"], list(d["step_params"].items()))
        for call in worker.calls("RunSteps")
        for d in call.fields["step_dict_list"]
    ]
