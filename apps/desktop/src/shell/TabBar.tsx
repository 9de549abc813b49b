import { useEffect, useLayoutEffect, useRef, type KeyboardEvent } from 'react';
import { chatTabLabel } from '../chat';
import { useStore } from '../store';
import { CHAT_PANEL_ID, TAB_CLOSE_HINT_ID, tabElementId, terminalPanelId } from '../ui';
import { moveFocus, settleTabStop } from '../ui/roving';
import { ClosableRow, ROW_FOCUS } from './ClosableRow';
import { useShell } from './model';
import { NewTabMenu } from './NewTabMenu';

const TAB = ROW_FOCUS.tabs;
const isActiveTab = (el: HTMLElement) => el.getAttribute('aria-selected') === 'true';

/** Scrolls the strip sideways, as little as needed, so that the element is wholly in view. */
export function revealInStrip(strip: HTMLElement, el: HTMLElement) {
  const s = strip.getBoundingClientRect();
  const r = el.getBoundingClientRect();
  if (r.left < s.left) strip.scrollLeft -= s.left - r.left;
  else if (r.right > s.right) strip.scrollLeft += r.right - s.right;
}

/**
 * The tab bar above the main pane: chat tabs, then terminal tabs, then the new-tab menu. The tabs
 * sit in a strip that never grows wider than the pane: they shrink down to a minimum width, then
 * the strip scrolls sideways (by the wheel, and by itself to bring the active tab into view), and
 * "+ ▾" stays at its right end, always visible. The strip is a tab list: one Tab stop, the arrow
 * keys move between tabs, Enter or Space shows one and Delete closes it. Each tab controls the view
 * it shows (the chat area for a chat, its terminal's view), which is labelled by the tab.
 */
export function TabBar() {
  const { model } = useShell();
  const { chat, terminals } = model;
  const openChats = useStore(chat.store, (s) => s.openChats);
  const activeChatId = useStore(chat.store, (s) => s.activeChatId);
  const shells = useStore(terminals.store, (s) => s.shells);
  const activeTabId = useStore(terminals.store, (s) => s.activeTabId);
  // The chat area is drawn only while the chat view is on show; a chat tab controls it then.
  const chatShown = useStore(model.chrome, (s) => s.view === 'chat');
  const strip = useRef<HTMLDivElement>(null);
  const activeKey = activeTabId ?? (activeChatId === null ? null : `chat:${activeChatId}`);

  useLayoutEffect(() => settleTabStop(strip.current, TAB, isActiveTab));

  // A newly active tab, or one added at the end, is brought into view, and so is the active tab
  // when the strip gets narrower (a smaller window, the sidebar opened).
  useLayoutEffect(() => {
    const el = strip.current;
    const active = el?.querySelector<HTMLElement>('.tab.active');
    if (el && active) revealInStrip(el, active);
  }, [activeKey, openChats.length, shells.length]);
  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      const narrower = el.clientWidth < width;
      width = el.clientWidth;
      const active = el.querySelector<HTMLElement>('.tab.active');
      if (narrower && active) revealInStrip(el, active);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A tab opened while the focus stood in what it replaced (the chat area, or a menu that has
  // closed) takes the focus, so that the keyboard goes on from the new tab rather than from the
  // start of the page.
  const tabCount = openChats.length + shells.length;
  const seenCount = useRef(tabCount);
  const closedWithFocus = useRef<number | null>(null);
  useLayoutEffect(() => {
    const grew = tabCount > seenCount.current;
    seenCount.current = tabCount;
    const now = document.activeElement;
    if (grew && (now === null || now === document.body)) strip.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
    // A tab closed while it had the focus hands the focus to the tab that took its place (the
    // one before it when it was the last), or to "+ ▾" when no tab is left.
    const closed = closedWithFocus.current;
    closedWithFocus.current = null;
    if (closed !== null && (now === null || now === document.body)) {
      const rest = strip.current ? Array.from(strip.current.querySelectorAll<HTMLElement>(TAB)) : [];
      const next = rest[Math.min(closed, rest.length - 1)] ?? document.querySelector<HTMLElement>('.tab-add');
      next?.focus();
    }
  }, [tabCount]);
  const closeTab = (close: () => void) => () => {
    const tabs = strip.current ? Array.from(strip.current.querySelectorAll<HTMLElement>(TAB)) : [];
    const focused = tabs.findIndex((el) => el === document.activeElement);
    closedWithFocus.current = focused >= 0 ? focused : null;
    close();
  };

  // A mouse wheel turns vertically; over the strip it moves the tabs sideways. The listener is not
  // passive, so that the page does not also take the turn.
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (delta === 0 || el.scrollWidth <= el.clientWidth) return;
      // Lines and pages are turned into pixels at a line of about one tab's height.
      const px = e.deltaMode === 1 ? delta * 32 : e.deltaMode === 2 ? delta * el.clientWidth : delta;
      e.preventDefault();
      el.scrollLeft += px;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (moveFocus(e, strip.current, TAB, 'horizontal') && strip.current)
      revealInStrip(strip.current, document.activeElement as HTMLElement);
  };

  return (
    <div className="tab-bar">
      <div
        className="tab-strip"
        role="tablist"
        aria-label="Open chats and terminals"
        aria-orientation="horizontal"
        ref={strip}
        onKeyDown={onKeyDown}
      >
        {openChats.map((c) => (
          <ClosableRow
            key={c.chatId}
            place="tabs"
            icon={c.model}
            label={chatTabLabel(c.model)}
            tooltip={c.title}
            active={activeChatId === c.chatId && activeTabId === null}
            tabId={tabElementId(`chat:${c.chatId}`)}
            controls={chatShown ? CHAT_PANEL_ID : undefined}
            onSelect={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
            onClose={closeTab(() => chat.closeChatTab(c.chatId))}
          />
        ))}
        {shells.map((t) => (
          <ClosableRow
            key={t.id}
            place="tabs"
            icon={t.agent}
            label={t.label}
            active={activeTabId === t.id}
            tabId={tabElementId(t.id)}
            controls={terminalPanelId(t.id)}
            onSelect={() => model.showTerminal(t.id)}
            onClose={closeTab(() => terminals.closeShell(t.id))}
          />
        ))}
      </div>
      <span id={TAB_CLOSE_HINT_ID} hidden>
        Delete closes the tab
      </span>
      <NewTabMenu />
    </div>
  );
}
