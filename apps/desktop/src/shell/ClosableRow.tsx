import type { KeyboardEvent, MouseEvent } from 'react';
import { AgentIcon, Icon, TAB_CLOSE_HINT_ID } from '../ui';

/** Where a row stands: the sidebar's Agents list or the tab bar. Each draws it with its own classes. */
export type RowPlace = 'sidebar' | 'tabs';

const CLASSES: Record<RowPlace, { row: string; main: string; label: string; close: string }> = {
  sidebar: { row: 'chat-row', main: 'chat-row-main', label: 'chat-title', close: 'chat-remove' },
  tabs: { row: 'tab', main: 'tab-main', label: 'tab-label', close: 'tab-close' },
};

/** The selector of the focusable part of every row of a place, for keyboard movement among them. */
export const ROW_FOCUS: Record<RowPlace, string> = {
  sidebar: '.chat-row-main',
  tabs: '.tab-main',
};

export interface ClosableRowProps {
  place: RowPlace;
  /** The agent or model whose icon leads the row. */
  icon: string;
  label: string;
  tooltip?: string;
  active: boolean;
  onSelect: () => void;
  onClose: () => void;
  /** In the tab bar: the tab's element id, and the id of the view it shows when that is drawn. */
  tabId?: string;
  controls?: string;
}

/**
 * One open chat or terminal: a click, Enter or Space shows it; its close button, or the Delete key
 * on the row, closes it without showing it. The close button is left out of the Tab order, since
 * Delete reaches it from the row. In the tab bar the row is a tab of the tab list, which may hold
 * nothing but tabs: there the close button is the mouse's alone and hidden from assistive
 * technology, and each tab is described by the hint that Delete closes it.
 */
export function ClosableRow({ place, icon, label, tooltip, active, onSelect, onClose, tabId, controls }: ClosableRowProps) {
  const cls = CLASSES[place];
  const close = (e: MouseEvent) => {
    e.stopPropagation();
    onClose();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Delete' && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      onClose();
    }
  };
  const tab = place === 'tabs';
  // A short label is never cut; a longer one may shrink to about eight characters and an ellipsis.
  const rowClass = tab && label.length <= 8 ? `${cls.row} whole` : cls.row;
  return (
    <div className={active ? `${rowClass} active` : rowClass} title={tooltip} role={tab ? 'presentation' : undefined}>
      <button
        type="button"
        id={tab ? tabId : undefined}
        className={cls.main}
        role={tab ? 'tab' : undefined}
        aria-selected={tab ? active : undefined}
        aria-controls={tab ? controls : undefined}
        aria-describedby={tab ? TAB_CLOSE_HINT_ID : undefined}
        aria-current={!tab && active ? 'page' : undefined}
        aria-keyshortcuts="Delete"
        onClick={onSelect}
        onKeyDown={onKeyDown}
      >
        <AgentIcon name={icon} />
        <span className={cls.label}>{label}</span>
      </button>
      <button
        type="button"
        className={cls.close}
        title="Close"
        aria-label={`Close ${label}`}
        aria-hidden={tab ? true : undefined}
        tabIndex={-1}
        onClick={close}
      >
        <Icon name="close" small />
      </button>
    </div>
  );
}
