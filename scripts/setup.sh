#!/usr/bin/env bash
# Sets up a fresh machine: a virtual environment in .venv (the newest Python 3.11+
# found) with the package, every extra and the test tools installed. Safe to run again; rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

# System tools the build and tests use, installed through apt when running as root and missing.
apt_provide() {  # command package note-when-not-installed
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y -q "$2" >/dev/null 2>&1 && return 0
    apt-get update -q >/dev/null 2>&1 && apt-get install -y -q "$2" >/dev/null 2>&1 && return 0
  fi
  echo "setup: $3"
}
# ccache keeps rebuilds of a fresh clone fast; optional.
apt_provide ccache ccache "ccache not installed; building without it"
# The Spark steps run against a real local Spark session, which needs a Java runtime.
apt_provide java default-jre-headless "no Java runtime installed; the real Spark session test will be skipped"

# The newest Python 3.11 or newer that runs: PATH first, then pyenv's versions (pyenv's shims may name
# versions that are not installed, so each candidate is run). PYTHON=<interpreter> chooses one.
runs() { "$1" -c 'import sys, venv; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1; }
tried=()
found=
find_python() {  # minor version -> found: the first interpreter of 3.<minor> that runs
  local c
  found=
  for c in "python3.$1" "$HOME"/.pyenv/versions/3."$1".*/bin/python3."$1"; do
    [ -e "$c" ] || command -v "$c" >/dev/null 2>&1 || continue
    if runs "$c"; then found=$c; return 0; fi
    tried+=("$c")
  done
  return 1
}
PY=${PYTHON:-}
if [ -n "$PY" ]; then
  runs "$PY" || { echo "setup: PYTHON=$PY is no Python 3.11 or newer that runs ($("$PY" --version 2>&1 || true))" >&2
                  exit 1; }
else
  for minor in 13 12 11; do find_python "$minor" && PY=$found && break; done
  if [ -z "$PY" ] && command -v python3 >/dev/null 2>&1; then
    if runs python3; then PY=python3; else tried+=("python3 ($(python3 --version 2>&1))"); fi
  fi
  if [ -z "$PY" ]; then
    echo "setup: no Python 3.11, 3.12 or 3.13 that runs was found on PATH or under ~/.pyenv/versions" >&2
    [ "${#tried[@]}" -eq 0 ] || echo "setup: found but not runnable or too old: ${tried[*]}" >&2
    echo "setup: install one (e.g. apt-get install python3.11-venv) or name it: PYTHON=/path/to/python3.12 bash scripts/setup.sh" >&2
    exit 1
  fi
fi
echo "setup: using $("$PY" -c 'import sys; print(sys.executable)') ($("$PY" --version 2>&1))"
[ -x .venv/bin/python ] || "$PY" -m venv .venv
# An environment made before keeps its interpreter: the other environments follow it.
PY=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
# pip warns about every missing entry of this machine's local package mirrors; those lines say nothing.
pip_install() { .venv/bin/python -m pip install -q "$@" 2>&1 | { grep -v "^WARNING: Location" || true; }; }
pip_install --upgrade pip
# Build requirements are installed into the environment so that the build tree
# under build/ is reused between installs (no isolated, throw-away build env).
pip_install "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
# The build writes the modules' stubs by importing them: the package's dependencies come first (the core,
# every extra and the test tools; the extras' references to the package itself are left out).
mapfile -t deps < <(.venv/bin/python -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]
reqs = p["dependencies"] + [r for group in p["optional-dependencies"].values() for r in group]
print("\n".join(r for r in reqs if not r.startswith(p["name"])))')
pip_install "${deps[@]}"
# Warnings are errors here and in scripts/dev.sh (the same setting, so neither reconfigures the other's build).
pip_install --no-build-isolation -C cmake.define.NVX_WARNINGS_AS_ERRORS=ON ".[test]"
echo "setup: $(.venv/bin/python --version) ready in .venv"

# The same dependencies on the newest pandas 2, for the tests that run the formula, worksheet and Spark
# tests there too (tests/test_pandas2.py): the package itself comes from .venv's build at each run.
[ -x .venv-pandas2/bin/python ] || "$PY" -m venv .venv-pandas2
pip_install2() { .venv-pandas2/bin/python -m pip install -q "$@" 2>&1 | { grep -v "^WARNING: Location" || true; }; }
pip_install2 --upgrade pip
pip_install2 "${deps[@]}" "pandas<3"
echo "setup: pandas $(.venv-pandas2/bin/python -c 'import pandas; print(pandas.__version__)') ready in .venv-pandas2"

# The oldest supported Python below this one, when the machine has it: its own environment and build, where
# tests/test_python_versions.py runs the interpreter-dependent tests inside the one pytest run.
main_minor=$(.venv/bin/python -c 'import sys; print(sys.version_info[1])')
for minor in 11 12; do
  [ "$minor" -lt "$main_minor" ] || break
  find_python "$minor" || continue
  OLD=$found
  venv=.venv-py3$minor
  [ -x "$venv/bin/python" ] || "$OLD" -m venv "$venv"
  pip_old() { "$venv/bin/python" -m pip install -q "$@" 2>&1 | { grep -v "^WARNING: Location" || true; }; }
  pip_old --upgrade pip
  pip_old "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake "${deps[@]}"
  pip_old --no-build-isolation --no-deps -C cmake.define.NVX_WARNINGS_AS_ERRORS=ON .
  echo "setup: $("$venv/bin/python" --version) ready in $venv (the oldest interpreter's leg)"
  break
done
