#!/usr/bin/env bash
# Formats the tree in one command: clang-format (.clang-format) for every C++ file git knows of or would add,
# ruff (pyproject.toml) for the Python of python/, tests/, bench/, cmake/, scripts/ and examples/, then ruff's
# lint set, whose findings are mended by hand. Both tools are the `test` extra's pinned versions in .venv.
#   bash scripts/format.sh           formats in place
#   bash scripts/format.sh --check   changes nothing; fails naming each file it would change
set -euo pipefail
cd "$(dirname "$0")/.."
bin=.venv/bin
python_dirs=(python tests bench cmake scripts examples)
check=false
[ "${1:-}" = "--check" ] && check=true
status=0
mapfile -d '' cpp < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc')
if $check; then
  "$bin/clang-format" --dry-run -Werror "${cpp[@]}" || status=1
  "$bin/ruff" format --check "${python_dirs[@]}" || status=1
else
  "$bin/clang-format" -i "${cpp[@]}"
  "$bin/ruff" format "${python_dirs[@]}"
fi
"$bin/ruff" check "${python_dirs[@]}" || status=1
exit $status
