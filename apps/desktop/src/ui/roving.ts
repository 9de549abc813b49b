// Keyboard movement inside a group of controls that is one stop of the Tab key: the tab bar's
// tabs, the sidebar's agent rows and the items of a menu. Only one item of the group can take the
// focus with Tab (tabindex 0, the others -1); the arrow keys, Home and End move the focus inside
// the group. The group's items are found in the page rather than kept in React state, so that
// moving the focus draws nothing again.

export type Orientation = 'horizontal' | 'vertical';

function items(group: HTMLElement, selector: string): HTMLElement[] {
  return Array.from(group.querySelectorAll<HTMLElement>(selector));
}

/**
 * Makes `current` the group's one Tab stop: the item holding the focus when there is one, else
 * the item marked current by `preferred` (the active tab), else the first item.
 */
export function settleTabStop(group: HTMLElement | null, selector: string, preferred?: (el: HTMLElement) => boolean) {
  if (!group) return;
  const all = items(group, selector);
  const focused = all.find((el) => el === document.activeElement);
  const stop = focused ?? all.find((el) => preferred?.(el)) ?? all[0];
  for (const el of all) el.tabIndex = el === stop ? 0 : -1;
}

/** The item a key moves to from `from`, or null when the key does not move inside the group. */
export function nextItem(all: HTMLElement[], from: HTMLElement, key: string, orientation: Orientation): HTMLElement | null {
  const i = all.indexOf(from);
  if (i < 0 || all.length === 0) return null;
  const back = orientation === 'horizontal' ? 'ArrowLeft' : 'ArrowUp';
  const forward = orientation === 'horizontal' ? 'ArrowRight' : 'ArrowDown';
  if (key === forward) return all[(i + 1) % all.length];
  if (key === back) return all[(i - 1 + all.length) % all.length];
  if (key === 'Home') return all[0];
  if (key === 'End') return all[all.length - 1];
  return null;
}

/**
 * Handles a key pressed on an item of the group: moves the focus and the Tab stop along. Answers
 * whether the key was used, in which case its default action has been prevented.
 */
export function moveFocus(
  e: { key: string; target: EventTarget | null; preventDefault: () => void; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean },
  group: HTMLElement | null,
  selector: string,
  orientation: Orientation,
): boolean {
  if (!group || e.altKey || e.ctrlKey || e.metaKey) return false;
  const all = items(group, selector);
  const from = e.target as HTMLElement;
  const to = nextItem(all, from, e.key, orientation);
  if (!to) return false;
  e.preventDefault();
  for (const el of all) el.tabIndex = el === to ? 0 : -1;
  to.focus();
  return true;
}
