#!/usr/bin/env bash
# Sets up the machine, builds everything with sanitizers and the test seams, and runs every test
# except those labelled `slow`. Extra arguments go to ctest (for example: -R Slugify).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${LUMOX_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMOX_SANITIZE=ON -DLUMOX_TEST_SEAMS=ON
cmake --build "$build"

# Leaks are checked: a test whose process leaks at exit fails. What the system libraries keep by
# design is listed in tests/lsan.supp.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
# A virtual display for the tests that open the real window.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure -LE 'slow|keyring|pty' -j "$(nproc)" "$@" || status=$?
# The tests that talk D-Bus (the keyring's, and the terminal sessions' beside a session bus) leave
# GIO's records behind. The system libraries are built without frame pointers, so only the slow
# unwinder sees past GLib's allocator to the library frames the suppressions name (and to ours);
# it slows every allocation down, so only these tests pay for it.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure -L 'keyring|pty' -LE slow -j "$(nproc)" "$@" || status=$?

if [ -f apps/desktop/package.json ] && [ $# -eq 0 ]; then
  (cd apps/desktop && npm ci --no-audit --no-fund && npm test) || status=$?
fi
exit $status
