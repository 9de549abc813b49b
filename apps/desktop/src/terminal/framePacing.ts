// How often a terminal widget draws. Left to itself the widget redraws its rows in every animation
// frame the page offers while its program prints, 60 a second. Where OpenGL runs in software each
// of those frames is painted and composited on the processor, and a tab flooding with output then
// spends as much time drawing as parsing, for frames of text that scroll by faster than anyone can
// read. So a widget that was given more than FLOOD_UNITS since its last frame draws at most every
// FLOOD_FRAME_MS. A frame after little output (an echo, a prompt) goes at once, and so does a frame
// soon after a key typed into the widget, so that the key's echo shows as soon as without the limit.
import type { Terminal } from '@xterm/xterm';

/** The least time between two frames of a widget whose output keeps coming, in milliseconds. */
export const FLOOD_FRAME_MS = 40;

/** How long after a key the widget's frames go at once, in milliseconds: the echo's round trip. */
export const KEY_FRAME_MS = 150;

/** Output given to the widget between two frames above which it is flooding, in UTF-16 code units. */
export const FLOOD_UNITS = 16 * 1024;

/**
 * How much longer a frame due at `now` waits, in milliseconds: `units` were given to the widget
 * since its last frame, drawn at `lastFrame`; `lastKey` is when a key was last typed into it.
 */
export function frameWait(now: number, lastFrame: number, lastKey: number, units: number): number {
  if (units < FLOOD_UNITS || now - lastKey < KEY_FRAME_MS) return 0;
  return Math.max(0, FLOOD_FRAME_MS - (now - lastFrame));
}

/** What the pacer needs of the page: its animation frames and timers. */
export interface FrameHost {
  requestAnimationFrame(fn: FrameRequestCallback): number;
  cancelAnimationFrame(id: number): void;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
  now(): number;
}

const pageHost: FrameHost = {
  requestAnimationFrame: (fn) => window.requestAnimationFrame(fn),
  cancelAnimationFrame: (id) => window.cancelAnimationFrame(id),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  now: () => performance.now(),
};

interface Waiting {
  fn: FrameRequestCallback;
  timer?: number;
  frame?: number;
}

/** Animation frames for one widget, spaced by frameWait. */
export class FramePacer {
  private lastFrame = -Infinity;
  private lastKey = -Infinity;
  private units = 0;
  private nextId = 1;
  private readonly waiting = new Map<number, Waiting>();

  constructor(private readonly host: FrameHost = pageHost) {}

  /** A key was typed into the widget: its echo is drawn in the next frame, and so is what waits. */
  noteKey() {
    this.lastKey = this.host.now();
    for (const [id, w] of this.waiting) {
      if (w.timer === undefined) continue;
      this.host.clearTimeout(w.timer);
      w.timer = undefined;
      this.askFrame(id, w);
    }
  }

  /** `units` of output were given to the widget. */
  noteOutput(units: number) {
    this.units += units;
  }

  requestAnimationFrame(fn: FrameRequestCallback): number {
    const id = this.nextId++;
    const w: Waiting = { fn };
    this.waiting.set(id, w);
    this.askFrame(id, w);
    return id;
  }

  cancelAnimationFrame(id: number) {
    const w = this.waiting.get(id);
    if (!w) return;
    this.waiting.delete(id);
    if (w.timer !== undefined) this.host.clearTimeout(w.timer);
    if (w.frame !== undefined) this.host.cancelAnimationFrame(w.frame);
  }

  /** Asks the page for a frame; when it comes, the widget draws in it or waits for a later one. */
  private askFrame(id: number, w: Waiting) {
    w.frame = this.host.requestAnimationFrame((time) => {
      w.frame = undefined;
      const now = this.host.now();
      const wait = frameWait(now, this.lastFrame, this.lastKey, this.units);
      if (wait > 0) {
        w.timer = this.host.setTimeout(() => {
          w.timer = undefined;
          this.askFrame(id, w);
        }, wait);
        return;
      }
      this.waiting.delete(id);
      this.lastFrame = now;
      this.units = 0;
      w.fn(time);
    });
  }
}

/** The part of the widget that asks for its frames; not in its typings, so looked up with care. */
interface RenderDebouncer {
  _coreBrowserService?: { window?: unknown };
}

/**
 * Has `terminal`'s renderer take its animation frames from `pacer`: true when it does. The widget
 * asks for its frames through its own service's window; the pacer stands in for that window for
 * the renderer alone (its other parts keep the page's). A widget built otherwise is left as it is.
 */
export function paceFrames(terminal: Terminal, pacer: FramePacer): boolean {
  const core = (terminal as unknown as { _core?: { _renderService?: { _renderDebouncer?: RenderDebouncer } } })._core;
  const debouncer = core?._renderService?._renderDebouncer;
  if (!debouncer?._coreBrowserService?.window) return false;
  debouncer._coreBrowserService = { window: pacer };
  return true;
}
