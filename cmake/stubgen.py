"""Writes the typed stubs (.pyi) of the package's compiled modules with nanobind's stub generator.

usage: stubgen.py <python package folder> <output folder> <built library, module or data file>...

The modules are imported from a package put together in the output folder (links to the
Python sources and the built files), with a temporary HOME and no NVX_ variables, since
some modules create their folders or read the environment when they load. Functions of
classes built by the support layer are objects of its own function type, which the
generator is told to treat as functions: their stubs come from inspect.signature.
"""

import ast
import builtins
import importlib
import inspect
import os
import re
import shutil
import sys
import tempfile
import types
import typing
from pathlib import Path

from nanobind.stubgen import StubGen

LIBRARY_DIR = ".libs"


class PackageStubGen(StubGen):
    def is_function(self, tp: type) -> bool:
        return super().is_function(tp) or (tp.__module__ == "norvanecore" and tp.__name__ == "function")

    def put_value(self, value, name, parent=None, abbrev=True):
        # The interpreter's own types (types.ModuleType) say __module__ "builtins" under a name that is not
        # there ("module"); a stub can only import them from `types`, where they are.
        if (
            isinstance(value, type)
            and value.__module__ == "builtins"
            and getattr(builtins, value.__name__, None) is not value
            and getattr(types, name, None) is value
        ):
            self.bind("types", name, name, export=True)
            return
        super().put_value(value, name, parent, abbrev)

    def put_property(self, prop, name):
        # The generator writes a property as its getter, with the getter's docstring; a property documented apart
        # from its getter (help() shows the property's text) gets a getter of the same signature carrying it.
        fget, doc = prop.fget, prop.__doc__
        if fget is not None and doc and type(fget).__module__ == "nanobind":
            # A nanobind getter is written from its signature records: the same records with the text.
            if all(record[1] != doc for record in fget.__nb_signature__):
                prop = property(DocumentedNanobindGetter(fget, doc), prop.fset, prop.fdel, doc)
        elif fget is not None and doc and getattr(fget, "__doc__", None) != doc:

            def getter(*args):
                pass

            getter.__signature__ = inspect.signature(fget)
            getter.__name__, getter.__qualname__ = name, getattr(fget, "__qualname__", name)
            getter.__module__, getter.__doc__ = fget.__module__, doc
            prop = property(getter, prop.fset, prop.fdel, doc)
        super().put_property(prop, name)


class DocumentedNanobindGetter:
    """A nanobind getter as the generator reads one (its signature records), each record with the property's
    docstring."""

    def __init__(self, fget, doc):
        self.__nb_signature__ = tuple((record[0], doc, *record[2:]) for record in fget.__nb_signature__)
        self.__name__, self.__module__ = fget.__name__, fget.__module__
        self.__qualname__ = getattr(fget, "__qualname__", fget.__name__)


# The generator tells nanobind's functions by their type's module.
DocumentedNanobindGetter.__module__ = "nanobind"


def main(package_dir: str, out_dir: str, built: list[str]) -> None:
    out = Path(out_dir)
    stage = out / "package" / "norvanecore"
    shutil.rmtree(stage.parent, ignore_errors=True)
    stage.mkdir(parents=True)
    for source in Path(package_dir).glob("*.py"):
        (stage / source.name).symlink_to(source.resolve())
    # The shared libraries go to the package's private folder, where the modules' RPATH looks for them.
    (stage / LIBRARY_DIR).mkdir()
    for f in built:
        name = Path(f).name
        (stage / (LIBRARY_DIR if name.startswith("lib") else "") / name).symlink_to(Path(f).resolve())

    os.environ["HOME"] = tempfile.mkdtemp(prefix="nvx-stubgen-home-")
    for name in [n for n in os.environ if n.startswith("NVX_")]:
        del os.environ[name]
    sys.path.insert(0, str(stage.parent))

    stubs = {}
    for f in built:
        name, _, suffix = Path(f).name.partition(".")
        if name.startswith("lib") or not suffix.endswith(".so"):
            continue
        module = importlib.import_module(f"norvanecore.{name}")
        # Names a module binds from others (`pd`, `datetime`) are part of it, and annotations use them.
        gen = PackageStubGen(module, quiet=True, include_external_imports=True)
        gen.put(module)
        stubs[name] = gen.get()
    # Every module is loaded now: the names annotations give as text are found where they are defined.
    for name, text in stubs.items():
        text = with_instance_attributes(sys.modules[f"norvanecore.{name}"], text)
        (out / f"{name}.pyi").write_text(with_imports(name, text), encoding="utf-8")
    shutil.rmtree(os.environ["HOME"], ignore_errors=True)


# Names the annotations take from libraries the modules load only when called (not there at build time).
OUTSIDE = {
    "BaseModel": "pydantic",
    "Layout": "streamlit.commands.page_config",
    "InitialSideBarState": "streamlit.commands.page_config",
    "MenuItems": "streamlit.commands.page_config",
}


def annotation_names(node) -> set[str]:
    """The names an annotation uses, those inside texts ("Optional['Region']") included."""
    found = set()
    for n in ast.walk(node):
        if isinstance(n, ast.Name):
            found.add(n.id)
        elif isinstance(n, ast.Constant) and isinstance(n.value, str):
            try:
                found |= annotation_names(ast.parse(n.value, mode="eval"))
            except SyntaxError:
                pass
    return found


def unbound_names(text: str) -> set[str]:
    """Names the stub's annotations and bases use that it neither imports nor defines."""
    tree = ast.parse(text)
    bound, used = set(dir(builtins)), set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            bound |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, ast.ClassDef):
            bound.add(node.name)
            for base in node.bases:
                used |= annotation_names(base)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            bound.add(node.name)
            a = node.args
            for arg in [*a.posonlyargs, *a.args, *a.kwonlyargs, a.vararg, a.kwarg]:
                if arg is not None and arg.annotation is not None:
                    used |= annotation_names(arg.annotation)
            if node.returns is not None:
                used |= annotation_names(node.returns)
        elif isinstance(node, ast.Assign):
            bound |= {t.id for t in node.targets if isinstance(t, ast.Name)}
        elif isinstance(node, ast.AnnAssign):
            if isinstance(node.target, ast.Name):
                bound.add(node.target.id)
            used |= annotation_names(node.annotation)
    return used - bound


def home_of(name: str, stub_module: str) -> str:
    """The module a stub imports `name` from: typing's names, the package's classes where they are defined,
    the outside libraries' few."""
    if name in typing.__all__:
        return "typing"
    for module_name, module in sorted(sys.modules.items()):
        if not module_name.startswith("norvanecore.") or module_name == f"norvanecore.{stub_module}":
            continue
        value = getattr(module, name, None)
        if isinstance(value, type) and value.__module__ == module_name:
            return module_name
    if name in OUTSIDE:
        return OUTSIDE[name]
    raise SystemExit(f"stubgen: the stub of {stub_module} uses {name}, which no module defines")


def with_instance_attributes(module, text: str) -> str:
    """A class's annotations of names it holds no value for (instance attributes, `ws: Worksheet`), which the
    generator leaves out, declared at the head of its body."""
    lines = text.split("\n")
    for cls in vars(module).values():
        if not isinstance(cls, type) or cls.__module__ != module.__name__:
            continue
        declared = [
            (k, v if isinstance(v, str) else getattr(v, "__name__", repr(v)))
            for k, v in cls.__dict__.get("__annotations__", {}).items()
            if k not in cls.__dict__
        ]
        head = next((i for i, line in enumerate(lines) if re.match(rf"class {cls.__name__}\b.*:$", line)), None)
        if declared and head is not None:
            at = after_docstring(lines, head + 1)
            lines[at:at] = [f"    {k}: {v}" for k, v in declared]
    return "\n".join(lines)


def after_docstring(lines: list[str], at: int) -> int:
    """The line after the docstring that opens a body at line `at` (`at` itself without one): the docstring stays
    the body's first statement, which is where a type checker and help() look for it."""
    first = lines[at].strip() if at < len(lines) else ""
    if not first.startswith('"""'):
        return at
    if len(first) >= 6 and first.endswith('"""'):
        return at + 1
    end = next(i for i in range(at + 1, len(lines)) if lines[i].strip().endswith('"""'))
    return end + 1


def with_imports(stub_module: str, text: str) -> str:
    lines = [f"from {home_of(n, stub_module)} import {n}" for n in sorted(unbound_names(text))]
    return "\n".join(lines) + "\n" + text if lines else text


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
