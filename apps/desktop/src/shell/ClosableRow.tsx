import type { KeyboardEvent, MouseEvent } from 'react';
import { AgentIcon, Icon } from '../ui';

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
}

/**
 * One open chat or terminal: a click, Enter or Space shows it; its close button, or the Delete key
 * on the row, closes it without showing it. In the tab bar the row is a tab of the tab list. The
 * close button is left out of the Tab order, since Delete reaches it from the row.
 */
export function ClosableRow({ place, icon, label, tooltip, active, onSelect, onClose }: ClosableRowProps) {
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
  return (
    <div className={active ? `${cls.row} active` : cls.row} title={tooltip} role={tab ? 'presentation' : undefined}>
      <button
        type="button"
        className={cls.main}
        role={tab ? 'tab' : undefined}
        aria-selected={tab ? active : undefined}
        aria-current={!tab && active ? 'page' : undefined}
        aria-keyshortcuts="Delete"
        onClick={onSelect}
        onKeyDown={onKeyDown}
      >
        <AgentIcon name={icon} />
        <span className={cls.label}>{label}</span>
      </button>
      <button type="button" className={cls.close} title="Close" aria-label={`Close ${label}`} tabIndex={-1} onClick={close}>
        <Icon name="close" small />
      </button>
    </div>
  );
}
