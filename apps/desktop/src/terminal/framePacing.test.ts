import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { FLOOD_FRAME_MS, FramePacer, KEY_FRAME_MS, frameWait, paceFrames, type FrameHost } from './framePacing';

describe('frameWait', () => {
  it.each([
    ['the first frame', 1000, -Infinity, -Infinity, 0],
    ['a frame long after the last', 1000, 1000 - FLOOD_FRAME_MS, -Infinity, 0],
    ['a frame right after the last', 1000, 1000, -Infinity, FLOOD_FRAME_MS],
    ['a frame 16 ms after the last', 1000, 984, -Infinity, FLOOD_FRAME_MS - 16],
    ['a frame right after the last and a key', 1000, 1000, 990, 0],
    ['a frame right after the last, the key long ago', 1000, 1000, 1000 - KEY_FRAME_MS, FLOOD_FRAME_MS],
  ])('%s', (_name, now, lastFrame, lastKey, wait) => {
    expect(frameWait(now, lastFrame, lastKey)).toBe(wait);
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
  it('draws a widget that keeps asking at most once every FLOOD_FRAME_MS', () => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: number[] = [];
    // The widget asks for its next frame as soon as the last is drawn, as a flooding tab's does.
    const ask = () => pacer.requestAnimationFrame((t) => (drawn.push(t), ask()));
    ask();
    for (let i = 0; i < 120; i++) p.step(1000 / 60);
    const gaps = drawn.slice(1).map((t, i) => t - drawn[i]);
    expect(drawn.length).toBeGreaterThan(10);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(FLOOD_FRAME_MS);
    expect(drawn.length).toBeLessThanOrEqual(Math.ceil((2000 * 1.01) / FLOOD_FRAME_MS));
  });

  it('draws the frame after a key at once, and the frame already waiting too', () => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: string[] = [];
    pacer.requestAnimationFrame(() => drawn.push('first'));
    p.step(16);
    pacer.requestAnimationFrame(() => drawn.push('waiting'));
    expect(p.frames.size).toBe(0);
    pacer.noteKey();
    pacer.requestAnimationFrame(() => drawn.push('echo'));
    p.step(1);
    expect(drawn).toEqual(['first', 'waiting', 'echo']);
    expect(p.timers.size).toBe(0);
  });

  it('leaves nothing behind for a cancelled frame, waiting or asked for', () => {
    const p = page();
    const pacer = new FramePacer(p.host);
    const drawn: string[] = [];
    pacer.cancelAnimationFrame(pacer.requestAnimationFrame(() => drawn.push('asked')));
    pacer.requestAnimationFrame(() => drawn.push('drawn'));
    p.step(16);
    pacer.cancelAnimationFrame(pacer.requestAnimationFrame(() => drawn.push('waiting')));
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
