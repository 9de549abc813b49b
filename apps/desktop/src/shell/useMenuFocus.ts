import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type RefObject } from 'react';
import { moveFocus } from '../ui/roving';

const ITEM = '[role="menuitem"]';

export interface MenuFocusOptions {
  open: boolean;
  /** The menu's button and the menu together: a press or the focus outside them closes the menu. */
  wrap: RefObject<HTMLElement | null>;
  menu: RefObject<HTMLElement | null>;
  /** Anything whose change shows other items (the new-tab menu's step): the focus moves to the first. */
  step?: unknown;
  onClose: () => void;
  /** Where the focus goes on closing when what had it before is gone (an action replaced it). */
  fallback?: () => HTMLElement | null;
}

/** The item a menu focuses first: its first one, passing over a back button when others follow. */
function firstItem(menu: HTMLElement): HTMLElement | null {
  const all = Array.from(menu.querySelectorAll<HTMLElement>(ITEM));
  return all.find((el) => !el.classList.contains('tab-back')) ?? all[0] ?? null;
}

/**
 * A drop-down menu as the keyboard uses it: opening moves the focus to its first item, the arrow
 * keys, Home and End move among the items, Escape closes it, and closing gives the focus back to
 * where it was when the menu opened, unless the user has put it somewhere else meanwhile. A press
 * of a mouse button outside the menu and its button, or the focus moving outside them, closes it.
 * The menu is kept inside the window's width. Answers the menu's key handler.
 */
export function useMenuFocus({ open, wrap, menu, step, onClose, fallback }: MenuFocusOptions) {
  const opener = useRef<HTMLElement | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const elsewhere = useRef(fallback);
  elsewhere.current = fallback;

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node | null)) close.current();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (open && !wrap.current?.contains(e.target as Node | null)) close.current();
    };
    window.addEventListener('mousedown', onPress);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('mousedown', onPress);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, [wrap, open]);

  useLayoutEffect(() => {
    const el = menu.current;
    if (!open || !el) return;
    el.style.left = '';
    const overflow = el.getBoundingClientRect().right - (document.documentElement.clientWidth - 8);
    if (overflow > 0) el.style.left = `${el.offsetLeft - overflow}px`;
  }, [open, step, menu]);

  useEffect(() => {
    if (open) {
      const before = document.activeElement;
      if (before instanceof HTMLElement && before !== document.body && !menu.current?.contains(before)) opener.current = before;
      if (menu.current) firstItem(menu.current)?.focus();
      return;
    }
    // Closed: the focus goes back unless it already stands somewhere the user chose.
    const back = opener.current;
    opener.current = null;
    const now = document.activeElement;
    const lost = now === null || now === document.body || !!wrap.current?.contains(now);
    if (!lost) return;
    if (back?.isConnected) back.focus();
    else if (back) elsewhere.current?.()?.focus();
  }, [open, step, menu, wrap]);

  return (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close.current();
      return;
    }
    moveFocus(e, menu.current, ITEM, 'vertical');
  };
}
