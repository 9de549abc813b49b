#!/usr/bin/env bash
# Wall time of a full clean build of two commits, side by side in one run: A B A B ...
# Each commit is checked out in a temporary worktree under /work and built from an empty build
# folder with the configuration of scripts/test.sh, without ccache, at -j<jobs>. Prints, per
# build, the load average before and after it, the wall time of the build step, the processor
# time of every compiler and linker together (on a shared machine it moves far less with the
# others' load than the wall time does), the peak memory of the largest compiler or linker
# process, and the five objects that took longest to compile.
#
#   bash bench/build.sh <commit A> <commit B> [rounds=2] [jobs=8]
set -euo pipefail

a=$(git rev-parse --verify "$1^{commit}")
b=$(git rev-parse --verify "$2^{commit}")
rounds=${3:-2}
jobs=${4:-8}
repo=$(git rev-parse --show-toplevel)
root=$(mktemp -d /work/bench-build.XXXXXX)

cleanup() {
  git -C "$repo" worktree remove --force "$root/A" 2>/dev/null || true
  git -C "$repo" worktree remove --force "$root/B" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

git -C "$repo" worktree add --quiet --detach "$root/A" "$a"
git -C "$repo" worktree add --quiet --detach "$root/B" "$b"

export CCACHE_DISABLE=1

# Prints the five slowest objects of the last build from ninja's log (start and end in ms).
slowest() {
  awk -F'\t' '!/^#/ && $4 ~ /\.o$/ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$1/.ninja_log" |
    sort -rn | head -5
}

build() {
  local label=$1 dir=$root/$1 commit
  commit=$(git -C "$dir" rev-parse --short HEAD)
  rm -rf "$dir/build"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMOX_SANITIZE=ON -DLUMOX_TEST_SEAMS=ON \
    > "$root/$label.configure.log"
  local load start end usage cpu peak
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$root/$label.usage" cmake --build "$dir/build" -j "$jobs" > "$root/$label.build.log"
  end=$(date +%s.%N)
  read -r -a usage < <(tail -1 "$root/$label.usage")
  cpu=$(echo "${usage[0]} + ${usage[1]}" | bc)
  peak=${usage[2]}
  printf '%s %s  load before %s, after %s  wall %.1f s  cpu %.0f s  peak RSS %d MB\n' "$label" "$commit" "$load" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(echo "$end - $start" | bc)" "$cpu" "$((peak / 1024))"
  slowest "$dir/build" | sed 's/^/    /'
}

date -u
for ((i = 0; i < rounds; i++)); do
  build A
  build B
done
