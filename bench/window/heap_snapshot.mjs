// Heap snapshots of the window's page through the engine's remote inspector, for the long-session
// bench (the desktop started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>).
//
//   node heap_snapshot.mjs session <port> <web pid> <rounds> <rounds with snapshots> <dir> <round.js> <args> <idle s>
//                                                 the bench's rounds driven through the inspector,
//                                                 each read after the release under memory pressure,
//                                                 a snapshot after the rounds named, the first and
//                                                 last compared (the bench runs this itself)
//   node heap_snapshot.mjs take <port> <file>     a full collection, then a snapshot written to <file>;
//                                                 prints the live objects and bytes by class
//   node heap_snapshot.mjs diff <before> <after>  what the later snapshot holds that the earlier did
//                                                 not: the classes that grew, the objects born since
//                                                 the earlier one and still alive, and for the largest
//                                                 groups of those a path from a root that keeps one
//   node heap_snapshot.mjs summary <file>
//
// LUMOX_NODE_MODULES names the node_modules folder that holds `ws` (the front end's).
import { createRequire } from 'node:module';
import fs from 'node:fs';

const [mode, a, b] = process.argv.slice(2);


// The snapshot's format (version 3 here): nodes are [id, size, class index, flags] and edges
// [from id, to id, type index, name or index]; everything hangs off the node `<root>` (id 0).
function load(file) {
  const s = JSON.parse(fs.readFileSync(file, 'utf8'));
  const nodeFields = 4, edgeFields = 4;
  const nodes = new Map();
  for (let i = 0; i < s.nodes.length; i += nodeFields)
    nodes.set(s.nodes[i], { size: s.nodes[i + 1], cls: s.nodeClassNames[s.nodes[i + 2]], flags: s.nodes[i + 3] });
  const incoming = new Map();
  for (let i = 0; i < s.edges.length; i += edgeFields) {
    const [from, to, type, data] = s.edges.slice(i, i + edgeFields);
    const t = s.edgeTypes[type];
    const name = t === 'Index' ? `[${data}]` : t === 'Internal' ? '(internal)' : s.edgeNames[data];
    if (!incoming.has(to)) incoming.set(to, []);
    incoming.get(to).push({ from, name });
  }
  const roots = new Set([0]);
  return { nodes, incoming, roots, raw: s };
}

function byClass(nodes, filter = () => true) {
  const m = new Map();
  for (const [id, n] of nodes) {
    if (!filter(id, n)) continue;
    const e = m.get(n.cls) ?? { count: 0, bytes: 0 };
    e.count++;
    e.bytes += n.size;
    m.set(n.cls, e);
  }
  return m;
}

const kib = (n) => (n / 1024).toFixed(1);

function summary(file) {
  const { nodes } = load(file);
  const m = byClass(nodes);
  let count = 0, bytes = 0;
  for (const e of m.values()) { count += e.count; bytes += e.bytes; }
  console.log(`heap: ${count} live objects, ${kib(bytes)} KiB`);
  for (const [cls, e] of [...m].sort((x, y) => y[1].bytes - x[1].bytes).slice(0, 15))
    console.log(`  ${cls.padEnd(32)} ${String(e.count).padStart(8)} ${kib(e.bytes).padStart(10)} KiB`);
}

// A shortest path from a root to `id`, walked backwards along the edges that point at each object.
function retainers(snap, id) {
  const seen = new Map([[id, null]]);
  let frontier = [id];
  while (frontier.length) {
    const next = [];
    for (const cur of frontier) {
      if (snap.roots.has(cur) || !snap.incoming.has(cur)) {
        const path = [];
        for (let at = cur; at !== id; ) {
          const step = seen.get(at);
          path.push(`${snap.nodes.get(at)?.cls ?? '?'} .${step.name}`);
          at = step.to;
        }
        path.push(snap.nodes.get(id)?.cls ?? '?');
        return (snap.roots.has(cur) ? '(root) ' : '(no retainer) ') + path.join(' -> ');
      }
      for (const e of snap.incoming.get(cur)) {
        if (seen.has(e.from)) continue;
        seen.set(e.from, { to: cur, name: e.name });
        next.push(e.from);
      }
    }
    frontier = next;
  }
  return '(unreachable)';
}

function diff(before, after) {
  const A = load(before), B = load(after);
  const ca = byClass(A.nodes), cb = byClass(B.nodes);
  let ta = 0, tb = 0;
  for (const e of ca.values()) ta += e.bytes;
  for (const e of cb.values()) tb += e.bytes;
  console.log(`live objects ${A.nodes.size} -> ${B.nodes.size} (${B.nodes.size - A.nodes.size >= 0 ? '+' : ''}${B.nodes.size - A.nodes.size}), ` +
    `${kib(ta)} -> ${kib(tb)} KiB (${kib(tb - ta)})`);
  const rows = [];
  for (const [cls, e] of cb) {
    const o = ca.get(cls) ?? { count: 0, bytes: 0 };
    rows.push({ cls, dc: e.count - o.count, db: e.bytes - o.bytes, count: e.count });
  }
  for (const [cls, o] of ca) if (!cb.has(cls)) rows.push({ cls, dc: -o.count, db: -o.bytes, count: 0 });
  console.log('classes that grew most (bytes):');
  for (const r of rows.sort((x, y) => y.db - x.db).slice(0, 20))
    console.log(`  ${r.cls.padEnd(32)} ${String(r.dc).padStart(8)} objects ${kib(r.db).padStart(10)} KiB  (now ${r.count})`);
  const born = byClass(B.nodes, (id) => !A.nodes.has(id));
  let bc = 0, bb = 0;
  for (const e of born.values()) { bc += e.count; bb += e.bytes; }
  console.log(`born since the earlier snapshot and still alive: ${bc} objects, ${kib(bb)} KiB; largest groups and what keeps one:`);
  for (const [cls, e] of [...born].sort((x, y) => y[1].bytes - x[1].bytes).slice(0, 10)) {
    const sample = [...B.nodes].find(([id, n]) => n.cls === cls && !A.nodes.has(id))[0];
    console.log(`  ${cls.padEnd(32)} ${String(e.count).padStart(8)} ${kib(e.bytes).padStart(10)} KiB  ${retainers(B, sample)}`);
  }
}

// Opens the inspector's connection to the page (a `lumox-app:` one when the server lists several)
// and gives a function that sends one command and resolves with its result.
async function connect(port, limitMs = 60000) {
  const require = createRequire((process.env.LUMOX_NODE_MODULES ?? '.') + '/');
  const WebSocket = require('ws');
  let socket = null;
  for (const start = Date.now(); !socket; ) {
    const page = await fetch(`http://127.0.0.1:${port}/`).then((r) => r.text(), () => '');
    // Each row of the server's list names the page's address, then its socket.
    const rows = [...page.matchAll(/class="targeturl">([^<]*)<[\s\S]*?(\/socket\/\d+\/\d+\/WebPage)/g)];
    const row = rows.find((m) => m[1].startsWith('lumox-app:')) ?? (process.env.BENCH_ANY_PAGE ? rows[0] : undefined);
    if (row) socket = row[2];
    else if (Date.now() - start > limitMs) throw new Error('no inspectable page of the application');
    else await new Promise((r) => setTimeout(r, 200));
  }
  const ws = new WebSocket(`ws://127.0.0.1:${port}${socket}`, { maxPayload: 4 * 1024 * 1024 * 1024 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let target = null;
  let id = 0;
  const waiting = new Map();
  const settle = (msg) => {
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.reject(new Error(JSON.stringify(msg.error)));
    else w.resolve(msg.result);
  };
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') target = msg.params.targetInfo.targetId;
    else if (msg.method === 'Target.dispatchMessageFromTarget') settle(JSON.parse(msg.params.message));
    else if (msg.id !== undefined) settle(msg);
  });
  // The page's target is announced as the connection opens; without one the page takes commands
  // directly.
  for (let i = 0; i < 50 && !target; i++) await new Promise((r) => setTimeout(r, 20));
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const inner = { id: ++id, method, params };
    waiting.set(inner.id, { resolve, reject });
    if (target) ws.send(JSON.stringify({ id: ++id, method: 'Target.sendMessageToTarget', params: { targetId: target, message: JSON.stringify(inner) } }));
    else ws.send(JSON.stringify(inner));
  });
  return { send, close: () => ws.close() };
}

async function snapshot(send, file) {
  await send('Heap.gc');
  const { snapshotData } = await send('Heap.snapshot');
  fs.writeFileSync(file, snapshotData);
  summary(file);
}

async function take(port, file) {
  const { send, close } = await connect(port);
  await send('Heap.enable');
  await snapshot(send, file);
  await send('Heap.disable');
  close();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A field of /proc/<pid>/smaps_rollup in MiB.
function rollup(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The bench's rounds driven through the inspector instead of WebDriver (which cannot share the
// window with the inspector's server): the round's script from <round.js> with its arguments, a
// snapshot after each round named in <rounds with snapshots>, then the first and last compared.
async function session(port, webPid, rounds, snapRounds, dir, roundFile, args, idleSeconds) {
  const { send, close } = await connect(port);
  const evaluate = async (expression) => {
    const r = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.wasThrown) throw new Error('page script failed: ' + JSON.stringify(r.result));
    return r.result.value;
  };
  const until = async (expression, what, limitMs = 120000) => {
    for (const start = Date.now(); ; await sleep(200)) {
      const v = await evaluate(expression);
      if (v) return v;
      if (Date.now() - start > limitMs) throw new Error('timed out: ' + what);
    }
  };
  await until(`!!document.querySelector('.app') && !Array.from(document.querySelectorAll('.footer-note')).some((n) => n.textContent.includes('Starting daemon'))`, 'sign-in');
  await until(`document.querySelector('select.model-pick')?.value === 'llama3.1:latest'`, 'model');
  await send('Heap.enable');
  const force = async (fn) => {
    const before = await evaluate('window.__benchCollected ?? 0');
    await evaluate(`${fn}()`);
    await until(`(window.__benchCollected ?? 0) !== ${before}`, fn);
    await sleep(1000);
  };
  const reading = async (label, last) => {
    await force('__benchRelease');
    const pss = rollup(webPid, 'Pss'), rss = rollup(webPid, 'Rss');
    const change = last === undefined ? '' : `${pss - last >= 0 ? '+' : ''}${(pss - last).toFixed(1)}`;
    console.log(`${label.padEnd(6)} released Pss ${pss.toFixed(1)} MiB ${change.padStart(8)}  RSS ${rss.toFixed(1)} MiB`);
    return pss;
  };
  const round = fs.readFileSync(roundFile, 'utf8');
  const files = [];
  await sleep(idleSeconds * 1000);
  let last = await reading('start');
  for (let r = 1; r <= rounds; r++) {
    await evaluate(`window.__round = undefined; (function () { ${round} }).apply(null, ${JSON.stringify(args)}); true`);
    await until('window.__round ?? null', `round ${r}`, 15 * 60000);
    const outcome = await evaluate('window.__round');
    if (outcome !== true) throw new Error(`round ${r} failed: ${outcome}`);
    await sleep(idleSeconds * 1000);
    last = await reading(String(r), last);
    if (snapRounds.includes(r)) {
      const file = `${dir}/heap-round-${r}.json`;
      console.log(`heap snapshot after round ${r} (${file}):`);
      await snapshot(send, file);
      files.push([r, file]);
    }
  }
  close();
  if (files.length >= 2) {
    const [[r1, f1], [r2, f2]] = [files[0], files[files.length - 1]];
    console.log(`what the snapshot after round ${r2} holds that the one after round ${r1} did not:`);
    diff(f1, f2);
  }
}

try {
  if (mode === 'take') await take(a, b);
  else if (mode === 'diff') diff(a, b);
  else if (mode === 'summary') summary(a);
  else if (mode === 'session') {
    // session <port> <web pid> <rounds> <rounds with snapshots, comma-separated> <dir> <round.js> <args JSON> <idle s>
    const [port, pid, rounds, snaps, dir, roundFile, args, idle] = process.argv.slice(3);
    await session(port, pid, Number(rounds), snaps.split(',').filter(Boolean).map(Number), dir, roundFile, JSON.parse(args), Number(idle));
  }
  else throw new Error('usage: heap_snapshot.mjs take <port> <file> | diff <before> <after> | summary <file>');
} catch (e) {
  console.error(String(e?.stack ?? e));
  process.exit(1);
}
