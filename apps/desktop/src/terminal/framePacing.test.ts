import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import {
  FLOOD_FRAME_MS,
  FLOOD_UNITS,
  FramePacer,
  KEY_FRAME_MS,
  frameWait,
  paceFrames,
  type FrameHost,
} from './framePacing';

describe('frameWait', () => {
  const flood = FLOOD_UNITS;
  it.each([
    ['the first frame of a flood', 1000, -Infinity, -Infinity, flood, 0],
    ['a flood long after the last frame', 1000, 1000 - FLOOD_FRAME_MS, -Infinity, flood, 0],
    ['a flood right after the last frame', 1000, 1000, -Infinity, flood, FLOOD_FRAME_MS],
    ['a flood 16 ms after the last frame', 1000, 984, -Infinity, flood, FLOOD_FRAME_MS - 16],
    ['an echo right after the last frame', 1000, 1000, -Infinity, FLOOD_UNITS - 1, 0],
    ['a flood right after the last frame and a key', 1000, 1000, 990, flood, 0],
    ['a flood right after the last frame, the key long ago', 1000, 1000, 1000 - KEY_FRAME_MS, flood, FLOOD_FRAME_MS],
  ])('%s', (_name, now, lastFrame, lastKey, units, wait) => {
    expect(frameWait(now, lastFrame, lastKey, units)).toBe(wait);
  });
});

/** A page whose clock, timers and animation frames move only when told to. */
function page() {
  let time = 0;
  let id = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const frames = new Map<number, FrameRequestCallback>();
  const host: FrameHost = {
    now: () => time,
    setTimeout: (fn, ms) => (timers.set(id, { at: time + ms, fn }), id++),
    clearTimeout: (t) => void timers.delete(t),
    requestAnimationFrame: (fn) => (frames.set(id, fn), id++),
    cancelAnimationFrame: (f) => void frames.delete(f),
  };
  /** Moves the clock by `ms`, runs the timers due, then one animation frame of the page. */
  const step = (ms: number) => {
    time += ms;
    for (const [t, timer] of [...timers]) if (timer.at <= time) (timers.delete(t), timer.fn());
    const due = [...frames.values()];
    frames.clear();
    due.forEach((fn) => fn(time));
  };
  return { host, step, timers, frames };
}

describe('FramePacer', () => {
  /** Frames drawn over two seconds of a page at 60 frames a second, `units` given before each. */
  const drawnOver2s = (units: number) => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: number[] = [];
    // The widget asks for its next frame as soon as it is given more, as a tab whose output keeps
    // coming does.
    const ask = () => pacer.requestAnimationFrame((t) => drawn.push(t));
    for (let i = 0; i < 120; i++) {
      pacer.noteOutput(units);
      if (!p.frames.size && !p.timers.size) ask();
      p.step(1000 / 60);
    }
    return { drawn, gaps: drawn.slice(1).map((t, i) => t - drawn[i]), left: p.timers.size + p.frames.size };
  };

  it('draws a flooding widget at most once every FLOOD_FRAME_MS', () => {
    const { drawn, gaps } = drawnOver2s(FLOOD_UNITS);
    expect(drawn.length).toBeGreaterThan(10);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(FLOOD_FRAME_MS);
    expect(drawn.length).toBeLessThanOrEqual(Math.ceil(2000 / FLOOD_FRAME_MS) + 1);
  });

  it('draws a widget given a little at a time in every frame', () => {
    const { drawn } = drawnOver2s(64);
    expect(drawn.length).toBe(120);
  });

  it('draws the frame after a key at once, and the frame already waiting too', () => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: string[] = [];
    pacer.noteOutput(FLOOD_UNITS);
    pacer.requestAnimationFrame(() => drawn.push('first'));
    p.step(16);
    pacer.noteOutput(FLOOD_UNITS);
    pacer.requestAnimationFrame(() => drawn.push('waiting'));
    p.step(1);
    expect(drawn).toEqual(['first']);
    expect(p.timers.size).toBe(1);
    pacer.noteKey();
    pacer.requestAnimationFrame(() => drawn.push('echo'));
    p.step(1);
    expect(drawn).toEqual(['first', 'waiting', 'echo']);
    expect(p.timers.size + p.frames.size).toBe(0);
  });

  it('leaves nothing behind for a cancelled frame, waiting or asked for', () => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: string[] = [];
    pacer.cancelAnimationFrame(pacer.requestAnimationFrame(() => drawn.push('asked')));
    pacer.noteOutput(FLOOD_UNITS);
    pacer.requestAnimationFrame(() => drawn.push('drawn'));
    p.step(16);
    pacer.noteOutput(FLOOD_UNITS);
    const waiting = pacer.requestAnimationFrame(() => drawn.push('waiting'));
    p.step(1);
    expect(p.timers.size).toBe(1);
    pacer.cancelAnimationFrame(waiting);
    for (let i = 0; i < 10; i++) p.step(16);
    expect(drawn).toEqual(['drawn']);
    expect(p.timers.size + p.frames.size).toBe(0);
  });
});

describe('paceFrames', () => {
  it("takes over the renderer's frames of the widget the front end ships", async () => {
    const area = document.createElement('div');
    document.body.appendChild(area);
    const terminal = new Terminal();
    terminal.open(area);
    let asked = 0;
    const pacer = new FramePacer();
    const request = pacer.requestAnimationFrame.bind(pacer);
    pacer.requestAnimationFrame = (fn) => (asked++, request(fn));
    expect(paceFrames(terminal, pacer)).toBe(true);
    await new Promise<void>((resolve) => terminal.write('paced\r\n', resolve));
    expect(asked).toBeGreaterThan(0);
    terminal.dispose();
    area.remove();
  });

  it('leaves a widget alone when its renderer is not where it looks', () => {
    const terminal = new Terminal();
    expect(paceFrames(terminal, new FramePacer())).toBe(false);
    terminal.dispose();
  });
});
