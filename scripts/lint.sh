#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the programs' own sources (apps/ and
# libs/, not the tests, benchmarks or generated files), several files at once; any finding fails.
# It reads the compile commands of a release build, which it configures and builds first (the
# build writes the generated headers the sources include); CI's release step uses the same folder.
#
#   bash scripts/lint.sh                 # every source
#   bash scripts/lint.sh apps/daemon     # the sources below one folder
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LUMOX_LINT_BUILD_DIR:-build/ci-release}
jobs=${LUMOX_LINT_JOBS:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy-14}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-14}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_TEST_SEAMS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DLUMOX_FRONTEND_DIST="$PWD/$build/frontend-dist" >/dev/null
fi
cmake --build "$build" >/dev/null

root=$(pwd)
under=${1:-}
files="^${root}/(apps|libs)/"
[ -n "$under" ] && files="^${root}/${under%/}/"

start=$(date +%s)
status=0
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -j "$jobs" -quiet \
  -header-filter="^${root}/(apps|libs)/" "$files" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$build/clang-tidy.log" || status=$?
# Only the findings and their notes: the runner also prints each command and clang's counts of
# what it left out.
grep -E '(warning|error|note):' "$build/clang-tidy.log" | grep -v '^[0-9]* warnings\? generated' || true
echo "clang-tidy: $(grep -cE ' (warning|error): ' "$build/clang-tidy.log" || true) findings in $(( $(date +%s) - start )) s" \
  "with $jobs jobs (whole log: $build/clang-tidy.log)"
exit "$status"
