import { Icon } from './Icon';
import type { SymbolName } from './symbols';

export interface NavItemProps {
  icon: SymbolName;
  label: string;
  active?: boolean;
  muted?: boolean;
  onClick: () => void;
}

/** A full-width navigation row of the sidebar: a small symbol and its label. */
export function NavItem({ icon, label, active = false, muted = false, onClick }: NavItemProps) {
  const cls = ['nav-item', active && 'active', muted && 'muted'].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} onClick={onClick}>
      <Icon name={icon} small />
      <span>{label}</span>
    </button>
  );
}
