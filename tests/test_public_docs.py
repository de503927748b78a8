"""Every public callable of the package has a docstring (what help() shows), a signature inspect reads, and its
stub carries the docstring.

Public: in each module norvanecore.<name> (compiled or plain Python), every name of vars(module) not starting
with "_" that the module defines itself (its __module__ is the module) and that is a class or callable; and, for
each such class, every member of its own vars(cls) not starting with "_" that is a function, a static or class
method or a property (__init__ is told by the class's docstring). Enumeration members are values. A member is
documented when inspect.getdoc gives a text and help() shows it, so an override inherits its base member's
docstring as Python gives it; a class is documented only by a docstring of its own or of a base of this package
(one inherited from object, pydantic's BaseModel, Enum or Exception tells nothing about the class)."""

import ast
import enum
import functools
import importlib
import inspect
import pkgutil
import pydoc
import re
from pathlib import Path

import pytest

import norvanecore

MODULES = sorted(
    info.name for info in pkgutil.iter_modules(norvanecore.__path__) if not info.name.startswith(("_", "lib"))
)  # lib*: the shared libraries, no modules

METHOD_KINDS = (staticmethod, classmethod, property, functools.partialmethod)


def is_member_callable(raw) -> bool:
    if isinstance(raw, METHOD_KINDS):
        return True
    return callable(raw) and not isinstance(raw, (type, enum.Enum))


def public_callables(module):
    """(qualified name, object as the user reaches it, owning class or None) for every public callable."""
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if not (isinstance(obj, type) or callable(obj)) or isinstance(obj, enum.Enum):
            continue
        yield f"{module.__name__}.{name}", obj, None
        if not isinstance(obj, type):
            continue
        for member, raw in vars(obj).items():
            if member.startswith("_") or not is_member_callable(raw):
                continue
            # A property is read off the namespace (the class attribute would be the property too); a static or
            # class method as the user reaches it, the function it wraps.
            yield f"{module.__name__}.{name}.{member}", raw if isinstance(raw, property) else getattr(obj, member), obj


def class_has_own_doc(cls) -> bool:
    # The docstring inspect.getdoc gives a class is the first in its MRO; it tells about the class only when a
    # class of the same package wrote it.
    package = cls.__module__.split(".")[0]
    for base in cls.__mro__:
        doc = vars(base).get("__doc__")
        if isinstance(doc, str) and doc.strip():
            return base.__module__.split(".")[0] == package
    return False


# What nanobind puts in an undocumented binding's __doc__: its signature alone ("(self) -> object").
SIGNATURE_ONLY = re.compile(r"\w*\(.*\)(\s*->\s*\S.*)?")


def is_text(doc) -> bool:
    return isinstance(doc, str) and bool(doc.strip()) and not SIGNATURE_ONLY.fullmatch(doc.strip())


def documented(obj) -> bool:
    if isinstance(obj, type):
        return class_has_own_doc(obj)
    # Both what inspect gives and what help() shows: pydoc reads a function's own docstring by the generic
    # attribute look-up, which a function type serving __doc__ from its own getattro does not answer.
    return is_text(inspect.getdoc(obj)) and is_text(pydoc.getdoc(obj))


def load(module_name):
    return importlib.import_module(f"norvanecore.{module_name}")


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_has_a_docstring(module_name):
    missing = [qualified for qualified, obj, _ in public_callables(load(module_name)) if not documented(obj)]
    assert not missing, f"{len(missing)} public callable(s) without a docstring:\n" + "\n".join(missing)


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_has_a_signature(module_name):
    failing = []
    for qualified, obj, _ in public_callables(load(module_name)):
        if isinstance(obj, property):  # read, not called
            continue
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as e:
            failing.append(f"{qualified}: {type(e).__name__}: {e}")
    assert not failing, f"{len(failing)} public callable(s) inspect.signature cannot read:\n" + "\n".join(failing)


# A small module of each kind of name the walk meets, defined here so inspect finds an override's base by its
# qualified name (as it does for the package's own classes).
class Base:
    """A base of the walked package's own."""

    def run(self):
        """Run it."""


class Documented(Base):
    def run(self):  # an override: inherits the base's docstring, as help() shows it
        pass


class Colour(enum.Enum):  # no docstring of its own; its members are values
    RED = "red"


class Plain:
    """Has a docstring."""

    def bare(self):
        pass

    @staticmethod
    def bare_static():
        pass

    @classmethod
    def bare_class(cls):
        pass

    @property
    def bare_property(self):
        return 1

    signature_only = property(lambda self: 1, doc="(self) -> object")  # as nanobind's bare members read

    LIMIT = 3


def helper():
    pass


def sample_module():
    import types

    import pydantic

    class Record(pydantic.BaseModel):  # pydantic's docstring is not the record's
        x: int = 0

    Record.__module__ = __name__
    module = types.ModuleType(__name__)
    for value in (Base, Documented, Colour, Plain, helper, Record):
        setattr(module, value.__name__, value)
    module.getdoc = inspect.getdoc  # imported: another module's
    module.RED = Colour.RED
    return module


def test_the_walk_finds_what_help_would_show_bare():
    found = {q.removeprefix(__name__ + "."): documented(o) for q, o, _ in public_callables(sample_module())}
    assert found == {
        "Base": True,
        "Base.run": True,
        "Documented": True,
        "Documented.run": True,
        "Colour": False,
        "Plain": True,
        "Plain.bare": False,
        "Plain.bare_static": False,
        "Plain.bare_class": False,
        "Plain.bare_property": False,
        "Plain.signature_only": False,
        "helper": False,
        "Record": False,
    }


PACKAGE_DIR = Path(norvanecore.__path__[0])
COMPILED = sorted(p.name.split(".")[0] for p in PACKAGE_DIR.glob("*.cpython-*.so"))


def own_doc(obj):
    """The docstring the object itself carries (what a stub can copy), or None."""
    doc = vars(obj).get("__doc__") if isinstance(obj, type) else getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if is_text(doc) else None


def stub_docs(stub: Path) -> dict:
    """Qualified name -> docstring of every class and function the stub declares (a property's getter first)."""
    docs = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                docs.setdefault(prefix + node.name, ast.get_docstring(node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")

    walk(ast.parse(stub.read_text(encoding="utf-8")).body, "")
    return docs


@pytest.mark.parametrize("module_name", COMPILED)
def test_the_stubs_carry_the_docstrings(module_name):
    module = load(module_name)
    in_stub = stub_docs(PACKAGE_DIR / f"{module_name}.pyi")
    wrong = []
    for qualified, obj, _ in public_callables(module):
        doc = own_doc(obj)
        name = qualified.removeprefix(module.__name__ + ".")
        if doc is not None and in_stub.get(name) != doc:
            wrong.append(f"{qualified}: {in_stub.get(name, '(not declared)')!r}")
    assert not wrong, "stub docstrings missing or differing:\n" + "\n".join(wrong)
