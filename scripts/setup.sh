#!/usr/bin/env bash
# Sets up a fresh machine: a Python 3.12 virtual environment in .venv with the
# package and its test tools installed. Safe to run again; rebuilds incrementally.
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

# Python 3.12 when the machine has it (pyenv's shims may name versions that do not run), else 3.11.
PY=${PYTHON:-}
if [ -z "$PY" ]; then
  for c in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 python3.11 \
           "$HOME"/.pyenv/versions/3.11*/bin/python3.11 python3; do
    if "$c" -c 'import sys; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1; then PY=$c; break; fi
  done
fi
[ -n "$PY" ] || { echo "setup: no Python 3.11 or newer found" >&2; exit 1; }
[ -x .venv/bin/python ] || "$PY" -m venv .venv
# pip warns about every missing entry of this machine's local package mirrors; those lines say nothing.
pip_install() { .venv/bin/python -m pip install -q "$@" 2>&1 | { grep -v "^WARNING: Location" || true; }; }
pip_install --upgrade pip
# Build requirements are installed into the environment so that the build tree
# under build/ is reused between installs (no isolated, throw-away build env).
pip_install "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
# The build writes the modules' stubs by importing them: the package's dependencies come first.
mapfile -t deps < <(.venv/bin/python -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(p["dependencies"] + p["optional-dependencies"]["test"]))')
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
