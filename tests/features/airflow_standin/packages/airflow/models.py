"""`Param`, recording how it was made, and `Variable` over a store the test scripts."""


class Param:
    """A DAG parameter definition: the positional values and keywords it was made with, as given."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class Variable:
    """Airflow's variables: `store` maps a name to its text (an unset name gives `default_var`); a get of the
    name `fail_at` raises RuntimeError("variable store unavailable"). `calls` records every get as
    (positional values, keywords)."""

    store = {}
    fail_at = None
    calls = []

    @classmethod
    def get(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))
        key = args[0] if args else kwargs["key"]
        if key == cls.fail_at:
            raise RuntimeError("variable store unavailable")
        return cls.store.get(key, kwargs.get("default_var"))
