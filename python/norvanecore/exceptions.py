"""Stand-in for the platform's ``exceptions`` module.

Holds only the exception types that the compiled modules of this package raise.
"""

import inspect as _inspect


class ProcessExecutionError(Exception):
    """A worker process reported issues of its asynchronous operations; the issues are logged before it is
    raised, so it carries no message of its own."""

    # The exception types' own constructor shows inspect no signature.
    __signature__ = _inspect.Signature([_inspect.Parameter("args", _inspect.Parameter.VAR_POSITIONAL)])
