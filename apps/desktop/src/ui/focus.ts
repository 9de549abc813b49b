// Focus that follows an action whose result is drawn later (a list reloaded, a page opened): the
// element that should take the focus does not exist yet when the action ends.

/** Whether the focus has fallen to the page: nothing, or the body, has it. */
export const focusIsLost = () => document.activeElement === null || document.activeElement === document.body;

/**
 * Focuses the element `find` gives as soon as it is drawn, unless the focus has meanwhile gone to
 * something else than the page. Gives up after `limitMs`. Answers a function that stops waiting.
 */
export function focusWhenShown(find: () => HTMLElement | null, limitMs = 5000): () => void {
  const tryFocus = () => {
    const el = find();
    if (!el) return false;
    if (focusIsLost()) el.focus();
    return true;
  };
  if (tryFocus()) return () => {};
  const observer = new MutationObserver(() => {
    if (tryFocus()) stop();
  });
  const timer = setTimeout(() => stop(), limitMs);
  const stop = () => {
    observer.disconnect();
    clearTimeout(timer);
  };
  observer.observe(document.body, { childList: true, subtree: true });
  return stop;
}
