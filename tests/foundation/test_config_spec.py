import pickle

import pytest

from norvanecore.config_spec import ConfType, NVXEnvironment


@pytest.mark.parametrize(
    "enum, members",
    [
        (ConfType, [("APP", 0, "app"), ("CORE", 1, "core"), ("NODE", 2, "node")]),
        (NVXEnvironment, [("APP", 0, "app"), ("NODE", 1, "node")]),
    ],
)
def test_members_values_and_lower_names(enum, members):
    assert [(m.name, m.value, m.name_to_lower()) for m in enum] == members
    for member in enum:
        assert pickle.loads(pickle.dumps(member)) is member
        assert repr(member) == f"<{enum.__name__}.{member.name}: {member.value}>"


def test_members_equal_only_themselves():
    assert ConfType.APP != NVXEnvironment.APP and ConfType.APP.value == NVXEnvironment.APP.value == 0
    assert ConfType.NODE != NVXEnvironment.NODE
    assert ConfType.APP != 0 and NVXEnvironment.NODE != 1
    assert len({ConfType.APP, NVXEnvironment.APP, ConfType.CORE}) == 3


@pytest.mark.parametrize(
    "environment, kinds",
    [
        (NVXEnvironment.APP, [ConfType.APP, ConfType.CORE]),
        (NVXEnvironment.NODE, [ConfType.NODE, ConfType.CORE]),
    ],
)
def test_supported_configuration_kinds(environment, kinds):
    first = environment.supported_conf_types()
    assert first == kinds
    first.clear()
    assert environment.supported_conf_types() == kinds


@pytest.mark.parametrize("value, shown", [(ConfType.CORE, "CORE"), (ConfType.APP, "APP"), (3, "3"), ("NODE", "NODE")])
def test_unknown_environment_fails(value, shown):
    with pytest.raises(EnvironmentError) as caught:
        NVXEnvironment.supported_conf_types(value)
    assert type(caught.value) is OSError
    assert str(caught.value) == f"Environment : {shown} is not known"


def test_module_loads_nothing_else(run_python):
    run_python(
        """
        import sys
        from norvanecore import config_spec
        assert sorted(m for m in sys.modules if m.startswith("norvanecore")) == ["norvanecore",
                                                                                "norvanecore.config_spec"]
        assert [n for n in vars(config_spec) if not n.startswith("__")] == ["ConfType", "NVXEnvironment"]
        """
    ).check()


class NameReadFails:
    """A value whose `name` attribute raises the given error when read."""

    def __init__(self, error):
        self.error = error

    @property
    def name(self):
        raise self.error

    def __str__(self):
        return "odd"


@pytest.mark.parametrize("error", [RuntimeError("name read"), KeyboardInterrupt()])
def test_unknown_environment_whose_name_read_fails_passes_the_error_on(error):
    # hasattr: only AttributeError means "no name"; any other error reaches the caller
    with pytest.raises(type(error)):
        NVXEnvironment.supported_conf_types(NameReadFails(error))


def test_unknown_environment_without_a_readable_name_is_shown_as_text():
    with pytest.raises(OSError, match="^Environment : odd is not known$"):
        NVXEnvironment.supported_conf_types(NameReadFails(AttributeError("name")))
