import { describe, expect, it } from 'vitest';
import {
  FIRST_BATCH,
  firstDrawn,
  LARGEST_BATCH,
  nextDrawn,
  scrollAfterAdding,
  STILL_FRAMES,
  stillFrames,
  waitsForFrame,
  type SettlingFrame,
} from './opening';

/** The first message drawn after each frame of an opening of `count` messages, to the first. */
function openingOf(count: number): number[] {
  const steps = [firstDrawn(count)];
  while (steps[steps.length - 1] > 0) steps.push(nextDrawn(steps[steps.length - 1], count));
  return steps;
}

describe('opening a long chat', () => {
  it.each([
    ['no messages', 0, [0]],
    ['fewer than a first batch, all at once', FIRST_BATCH - 1, [0]],
    ['exactly a first batch', FIRST_BATCH, [0]],
    ['one more than a first batch', FIRST_BATCH + 1, [1, 0]],
    ['a hundred, each batch doubling what is drawn', 100, [84, 68, 36, 0]],
    ['a thousand, the batches capped', 1000, [984, 968, 936, 872, 744, 504, 264, 24, 0]],
  ])('%s', (_name, count, steps) => {
    expect(openingOf(count)).toEqual(steps);
  });

  it('draws every message once, from the last, and no batch is larger than the largest', () => {
    for (const count of [1, 17, 250, 1000, 5003]) {
      const steps = openingOf(count);
      expect(count - steps[0]).toBe(Math.min(count, FIRST_BATCH));
      for (let i = 1; i < steps.length; i++) {
        expect(steps[i]).toBeLessThan(steps[i - 1]);
        expect(steps[i - 1] - steps[i]).toBeLessThanOrEqual(LARGEST_BATCH);
      }
      expect(steps[steps.length - 1]).toBe(0);
    }
  });

  it('a chat that grew meanwhile goes on from where it is', () => {
    // A message sent while the older ones still come in adds to the end, not to the batches.
    expect(nextDrawn(984, 1002)).toBe(966);
    expect(nextDrawn(0, 1002)).toBe(0);
  });

  it.each([
    ['the first batch waits for the first screen', 984, 1000, true],
    ['the later ones do not', 968, 1000, false],
    ['nor the last', 24, 1000, false],
    ['a chat drawn whole has no batch to wait for', 0, 10, true],
  ])('%s', (_name, from, count, waits) => {
    expect(waitsForFrame(from, count)).toBe(waits);
  });
});

describe('the scroll position as older messages come in above', () => {
  it.each([
    ['kept at its bottom, it goes to the new bottom', { scrollTop: 1367, scrollHeight: 2000 }, 5000, true, 5000],
    ['scrolled up by the user, what it shows stays', { scrollTop: 400, scrollHeight: 2000 }, 5000, false, 3400],
    ['at the top, the top message stays in view', { scrollTop: 0, scrollHeight: 2000 }, 2600, false, 600],
    ['nothing added, nothing moves', { scrollTop: 250, scrollHeight: 2000 }, 2000, false, 250],
  ])('%s', (_name, before, scrollHeight, atBottom, expected) => {
    expect(scrollAfterAdding(before, scrollHeight, atBottom)).toBe(expected);
  });
});

describe('an opened chat settling', () => {
  const settled: SettlingFrame = { allDrawn: true, fontsLoaded: true, scrollHeight: 900, previousHeight: 900 };
  it.each<[string, Partial<SettlingFrame>, number]>([
    ['all in, fonts loaded, height unchanged: one more still frame', {}, 3],
    ['older messages still coming in', { allDrawn: false }, 0],
    ['a font still on its way', { fontsLoaded: false }, 0],
    ['the height changed (a late font, the renderer replacing plain text)', { scrollHeight: 950 }, 0],
  ])('%s', (_name, change, expected) => {
    expect(stillFrames(2, { ...settled, ...change })).toBe(expected);
  });

  it('counts to the still frames that end the hold, from the first still one', () => {
    let still = 0;
    for (let frame = 0; frame < STILL_FRAMES; frame++) still = stillFrames(still, settled);
    expect(still).toBe(STILL_FRAMES);
  });
});
