// The order in which a terminal widget is given its program's output. The widget parses whatever
// one write holds in one go, on the page's only thread, and looks at the clock only between writes;
// the desktop hands output over in pieces of up to 256 KiB, which take the widget tens of
// milliseconds each. Meanwhile nothing else on the page runs: not another tab's echo of a key, not
// the next frame. So the widget is given small pieces, one at a time, and a hidden tab, whose
// output nobody is watching, gives the page back after a few milliseconds of parsing.

/** The most one write to the widget holds, in UTF-16 code units (about a millisecond of parsing). */
export const PIECE_UNITS = 16 * 1024;

/** How long a hidden tab's widget parses before the page gets its turn, in milliseconds. */
export const HIDDEN_SLICE_MS = 4;

/** What the queue needs of the widget: a write whose callback says the widget has parsed it. */
export type WidgetWrite = (piece: string, parsed: () => void) => void;

export interface QueueClock {
  now(): number;
  /** Runs `fn` in a later task of the page, after what is waiting already. */
  later(fn: () => void): () => void;
}

const pageClock: QueueClock = {
  now: () => performance.now(),
  later: (fn) => {
    const timer = setTimeout(fn, 0);
    return () => clearTimeout(timer);
  },
};

/** The end of the next piece of `text` from `at`: at most PIECE_UNITS, never inside a surrogate pair. */
export function pieceEnd(text: string, at: number): number {
  let end = Math.min(text.length, at + PIECE_UNITS);
  if (end < text.length && end > at + 1) {
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  }
  return end;
}

interface Entry {
  text: string;
  /** How much of `text` the widget has been given. */
  at: number;
  parsed: () => void;
}

/**
 * One widget's output in the order it came, given to the widget a piece at a time: the next piece
 * goes once the widget has parsed the last. While the tab is on show that happens within the
 * widget's own round of parsing (it parses for a frame's share, then lets the page draw). A hidden
 * tab's widget stops after HIDDEN_SLICE_MS and goes on in a later task, so that the page answers the
 * tab on show meanwhile. Every text's `parsed` is called once, after its last piece is parsed (or
 * once it is dropped: the widget refused it, or the queue was disposed).
 */
export class OutputQueue {
  private readonly entries: Entry[] = [];
  private writing = false;
  private sliceStart = 0;
  private cancelLater: (() => void) | null = null;
  private hidden = false;
  private disposed = false;

  constructor(
    private readonly write: WidgetWrite,
    private readonly clock: QueueClock = pageClock,
  ) {}

  /** Queues `text`; `parsed` is called once the widget has parsed all of it. */
  push(text: string, parsed: () => void = () => {}) {
    if (this.disposed) return parsed();
    this.entries.push({ text, at: 0, parsed });
    if (!this.writing && !this.cancelLater) this.startSlice();
  }

  /** A hidden tab's widget parses in short slices; one on show parses as the widget itself paces. */
  setHidden(hidden: boolean) {
    this.hidden = hidden;
    // A tab brought on show while it waits for its next slice goes on at once.
    if (!hidden && this.cancelLater) {
      this.cancelLater();
      this.cancelLater = null;
      this.startSlice();
    }
  }

  /** Drops what the widget has not parsed: every text waiting is released. */
  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.cancelLater?.();
    this.cancelLater = null;
    for (const entry of this.entries.splice(0)) entry.parsed();
  }

  private startSlice() {
    this.sliceStart = this.clock.now();
    this.next();
  }

  /** Gives the widget the next piece, or waits for a later task when a hidden tab's slice is over. */
  private next() {
    const entry = this.entries[0];
    if (this.disposed || !entry) return;
    if (this.hidden && this.clock.now() - this.sliceStart >= HIDDEN_SLICE_MS) {
      this.cancelLater = this.clock.later(() => {
        this.cancelLater = null;
        this.startSlice();
      });
      return;
    }
    const end = pieceEnd(entry.text, entry.at);
    const piece = entry.text.slice(entry.at, end);
    entry.at = end;
    this.writing = true;
    const done = () => {
      if (!this.writing) return;
      this.writing = false;
      if (this.disposed) return;
      if (entry.at >= entry.text.length) {
        this.entries.shift();
        entry.parsed();
      }
      this.next();
    };
    try {
      this.write(piece, done);
    } catch {
      // The widget refused the text (it throws once far too much waits in it): nothing will parse
      // this piece, so it counts as done and the queue goes on.
      done();
    }
  }
}
