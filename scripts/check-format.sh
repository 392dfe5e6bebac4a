#!/usr/bin/env bash
# Checks that C and C++ files follow .clang-format; changes nothing.
#
#   bash scripts/check-format.sh              every tracked C/C++ file
#   bash scripts/check-format.sh a.cpp b.h    just these
#
# Lists each file that differs with the first lines of its diff and exits 1
# when any does.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (bash scripts/install-deps.sh)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    case "$f" in
      *.c | *.cc | *.cpp | *.h | *.hpp) [ -f "$f" ] && files+=("$f") ;;
    esac
  done
else
  while IFS= read -r -d '' f; do files+=("$f"); done \
    < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi

bad=0
for f in "${files[@]}"; do
  if ! out="$(clang-format --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -)"; then
    echo "$out" | head -n 20
    bad=$((bad + 1))
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "check-format: $bad of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
