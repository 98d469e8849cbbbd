#!/usr/bin/env bash
# Builds the fuzz preset and runs each target for a bounded time on a scratch
# copy of its seed corpus; fails on any crash, leak or timeout.
# Usage: fuzz/run.sh <seconds per target>
set -euo pipefail
seconds="${1:?usage: fuzz/run.sh <seconds per target>}"
cd "$(dirname "$0")/.."

# target, seed corpus, extra libFuzzer flags
targets=(
  "json_parser_fuzz json_parser"
  # The dispatcher writes an error line for every failed request: its
  # standard error is closed (libFuzzer keeps its own reports).
  "request_fuzz request -close_fd_mask=2"
  "request_reader_fuzz request_reader"
)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target json_parser_fuzz request_fuzz request_reader_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Inputs that fail are kept where they outlive the scratch folder.
artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"

for entry in "${targets[@]}"; do
  read -r target corpus flags <<<"$entry"
  cp -R "fuzz/corpus/$corpus" "$work/$corpus"
  status=0
  # shellcheck disable=SC2086
  "./build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" $flags "$work/$corpus" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$target failed (status $status); failing inputs in $artifacts" >&2
    exit "$status"
  fi
  echo "$target: no failure in ${seconds}s"
done
