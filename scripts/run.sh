#!/usr/bin/env bash
# Installs what the assistant needs, builds it (release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${ORVANE_BUILD_PACKAGES[@]}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build build/release

if [ -x build/release/src/shell/orvane-assistant ]; then
  exec build/release/src/shell/orvane-assistant
fi
echo "Built every package under build/release. The assistant's window does not exist yet, so there is nothing to start."
