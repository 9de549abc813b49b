#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ with clang (address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for the given number of seconds (default 60) over its
# seed corpus, at most LUMOX_FUZZ_PARALLEL (default 3) at a time. Names after the seconds pick
# harnesses: `bash scripts/fuzz.sh 300 daemon_http desktop_url`. Findings are written to
# build/fuzz/artifacts/<harness>/, the grown corpora to build/fuzz/corpus/<harness>/, the logs to
# build/fuzz/logs/. Exits non-zero when any harness found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(daemon_json_reader daemon_http daemon_stream_parser desktop_url desktop_json desktop_minisign)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
parallel=${LUMOX_FUZZ_PARALLEL:-3}

bash scripts/install-deps.sh

build=build/fuzz
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DLUMOX_FUZZ=ON -DLUMOX_BUILD_DESKTOP=OFF \
  -DLUMOX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$build" --target "${harnesses[@]}" -j "${LUMOX_FUZZ_BUILD_JOBS:-4}"

# Leaks are checked by libFuzzer after each input; the rest stop at the first report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The URL parser's seeds are the inputs of the deep-link test corpus, one file each.
node -e '
  const fs = require("fs");
  const [corpus, out] = process.argv.slice(1);
  fs.mkdirSync(out, { recursive: true });
  JSON.parse(fs.readFileSync(corpus, "utf8")).forEach((c, i) =>
    fs.writeFileSync(`${out}/url_${String(i).padStart(3, "0")}`, c.input));
' tests/desktop/url/url_corpus.json "$build/seeds/desktop_url"

run_one() {
  local name=$1
  local extra=()
  # An announced length may be reserved up to the body limits (128 MiB for a body that no route
  # reads), never beyond: one allocation of 129 MiB or more is a fault.
  [ "$name" = daemon_http ] && extra+=(-malloc_limit_mb=129)
  case $name in
    daemon_http) extra+=(-dict=fuzz/dict/daemon_http.dict) ;;
    daemon_json_reader | daemon_stream_parser | desktop_json) extra+=(-dict=fuzz/dict/json.dict) ;;
  esac
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  [ -d "$build/seeds/$name" ] && seeds+=("$build/seeds/$name")
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  # New inputs go to the first folder; the seed folders are only read.
  "$build/fuzz/bin/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name/" "${extra[@]}" "$build/corpus/$name" "${seeds[@]}" \
    >"$build/logs/$name.log" 2>&1 && echo ok >"$build/logs/$name.result" || echo FAULT >"$build/logs/$name.result"
}

for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  rm -f "$build/logs/$name.result"
  run_one "$name" &
done
wait

failed=0
printf '\n%-22s %-6s %14s %10s\n' harness result executions exec/s
for name in "${harnesses[@]}"; do
  log="$build/logs/$name.log"
  result=$(cat "$build/logs/$name.result" 2>/dev/null || echo FAULT)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-22s %-6s %14s %10s\n' "$name" "$result" "${execs:-?}" "${rate:-?}"
  if [ "$result" != ok ]; then
    failed=1
    echo "  see $log and $build/artifacts/$name/; its end:"
    tail -n 30 "$log" | sed 's/^/    /'
  fi
done
exit $failed
