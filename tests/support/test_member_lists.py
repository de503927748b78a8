"""A class statement takes its members by their C++ names, so a module checks its list as it loads: a name no
function is written as, a name written twice and a function placed nowhere each fail the import, naming the module
and the function, under -O and -OO as well. The modules with the planted faults (tests/support/planted/) are built
with the package in its build tree and never installed."""

import filecmp
import sys
from pathlib import Path

import pytest

import norvanecore

ROOT = Path(__file__).resolve().parents[2]
INSTALLED = Path(norvanecore.__file__).parent
SUFFIX = ".cpython-%d%d-x86_64-linux-gnu.so" % sys.version_info[:2]


def planted_folder() -> Path:
    """The planted modules of the build that made the installed package: the build tree whose shared library is the
    installed one (scripts/dev.sh builds under build/, scripts/asan.sh beside its environment)."""
    trees = [*sorted(ROOT.glob("build/*/")), Path(sys.prefix).parent / "build"]
    for tree in trees:
        built = tree / "libnorvane.so"
        if built.exists() and filecmp.cmp(built, INSTALLED / ".libs" / "libnorvane.so", shallow=False):
            return tree / "tests" / "support" / "planted"
    pytest.fail(f"no build tree among {[str(t) for t in trees]} made the installed package (scripts/dev.sh builds one)")


LOAD = """
    import importlib.util, sys
    import norvanecore.log_hub  # the package's shared libraries, which the planted module takes as loaded
    name = "norvanecore." + sys.argv[1]
    spec = importlib.util.spec_from_file_location(name, sys.argv[2])
    for attempt in range(2):  # the second import in the process meets the lists the first one left
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as e:
            print(type(e).__name__, e, name in sys.modules)
        else:
            print("imported")
"""

EXPECTED = {
    "planted_unknown": "norvanecore.planted_unknown: no function 'undeploy' is defined in the module (placed by that "
    "name)",
    "planted_twice": "norvanecore.planted_twice: the function 'status' is defined twice, at twice.cpp:6 and "
    "twice_again.cpp:6",
    "planted_unplaced": "norvanecore.planted_unplaced: the functions 'undeploy' (unplaced.cpp:9), 'row_value' "
    "(unplaced.cpp:10), 'lines' (unplaced.cpp:11), 'fetch' (unplaced.cpp:12), 'events' (unplaced.cpp:13) are defined "
    "but placed nowhere",
}


@pytest.mark.parametrize("flags", [(), ("-O",), ("-OO",)], ids=["plain", "-O", "-OO"])
@pytest.mark.parametrize("module", sorted(EXPECTED))
def test_a_fault_in_a_member_list_fails_the_import_naming_the_module_and_the_function(run_python, module, flags):
    path = planted_folder() / (module + SUFFIX)
    assert path.exists(), path
    run = run_python(LOAD.replace("sys.argv[1]", repr(module)).replace("sys.argv[2]", repr(str(path))), flags=flags)
    run.check()
    assert run.stdout.splitlines() == [f"ImportError {EXPECTED[module]} False"] * 2


SOUND = """
    import importlib.util, sys
    import norvanecore.log_hub
    spec = importlib.util.spec_from_file_location("norvanecore.planted_sound", PATH)
    first = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(first)
    spec.loader.exec_module(first)  # as importlib.reload runs the module again
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)  # imported anew in the same process
    for module in (first, second):
        worker, node = module.Worker(), module.Node()
        print(worker.status(), worker.Status(), worker.state(), node.status(), node.report())
        print(*[name for name in vars(module.Worker) if not name.startswith("__")])
        print(module.Node.status is not module.Worker.status, module.Node.report.__qualname__)
"""


@pytest.mark.parametrize("flags", [(), ("-OO",)], ids=["plain", "-OO"])
def test_a_sound_member_list_imports_also_twice(run_python, flags):
    # One function in two classes and under two names, a name placed twice in one class, names differing by case.
    path = planted_folder() / ("planted_sound" + SUFFIX)
    assert path.exists(), path
    run = run_python(SOUND.replace("PATH", repr(str(path))), flags=flags)
    run.check()
    assert (
        run.stdout.splitlines() == ["status Status second status status", "status state Status", "True Node.report"] * 2
    )
