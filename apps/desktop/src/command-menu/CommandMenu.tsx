// The command palette. The shell owns whether it is open, its query and the chat list; the menu
// only filters and draws them and reports the user's choice. It keeps no state of its own, so
// there is no selected row: Enter always means the first matching command.
import { useEffect, type KeyboardEvent, type RefObject } from 'react';
import type { ChatSummary } from '../records';
import { PAGES, type PageView } from '../shell/pages';
import { Icon, type SymbolName } from '../ui';

/** The pages the menu can jump to: every page of the shell's table, by its view name. */
export type MenuView = PageView;

export interface MenuCommand {
  id: string;
  symbol: SymbolName;
  label: string;
  /** The view to show, or null for a new chat. */
  view: MenuView | null;
}

export const COMMANDS: MenuCommand[] = [
  { id: 'new-chat', symbol: 'edit_square', label: 'New Chat', view: null },
  ...PAGES.map((p) => ({ id: p.view, symbol: p.icon, label: p.label, view: p.view })),
];

/** How many chats an empty query shows. */
const RECENT_LIMIT = 5;

/**
 * The commands and chats that match a query. The query is lowered but not trimmed, so spaces
 * count; only chat titles are searched, and a typed query lists every matching chat.
 */
export function filterMenu(query: string, chats: ChatSummary[]): { commands: MenuCommand[]; chats: ChatSummary[] } {
  const q = query.toLowerCase();
  if (q === '') return { commands: COMMANDS, chats: chats.slice(0, RECENT_LIMIT) };
  return {
    commands: COMMANDS.filter((c) => c.label.toLowerCase().includes(q)),
    chats: chats.filter((c) => c.title.toLowerCase().includes(q)),
  };
}

export interface CommandMenuProps {
  query: string;
  onQueryChange: (query: string) => void;
  /** The search field, which takes the focus whenever the menu is mounted. */
  inputRef: RefObject<HTMLInputElement | null>;
  chats: ChatSummary[];
  onClose: () => void;
  onNewChat: () => void;
  onOpenChat: (id: string) => void;
  onNavigate: (view: MenuView) => void;
}

export function CommandMenu({ query, onQueryChange, inputRef, chats, onClose, onNewChat, onOpenChat, onNavigate }: CommandMenuProps) {
  useEffect(() => {
    inputRef.current?.focus();
  }, [inputRef]);

  const shown = filterMenu(query, chats);
  const run = (c: MenuCommand) => (c.view === null ? onNewChat() : onNavigate(c.view));

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      // Enter never opens a chat: with no command matching it does nothing.
      const first = shown.commands[0];
      if (first) run(first);
    }
  };

  return (
    <div className="cmd-overlay" onClick={onClose}>
      <div className="cmd-palette" role="dialog" aria-label="Command menu" onClick={(e) => e.stopPropagation()}>
        <div className="cmd-input-wrap">
          <Icon name="search" small />
          <input
            ref={inputRef}
            className="cmd-input"
            type="text"
            placeholder="Type a command or search…"
            value={query}
            onChange={(e) => onQueryChange(e.target.value)}
            onKeyDown={onKeyDown}
          />
        </div>
        {shown.commands.length > 0 && (
          <div className="cmd-section">
            <div className="cmd-section-label">Commands</div>
            {shown.commands.map((c) => (
              <button key={c.id} type="button" className="cmd-item" onClick={() => run(c)}>
                <Icon name={c.symbol} small />
                {c.label}
              </button>
            ))}
          </div>
        )}
        {shown.chats.length > 0 && (
          <div className="cmd-section">
            <div className="cmd-section-label">Recent Chats</div>
            {shown.chats.map((c) => (
              <button key={c.id} type="button" className="cmd-item" onClick={() => onOpenChat(c.id)}>
                <Icon name="chat_bubble" small />
                {c.title}
              </button>
            ))}
          </div>
        )}
        {shown.commands.length === 0 && shown.chats.length === 0 && <div className="cmd-empty">No results</div>}
      </div>
    </div>
  );
}
