#!/usr/bin/env bash
# The reply stream under load: N = 1, 100, 1,000 concurrent streams from a fake Ollama server
# that sends tokens as fast as it can, and one that sends 50 tokens/s. Reports tokens/s
# delivered, the latency the daemon adds per token (fake's send time to the client's receive
# time), /health p99 during the run and the daemon's peak RSS. The daemon is built with the test
# seams so that it can be pointed at the fake.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
build=${LUMOX_BENCH_STREAM_BUILD_DIR:-build/bench-seams}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_BUILD_DESKTOP=OFF \
  -DLUMOX_TEST_SEAMS=ON >/dev/null
cmake --build "$build" --target lumoxd >/dev/null
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
printf '%-6s %6s %8s %10s %12s %12s %14s %12s\n' mode N tokens "tokens/s" "add p50 ms" "add p99 ms" "health p99 ms" "peak RSS MiB"
for mode in fast 50; do
  for n in ${BENCH_STREAMS:-1 100 1000}; do
    work=$(mktemp -d)
    dport=$(free_port)
    fport=$(free_port)
    HOME="$work" LUMOXD_PORT=$dport LUMOX_LOG=warn LUMOX_TEST_OLLAMA_URL="http://127.0.0.1:$fport" \
      "$build/bin/lumoxd" >"$work/lumoxd.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 500); do curl -sf "http://127.0.0.1:$dport/health" >/dev/null 2>&1 && break; sleep 0.02; done
    read -r streams tokens rate p50 p99 hp99 < <(python3 bench/stream.py "$dport" "$fport" "$n" "$mode")
    peak=$(awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$work"
    printf '%-6s %6s %8s %10s %12s %12s %14s %12s\n' "$mode" "$streams" "$tokens" "$rate" "$p50" "$p99" "$hp99" "$peak"
  done
done
