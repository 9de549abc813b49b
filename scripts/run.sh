#!/usr/bin/env bash
# Sets up the machine, builds the programs in release mode and runs them in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${LUMOX_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF
cmake --build "$build"

if [ -x "$build/bin/lumox-desktop" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/bin/lumox-desktop"
fi
exec "$build/bin/lumoxd"
