#!/usr/bin/env bash
# Checks (default) or applies the tree's C++ layout with clang-format 14.
#   scripts/format.sh           reports every file that differs, exits 1 if any
#   scripts/format.sh --fix     rewrites the files in place
# analysis/bla_x.cpp is written by tools/make_bla_x.cpp and is left as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc' | grep -v '^analysis/bla_x\.cpp$')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
fi
