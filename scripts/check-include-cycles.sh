#!/usr/bin/env bash
# Finds include cycles between source folders: folder A includes a header of folder B and B, directly
# or through others, includes one of A. Such a cycle means two folders can only be understood, built
# and tested together, and it is how a lower layer starts depending on a higher one. Run by the test
# suite (the IncludeCycles tests); by hand:
#
#   bash scripts/check-include-cycles.sh            # the desktop, the daemon and the shared library
#   bash scripts/check-include-cycles.sh daemon     # one program by name
#
# A program is a list of include roots: a quoted include is looked up under each of them, and a
# file's folder is its directory below the root it lies in. Includes that resolve elsewhere (system
# headers, libs/common) are outside the program and ignored.
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - "$@" <<'PY'
import os, re, sys

PROGRAMS = {
    "desktop": ["apps/desktop/native/platform", "apps/desktop/native/shell", "apps/desktop/native/src"],
    "daemon": ["apps/daemon/src"],
    "common": ["libs/common/include", "libs/common/src"],
}
CHECKED = ["desktop", "daemon", "common"]
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|in)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

def check(name, roots):
    roots = [r for r in roots if os.path.isdir(r)]
    files = {}
    for root in roots:
        for d, _, names in os.walk(root):
            for n in names:
                if SOURCE.search(n):
                    path = os.path.join(d, n)
                    files[path] = os.path.relpath(d, root)
    edges = {}  # folder -> {folder: (file, include)}
    for path, folder in files.items():
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            for root in roots:
                target = os.path.join(root, inc)
                if os.path.isfile(target):
                    other = os.path.dirname(os.path.normpath(inc)) or "."
                    if other != folder:
                        edges.setdefault(folder, {}).setdefault(other, (path, inc))
                    break
    # Tarjan's strongly connected components: every component of more than one folder holds a cycle.
    index, low, stack, on, comps, counter = {}, {}, [], set(), [], [0]
    def visit(v):
        index[v] = low[v] = counter[0]; counter[0] += 1
        stack.append(v); on.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v: break
            if len(comp) > 1: comps.append(sorted(comp))
    sys.setrecursionlimit(10000)
    nodes = sorted(set(edges) | {w for e in edges.values() for w in e})
    for v in nodes:
        if v not in index: visit(v)
    for comp in comps:
        print(f"{name}: include cycle between the folders {', '.join(comp)}:", file=sys.stderr)
        members = set(comp)
        for a in comp:
            for b, (path, inc) in sorted(edges.get(a, {}).items()):
                if b in members:
                    print(f"  {a} -> {b}  ({path} includes \"{inc}\")", file=sys.stderr)
    folders = len(nodes)
    if not comps:
        print(f"{name}: no include cycle between its {folders} folders")
    return not comps

wanted = sys.argv[1:] or CHECKED
ok = True
for name in wanted:
    if name not in PROGRAMS:
        print(f"unknown program {name}; known: {', '.join(PROGRAMS)}", file=sys.stderr)
        sys.exit(2)
    ok = check(name, PROGRAMS[name]) and ok
sys.exit(0 if ok else 1)
PY
