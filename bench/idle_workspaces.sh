#!/usr/bin/env bash
# The daemon's memory with many idle workspaces: RSS before them, right after 2,000 workspaces were
# each given a project and a chat and had their lists read, and 10 s after they went idle.
#   BENCH_WORKSPACES   workspaces (default 2000)
#   BENCH_IDLE_MS      the daemon's idle time (the test seam; default 2000, so that 10 s after the
#                      last request every workspace has gone idle; production waits a minute)
#   BENCH_LUMOXD       the lumoxd binary to measure (default: a release build with the test seams
#                      in build/bench-seams, as bench/daemon.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."

n=${BENCH_WORKSPACES:-2000}
idle=${BENCH_IDLE_MS:-2000}
bin=${BENCH_LUMOXD:-}
if [ -z "$bin" ]; then
  build=${LUMOX_BENCH_STREAM_BUILD_DIR:-build/bench-seams}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_BUILD_DESKTOP=OFF \
    -DLUMOX_TEST_SEAMS=ON >/dev/null
  cmake --build "$build" --target lumoxd -j 5 >/dev/null
  bin="$build/bin/lumoxd"
fi
work=$(mktemp -d)
daemon=""
cleanup() {
  [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work" LUMOXD_PORT=$port LUMOX_LOG=warn LUMOX_TEST_WORKSPACE_IDLE_MS=$idle "$bin" >"$work/lumoxd.log" 2>&1 &
daemon=$!
for _ in $(seq 1 500); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.02; done
rss() { awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$daemon/status"; }

before=$(rss)
python3 - "$port" "$n" <<'EOF'
import http.client, json, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"content-type": "application/json"} if body is not None else {})
    r = c.getresponse()
    r.read()
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status}")
for i in range(n):
    ws = f"/workspaces/w{i}"
    call("POST", ws + "/projects", {"name": "P"})
    call("POST", ws + "/chats", {"model": "m"})
    call("GET", ws + "/projects")
    call("GET", ws + "/chats")
EOF
after=$(rss)
sleep 10
idle_rss=$(rss)
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $n workspaces; RSS MiB: before $before, right after $after, 10 s later $idle_rss; added $(awk -v a="$idle_rss" -v b="$before" 'BEGIN {printf "%.1f", a - b}') (bar 100)"
