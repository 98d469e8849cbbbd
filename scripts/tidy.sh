#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over the library's sources (what
# the library archive is built from, and the project headers they include),
# one file per process, in parallel; fails on any finding.
# Usage: scripts/tidy.sh [files...]   (default: every library source)
# TIDY_JOBS sets the number of processes (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
# Configure only: the tidy preset's compile commands hold the library alone.
cmake --preset tidy >/dev/null
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/tidy/compile_commands.json)
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no library source found" >&2; exit 1; }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${TIDY_JOBS:-8}" clang-tidy -p build/tidy --quiet --use-color=false \
    >"$out" 2>&1 || status=$?
# Each process counts the warnings it kept out of view (system headers).
grep -Ev '^[0-9]+ warnings? generated\.$' "$out" || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found something: mend it, or silence that line with // NOLINT(check): reason" >&2
  exit 1
fi
echo "clang-tidy: no finding in ${#files[@]} library sources"
