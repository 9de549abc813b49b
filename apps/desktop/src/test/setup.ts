import '@testing-library/jest-dom/vitest';
import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// The suite shares the machine with native builds: a page that answers within a second alone can
// take several under that load, so waits for what the page shows allow ten seconds.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has neither; the terminal widget asks for the first and its view observes its area with the
// second, so a whole-window test that opens a terminal tab needs both. Tests that drive the size
// install their own observer.
window.matchMedia ??= ((media: string) => ({
  matches: false,
  media,
  onchange: null,
  addListener() {},
  removeListener() {},
  addEventListener() {},
  removeEventListener() {},
  dispatchEvent: () => false,
})) as unknown as typeof window.matchMedia;
window.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

afterEach(() => {
  cleanup();
  delete window.__LUMOX_IPC__;
});
