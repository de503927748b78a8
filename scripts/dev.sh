#!/usr/bin/env bash
# Developer loop: rebuild and reinstall the package incrementally, then run
# pytest with the given arguments. One build or test run at a time on this
# machine (a lock), since all work trees share the CPU and the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/norvanecore-build.lock
flock 9
# A failed build stops here: testing the previously installed package would hide it.
.venv/bin/python -m pip install -q --no-build-isolation --no-deps . 2>&1 | { grep -v "^WARNING: Location" || true; }
if [ "$#" -gt 0 ]; then .venv/bin/python -m pytest "$@"; fi
