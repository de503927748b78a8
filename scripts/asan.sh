#!/usr/bin/env bash
# Memory check: builds the package with AddressSanitizer into its own environment
# (/tmp/norvanecore-asan) and runs pytest [args] there. Python's allocations go
# through malloc, so use-after-free and overflows of Python objects show too.
set -euo pipefail
cd "$(dirname "$0")/.."
ENV=${ASAN_ENV:-/tmp/norvanecore-asan}
PY=${PYTHON:-python3.12}
command -v "$PY" >/dev/null 2>&1 && "$PY" -c 'import sys' 2>/dev/null || PY=$(ls "$HOME"/.pyenv/versions/3.12*/bin/python3.12 | head -n 1)
[ -x "$ENV/venv/bin/python" ] || "$PY" -m venv "$ENV/venv"
pip_install() { "$ENV/venv/bin/python" -m pip install -q "$@" 2>&1 | { grep -v "^WARNING: Location" || true; }; }
pip_install "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
# The build writes the modules' stubs by importing them: the package's dependencies come first (the core,
# every extra and the test tools; the extras' references to the package itself are left out, as in setup.sh).
mapfile -t deps < <("$ENV/venv/bin/python" -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]
reqs = p["dependencies"] + [r for group in p["optional-dependencies"].values() for r in group]
print("\n".join(r for r in reqs if not r.startswith(p["name"])))')
pip_install "${deps[@]}"
flags="-fsanitize=address -fno-omit-frame-pointer"
pip_install --no-build-isolation -C build-dir="$ENV/build" -C cmake.define.CMAKE_CXX_FLAGS="$flags" \
  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address ".[test]"
# libstdc++ is preloaded too, so the sanitizer finds the C++ runtime's throw.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} PYTHONMALLOC=malloc
exec "$ENV/venv/bin/python" -m pytest -p no:cacheprovider "$@"
