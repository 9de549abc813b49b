import { chatTabLabel } from '../chat';
import { Icon, NavItem, ProjectDot } from '../ui';
import type { UserInfo } from './App';
import { ClosableRow } from './ClosableRow';
import type { ChatActions, TerminalActions } from './features';
import type { ShellContext, ViewName } from './state';
import { UserMenu } from './UserMenu';

export const SIDEBAR_SHORTCUT = '⌘\\';

export interface SidebarProps {
  ctx: ShellContext;
  chat: ChatActions;
  term: TerminalActions;
  user: UserInfo;
  onSignOut: () => void;
  /** Opens the command menu with an empty query. */
  onStart: () => void;
}

/** The sidebar: the workspace, the way to the command menu, the sections and the user row. */
export function Sidebar({ ctx, chat, term, user, onSignOut, onStart }: SidebarProps) {
  const { state: s, update, workspaceName } = ctx;
  const select = (view: ViewName) => update({ view });
  const openNewTabAtPick = () => update({ showNewTab: true, newTabStep: 'pick' });
  const openNewProject = () => update({ newProjectOpen: true });
  const onHome = s.view === 'chat' && s.activeTabId === null;

  return (
    <aside className="side" aria-hidden={!s.sideOpen} inert={!s.sideOpen}>
      <div className="side-head">
        <button type="button" className="brand" title="Workspace settings" onClick={() => select('workspace')}>
          <span className="brand-name">{workspaceName}</span>
          <Icon name="expand_more" small />
        </button>
        <div className="side-head-actions">
          <button type="button" className="icon-btn small" title="Settings" onClick={() => select('settings')}>
            <Icon name="settings" small />
          </button>
          <button type="button" className="icon-btn small" title={SIDEBAR_SHORTCUT} onClick={() => update({ sideOpen: false })}>
            <Icon name="dock_to_left" small />
          </button>
        </div>
      </div>

      <button type="button" className="cmd-trigger" onClick={onStart}>
        <span>Start</span>
        <span className="kbd">⌘K</span>
      </button>

      <NavItem icon="home" label="Home" active={onHome} onClick={() => update({ activeTabId: null, view: 'chat', activeChatId: null })} />

      <div className="section-label-row">
        <button type="button" className="section-label section-label-btn" onClick={() => select('projects')}>
          Projects
        </button>
        <button type="button" className="section-add" title="New project" onClick={openNewProject}>
          <Icon name="add" small />
        </button>
      </div>
      {s.projects.length === 0 ? (
        <div className="side-empty">
          No projects yet.{' '}
          <button type="button" className="side-link" onClick={openNewProject}>
            Create one
          </button>
        </div>
      ) : (
        s.projects.map((p) => (
          <button
            key={p.id}
            type="button"
            className={s.view === 'projects' ? 'nav-item active' : 'nav-item'}
            onClick={() => select('projects')}
          >
            <ProjectDot project={p} size={10} />
            <span className="nav-label">{p.name}</span>
          </button>
        ))
      )}

      <div className="section-label">Skills</div>
      <NavItem icon="auto_awesome" label="Agent Skills" muted active={s.view === 'skills'} onClick={() => select('skills')} />
      <NavItem icon="storefront" label="Marketplace" muted active={s.view === 'marketplace'} onClick={() => select('marketplace')} />

      <div className="section-label">Automation</div>
      <NavItem icon="hub" label="Connectors" muted active={s.view === 'connectors'} onClick={() => select('connectors')} />
      <NavItem icon="cell_tower" label="Gateways" muted active={s.view === 'gateways'} onClick={() => select('gateways')} />
      <NavItem icon="schedule" label="Schedules" muted active={s.view === 'schedules'} onClick={() => select('schedules')} />

      <div className="section-label-row">
        <span className="section-label">Agents</span>
        <button type="button" className="section-add" title="New agent" onClick={openNewTabAtPick}>
          <Icon name="add" small />
        </button>
      </div>
      {s.shells.length === 0 && s.openChats.length === 0 ? (
        <div className="side-empty">
          No agents yet.{' '}
          <button type="button" className="side-link" onClick={openNewTabAtPick}>
            Create one
          </button>
        </div>
      ) : (
        // Terminal tabs come first here, while the tab bar puts chat tabs first.
        <div className="recents">
          {s.shells.map((t) => (
            <ClosableRow
              key={t.id}
              place="sidebar"
              icon={t.agent}
              label={t.label}
              tooltip={t.label}
              active={s.activeTabId === t.id && s.view === 'chat'}
              onSelect={() => update({ activeTabId: t.id, view: 'chat' })}
              onClose={() => term.closeShell(t.id)}
            />
          ))}
          {s.openChats.map((c) => (
            <ClosableRow
              key={c.chatId}
              place="sidebar"
              icon={c.model}
              label={chatTabLabel(c.model)}
              tooltip={c.title}
              active={s.activeChatId === c.chatId && onHome}
              onSelect={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
              onClose={() => chat.closeChatTab(c.chatId)}
            />
          ))}
        </div>
      )}

      <UserMenu ctx={ctx} user={user} onSignOut={onSignOut} />
    </aside>
  );
}
