#!/usr/bin/env bash
# Installs, from Debian's archive, the build and test tools this machine lacks.
# pkgconf: the consumer test that builds with pkg-config. Mono and NUnit 2.6: the
# C# client and its tests. rapidjson-dev: the JSON tests hold texts the dialect
# reads otherwise than before to its strict parse (a test-only dependency; the
# library needs none).
# Usage: scripts/install-deps.sh [extra Debian packages...]
set -euo pipefail

wanted=(cmake make g++ libgtest-dev libgmock-dev pkgconf mono-mcs mono-runtime libnunit-cil-dev nunit-console
  rapidjson-dev "$@")
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
