#!/usr/bin/env bash
# The daemon's speed table in one run: chat list against nginx serving the very same bytes, reply
# streams (1,000 paced, one flooding, one whose reader stalls) against nginx relaying the same fake
# provider, /health while the streams open and while they run, the time to open 1,000 streams, and
# the RSS 30 s after the streams and after big lists and a big chat. Every comparison runs anchor,
# daemon, anchor, daemon (A B A B); the load average is printed with each round.
#   BENCH_SECONDS   duration of each list run (default 5)
#   BENCH_STREAMS   concurrent paced streams (default 1000)
#   BENCH_TOKENS    tokens per paced stream, 20 ms apart (default 150)
#   BENCH_FLOOD     tokens of the flooding stream (default 20000)
#   BENCH_STALL     "AT:MS": the stalled stream's reader stops for MS ms after AT tokens
#                   (default 20000:100), of BENCH_STALL_TOKENS tokens (default 200000)
#   BENCH_ONLY      "list" runs the chat-list rows (HTTP/1.1 and HTTP/2) alone, "streams" the
#                   stream rows alone, "flood" the flooding and stalled streams alone
#   BENCH_BASE_LUMOXD  another lumoxd binary (say, one built from an earlier commit; for the stream
#                   rows with the test seams, as this script builds it) that the list and stream
#                   rows also measure: nginx, base, lumoxd in each round (the list on the same
#                   workspace, the streams on a workspace of its own behind a fake of its own)
#   BENCH_ROUNDS    rounds of each stream row (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

# BENCH_NO_INSTALL=1 skips the package check (say, while another apt-get holds its lock).
[ -n "${BENCH_NO_INSTALL:-}" ] || bash scripts/install-deps.sh >/dev/null
build=${LUMOX_BENCH_STREAM_BUILD_DIR:-build/bench-seams}
# The test seams let the daemon be pointed at the fake local model server.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMOX_BUILD_TESTS=OFF -DLUMOX_BUILD_DESKTOP=OFF \
  -DLUMOX_TEST_SEAMS=ON >/dev/null
# The machine may be shared: BENCH_JOBS caps the build's parallel jobs.
cmake --build "$build" -j "${BENCH_JOBS:-5}" --target lumoxd lumox-daemon-bench >/dev/null
ulimit -n 65536 2>/dev/null || true

secs=${BENCH_SECONDS:-5}
streams=${BENCH_STREAMS:-1000}
tokens=${BENCH_TOKENS:-150}
flood=${BENCH_FLOOD:-20000}
stall=${BENCH_STALL:-20000:100}
stall_tokens=${BENCH_STALL_TOKENS:-200000}
only=${BENCH_ONLY:-}
base_bin=${BENCH_BASE_LUMOXD:-}
rounds=${BENCH_ROUNDS:-2}
case "$only" in "" | list | streams | flood) ;; *) echo "BENCH_ONLY: only \"list\", \"streams\" and \"flood\" are known" >&2; exit 2 ;; esac
[ -z "$base_bin" ] || [ -x "$base_bin" ] || { echo "BENCH_BASE_LUMOXD: $base_bin is not a program" >&2; exit 2; }
tool="$build/bin/lumox-daemon-bench"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 500); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.02; done; echo "no answer from $1" >&2; exit 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mib() { awk -v k="$2" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

dport=$(free_port)   # the daemon
bport=$(free_port)   # the base daemon of the list row, when there is one
nport=$(free_port)   # nginx
n2port=$(free_port)  # nginx over cleartext HTTP/2 (prior knowledge, as h2load speaks it)
fd_port=$(free_port) # the fake behind the daemon
fn_port=$(free_port) # the fake behind nginx
fb_port=$(free_port) # the fake behind the base daemon of the stream rows
cport=$(free_port)   # the control of the /health probe: a server that does nothing else

start_daemon() { # home -> pid in $daemon
  HOME="$1" LUMOXD_PORT=$dport LUMOX_LOG=warn LUMOX_TEST_OLLAMA_URL="http://127.0.0.1:$fd_port" \
    "$build/bin/lumoxd" >>"$work/lumoxd.log" 2>&1 &
  daemon=$!
  pids+=("$daemon")
  wait_for "http://127.0.0.1:$dport/health"
}
fake_d="" fake_n="" fake_b=""
start_fakes() { # streams tokens interval_us
  for f in $fake_d $fake_n $fake_b; do kill "$f" 2>/dev/null && wait "$f" 2>/dev/null || true; done
  "$tool" fake "$fd_port" "$@" & fake_d=$!
  "$tool" fake "$fn_port" "$@" & fake_n=$!
  pids+=("$fake_d" "$fake_n")
  if [ -n "$base_bin" ]; then
    "$tool" fake "$fb_port" "$@" & fake_b=$!
    pids+=("$fake_b")
  fi
  sleep 0.2
}

# What the machine, the streams' client and the probe add to a /health reading: the same probe,
# at the same moments, timing a server that serves nothing else.
"$tool" ok "$cport" &
pids+=("$!")

mkdir -p "$work/home" "$work/www"
# nginx's workers run as nobody: mktemp's folder (mode 0700) would answer every request 403.
chmod 755 "$work" "$work/www"
start_daemon "$work/home"
"$tool" mkchats "$dport" 1000 "$work/ids"
curl -sf "http://127.0.0.1:$dport/workspaces/bench/chats" >"$work/www/chats.json"
chmod 644 "$work/www/chats.json"

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location = /health { default_type text/plain; return 200 "ok"; }
    location = /chats.json { root $work/www; default_type application/json; }
    location /api/ {
      proxy_pass http://127.0.0.1:$fn_port;
      proxy_http_version 1.1;
      proxy_buffering off;
    }
  }
  server {
    listen 127.0.0.1:$n2port http2 backlog=4096;
    location = /chats.json { root $work/www; default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
wait_for "http://127.0.0.1:$nport/health"
# The anchor must serve the very bytes the daemon does.
cmp -s "$work/www/chats.json" <(curl -sf "http://127.0.0.1:$nport/chats.json") ||
  { echo "nginx does not serve the daemon's list bytes" >&2; exit 1; }

# Requests/s. A run with any reply other than 2xx counts for nothing; socket errors (timeouts of
# wrk's 2 s, say, when the machine is busy) are shown beside the figure.
wrk_rps() {
  wrk -t 4 -c 64 -d "${secs}s" "$1" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "wrk against $1:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  grep 'Socket errors' "$work/wrk.out" | sed "s|^ *|wrk against $1: |" >&2 || true
  awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/wrk.out"
}
# The same over HTTP/2: h2load, 64 connections with 10 streams each. Any reply other than 2xx, or a
# failed or refused request, fails the script.
h2_rps() {
  h2load -t 4 -c 64 -m 10 -D "$secs" "$1" >"$work/h2load.out" 2>&1 || true
  if ! grep -q ' 0 failed, 0 errored' "$work/h2load.out" || ! grep -q ' 0 4xx, 0 5xx' "$work/h2load.out"; then
    echo "h2load against $1:" >&2
    cat "$work/h2load.out" >&2
    exit 1
  fi
  awk '/^finished in/ {printf "%.0f", $4}' "$work/h2load.out"
}
ratio() { python3 -c "import sys; a=[float(x) for x in sys.argv[1].split()]; b=[float(x) for x in sys.argv[2].split()]; print(f'{sum(b)/sum(a):.3f}' if sum(a) else 'n/a')" "$1" "$2"; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
list_ratio="" list2_ratio=""
if [ -z "$only" ] || [ "$only" = list ]; then
echo "## chat list of 1,000 chats ($(wc -c <"$work/www/chats.json") bytes), wrk 64 connections, ${secs} s runs; load $(load)"
if [ -n "$base_bin" ]; then
  # The same workspace, served by the other binary on its own port.
  HOME="$work/home" LUMOXD_PORT=$bport LUMOX_LOG=warn "$base_bin" >>"$work/base.log" 2>&1 &
  base_pid=$!
  pids+=("$base_pid")
  wait_for "http://127.0.0.1:$bport/health"
  cmp -s "$work/www/chats.json" <(curl -sf "http://127.0.0.1:$bport/workspaces/bench/chats") ||
    { echo "the base daemon's list differs from lumoxd's" >&2; exit 1; }
fi
an="" bd="" bb=""
for round in 1 2; do
  a=$(wrk_rps "http://127.0.0.1:$nport/chats.json"); an="$an $a"
  if [ -n "$base_bin" ]; then
    c=$(wrk_rps "http://127.0.0.1:$bport/workspaces/bench/chats"); bb="$bb $c"
  fi
  b=$(wrk_rps "http://127.0.0.1:$dport/workspaces/bench/chats"); bd="$bd $b"
  echo "nginx $a req/s,$([ -n "$base_bin" ] && echo " base $c req/s,") lumoxd $b req/s; load $(load)"
done
list_ratio=$(ratio "$an" "$bd")
echo "lumoxd / nginx: $list_ratio"
echo
echo "## the same list over HTTP/2, h2load 64 connections of 10 streams, ${secs} s runs; load $(load)"
an2="" bd2=""
for round in 1 2; do
  a=$(h2_rps "http://127.0.0.1:$n2port/chats.json"); an2="$an2 $a"
  b=$(h2_rps "http://127.0.0.1:$dport/workspaces/bench/chats"); bd2="$bd2 $b"
  echo "nginx $a req/s, lumoxd $b req/s; load $(load)"
done
list2_ratio=$(ratio "$an2" "$bd2")
echo "lumoxd / nginx: $list2_ratio"
if [ -n "$base_bin" ]; then
  echo "base / nginx: $(ratio "$an" "$bb"), lumoxd / base: $(ratio "$bb" "$bd")"
  kill "$base_pid"
  wait "$base_pid" 2>/dev/null || true
fi
if [ "$only" = list ]; then
  for r in "$list_ratio" "$list2_ratio"; do
    awk -v r="$r" 'BEGIN { printf "bar >= 1.0: %s\n", (r >= 1.0 ? "met" : sprintf("missed by %.3f (%.0f %% of the bar)", 1.0 - r, 100 * r)) }'
  done
  exit 0
fi
fi

if [ -n "$base_bin" ]; then
  # The stream rows' base daemon: a workspace of its own, so that the two never share a database.
  mkdir -p "$work/base-home"
  HOME="$work/base-home" LUMOXD_PORT=$bport LUMOX_LOG=warn LUMOX_TEST_OLLAMA_URL="http://127.0.0.1:$fb_port" \
    "$base_bin" >>"$work/base.log" 2>&1 &
  base_pid=$!
  pids+=("$base_pid")
  wait_for "http://127.0.0.1:$bport/health"
  "$tool" mkchats "$bport" "$streams" "$work/base-ids"
fi

# A single stream's round gets a chat of its own (the last ids of the file, one per round and row),
# so that no round posts into a chat whose history earlier rounds made long.
one_chat() { # line of the ids file -> "@file" holding that id alone
  sed -n "$1p" "$work/ids" >"$work/one.$1"
  echo "@$work/one.$1"
}
stream_row() { # key label tokens interval_us n; rows also go to $work/<key>.{nginx,lumoxd}
  local key=$1 label=$2 t=$3 iv=$4 n=$5 ids="@$work/ids"
  start_fakes "$n" "$t" "$iv"
  echo
  echo "## $label: $n stream(s), $t tokens each$([ "$iv" -gt 0 ] && echo ", $((iv / 1000)) ms apart" || echo ", as fast as the socket takes them"); load $(load)"
  echo "target  streams  tokens  open_s  add_p50_ms  add_p99_ms  health_p99_ms  health_n  open_health_p99_ms  open_health_n  open_health_max_ms  control_open_p99_ms  control_p99_ms"
  for round in $(seq 1 "$rounds"); do
    a=$("$tool" streams "$nport" /api/chat "$n" "$nport" "$cport" || echo failed)
    echo "$a" >>"$work/$key.nginx"
    echo "nginx   $a"
    if [ -n "$base_bin" ]; then
      c=$("$tool" streams "$bport" "@$work/base-ids" "$n" "$bport" "$cport" || echo failed)
      echo "$c" >>"$work/$key.base"
      echo "base    $c"
    fi
    [ "$n" -gt 1 ] || ids=$(one_chat $((1000 - round)))
    b=$("$tool" streams "$dport" "$ids" "$n" "$dport" "$cport" || echo failed)
    echo "$b" >>"$work/$key.lumoxd"
    echo "lumoxd  $b"
    # Each round's own ratio of the added p50: a stream that falls behind does so for a whole round.
    echo "round $round: lumoxd / nginx added p50 $(awk -v a="$(echo "$b" | cut -d' ' -f4)" -v n="$(echo "$a" | cut -d' ' -f4)" 'BEGIN {printf "%.2f", (n > 0 ? a / n : 0)}'); load $(load)"
    cut -d' ' -f1 /proc/loadavg >>"$work/$key.load"
  done
}
# One stream whose reader stops for a moment: the added latency before, the worst, how soon it is
# back at the level before, and at the end.
stall_row() {
  start_fakes 1 "$stall_tokens" 0
  echo
  echo "## a stream whose reader stalls: $stall_tokens tokens as fast as the socket takes them, the reader stops for ${stall#*:} ms after ${stall%%:*}; load $(load)"
  echo "target  tokens  before_p50_ms  stall_ms  worst_ms  back_ms  last_p50_ms"
  for round in $(seq 1 "$rounds"); do
    a=$(BENCH_STALL=$stall "$tool" streams "$nport" /api/chat 1 "$nport" || echo failed)
    echo "$a" >>"$work/stall.nginx"
    echo "nginx   $a"
    b=$(BENCH_STALL=$stall "$tool" streams "$dport" "$(one_chat $((900 - round)))" 1 "$dport" || echo failed)
    echo "$b" >>"$work/stall.lumoxd"
    echo "lumoxd  $b; load $(load)"
  done
}
rss_streams=""
if [ "$only" != flood ]; then
  stream_row paced "paced streams" "$tokens" 20000 "$streams"
  echo
  echo "lumoxd RSS right after the streams $(rss_mib "$daemon" VmRSS) MiB, peak $(rss_mib "$daemon" VmHWM) MiB"
  sleep 30
  rss_streams=$(rss_mib "$daemon" VmRSS)
  echo "30 s later: $rss_streams MiB; load $(load)"
fi
stream_row flood "one flooding stream" "$flood" 0 1
stall_row
echo
echo "lumoxd RSS now $(rss_mib "$daemon" VmRSS) MiB, peak $(rss_mib "$daemon" VmHWM) MiB"
kill "$daemon"
wait "$daemon" 2>/dev/null || true

rss_after="" rss_chat=""
if [ -z "$only" ]; then
# Memory: a workspace of 10,000 chats and 10,000 skills, both lists served to 64 connections,
# then 10 s of rest.
echo
echo "## RSS after serving lists of 10,000 chats and 10,000 skills; load $(load)"
mkdir -p "$work/big"
start_daemon "$work/big"
curl -sf "http://127.0.0.1:$dport/workspaces/big/chats" >/dev/null
db="$work/big/.lumox/workspaces/big/.internal/lumox.db"
sqlite3 "$db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO chats (id, project_id, title, model, created_at, updated_at)
SELECT printf('c_%d_%x', 1765000000 + i, i * 7919), NULL, printf('How do I read a large CSV file %d?', i),
       'llama3.2:latest', 1765000000 + i, 1765000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO skills (id, name, description, source, source_kind, version, installed_at)
SELECT printf('skill_pdf-tools-%d', i), printf('PDF tools %d', i),
       'Reads, splits and merges PDF files; fills in forms and extracts tables.',
       printf('https://github.com/example/pdf-tools-%d.git', i), 'git', '1.2.0', 1765000000 + i FROM n;
SQL
echo "idle before the lists: $(rss_mib "$daemon" VmRSS) MiB"
for list in chats skills; do
  bytes=$(curl -sf "http://127.0.0.1:$dport/workspaces/big/$list" | wc -c)
  echo "$list list ($bytes bytes): $(wrk_rps "http://127.0.0.1:$dport/workspaces/big/$list") req/s"
done
echo "right after: $(rss_mib "$daemon" VmRSS) MiB (peak $(rss_mib "$daemon" VmHWM) MiB)"
sleep 10
rss_after=$(rss_mib "$daemon" VmRSS)
echo "10 s later: $rss_after MiB; load $(load)"

# One chat of 10,000 messages of a few hundred bytes each, read by 64 connections, then 10 s of rest.
echo
echo "## RSS after reading a chat of 10,000 messages; load $(load)"
sqlite3 "$db" <<'SQL'
INSERT INTO chats (id, project_id, title, model, created_at, updated_at)
VALUES ('c_big', NULL, 'A long conversation', 'llama3.2:latest', 1765000000, 1765000000);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO messages (chat_id, role, content, created_at)
SELECT 'c_big', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
       printf('Message %d: how do I read a large CSV file in Python without loading it all into memory? '
              || 'Use the csv module with a reader over the open file, or pandas with chunksize, and '
              || 'process each chunk in turn; keep only the running totals you need.', i),
       1765000000 + i FROM n;
SQL
bytes=$(curl -sf "http://127.0.0.1:$dport/workspaces/big/chats/c_big" | wc -c)
echo "the chat ($bytes bytes): $(wrk_rps "http://127.0.0.1:$dport/workspaces/big/chats/c_big") req/s"
echo "right after: $(rss_mib "$daemon" VmRSS) MiB (peak $(rss_mib "$daemon" VmHWM) MiB)"
sleep 10
rss_chat=$(rss_mib "$daemon" VmRSS)
echo "10 s later: $rss_chat MiB; load $(load)"
fi

# The bars, from the mean of the two lumoxd rounds (and of the two nginx rounds where the bar is
# relative to nginx).
col() { [ -f "$1" ] || { echo nan; return; }; awk -v c="$2" '$1 != "failed" {s += $c; n++} END {if (n) printf "%.3f", s / n; else print "nan"}' "$1"; }
bar() { # text reading op target unit
  awk -v t="$1" -v r="$2" -v op="$3" -v g="$4" -v u="$5" 'BEGIN {
    met = (op == "<" ? r < g : op == "<=" ? r <= g : r >= g) && r == r + 0
    if (met) verdict = "met"
    else if (op != ">=") verdict = sprintf("missed by %.2f %s (%.1f x the bar)", r - g, u, r / g)
    else verdict = sprintf("missed by %.3f (%.0f %% of the bar)", g - r, 100 * r / g)
    printf "%-58s %10s %s  bar %s %s %s: %s\n", t, r, u, op, g, u, verdict }'
}
flood_nginx=$(col "$work/flood.nginx" 4)
flood_ratio=$(awk -v a="$(col "$work/flood.lumoxd" 4)" -v b="$flood_nginx" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
echo
echo "## The bars (means of the rounds); load $(load)"
[ -z "$list_ratio" ] || bar "chat list of 1,000 chats, requests/s ÷ nginx" "$list_ratio" ">=" 1.0 ""
[ -z "$list2_ratio" ] || bar "the same over HTTP/2, requests/s ÷ nginx" "$list2_ratio" ">=" 1.0 ""
if [ "$only" != flood ]; then
bar "added latency per token, $streams paced streams, p50" "$(col "$work/paced.lumoxd" 4)" "<" 1 ms
bar "added latency per token, $streams paced streams, p99" "$(col "$work/paced.lumoxd" 5)" "<" 5 ms
fi
bar "one flooding stream, added p50 ÷ nginx's (nginx ${flood_nginx} ms)" "$flood_ratio" "<=" 1.5 ""
if [ "$only" != flood ]; then
bar "/health p99 during the $streams streams" "$(col "$work/paced.lumoxd" 6)" "<" 5 ms
bar "/health p99 while the $streams streams open" "$(col "$work/paced.lumoxd" 8)" "<" 5 ms
echo "  the same probe at the same moments, a server doing nothing else: $(col "$work/paced.lumoxd" 11) ms" \
  "while the streams open, $(col "$work/paced.lumoxd" 12) ms while they stream; nginx's own /health:" \
  "$(col "$work/paced.nginx" 8) ms while its streams open"
bar "opening $streams streams at once" "$(col "$work/paced.lumoxd" 3)" "<" 0.5 s
# Beside nginx relaying the same fake: the time to open them all, and /health while they open.
bar "opening $streams streams at once ÷ nginx's ($(col "$work/paced.nginx" 3) s)" \
  "$(awk -v a="$(col "$work/paced.lumoxd" 3)" -v b="$(col "$work/paced.nginx" 3)" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "<=" 1.0 ""
bar "/health p99 while they open ÷ nginx's ($(col "$work/paced.nginx" 8) ms)" \
  "$(awk -v a="$(col "$work/paced.lumoxd" 8)" -v b="$(col "$work/paced.nginx" 8)" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "<=" 1.0 ""
fi
# The flood's bar holds for every round: the mean would hide a round that stayed behind.
worst_flood=$(paste -d'|' "$work/flood.nginx" "$work/flood.lumoxd" |
  awk -F'|' '{ split($1, a, " "); split($2, b, " ")
              if (a[1] == "failed" || b[1] == "failed") bad = 1; else { r = a[4] > 0 ? b[4] / a[4] : 0; if (r > w) w = r } }
       END { if (bad) print "nan"; else printf "%.2f", w }')
bar "one flooding stream, worst round's added p50 ÷ nginx's" "$worst_flood" "<=" 1.5 ""
awk '$1 > 4 { busy++ } END { if (busy) printf "  %d of %d flooding rounds ran at a load above 4: the bar cannot be judged from them\n", busy, NR }' "$work/flood.load"
echo "stalled reader, lumoxd (means): before $(col "$work/stall.lumoxd" 2) ms, worst $(col "$work/stall.lumoxd" 4) ms," \
  "back after $(col "$work/stall.lumoxd" 5) ms, last window $(col "$work/stall.lumoxd" 6) ms;" \
  "nginx: before $(col "$work/stall.nginx" 2) ms, worst $(col "$work/stall.nginx" 4) ms, back after $(col "$work/stall.nginx" 5) ms," \
  "last window $(col "$work/stall.nginx" 6) ms"
# 40 MB, the bar, is 38.1 MiB.
[ -z "$rss_streams" ] || bar "RSS 30 s after $streams streams" "$rss_streams" "<" 38.1 MiB
[ -z "$rss_after" ] || bar "RSS 10 s after lists of 10,000 chats / 10,000 skills" "$rss_after" "<" 38.1 MiB
[ -z "$rss_chat" ] || bar "RSS 10 s after reading a chat of 10,000 messages" "$rss_chat" "<" 38.1 MiB
if [ -n "$base_bin" ]; then
  echo "base (means): paced p50 $(col "$work/paced.base" 4) ms, p99 $(col "$work/paced.base" 5) ms," \
    "/health p99 $(col "$work/paced.base" 6) ms, open $(col "$work/paced.base" 3) s; flooding p50 $(col "$work/flood.base" 4) ms"
fi
