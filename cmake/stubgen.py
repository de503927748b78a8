"""Writes the typed stubs (.pyi) of the package's compiled modules with nanobind's stub generator.

usage: stubgen.py <python package folder> <output folder> <built library, module or data file>...

The modules are imported from a package put together in the output folder (links to the
Python sources and the built files), with a temporary HOME and no NVX_ variables, since
some modules create their folders or read the environment when they load. Functions of
classes built by the support layer are objects of its own function type, which the
generator is told to treat as functions: their stubs come from inspect.signature.
"""
import builtins
import importlib
import os
import shutil
import sys
import tempfile
import types
from pathlib import Path

from nanobind.stubgen import StubGen

LIBRARY_DIR = ".libs"


class PackageStubGen(StubGen):
    def is_function(self, tp: type) -> bool:
        return super().is_function(tp) or (tp.__module__ == "norvanecore" and tp.__name__ == "function")

    def put_value(self, value, name, parent=None, abbrev=True):
        # The interpreter's own types (types.ModuleType) say __module__ "builtins" under a name that is not
        # there ("module"); a stub can only import them from `types`, where they are.
        if (isinstance(value, type) and value.__module__ == "builtins"
                and getattr(builtins, value.__name__, None) is not value and getattr(types, name, None) is value):
            self.bind("types", name, name, export=True)
            return
        super().put_value(value, name, parent, abbrev)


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

    for f in built:
        name, _, suffix = Path(f).name.partition(".")
        if name.startswith("lib") or not suffix.endswith(".so"):
            continue
        module = importlib.import_module(f"norvanecore.{name}")
        # Names a module binds from others (`pd`, `datetime`) are part of it, and annotations use them.
        gen = PackageStubGen(module, quiet=True, include_external_imports=True)
        gen.put(module)
        (out / f"{name}.pyi").write_text(gen.get(), encoding="utf-8")
    shutil.rmtree(os.environ["HOME"], ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
