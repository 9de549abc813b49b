#!/usr/bin/env bash
# The page stream reader's cost for keeping it the program's own version: carried in the update
# archive (what the updater does) against written out by the program at every start (the way not
# taken). Builds the release programs in build/bench (LUMOX_BENCH_BUILD_DIR) and runs
# lumox-module-bench on them in a temporary folder on the disk of the build folder.
#   BENCH_ROUNDS   rounds of each measurement, A B A B (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
build=${LUMOX_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lumox-desktop lumoxd lumox-page-streams lumox-module-bench >/dev/null
date -u
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
cd "$build"
"bin/lumox-module-bench" bin/lumox-desktop bin/lumoxd lib/lumox-desktop/web-extensions/*.so "${BENCH_ROUNDS:-20}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
