#!/usr/bin/env bash
# Installs what is needed, builds the panel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vtr4-panel vtr4-virtual-device
exec build/bin/vtr4-panel "$@"
