import { useRef } from 'react';
import { useStore } from '../store';
import { Icon, type SymbolName } from '../ui';
import { useShell, type UserInfo } from './model';
import { checkForUpdates } from './updateCheck';
import { useMenuFocus } from './useMenuFocus';

function Avatar({ user }: { user: UserInfo }) {
  if (user.picture) return <img className="avatar" src={user.picture} alt="" />;
  // Names and addresses can arrive with white space around them; the letter is the first visible one.
  const first = user.firstName?.trim() || user.email?.trim() || '?';
  const letter = first[0].toUpperCase();
  return <span className="avatar">{letter}</span>;
}

/** The sidebar's foot: the user row, and above it the menu it opens. */
export function UserMenu({ user, onSignOut }: { user: UserInfo; onSignOut: () => void }) {
  const { chrome, select } = useShell().model;
  const open = useStore(chrome, (s) => s.userMenuOpen);
  const ref = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const userName = user.fullName ?? user.firstName ?? (user.email ? user.email.split('@')[0] : '');
  // The menu takes the focus when it opens, Escape or a press outside closes it, and the focus
  // goes back to the user row.
  const onMenuKeyDown = useMenuFocus({ open, wrap: ref, menu, onClose: () => chrome.set({ userMenuOpen: false }) });

  const item = (icon: SymbolName, label: string, action: () => void) => (
    <button
      type="button"
      className="user-menu-item"
      role="menuitem"
      onClick={() => {
        chrome.set({ userMenuOpen: false });
        action();
      }}
    >
      <Icon name={icon} small />
      <span>{label}</span>
    </button>
  );

  return (
    <div className="side-foot" ref={ref}>
      {open && (
        <div className="user-menu" role="menu" aria-label="Account" ref={menu} onKeyDown={onMenuKeyDown}>
          {item('person', 'Account', () => select('settings'))}
          {item('tune', 'Workspace settings', () => select('workspace'))}
          {item('settings', 'Settings', () => select('settings'))}
          <div className="user-menu-sep" role="separator" />
          {item('system_update', 'Check for updates', () => void checkForUpdates())}
          <div className="user-menu-sep" role="separator" />
          {item('logout', 'Sign out', onSignOut)}
        </div>
      )}
      <button
        type="button"
        className="user"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => chrome.set((s) => ({ userMenuOpen: !s.userMenuOpen }))}
      >
        <Avatar user={user} />
        <span className="user-text">
          <span className="user-name">{userName}</span>
          {user.email && <span className="user-email">{user.email}</span>}
        </span>
        <Icon name="expand_less" small />
      </button>
    </div>
  );
}
