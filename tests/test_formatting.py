"""The tree keeps one shape: every C++ file as clang-format leaves it (.clang-format), the Python of python/, tests/,
bench/, cmake/, scripts/ and examples/ as ruff formats it, and none of ruff's lint findings (pyproject.toml). A file
out of shape fails with the one command that formats the tree."""

import subprocess
import sys
from pathlib import Path

import pytest

import child_processes

ROOT = Path(__file__).resolve().parents[1]
TOOLS = Path(sys.executable).parent
PYTHON_DIRS = ["python", "tests", "bench", "cmake", "scripts", "examples"]
FIX = "bash scripts/format.sh"


def run(*args: str, cwd: Path = ROOT) -> subprocess.CompletedProcess:
    return child_processes.run(args, cwd=cwd, capture_output=True, text=True, timeout=240)


def cpp_files() -> list[str]:
    listed = run(
        "git",
        "ls-files",
        "-z",
        "--cached",
        "--others",
        "--exclude-standard",
        "--",
        "*.cpp",
        "*.hpp",
        "*.h",
        "*.c",
        "*.cc",
    )
    assert listed.returncode == 0, listed.stderr
    return [name for name in listed.stdout.split("\0") if name]


def unshaped_cpp(files: list[str], cwd: Path = ROOT) -> list[str]:
    """The C++ files clang-format would change."""
    out = set()
    for at in range(0, len(files), 200):
        checked = run(
            str(TOOLS / "clang-format"),
            f"--style=file:{ROOT / '.clang-format'}",
            "--dry-run",
            "-Werror",
            *files[at : at + 200],
            cwd=cwd,
        )
        out.update(line.split(":", 1)[0] for line in checked.stderr.splitlines() if "-Wclang-format-violations" in line)
        assert checked.returncode == 0 or out, checked.stderr
    return sorted(out)


def unshaped_python(paths: list[str], cwd: Path = ROOT) -> list[str]:
    """The Python files ruff would reformat."""
    checked = run(
        str(TOOLS / "ruff"),
        "format",
        "--check",
        "--no-cache",
        "--output-format",
        "concise",
        "--config",
        str(ROOT / "pyproject.toml"),
        *paths,
        cwd=cwd,
    )
    out = sorted({line.split(":", 1)[0] for line in checked.stdout.splitlines() if ": unformatted:" in line})
    assert checked.returncode == 0 or out, checked.stdout + checked.stderr
    return out


def lint_findings(paths: list[str], cwd: Path = ROOT) -> list[str]:
    checked = run(
        str(TOOLS / "ruff"),
        "check",
        "--no-cache",
        "--output-format",
        "concise",
        "--config",
        str(ROOT / "pyproject.toml"),
        *paths,
        cwd=cwd,
    )
    found = [
        line
        for line in checked.stdout.splitlines()
        if line[:1] not in ("", " ") and ": " in line and not line.startswith(("Found ", "[*]"))
    ]
    assert checked.returncode == 0 or found, checked.stdout + checked.stderr
    return found


def shown(what: str, files: list[str]) -> str:
    return f"{len(files)} {what}; run `{FIX}` to format the tree:\n" + "\n".join(files)


def test_the_cpp_files_are_formatted():
    unshaped = unshaped_cpp(cpp_files())
    assert not unshaped, shown("C++ files out of shape", unshaped)


def test_the_python_files_are_formatted():
    unshaped = unshaped_python(PYTHON_DIRS)
    assert not unshaped, shown("Python files out of shape", unshaped)


def test_the_python_files_pass_the_lint_set():
    found = lint_findings(PYTHON_DIRS)
    assert not found, "ruff's lint findings (mend each by hand, then run `ruff check`):\n" + "\n".join(found)


PLANTED = [
    # (file, out of shape, as the formatter leaves it)
    ("planted.cpp", "int  f( int x ){return x;}\n", "int f(int x) { return x; }\n"),
    ("planted.hpp", "struct A {\n  PyObject *p;\n};\n", "struct A {\n    PyObject* p;\n};\n"),
    ("planted.py", "def f( x ):\n  return {'a':x}\n", 'def f(x):\n    return {"a": x}\n'),
]


@pytest.mark.parametrize("name, unshaped, shaped", PLANTED, ids=[p[0] for p in PLANTED])
def test_a_file_out_of_shape_is_named_with_the_command_that_formats_it(tmp_path, name, unshaped, shaped):
    check = unshaped_python if name.endswith(".py") else unshaped_cpp
    (tmp_path / name).write_text(unshaped)
    found = check([name], cwd=tmp_path)
    assert found == [name] and FIX in shown("files out of shape", found)
    (tmp_path / name).write_text(shaped)
    assert check([name], cwd=tmp_path) == []


def test_a_dropped_comparison_is_a_lint_finding(tmp_path):
    (tmp_path / "test_planted.py").write_text("def test_total():\n    total = 1\n    total == 2\n")
    found = lint_findings(["test_planted.py"], cwd=tmp_path)
    assert len(found) == 1 and found[0].startswith("test_planted.py:3:") and "B015" in found[0]
