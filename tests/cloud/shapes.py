"""Shape checks for classes built in C++: one table per class gives its namespace in
definition order, each member's kind and signature (parameters, defaults and annotation
texts, as ``inspect.signature`` shows them), as a class statement would have made them.

    check_class(CloudRegion, [
        M("__init__", FUNCTION, "(self, cloud: 'str', name: 'str', long_name: 'str', short_name: 'str')"),
        M("is_aws", PROPERTY, "(self) -> 'bool'"),
        A("_region_list", None),
    ])
"""

import enum
import inspect
from dataclasses import dataclass
from typing import Any

FUNCTION, STATIC, CLASS, PROPERTY, ABSTRACT, ABSTRACT_PROPERTY = (
    "function",
    "staticmethod",
    "classmethod",
    "property",
    "abstract",
    "abstract property",
)

# What every class namespace holds besides its own statements; copyreg caches "__slotnames__" in a class
# once one of its objects has been copied (copy.copy of a machine record, in an earlier test).
_IMPLICIT = {
    "__module__",
    "__qualname__",
    "__doc__",
    "__dict__",
    "__weakref__",
    "__annotations__",
    "__hash__",
    "__abstractmethods__",
    "_abc_impl",
    "__slotnames__",
}
_ANY = object()


@dataclass
class M:
    """A member made by a `def`: its kind, its signature text, for a property the setter's, and its help text
    (ANY: not compared here; the package's docs test asks every public member for one)."""

    name: str
    kind: str
    signature: str
    setter: str | None = None
    doc: Any = _ANY


@dataclass
class A:
    """A class attribute and its value (compared with ==, None by identity; ANY: not compared)."""

    name: str
    value: Any = _ANY


ANY = _ANY


def _unwrap(cls, m: M):
    raw = cls.__dict__[m.name]
    if m.kind == STATIC:
        assert isinstance(raw, staticmethod), (m.name, raw)
        return raw.__func__, None
    if m.kind == CLASS:
        assert isinstance(raw, classmethod), (m.name, raw)
        return raw.__func__, None
    if m.kind in (PROPERTY, ABSTRACT_PROPERTY):
        assert isinstance(raw, property), (m.name, raw)
        assert (raw.fset is not None) == (m.setter is not None), (m.name, "setter")
        assert raw.fdel is None
        return raw.fget, raw.fset
    assert not isinstance(raw, (staticmethod, classmethod, property)), (m.name, raw)
    return raw, None


def _check_function(cls, m: M, f, signature: str):
    assert type(f).__name__ == "function", (m.name, type(f))
    # A private name (`def __key`) is stored mangled, "_Cls__key", and keeps its own name.
    name = m.name[len(cls.__name__) + 1 :] if m.name.startswith(f"_{cls.__name__}__") else m.name
    assert f.__name__ == name and f.__qualname__ == f"{cls.__name__}.{name}", f.__qualname__
    assert f.__module__ == cls.__module__, (m.name, f.__module__)
    assert m.doc is _ANY or f.__doc__ == m.doc, (m.name, f.__doc__)
    assert f.__kwdefaults__ is None, m.name
    assert str(inspect.signature(f)) == signature, (m.name, str(inspect.signature(f)))
    # Annotations stay the texts written, never evaluated.
    assert all(type(v) is str for v in f.__annotations__.values()), (m.name, f.__annotations__)
    defaults = tuple(
        p.default for p in inspect.signature(f).parameters.values() if p.default is not inspect.Parameter.empty
    )
    assert (f.__defaults__ or ()) == defaults and (f.__defaults__ is None) == (not defaults), m.name
    abstract = m.kind in (ABSTRACT, ABSTRACT_PROPERTY)
    assert getattr(f, "__isabstractmethod__", False) is abstract, (m.name, "abstract")


def check_class(
    cls, members, *, bases=(object,), metaclass=type, doc=_ANY, annotations=None, module="norvanecore.cloud_spec"
):
    """Checks the class against its table: bases, metaclass, docstring (when given), class annotations
    and the namespace in order (an enumeration's members and machinery are left to the caller)."""
    assert cls.__bases__ == tuple(bases), cls.__bases__
    assert type(cls) is metaclass, type(cls)
    assert cls.__module__ == module and cls.__qualname__ == cls.__name__
    assert doc is _ANY or cls.__dict__.get("__doc__") == doc, cls.__dict__.get("__doc__")
    assert cls.__dict__.get("__annotations__", {}) == (annotations or {})
    names = [m.name for m in members]
    if isinstance(cls, enum.EnumType):
        own = [k for k in cls.__dict__ if k in names]
    else:
        own = [k for k in cls.__dict__ if k not in _IMPLICIT or k in names]
    assert own == names, own
    for m in members:
        if isinstance(m, A):
            if m.value is not _ANY:
                value = cls.__dict__[m.name]
                assert value is None if m.value is None else value == m.value, (m.name, value)
            continue
        f, setter = _unwrap(cls, m)
        _check_function(cls, m, f, m.signature)
        if m.setter is not None:
            _check_function(cls, M(m.name, FUNCTION, m.setter), setter, m.setter)
