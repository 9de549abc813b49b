// The signed-in layout: the rail, the sidebar and the main pane with its tab bar, the global
// shortcuts, and the dialogs drawn over everything. Pages come from the table in pages.tsx; the
// chat area, the terminal views, the command menu and the "New project" dialog come in through
// features.tsx.
import { useCallback, useEffect, useRef } from 'react';
import { Icon, WorkspaceLogo } from '../ui';
import type { UserInfo } from './App';
import { ChatArea, CommandMenuSlot, NewProjectDialogSlot, TerminalViews, useChatActions, useTerminalActions } from './features';
import { PAGES } from './pages';
import { Sidebar, SIDEBAR_SHORTCUT } from './Sidebar';
import type { ShellContext, ViewName } from './state';
import { TabBar } from './TabBar';

const VIEWS = new Set<ViewName>(['chat', 'projects', 'skills', 'marketplace', 'connectors', 'gateways', 'schedules', 'workspace', 'settings']);

export function Shell({ ctx, user, onSignOut }: { ctx: ShellContext; user: UserInfo; onSignOut: () => void }) {
  const { state: s, update, workspace, workspaceName } = ctx;
  const chat = useChatActions(ctx);
  const term = useTerminalActions(ctx);
  const cmdInputRef = useRef<HTMLInputElement>(null);

  const select = useCallback((view: ViewName) => update({ view }), [update]);
  const openCommandMenu = useCallback(() => update({ cmdOpen: true, cmdQuery: '' }), [update]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      if (mod && e.key === '\\') {
        e.preventDefault();
        update((st) => ({ sideOpen: !st.sideOpen }));
      } else if (mod && e.key === 't') {
        e.preventDefault();
        update((st) => ({ showNewTab: !st.showNewTab }));
      } else if (mod && e.key === 'k') {
        e.preventDefault();
        update({ cmdOpen: true, cmdQuery: '' });
      } else if (e.key === 'Escape') {
        update({ showNewTab: false, cmdOpen: false });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [update]);

  let content;
  if (s.view === 'chat') content = s.activeTabId === null ? <ChatArea ctx={ctx} chat={chat} /> : null;
  else content = PAGES[s.view](ctx);

  return (
    <div className={s.sideOpen ? 'app' : 'app side-closed'}>
      <nav className="rail">
        <button type="button" className="rail-btn" title={`${workspaceName} — workspace settings`} onClick={() => select('workspace')}>
          <WorkspaceLogo name={workspaceName} id={workspace} large />
        </button>
      </nav>

      <Sidebar ctx={ctx} chat={chat} term={term} user={user} onSignOut={onSignOut} onStart={openCommandMenu} />

      <main className="pane">
        {!s.sideOpen && (
          <button
            type="button"
            className="side-reveal icon-btn"
            title={`Open sidebar (${SIDEBAR_SHORTCUT})`}
            onClick={() => update({ sideOpen: true })}
          >
            <Icon name="dock_to_right" />
          </button>
        )}
        <TabBar ctx={ctx} chat={chat} term={term} />
        <div className="pane-content">
          {content}
          <TerminalViews ctx={ctx} visibleId={s.view === 'chat' ? s.activeTabId : null} />
        </div>
      </main>

      {s.newProjectOpen && <NewProjectDialogSlot ctx={ctx} />}
      {s.cmdOpen && (
        <CommandMenuSlot
          ctx={ctx}
          inputRef={cmdInputRef}
          onClose={() => update({ cmdOpen: false })}
          onNewChat={() => {
            update({ cmdOpen: false });
            chat.newChat();
          }}
          onOpenChat={(id) => {
            update({ cmdOpen: false });
            chat.openFromRecents(id);
          }}
          onNavigate={(view) => {
            update({ cmdOpen: false });
            if (VIEWS.has(view as ViewName)) select(view as ViewName);
          }}
        />
      )}
    </div>
  );
}
