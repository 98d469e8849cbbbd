#!/usr/bin/env bash
# Formats the C++ files in place with the repository's .clang-format.
# Usage: scripts/format.sh [files...]   (default: every C++ file)
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
[ ${#files[@]} -gt 0 ] || mapfile -t files < <(bash scripts/cxx-files.sh)
clang-format -i "${files[@]}"
