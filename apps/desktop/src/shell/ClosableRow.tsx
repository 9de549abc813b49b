import type { MouseEvent } from 'react';
import { AgentIcon, Icon } from '../ui';

/** Where a row stands: the sidebar's Agents list or the tab bar. Each draws it with its own classes. */
export type RowPlace = 'sidebar' | 'tabs';

const CLASSES: Record<RowPlace, { row: string; label: string; close: string }> = {
  sidebar: { row: 'chat-row', label: 'chat-title', close: 'chat-remove' },
  tabs: { row: 'tab', label: 'tab-label', close: 'tab-close' },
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

/** One open chat or terminal: a click shows it, its close button closes it without showing it. */
export function ClosableRow({ place, icon, label, tooltip, active, onSelect, onClose }: ClosableRowProps) {
  const cls = CLASSES[place];
  const close = (e: MouseEvent) => {
    e.stopPropagation();
    onClose();
  };
  return (
    <div className={active ? `${cls.row} active` : cls.row} title={tooltip} onClick={onSelect}>
      <AgentIcon name={icon} />
      <span className={cls.label}>{label}</span>
      <button type="button" className={cls.close} title="Close" onClick={close}>
        <Icon name="close" small />
      </button>
    </div>
  );
}
