#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it with the
# repository's .clang-format, naming each place; scripts/format.sh mends them.
# Usage: scripts/check-format.sh [files...]   (default: every C++ file)
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
[ ${#files[@]} -gt 0 ] || mapfile -t files < <(bash scripts/cxx-files.sh)
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "Format differs from .clang-format: run scripts/format.sh" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files as .clang-format has them"
