#!/usr/bin/env bash
# Developer loop: rebuild and reinstall the package incrementally, then run
# pytest with the given arguments. One build or test run at a time on this
# machine (a lock), since all work trees share the CPU and the build tree.
# The build's full output (compiler warnings included) is kept in build/last-build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/norvanecore-build.lock
flock 9
mkdir -p build
log=build/last-build.log
start=$(date +%s.%N)
if ! .venv/bin/python -m pip install -v --no-build-isolation --no-deps -C cmake.define.NVX_WARNINGS_AS_ERRORS=ON . >"$log" 2>&1; then
  grep -v "^WARNING: Location" "$log" | tail -n 60
  echo "build failed (full output: $log)" >&2
  exit 1
fi
warnings=$(grep -c "warning:" "$log" || true)
awk -v s="$start" -v e="$(date +%s.%N)" -v w="$warnings" -v l="$log" \
  'BEGIN { printf "build: %.1f s, %d compiler warning(s) (full output: %s)\n", e - s, w, l }'
if [ "$#" -gt 0 ]; then .venv/bin/python -m pytest "$@"; fi
