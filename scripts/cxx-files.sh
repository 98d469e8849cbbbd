#!/usr/bin/env bash
# Prints the repository's C++ files, one a line: the tracked ones and the new
# ones git does not ignore, so that a file not yet added is checked too.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc' |
    while IFS= read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done
else
  find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) \
    -print | sed 's|^\./||' | sort
fi
