#!/usr/bin/env python3
# RSS of a daemon while 38 chats grow: each round streams one message into every chat at once from
# a loopback fake of the local model server (a 2 KB reply in ten lines), and every 20 rounds the
# daemon's RSS and anonymous memory are printed; AFTER seconds after the last round, the RSS again.
# Usage: start lumoxd (test seams) with LUMOX_TEST_OLLAMA_URL=http://127.0.0.1:FAKE_PORT, then
#   python3 bench/long_chats.py DAEMON_PORT FAKE_PORT DAEMON_PID ROUNDS
import http.client, json, sys, threading, time, http.server, socketserver, os
dport, fport, pid, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
reply = "word " * 400  # 2 KB
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        n = int(self.headers.get("content-length", 0)); self.rfile.read(n)
        body = b"".join(json.dumps({"message": {"role": "assistant", "content": reply[i:i+200]}, "done": False}).encode() + b"\n" for i in range(0, len(reply), 200))
        body += json.dumps({"message": {"role": "assistant", "content": ""}, "done": True}).encode() + b"\n"
        self.send_response(200); self.send_header("content-type", "application/x-ndjson"); self.send_header("content-length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer): daemon_threads = True
srv = S(("127.0.0.1", fport), H); threading.Thread(target=srv.serve_forever, daemon=True).start()
def rss():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) / 1024
def call(c, m, p, b=None):
    c.request(m, p, body=json.dumps(b) if b is not None else None, headers={"content-type": "application/json"} if b is not None else {})
    r = c.getresponse(); d = r.read(); return r.status, d
c = http.client.HTTPConnection("127.0.0.1", dport)
ids = []
for i in range(38):
    s, d = call(c, "POST", "/workspaces/w/chats", {"model": "llama3"}); ids.append(json.loads(d)["id"])
print("start rss", rss())
def one(cid):
    cc = http.client.HTTPConnection("127.0.0.1", dport)
    s, d = call(cc, "POST", f"/workspaces/w/chats/{cid}/stream", {"content": "more please " * 50})
    cc.close()
for r in range(rounds):
    ts = [threading.Thread(target=one, args=(cid,)) for cid in ids]
    [t.start() for t in ts]; [t.join() for t in ts]
    if r % 20 == 19:
        anon = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("RssAnon")]
        print("round", r + 1, "rss MiB", round(rss(), 1), "anon KiB", anon[0] if anon else "?", flush=True)
time.sleep(float(os.environ.get("AFTER", "5")))
print("after", round(rss(), 1))
