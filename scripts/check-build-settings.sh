#!/usr/bin/env bash
# Builds both programs with another version and application identifier than the defaults, in a
# build folder of their own, and checks that everything reports the values the build was given:
# the daemon's GET /version, the desktop's bridge and automation, the front end built into it,
# and the keychain service named after the identifier. It is a full build of its own, so it is
# run by hand rather than by the test command:
#
#   bash scripts/check-build-settings.sh [VERSION [APP_ID]]
set -euo pipefail
cd "$(dirname "$0")/.."

version=${1:-9.8.7-check.1}
app_id=${2:-app.lumox.check}
build=${LUMOX_CHECK_BUILD_DIR:-build/settings-check}
# Repeated runs from this folder reuse what ccache keeps of the last one; LUMOX_CHECK_JOBS sets how
# many compilers run at once (4 by default, the machine is shared).
export CCACHE_NOHASHDIR=1

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMOX_SANITIZE=ON -DLUMOX_TEST_SEAMS=ON \
  -DLUMOX_VERSION="$version" -DLUMOX_APP_ID="$app_id" -DLUMOX_FRONTEND_DIST="$PWD/$build/frontend-dist"
cmake --build "$build" -j "${LUMOX_CHECK_JOBS:-4}" --target lumoxd lumox-desktop desktop_tests_e2e desktop_tests_keyring

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0

# The daemon alone, asked by a client that knows nothing of the build.
home=$(mktemp -d)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME=$home LUMOXD_PORT=$port "$build/bin/lumoxd" >"$home/daemon.log" 2>&1 &
daemon=$!
got=
for _ in $(seq 1 200); do
  got=$(curl -s --max-time 2 "http://127.0.0.1:$port/version" || true)
  [ -n "$got" ] && break
  sleep 0.1
done
kill "$daemon" && wait "$daemon" || true
rm -rf "$home"
want="{\"name\":\"lumoxd\",\"version\":\"$version\",\"core\":\"$version\"}"
if [ "$got" = "$want" ]; then
  echo "lumoxd /version: $got"
else
  echo "lumoxd /version is '$got', not '$want'" >&2
  status=1
fi

# The desktop, its page and the keychain, through the tests that compare with the build's values.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure \
  -R '^(BuildSettings|DesktopBridge|SessionKeyring)\.' || status=1
exit $status
