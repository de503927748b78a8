"""No module imports a module of a higher layer, at load or at call time.

The layer order is the `foreach(layer …)` line of the top-level CMakeLists.txt and a module's layer is the
folder whose CMakeLists.txt declares it (`nvx_add_module(<module> …)`); the imports are read from the
installed package: what importing a module in a fresh interpreter loads, and the package module names
each built file holds (a module imported from C++ is named by its full name, or by its short name handed to
`nvx::package_module`). The plain Python stand-ins of the platform's outside modules belong to no layer
folder: each counts as the lowest layer, or as the highest layer of the compiled modules it loads when imported
(`ws` loads `sampling` and `steps`), so a module below that which imports it is caught too; their call-time
imports are read from their source.
"""

import ast
import concurrent.futures
import importlib.machinery
import json
import os
import re
import sys
import textwrap
from pathlib import Path

import pytest

import norvanecore

import child_processes

PACKAGE = "norvanecore"
# The first suffix is this interpreter's own ("lib…so" files also end in the bare ".so").
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
# The shared library holds the support layer and code of the lowest layer's modules.
SHARED_LIBRARY = "libnorvane"
# The package's private folder of shared libraries.
LIBRARY_DIR = ".libs"


def _source_root() -> Path:
    for folder in Path(__file__).resolve().parents:
        if (folder / "CMakeLists.txt").is_file() and (folder / "python" / PACKAGE).is_dir():
            return folder
    raise AssertionError("no source tree above " + __file__)


def layer_order(cmake_text: str) -> list[str]:
    found = re.search(r"^\s*foreach\(layer\s+([^)]*)\)", cmake_text, re.MULTILINE)
    assert found, "the top-level CMakeLists.txt has no foreach(layer …) line"
    return found.group(1).split()


def declared_modules(root: Path) -> dict[str, str]:
    """Module name -> the layer whose folder declares it."""
    layers = layer_order((root / "CMakeLists.txt").read_text())
    owner = {}
    for layer in layers:
        for module_list in sorted((root / layer).glob("*/CMakeLists.txt")):
            for name in re.findall(r"nvx_add_module\(\s*([A-Za-z_]\w*)", module_list.read_text()):
                assert name not in owner, f"{name} is declared in {owner[name]} and in {layer}"
                owner[name] = layer
    return owner


def module_ranks(root: Path, package_dir: Path, loaded: dict[str, set[str]] | None = None) -> dict[str, int]:
    """Module name -> its layer's position. A Python stand-in (and the package itself) sits at the lowest, or
    at the highest layer among the compiled modules it loads (`loaded`: module -> what importing it loads);
    the shared library at the lowest."""
    layers = layer_order((root / "CMakeLists.txt").read_text())
    ranks = {name: layers.index(layer) for name, layer in declared_modules(root).items()}
    compiled = dict(ranks)
    for source in package_dir.glob("*.py"):
        pulled = (loaded or {}).get(source.stem, set())
        ranks.setdefault(source.stem, max([0] + [compiled[m] for m in pulled if m in compiled]))
    ranks[SHARED_LIBRARY] = 0
    return ranks


def extension_files(package_dir: Path) -> dict[str, Path]:
    return {p.name[: -len(SUFFIX)]: p for p in sorted(package_dir.glob("*" + SUFFIX))}


def names_in_binary(data: bytes, modules) -> set[str]:
    """The package modules a built file names: "norvanecore.<module>" texts, and texts that are exactly a
    module's short name (what nvx::package_module is handed). Type names such as "norvanecore.function" and
    "norvanecore.wrangle._FormulaRow" are no module and count for nothing."""
    named = set()
    for text in re.findall(rb"norvanecore(?:\.[A-Za-z_]\w*)+", data):
        name = text.decode()[len(PACKAGE) + 1 :]
        if name in modules:
            named.add(name)
    for text in re.findall(rb"(?<=\x00)[A-Za-z_]\w*(?=\x00)", data):
        if text.decode() in modules:
            named.add(text.decode())
    return named


def names_in_source(source: str) -> set[str]:
    """The package modules a Python source imports, in its body or inside its functions."""
    named = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            named |= {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            named.add(node.module)
            if node.module == PACKAGE:
                named |= {f"{PACKAGE}.{a.name}" for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 1:  # from . import x / from .x import y
            named |= {f"{PACKAGE}.{node.module}"} if node.module else {f"{PACKAGE}.{a.name}" for a in node.names}
    prefix = PACKAGE + "."
    return {n[len(prefix) :].split(".")[0] for n in named if n.startswith(prefix)}


def call_time_imports(package_dir: Path, modules) -> dict[str, set[str]]:
    imports = {}
    for name, path in extension_files(package_dir).items():
        imports[name] = names_in_binary(path.read_bytes(), modules) - {name}
    for path in package_dir.glob("*.py"):
        imports[path.stem] = names_in_source(path.read_text()) - {path.stem}
    shared = package_dir / LIBRARY_DIR / f"{SHARED_LIBRARY}.so"
    if shared.is_file():
        imports[SHARED_LIBRARY] = names_in_binary(shared.read_bytes(), modules)
    return imports


_LOADED = textwrap.dedent("""
    import importlib, json, sys
    importlib.import_module(sys.argv[1])
    print(json.dumps(sorted(k for k in sys.modules if k.startswith("norvanecore."))))
""")


def load_time_imports(names, home: Path, path_first: Path | None = None) -> dict[str, set[str]]:
    """Module -> the package modules that importing it in a fresh interpreter loads (the whole closure)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NVX_", "AIRFLOW_"))}
    env["HOME"] = str(home)
    if path_first is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(path_first), env.get("PYTHONPATH", "")])

    def load(name):
        proc = child_processes.run(
            [sys.executable, "-c", _LOADED, f"{PACKAGE}.{name}"],
            env=env,
            cwd=str(home),
            capture_output=True,
            text=True,
            timeout=180,
        )
        assert proc.returncode == 0, f"importing {name}: exit {proc.returncode}\n{proc.stderr}"
        return {k[len(PACKAGE) + 1 :].split(".")[0] for k in json.loads(proc.stdout)} - {name}

    names = sorted(names)
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return dict(zip(names, pool.map(load, names)))


def upward_imports(imports: dict[str, set[str]], ranks: dict[str, int]) -> list[tuple[str, str]]:
    """(importer, imported) pairs where the imported module sits in a higher layer; unknown names are ignored."""
    return sorted(
        (importer, imported)
        for importer, named in imports.items()
        if importer in ranks
        for imported in named
        if imported in ranks and ranks[imported] > ranks[importer]
    )


# ---------------------------------------------------------------------------------------------------------
# The installed package


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(package folder, what importing each module loads, each module's layer position)."""
    root = _source_root()
    package_dir = Path(norvanecore.__path__[0])
    names = set(extension_files(package_dir)) | {p.stem for p in package_dir.glob("*.py") if p.stem != "__init__"}
    loaded = load_time_imports(names, tmp_path_factory.mktemp("home"))
    return package_dir, loaded, module_ranks(root, package_dir, loaded)


def test_every_built_module_has_a_layer_and_every_declared_module_is_built(package):
    package_dir, _, _ = package
    built = set(extension_files(package_dir))
    assert built == set(declared_modules(_source_root()))
    assert {"log_hub", "region_hub", "sheet_hub", "wrangle"} <= built


def test_no_module_loads_a_higher_layer_when_imported(package):
    _, loaded, ranks = package
    assert loaded["region_hub"] >= {"log_hub", "worker_hub"}  # the reader sees real imports
    assert upward_imports(loaded, ranks) == []


def test_no_module_names_a_higher_layer_to_import_later(package):
    package_dir, _, ranks = package
    named = call_time_imports(package_dir, ranks)
    assert {"core_spec", "cloud_spec", "worker_hub"} <= named["region_hub"]
    assert SHARED_LIBRARY in named  # the shared library is read too
    assert upward_imports(named, ranks) == []


# ---------------------------------------------------------------------------------------------------------
# The checker on fabricated inputs: it finds what it must find


_CMAKE = "project(x)\nforeach(layer low mid high)\n  file(GLOB x)\nendforeach()\n"


def _tree(tmp_path, cmake=_CMAKE):
    (tmp_path / "CMakeLists.txt").write_text(cmake)
    for layer, folder, body in [
        ("low", "logs", "nvx_add_module(logs logs.cpp)"),
        ("mid", "pair", "nvx_add_module(left a.cpp)\nnvx_add_module(\n  right b.cpp)"),
        ("high", "top", "nvx_add_module(top top.cpp)"),
    ]:
        (tmp_path / layer / folder).mkdir(parents=True)
        (tmp_path / layer / folder / "CMakeLists.txt").write_text(body)
    package_dir = tmp_path / "site" / PACKAGE
    package_dir.mkdir(parents=True)
    (package_dir / "__init__.py").write_text("")
    return package_dir


def test_layers_come_from_the_foreach_line_and_the_declaring_folders(tmp_path):
    _tree(tmp_path)
    assert declared_modules(tmp_path) == {"logs": "low", "left": "mid", "right": "mid", "top": "high"}
    (tmp_path / "CMakeLists.txt").write_text(_CMAKE.replace("low mid high", "high mid low"))
    assert module_ranks(tmp_path, tmp_path / "site" / PACKAGE) == {
        "top": 0,
        "left": 1,
        "right": 1,
        "logs": 2,
        "__init__": 0,
        SHARED_LIBRARY: 0,
    }


def test_a_stand_in_sits_at_the_highest_layer_it_loads(tmp_path):
    package_dir = _tree(tmp_path)
    for name in ("util", "ws"):
        (package_dir / f"{name}.py").write_text("")
    ranks = module_ranks(tmp_path, package_dir, {"ws": {"util", "right", "logs"}, "util": set()})
    assert (ranks["util"], ranks["ws"]) == (0, 1)
    # so a low module importing ws reaches the middle layer
    assert upward_imports({"logs": {"ws", "util"}, "left": {"ws"}}, ranks) == [("logs", "ws")]


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\x00norvanecore.top\x00", {"top"}),  # a full module name
        (b"\x00x\x00norvanecore.left\x00norvanecore.logs\x00", {"left", "logs"}),
        (b"\x00top\x00", {"top"}),  # a short name for package_module
        (b"\x00norvanecore.function\x00", set()),  # a type name, no module
        (b"\x00norvanecore.top._Row\x00", set()),  # a module's type, not the module
        (b"\x00topmost\x00", set()),
        (b"\x00about top\x00", set()),
    ],
)
def test_binary_names(data, expected):
    assert names_in_binary(data, {"logs", "left", "right", "top"}) == expected


@pytest.mark.parametrize(
    "source, expected",
    [
        ("from norvanecore.top import X", {"top"}),
        ("def f():\n    import norvanecore.top as t\n", {"top"}),  # at call time
        ("from norvanecore import top, logs", {"top", "logs"}),
        ("from .top import X", {"top"}),
        ("'''Uses norvanecore.top.'''\nimport json", set()),  # a mention is no import
    ],
)
def test_source_imports(source, expected):
    assert names_in_source(source) == expected


def test_a_fabricated_upward_import_is_reported_at_call_time(tmp_path):
    package_dir = _tree(tmp_path)
    (package_dir / f"logs{SUFFIX}").write_bytes(b"\x7fELF\x00norvanecore.top\x00")
    (package_dir / f"left{SUFFIX}").write_bytes(b"\x7fELF\x00logs\x00right\x00")
    (package_dir / f"top{SUFFIX}").write_bytes(b"\x00norvanecore.left\x00")
    (package_dir / LIBRARY_DIR).mkdir()
    (package_dir / LIBRARY_DIR / f"{SHARED_LIBRARY}.so").write_bytes(
        b"\x00norvanecore.right\x00norvanecore.function\x00"
    )
    (package_dir / "util.py").write_text("def later():\n    from norvanecore import left\n")
    ranks = module_ranks(tmp_path, package_dir)
    assert upward_imports(call_time_imports(package_dir, ranks), ranks) == [
        ("libnorvane", "right"),
        ("logs", "top"),
        ("util", "left"),
    ]


def test_a_fabricated_upward_import_is_reported_at_load(tmp_path):
    # A package of plain modules: logs imports right, which imports top; left (mid) loads top through logs.
    package_dir = _tree(tmp_path)
    for name, body in [
        ("logs", "import norvanecore.right"),
        ("left", "import norvanecore.logs"),
        ("right", "from norvanecore import top"),
        ("top", "import json"),
    ]:
        (package_dir / f"{name}.py").write_text(body)
    (tmp_path / "home").mkdir()
    ranks = module_ranks(tmp_path, package_dir)
    loaded = load_time_imports(["logs", "left", "right", "top"], tmp_path / "home", path_first=tmp_path / "site")
    assert loaded == {"logs": {"right", "top"}, "left": {"logs", "right", "top"}, "right": {"top"}, "top": set()}
    assert upward_imports(loaded, ranks) == [("left", "top"), ("logs", "right"), ("logs", "top"), ("right", "top")]
