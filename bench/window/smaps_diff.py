#!/usr/bin/env python3
"""Where a process's private memory moved between two copies of its /proc/<pid>/smaps.

    python3 bench/window/smaps_diff.py smaps-2 smaps-4

The long-session bench writes one copy per round with BENCH_SMAPS_DIR. Mappings are grouped by
what backs them (a file, a named shared memory, the heap); anonymous ones by the size of the whole
mapping, since the engine's allocators and its script heap reserve large regions and fill them,
while other libraries map small ones; the C allocator's thread arenas (64 MiB-aligned heaps) apart. Prints the private pages (Private_Clean + Private_Dirty) of
each group in both copies and the change, largest change first.
"""
import re
import sys
from collections import defaultdict

HEAD = re.compile(r'^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$')


def group_of(name, start, size_kib):
    if not name:
        # The C allocator's threads' arenas: heaps of up to 64 MiB at 64 MiB boundaries.
        if start % (64 << 20) == 0 and size_kib <= 64 << 10:
            return "anonymous, the C allocator's thread arenas"
        if size_kib >= 1 << 20:
            return 'anonymous, reservations of 1 GiB or more'
        if size_kib >= 64 << 10:
            return 'anonymous, 64 MiB to 1 GiB'
        if size_kib >= 1 << 10:
            return 'anonymous, 1 to 64 MiB'
        return 'anonymous, under 1 MiB'
    if name.startswith('/memfd:'):
        return 'memfd:' + name[len('/memfd:'):].split(' ')[0]
    return name


def load(path):
    groups = defaultdict(float)
    name, start, size = None, 0, 0
    with open(path) as f:
        for line in f:
            m = HEAD.match(line)
            if m:
                name = m.group(3).strip()
                start = int(m.group(1), 16)
                size = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
                continue
            field, _, rest = line.partition(':')
            if field in ('Private_Clean', 'Private_Dirty'):
                groups[group_of(name, start, size)] += int(rest.split()[0]) / 1024
    return groups


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a, b = load(sys.argv[1]), load(sys.argv[2])
    print(f'private pages: {sum(a.values()):.1f} -> {sum(b.values()):.1f} MiB ({sum(b.values()) - sum(a.values()):+.1f})')
    rows = sorted(set(a) | set(b), key=lambda k: -abs(b.get(k, 0) - a.get(k, 0)))
    for k in rows[:15]:
        print(f'  {k[:58]:58} {a.get(k, 0):8.1f} {b.get(k, 0):8.1f} {b.get(k, 0) - a.get(k, 0):+8.1f}')


if __name__ == '__main__':
    main()
