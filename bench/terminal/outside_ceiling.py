#!/usr/bin/env python3
"""The terminal widget's ceiling taken from outside the project's programs, beside lumox-xterm-page.

A page of its own (xterm.js from the front end's node_modules, the DOM renderer, the front end's
size and colours) is served from a loopback HTTP server on a port the system picks and opened in
WebKitGTK's own MiniBrowser, a program none of this project's code is in. The page fetches the feed
itself before the clock starts, feeds it in 64 KiB writes with the same watermarks as the bench's
ceiling page (held above 512 Ki characters unparsed until 192 Ki are left) and stops the clock when
a row of the screen reads the marker; it then posts the milliseconds back. lumox-xterm-page runs the
same file in turns with it (A B A B), so that the two readings meet the same load.

  xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/terminal/outside_ceiling.py \\
      build/rel/bin/lumox-xterm-page [megabytes=30] [rounds=3] [cols=111] [rows=42]

Environment variables of WebKit (WEBKIT_SKIA_ENABLE_CPU_RENDERING and the like) reach both
programs alike.
"""
import http.server
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
XTERM = os.path.join(ROOT, "..", "..", "apps", "desktop", "node_modules", "@xterm", "xterm")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DEADLINE_S = 300

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/xterm.css">
<style>html, body { margin: 0; background: #0d0d0e; } #t { padding: 8px 4px 4px 8px; }</style></head>
<body><div id="t"></div><script src="/xterm.js"></script><script>
const term = new Terminal({ fontFamily: 'monospace', fontSize: 13, cursorBlink: true,
  theme: { background: '#0d0d0e', foreground: '#e8e8ea', cursor: '#e8e8ea' } });
term.open(document.getElementById('t'));
term.resize(%(cols)d, %(rows)d);
const HIGH = 512 * 1024, LOW = 192 * 1024, PIECE = 65536;
function onScreen(marker) {
  for (const row of document.querySelectorAll('.xterm-rows > div'))
    if (row.textContent.replace(/\\u00a0/g, ' ').replace(/\\s+$/, '') === marker) return true;
  return false;
}
function feed(text, marker) {
  return new Promise((resolve) => {
    term.reset();
    const t0 = performance.now();
    let at = 0, pending = 0;
    const pump = () => {
      while (at < text.length && pending < HIGH) {
        const piece = text.slice(at, at + PIECE);
        at += piece.length;
        pending += piece.length;
        term.write(piece, () => { pending -= piece.length; if (pending <= LOW) pump(); });
      }
    };
    pump();
    const look = () => (onScreen(marker) ? resolve(performance.now() - t0) : requestAnimationFrame(look));
    requestAnimationFrame(look);
  });
}
(async () => {
  const text = await (await fetch('/feed')).text();
  for (;;) {
    const order = await (await fetch('/next')).json();
    if (!order.run) break;
    const ms = await feed(text, 'MARK');
    await fetch('/result', { method: 'POST', body: String(ms) });
  }
})();
</script></body></html>
"""


def seq_feed(megabytes):
    """`seq 1 N` as a terminal with `onlcr` gives it, N so that it is about `megabytes`, then the marker."""
    lines, size, n = [], 0, 0
    while size < megabytes * 1e6:
        n += 1
        line = "%d\r\n" % n
        lines.append(line)
        size += len(line)
    return "".join(lines) + "MARK\r\n"


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, page, feed):
        super().__init__(("127.0.0.1", 0), Handler)
        self.page, self.feed = page.encode(), feed.encode()
        self.orders, self.results = queue.Queue(), queue.Queue()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        files = {"/xterm.js": ("lib/xterm.js", "text/javascript"), "/xterm.css": ("css/xterm.css", "text/css")}
        if self.path == "/":
            self.reply(self.server.page, "text/html; charset=utf-8")
        elif self.path == "/feed":
            self.reply(self.server.feed, "text/plain; charset=utf-8")
        elif self.path == "/next":
            self.reply(json.dumps({"run": self.server.orders.get()}).encode(), "application/json")
        elif self.path in files:
            name, kind = files[self.path]
            with open(os.path.join(XTERM, name), "rb") as f:
                self.reply(f.read(), kind)
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.results.put(float(body))
        self.reply(b"", "text/plain")


def main():
    xterm_page = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cols = int(sys.argv[4]) if len(sys.argv) > 4 else 111
    rows = int(sys.argv[5]) if len(sys.argv) > 5 else 42
    feed = seq_feed(megabytes)
    mb = (len(feed) - len("MARK\r\n")) / 1e6
    print(time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()), "load", os.getloadavg(), flush=True)

    server = Server(PAGE % {"cols": cols, "rows": rows}, feed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as file:
        file.write(feed)
        file.flush()
        bench = subprocess.Popen([xterm_page, os.path.join(XTERM, "lib/xterm.js"), os.path.join(XTERM, "css/xterm.css")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        browser = subprocess.Popen([MINIBROWSER, "http://127.0.0.1:%d/" % server.server_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if bench.stdout.readline().strip() != "ready":
                sys.exit("lumox-xterm-page did not start")

            def ask(line):
                bench.stdin.write(line + "\n")
                bench.stdin.flush()
                return float(bench.stdout.readline())

            ask("size %d %d" % (cols, rows))
            readings = {"lumox-xterm-page": [], "MiniBrowser": []}
            for r in range(rounds):
                inside = mb / (ask("run %s MARK" % file.name) / 1000)
                server.orders.put(True)
                outside = mb / (server.results.get(timeout=DEADLINE_S) / 1000)
                readings["lumox-xterm-page"].append(inside)
                readings["MiniBrowser"].append(outside)
                print("round %d, %.1f MB: lumox-xterm-page %.2f MB/s | MiniBrowser %.2f MB/s | ratio %.2f | load %.1f"
                      % (r + 1, mb, inside, outside, outside / inside, os.getloadavg()[0]), flush=True)
            for name, values in readings.items():
                values.sort()
                print("%s median %.2f MB/s (%s)" % (name, values[len(values) // 2],
                                                    ", ".join("%.2f" % v for v in values)))
        finally:
            server.orders.put(False)
            bench.stdin.close()
            bench.wait(timeout=30)
            browser.terminate()
            browser.wait(timeout=30)
            server.shutdown()


if __name__ == "__main__":
    main()
