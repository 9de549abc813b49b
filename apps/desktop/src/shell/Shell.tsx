// The signed-in layout: the rail, the sidebar and the main pane with its tab bar, the global
// shortcuts, and the dialogs drawn over everything. Pages come from the table in pages.tsx; the
// chat area, the terminal views, the command menu and the "New project" dialog come in through
// features.tsx. The layout itself subscribes only to what decides its frame, so that typing and
// streaming redraw the chat area alone.
import { Suspense, useEffect } from 'react';
import { useStore } from '../store';
import { CHAT_PANEL_ID, Icon, tabElementId, WorkspaceLogo } from '../ui';
import { ChatHome, CommandMenuSlot, NewProjectDialogSlot, TerminalViews } from './features';
import { useShell, type UserInfo } from './model';
import { pageOf } from './pages';
import { Sidebar, SIDEBAR_SHORTCUT } from './Sidebar';
import { TabBar } from './TabBar';

function Rail() {
  const { model, workspace, workspaceName } = useShell();
  return (
    <nav className="rail">
      <button type="button" className="rail-btn" title={`${workspaceName} — workspace settings`} onClick={() => model.select('workspace')}>
        <WorkspaceLogo name={workspaceName} id={workspace} large />
      </button>
    </nav>
  );
}

/** What fills the main pane below the tab bar: the view's page or the chat area, and every terminal. */
function PaneContent() {
  const { model, workspace, workspaceName } = useShell();
  const view = useStore(model.chrome, (s) => s.view);
  const activeTabId = useStore(model.terminals.store, (s) => s.activeTabId);
  const activeChatId = useStore(model.chat.store, (s) => (s.openChats.some((c) => c.chatId === s.activeChatId) ? s.activeChatId : null));
  let content;
  if (view === 'chat') {
    // With a chat tab selected the chat area is that tab's panel; without one it is Home.
    const panel = activeTabId === null && activeChatId !== null;
    content =
      activeTabId === null ? (
        <div
          className="chat-panel"
          role={panel ? 'tabpanel' : undefined}
          id={panel ? CHAT_PANEL_ID : undefined}
          aria-labelledby={panel ? tabElementId(`chat:${activeChatId}`) : undefined}
        >
          <ChatHome />
        </div>
      ) : null;
  } else {
    const Page = pageOf(view).component;
    // A page whose module is still loading leaves the pane empty for that moment.
    content = (
      <Suspense fallback={null}>
        <Page
          workspace={workspace}
          workspaceName={workspaceName}
          lists={model.lists}
          openNewProject={() => model.chrome.set({ newProjectOpen: true })}
        />
      </Suspense>
    );
  }
  return (
    <div className="pane-content">
      {content}
      <TerminalViews visibleId={view === 'chat' ? activeTabId : null} />
    </div>
  );
}

export function Shell({ user, onSignOut }: { user: UserInfo; onSignOut: () => void }) {
  const { model } = useShell();
  const { chrome } = model;
  const sideOpen = useStore(chrome, (s) => s.sideOpen);
  const newProjectOpen = useStore(chrome, (s) => s.newProjectOpen);
  const cmdOpen = useStore(chrome, (s) => s.cmdOpen);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      if (mod && e.key === '\\') {
        e.preventDefault();
        chrome.set((s) => ({ sideOpen: !s.sideOpen }));
      } else if (mod && e.key === 't') {
        e.preventDefault();
        chrome.set((s) => ({ showNewTab: !s.showNewTab }));
      } else if (mod && e.key === 'k') {
        e.preventDefault();
        chrome.set({ cmdOpen: true, cmdQuery: '' });
      } else if (e.key === 'Escape') {
        chrome.set({ showNewTab: false, cmdOpen: false, userMenuOpen: false });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [chrome]);

  return (
    <div className={sideOpen ? 'app' : 'app side-closed'}>
      <Rail />
      <Sidebar user={user} onSignOut={onSignOut} />
      <main className="pane">
        {!sideOpen && (
          <button
            type="button"
            className="side-reveal icon-btn"
            title={`Open sidebar (${SIDEBAR_SHORTCUT})`}
            onClick={() => chrome.set({ sideOpen: true })}
          >
            <Icon name="dock_to_right" />
          </button>
        )}
        <TabBar />
        <PaneContent />
      </main>
      {newProjectOpen && <NewProjectDialogSlot />}
      {cmdOpen && <CommandMenuSlot />}
    </div>
  );
}
