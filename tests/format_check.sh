#!/usr/bin/env bash
# The C++ sources as the repository's .clang-format lays them out: any file that `make format`
# would change fails the check, with the lines clang-format would change.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "format_check: no sources found in $1" >&2; exit 1; }
clang-format --dry-run -Werror "${files[@]}"
