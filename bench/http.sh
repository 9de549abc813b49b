#!/usr/bin/env bash
# lumoxd's HTTP/1.1 (wrk) and HTTP/2 (h2load) serving against nginx answering a static "ok" on
# loopback, same tool and settings, run side by side so that the ratios hold on a noisy machine.
# Also the daemon's idle RSS and its RSS after 10,000 requests.
#   BENCH_SECONDS   duration of each run (default 5)
#   BENCH_CONNS     connection counts (default "1 64 256")
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
build=${LUMOX_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" --target lumoxd >/dev/null

secs=${BENCH_SECONDS:-5}
conns=${BENCH_CONNS:-1 64 256}
work=$(mktemp -d)
daemon_pid=""
nginx_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wait_for() { for _ in $(seq 1 500); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.02; done; echo "no answer from $1" >&2; exit 1; }

dport=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" LUMOXD_PORT=$dport LUMOX_LOG=warn "$build/bin/lumoxd" >"$work/lumoxd.log" 2>&1 &
daemon_pid=$!
wait_for "http://127.0.0.1:$dport/health"
idle_rss=$(rss_kb "$daemon_pid")

n1=$(free_port)
n2=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  # nginx ends a connection after 1,000 requests by default; h2load does not reconnect.
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx-body;
  server { listen 127.0.0.1:$n1; location / { default_type text/plain; return 200 "ok"; } }
  server { listen 127.0.0.1:$n2 http2; location / { default_type text/plain; return 200 "ok"; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
wait_for "http://127.0.0.1:$n1/"

# A workspace holding 1,000 chats, for the chat list.
python3 - "$dport" <<'PY'
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for i in range(1000):
    c.request("POST", "/workspaces/bench/chats", json.dumps({"model": "llama3"}), {"content-type": "application/json"})
    r = c.getresponse(); r.read()
    if r.status != 200: sys.exit("creating chats failed: %d" % r.status)
PY

h2load -n 10000 -c 10 "http://127.0.0.1:$dport/health" >/dev/null
after_rss=$(rss_kb "$daemon_pid")

# wrk: requests/s and the latency percentiles it prints with --latency.
run_wrk() { # url conns -> "rps p50 p99" (ms)
  local t=$(( $2 < 4 ? $2 : 4 ))
  wrk -t "$t" -c "$2" -d "${secs}s" --latency "$1" | python3 -c '
import re, sys
out = sys.stdin.read()
def ms(pct):
    m = re.search(pct + r"%\s+([\d.]+)(us|ms|s|m)\b", out)
    if not m: return float("nan")
    n, u = float(m.group(1)), m.group(2)
    return n / 1000 if u == "us" else n * 1000 if u == "s" else n * 60000 if u == "m" else n
m = re.search(r"Requests/sec:\s+([\d.]+)", out)
rps = float(m.group(1)) if m else float("nan")
p50 = ms("50"); p99 = ms("99")
print(f"{rps:.0f} {p50:.3f} {p99:.3f}")'
}
# h2load: requests/s from its summary, percentiles from its per-request log (microseconds).
run_h2load() { # url conns -> "rps p50 p99" (ms)
  local t=$(( $2 < 4 ? $2 : 4 ))
  rm -f "$work/h2.log"
  h2load -D "$secs" -c "$2" -t "$t" -m 1 --log-file="$work/h2.log" "$1" >"$work/h2.out" 2>&1
  python3 - "$work/h2.out" "$work/h2.log" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
m = re.search(r"([\d.]+) req/s", out)
rps = float(m.group(1)) if m else float("nan")
lat = sorted(int(l.split()[2]) for l in open(sys.argv[2]) if l.strip())
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000 if lat else float("nan")
print(f"{rps:.0f} {pick(0.50):.3f} {pick(0.99):.3f}")
PY
}

printf '%-6s %-30s %6s %10s %9s %9s %9s\n' proto target conns "req/s" "p50 ms" "p99 ms" "x nginx"
for c in $conns; do
  for proto in h1 h2; do
    if [ $proto = h1 ]; then run=run_wrk; nurl="http://127.0.0.1:$n1/"; else run=run_h2load; nurl="http://127.0.0.1:$n2/"; fi
    read -r nrps np50 np99 < <($run "$nurl" "$c")
    printf '%-6s %-30s %6s %10s %9s %9s %9s\n' $proto "nginx static ok" "$c" "$nrps" "$np50" "$np99" "1.00"
    for path in /health /version /workspaces/bench/chats; do
      read -r rps p50 p99 < <($run "http://127.0.0.1:$dport$path" "$c")
      ratio=$(python3 -c "print(f'{float(\"$rps\") / float(\"$nrps\"):.2f}' if float(\"$nrps\") else 'n/a')")
      printf '%-6s %-30s %6s %10s %9s %9s %9s\n' $proto "lumoxd $path" "$c" "$rps" "$p50" "$p99" "$ratio"
    done
  done
done
echo
echo "lumoxd RSS: idle $((idle_rss / 1024)) MiB (${idle_rss} kB), after 10,000 requests $((after_rss / 1024)) MiB (${after_rss} kB)"
