import { Fragment, useLayoutEffect, useRef, type CSSProperties } from 'react';
import { chatTabLabel } from '../chat';
import { useStore } from '../store';
import { Icon, NavItem, ProjectDot } from '../ui';
import { moveFocus, settleTabStop } from '../ui/roving';
import { ClosableRow, ROW_FOCUS } from './ClosableRow';
import { useShell, type UserInfo } from './model';
import { SIDEBAR_SECTIONS, sidebarPages } from './pages';
import { UserMenu } from './UserMenu';

export const SIDEBAR_SHORTCUT = '⌘\\';

/** The sidebar: the workspace, the way to the command menu, the sections and the user row. */
export function Sidebar({ user, onSignOut }: { user: UserInfo; onSignOut: () => void }) {
  const { model, workspaceName } = useShell();
  const { chrome, chat, terminals, select } = model;
  const sideOpen = useStore(chrome, (s) => s.sideOpen);
  const view = useStore(chrome, (s) => s.view);
  const projects = useStore(model.lists, (l) => l.projects);
  const shells = useStore(terminals.store, (s) => s.shells);
  const activeTabId = useStore(terminals.store, (s) => s.activeTabId);
  const openChats = useStore(chat.store, (s) => s.openChats);
  const activeChatId = useStore(chat.store, (s) => s.activeChatId);

  const openNewTabAtPick = () => chrome.set({ showNewTab: true, newTabStep: 'pick' });
  const openNewProject = () => chrome.set({ newProjectOpen: true });
  const onHome = view === 'chat' && activeTabId === null;
  // The Agents list is one stop of the Tab key; the arrow keys move between its rows.
  const recents = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => settleTabStop(recents.current, ROW_FOCUS.sidebar, (el) => el.getAttribute('aria-current') === 'page'));
  const rowCount = shells.length + openChats.length;

  return (
    <aside className="side" aria-hidden={!sideOpen} inert={!sideOpen}>
      <div className="side-head">
        <button type="button" className="brand" title="Workspace settings" onClick={() => select('workspace')}>
          <span className="brand-name">{workspaceName}</span>
          <Icon name="expand_more" small />
        </button>
        <div className="side-head-actions">
          <button type="button" className="icon-btn small" title="Settings" onClick={() => select('settings')}>
            <Icon name="settings" small />
          </button>
          <button type="button" className="icon-btn small" title={SIDEBAR_SHORTCUT} onClick={() => chrome.set({ sideOpen: false })}>
            <Icon name="dock_to_left" small />
          </button>
        </div>
      </div>

      <button type="button" className="cmd-trigger" onClick={() => chrome.set({ cmdOpen: true, cmdQuery: '' })}>
        <span>Start</span>
        <span className="kbd">⌘K</span>
      </button>

      <NavItem
        icon="home"
        label="Home"
        active={onHome}
        onClick={() => {
          model.goHome();
          chat.deselect();
        }}
      />

      <div className="section-label-row">
        <button type="button" className="section-label section-label-btn" onClick={() => select('projects')}>
          Projects
        </button>
        <button type="button" className="section-add" title="New project" onClick={openNewProject}>
          <Icon name="add" small />
        </button>
      </div>
      {projects.length === 0 ? (
        <div className="side-empty">
          No projects yet.{' '}
          <button type="button" className="side-link" onClick={openNewProject}>
            Create one
          </button>
        </div>
      ) : (
        projects.map((p) => (
          <button
            key={p.id}
            type="button"
            className={view === 'projects' ? 'nav-item active' : 'nav-item'}
            onClick={() => select('projects')}
          >
            <ProjectDot project={p} size={10} />
            <span className="nav-label">{p.name}</span>
          </button>
        ))
      )}

      {SIDEBAR_SECTIONS.map((section) => (
        <Fragment key={section}>
          <div className="section-label">{section}</div>
          {sidebarPages(section).map((p) => (
            <NavItem key={p.view} icon={p.icon} label={p.label} muted active={view === p.view} onClick={() => select(p.view)} />
          ))}
        </Fragment>
      ))}

      <div className="section-label-row">
        <span className="section-label">Agents</span>
        <button type="button" className="section-add" title="New agent" onClick={openNewTabAtPick}>
          <Icon name="add" small />
        </button>
      </div>
      {shells.length === 0 && openChats.length === 0 ? (
        <div className="side-empty">
          No agents yet.{' '}
          <button type="button" className="side-link" onClick={openNewTabAtPick}>
            Create one
          </button>
        </div>
      ) : (
        // Terminal tabs come first here, while the tab bar puts chat tabs first.
        <div
          className="recents"
          role="group"
          aria-label="Agents"
          ref={recents}
          style={{ '--recents-rows': Math.min(rowCount, 4) } as CSSProperties}
          onKeyDown={(e) => moveFocus(e, recents.current, ROW_FOCUS.sidebar, 'vertical')}
        >
          {shells.map((t) => (
            <ClosableRow
              key={t.id}
              place="sidebar"
              icon={t.agent}
              label={t.label}
              tooltip={t.label}
              active={activeTabId === t.id && view === 'chat'}
              onSelect={() => model.showTerminal(t.id)}
              onClose={() => terminals.closeShell(t.id)}
            />
          ))}
          {openChats.map((c) => (
            <ClosableRow
              key={c.chatId}
              place="sidebar"
              icon={c.model}
              label={chatTabLabel(c.model)}
              tooltip={c.title}
              active={activeChatId === c.chatId && onHome}
              onSelect={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
              onClose={() => chat.closeChatTab(c.chatId)}
            />
          ))}
        </div>
      )}

      <UserMenu user={user} onSignOut={onSignOut} />
    </aside>
  );
}
