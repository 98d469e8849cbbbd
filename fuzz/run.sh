#!/usr/bin/env bash
# Builds the fuzz preset and runs the JSON parser target for a bounded time on
# a scratch copy of the seed corpus; fails on any crash, leak or timeout.
# Usage: fuzz/run.sh <seconds>
set -euo pipefail
seconds="${1:?usage: fuzz/run.sh <seconds>}"
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target json_parser_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R fuzz/corpus/json_parser "$work/corpus"
# Inputs that fail are kept where they outlive the scratch folder.
artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"

status=0
./build/fuzz/fuzz/json_parser_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "json_parser_fuzz failed (status $status); failing inputs in $artifacts" >&2
  exit "$status"
fi
echo "json_parser_fuzz: no failure in ${seconds}s"
