"""Attribute tests with a fallback follow Python's hasattr and getattr(o, name, default): only AttributeError means
"absent"; any other failure of the look-up (a property that raises, an interrupt) reaches the caller."""

import pytest

from norvanecore.core_spec import NVXEng


class WithValue:
    """A value whose `value` property fails with the given error; str() names an engine."""

    def __init__(self, error):
        self.error = error

    @property
    def value(self):
        raise self.error

    def __str__(self):
        return "dask"


@pytest.mark.parametrize(
    "error", [RuntimeError("broken property"), KeyboardInterrupt()], ids=["RuntimeError", "interrupt"]
)
def test_a_failing_value_property_reaches_the_caller_of_from_value(error):
    # NVXEng.from_value reads `value.value if hasattr(value, "value") else value`
    with pytest.raises(type(error)):
        NVXEng.from_value(WithValue(error))


def test_an_absent_value_attribute_makes_from_value_read_the_object_itself():
    assert NVXEng.from_value(WithValue(AttributeError("no value"))) is NVXEng.DASK
