import { describe, expect, it } from 'vitest';
import { HIDDEN_SLICE_MS, OutputQueue, PIECE_UNITS, pieceEnd, type QueueClock } from './outputQueue';

/**
 * A widget that parses a write when told to (as the real one does in a later task of its own), a
 * clock that moves by the time each piece takes, and later tasks that run when told to.
 */
function harness(msPerPiece = 1) {
  let time = 0;
  const tasks: (() => void)[] = [];
  const clock: QueueClock = {
    now: () => time,
    later: (fn) => {
      tasks.push(fn);
      return () => tasks.splice(tasks.indexOf(fn) >>> 0, 1);
    },
  };
  const writes: { piece: string; parsed: () => void }[] = [];
  const screen: string[] = [];
  const queue = new OutputQueue((piece, parsed) => writes.push({ piece, parsed }), clock);
  /** Parses what the widget holds, pieces given meanwhile too, as its own round of parsing would. */
  const parseAll = () => {
    while (writes.length) {
      const w = writes.shift()!;
      time += msPerPiece;
      screen.push(w.piece);
      w.parsed();
    }
  };
  const runTasks = () => tasks.splice(0).forEach((t) => t());
  return { queue, writes, screen, tasks, parseAll, runTasks };
}

describe("the order of a terminal widget's output", () => {
  it('gives the widget one piece at a time, in order, and says a text is parsed after its last piece', () => {
    const h = harness();
    const parsed: string[] = [];
    const long = 'a'.repeat(PIECE_UNITS * 2 + 5);
    h.queue.push(long, () => parsed.push('long'));
    h.queue.push('\r\n[process exited with code 0]\r\n', () => parsed.push('exit'));
    expect(h.writes).toHaveLength(1);
    expect(h.writes[0].piece).toHaveLength(PIECE_UNITS);
    h.parseAll();
    expect(h.screen.join('')).toBe(long + '\r\n[process exited with code 0]\r\n');
    expect(h.screen.map((p) => p.length)).toEqual([PIECE_UNITS, PIECE_UNITS, 5, 32]);
    expect(parsed).toEqual(['long', 'exit']);
  });

  it('lets a hidden tab parse for a slice, then goes on in a later task; a tab on show goes on at once', () => {
    const text = 'b'.repeat(PIECE_UNITS * 20);
    const hidden = harness(1);
    hidden.queue.setHidden(true);
    hidden.queue.push(text);
    hidden.parseAll();
    expect(hidden.screen).toHaveLength(HIDDEN_SLICE_MS);
    expect(hidden.tasks).toHaveLength(1);
    hidden.runTasks();
    hidden.parseAll();
    expect(hidden.screen).toHaveLength(2 * HIDDEN_SLICE_MS);
    // Brought on show, it does not wait for its next turn.
    hidden.queue.setHidden(false);
    expect(hidden.tasks).toHaveLength(0);
    hidden.parseAll();
    expect(hidden.screen.join('')).toBe(text);

    const shown = harness(1);
    shown.queue.push(text);
    shown.parseAll();
    expect(shown.screen.join('')).toBe(text);
    expect(shown.tasks).toHaveLength(0);
  });

  it('releases every text it holds when disposed, and the ones pushed afterwards at once', () => {
    const h = harness();
    const parsed: string[] = [];
    h.queue.setHidden(true);
    h.queue.push('c'.repeat(PIECE_UNITS * 10), () => parsed.push('first'));
    h.queue.push('second', () => parsed.push('second'));
    h.parseAll();
    h.queue.dispose();
    expect(parsed).toEqual(['first', 'second']);
    h.queue.push('third', () => parsed.push('third'));
    h.runTasks();
    h.parseAll();
    expect(parsed).toEqual(['first', 'second', 'third']);
    expect(h.screen.join('')).not.toContain('second');
  });

  it('goes on past a write the widget refuses, and counts it as done', () => {
    const parsed: string[] = [];
    let calls = 0;
    const queue = new OutputQueue((piece, done) => {
      calls += 1;
      if (piece === 'refused') throw new Error('write data discarded');
      done();
    });
    queue.push('refused', () => parsed.push('refused'));
    queue.push('next', () => parsed.push('next'));
    expect(parsed).toEqual(['refused', 'next']);
    expect(calls).toBe(2);
  });

  it.each([
    ['a short text', 'abc', 0, 3],
    ['a long text', 'x'.repeat(PIECE_UNITS + 10), 0, PIECE_UNITS],
    ['the rest of a long text', 'x'.repeat(PIECE_UNITS + 10), PIECE_UNITS, PIECE_UNITS + 10],
    ['a surrogate pair across the cut', 'x'.repeat(PIECE_UNITS - 1) + '😀' + 'x', 0, PIECE_UNITS - 1],
    ['a surrogate pair just before the cut', 'x'.repeat(PIECE_UNITS - 2) + '😀' + 'x', 0, PIECE_UNITS],
  ])('cuts %s into pieces without splitting a character', (_, text, at, end) => {
    expect(pieceEnd(text, at)).toBe(end);
  });
});
