// The signed-in layout: the rail, the sidebar, the tab bar and the main pane, the global
// shortcuts and the menus. Pages come from the table in pages.tsx; the chat area, the terminal
// views, the command menu and the "New project" dialog come in through features.tsx.
import { useCallback, useEffect, useRef } from 'react';
import { AgentIcon, Icon, NavItem, ProjectDot, WorkspaceLogo } from '../ui';
import type { UserInfo } from './App';
import {
  AGENTS,
  ChatArea,
  CommandMenuSlot,
  NewProjectDialogSlot,
  TerminalViews,
  useChatActions,
  useTerminalActions,
} from './features';
import { PAGES } from './pages';
import type { ShellContext, ViewName } from './state';
import { checkForUpdates } from './updateCheck';

const SIDEBAR_SHORTCUT = '⌘\\';

const VIEWS = new Set<ViewName>(['chat', 'projects', 'skills', 'marketplace', 'connectors', 'gateways', 'schedules', 'workspace', 'settings']);

function Avatar({ user }: { user: UserInfo }) {
  if (user.picture) return <img className="avatar" src={user.picture} alt="" />;
  const letter = (user.firstName?.[0] ?? user.email?.[0] ?? '?').toUpperCase();
  return <span className="avatar">{letter}</span>;
}

export function Shell({ ctx, user, onSignOut }: { ctx: ShellContext; user: UserInfo; onSignOut: () => void }) {
  const { state: s, update, workspace, workspaceName } = ctx;
  const chat = useChatActions(ctx);
  const term = useTerminalActions(ctx);
  const newTabRef = useRef<HTMLDivElement>(null);
  const userRef = useRef<HTMLDivElement>(null);
  const cmdInputRef = useRef<HTMLInputElement>(null);

  const select = useCallback((view: ViewName) => update({ view }), [update]);
  const openCommandMenu = useCallback(() => update({ cmdOpen: true, cmdQuery: '' }), [update]);
  const openNewTabAtPick = () => update({ showNewTab: true, newTabStep: 'pick' });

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
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (!newTabRef.current?.contains(target)) update((st) => (st.showNewTab ? { showNewTab: false } : {}));
      if (!userRef.current?.contains(target)) update((st) => (st.userMenuOpen ? { userMenuOpen: false } : {}));
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onPress);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onPress);
    };
  }, [update]);

  const onHome = s.view === 'chat' && s.activeTabId === null;
  const userName = user.fullName ?? user.firstName ?? (user.email ? user.email.split('@')[0] : '');
  const chatTabLabel = (model: string) => `ollama:${model}`;
  const menuItem = (icon: string, label: string, action: () => void) => (
    <button
      type="button"
      className="user-menu-item"
      onClick={() => {
        update({ userMenuOpen: false });
        action();
      }}
    >
      <Icon name={icon} small />
      <span>{label}</span>
    </button>
  );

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

        <button type="button" className="cmd-trigger" onClick={openCommandMenu}>
          <span>Start</span>
          <span className="kbd">⌘K</span>
        </button>

        <NavItem
          icon="home"
          label="Home"
          active={onHome}
          onClick={() => update({ activeTabId: null, view: 'chat', activeChatId: null })}
        />

        <div className="section-label-row">
          <button type="button" className="section-label section-label-btn" onClick={() => select('projects')}>
            Projects
          </button>
          <button type="button" className="section-add" title="New project" onClick={() => update({ newProjectOpen: true })}>
            <Icon name="add" small />
          </button>
        </div>
        {s.projects.length === 0 ? (
          <div className="side-empty">
            No projects yet.{' '}
            <button type="button" className="side-link" onClick={() => update({ newProjectOpen: true })}>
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
          <div className="recents">
            {s.shells.map((t) => (
              <div
                key={t.id}
                className={s.activeTabId === t.id && s.view === 'chat' ? 'chat-row active' : 'chat-row'}
                title={t.label}
                onClick={() => update({ activeTabId: t.id, view: 'chat' })}
              >
                <AgentIcon name={t.agent} />
                <span className="chat-title">{t.label}</span>
                <button
                  type="button"
                  className="chat-remove"
                  title="Close"
                  onClick={(e) => {
                    e.stopPropagation();
                    term.closeShell(t.id);
                  }}
                >
                  <Icon name="close" small />
                </button>
              </div>
            ))}
            {s.openChats.map((c) => (
              <div
                key={c.chatId}
                className={s.activeChatId === c.chatId && onHome ? 'chat-row active' : 'chat-row'}
                title={c.title}
                onClick={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
              >
                <AgentIcon name={c.model} />
                <span className="chat-title">{chatTabLabel(c.model)}</span>
                <button
                  type="button"
                  className="chat-remove"
                  title="Close"
                  onClick={(e) => {
                    e.stopPropagation();
                    chat.closeChatTab(c.chatId);
                  }}
                >
                  <Icon name="close" small />
                </button>
              </div>
            ))}
          </div>
        )}

        <div className="side-foot" ref={userRef}>
          {s.userMenuOpen && (
            <div className="user-menu" role="menu">
              {menuItem('person', 'Account', () => select('settings'))}
              {menuItem('tune', 'Workspace settings', () => select('workspace'))}
              {menuItem('settings', 'Settings', () => select('settings'))}
              <div className="user-menu-sep" />
              {menuItem('system_update', 'Check for updates', () => void checkForUpdates())}
              <div className="user-menu-sep" />
              {menuItem('logout', 'Sign out', onSignOut)}
            </div>
          )}
          <button type="button" className="user" onClick={() => update((st) => ({ userMenuOpen: !st.userMenuOpen }))}>
            <Avatar user={user} />
            <span className="user-text">
              <span className="user-name">{userName}</span>
              {user.email && <span className="user-email">{user.email}</span>}
            </span>
            <Icon name="expand_less" small />
          </button>
        </div>
      </aside>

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
        <div className="tab-bar">
          {s.openChats.map((c) => (
            <div
              key={c.chatId}
              className={s.activeChatId === c.chatId && s.activeTabId === null ? 'tab active' : 'tab'}
              onClick={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
            >
              <AgentIcon name={c.model} />
              <span className="tab-label">{chatTabLabel(c.model)}</span>
              <button
                type="button"
                className="tab-close"
                title="Close"
                onClick={(e) => {
                  e.stopPropagation();
                  chat.closeChatTab(c.chatId);
                }}
              >
                <Icon name="close" small />
              </button>
            </div>
          ))}
          {s.shells.map((t) => (
            <div
              key={t.id}
              className={s.activeTabId === t.id ? 'tab active' : 'tab'}
              onClick={() => update({ activeTabId: t.id, view: 'chat' })}
            >
              <AgentIcon name={t.agent} />
              <span className="tab-label">{t.label}</span>
              <button
                type="button"
                className="tab-close"
                title="Close"
                onClick={(e) => {
                  e.stopPropagation();
                  term.closeShell(t.id);
                }}
              >
                <Icon name="close" small />
              </button>
            </div>
          ))}
          <div className="tab-add-wrap" ref={newTabRef}>
            <button type="button" className="tab-add" title="New tab (⌘T)" onClick={() => update((st) => ({ showNewTab: !st.showNewTab }))}>
              + ▾
            </button>
            {s.showNewTab && (
              <div className="tab-dropdown" role="menu">
                {s.newTabStep === 'pick' && (
                  <>
                    <div className="tab-group-label">What do you want to open?</div>
                    <button type="button" className="tab-option tab-option-big" onClick={() => update({ newTabStep: 'chat' })}>
                      <Icon name="chat_bubble" />
                      <span className="tab-option-text">
                        <span className="tab-option-title">Chat</span>
                        <span className="tab-option-desc">Talk to a local model via Ollama</span>
                      </span>
                    </button>
                    <button type="button" className="tab-option tab-option-big" onClick={() => update({ newTabStep: 'shell' })}>
                      <Icon name="terminal" />
                      <span className="tab-option-text">
                        <span className="tab-option-title">Shell</span>
                        <span className="tab-option-desc">Open an agent terminal (Claude, Codex, etc.)</span>
                      </span>
                    </button>
                  </>
                )}
                {s.newTabStep === 'chat' && (
                  <>
                    <button type="button" className="tab-back" title="Back" onClick={() => update({ newTabStep: 'pick' })}>
                      <Icon name="arrow_back" small />
                    </button>
                    <div className="tab-group-label">Pick a model</div>
                    {s.models.length === 0 ? (
                      <div className="tab-group-empty">
                        No Ollama models. Run <code>ollama pull llama3.1</code>
                      </div>
                    ) : (
                      s.models.map((m) => (
                        <button key={m.name} type="button" className="tab-option" onClick={() => chat.startNewChatWithModel(m.name)}>
                          <AgentIcon name={m.name} />
                          <span>{m.name}</span>
                        </button>
                      ))
                    )}
                  </>
                )}
                {s.newTabStep === 'shell' && (
                  <>
                    <button type="button" className="tab-back" title="Back" onClick={() => update({ newTabStep: 'pick' })}>
                      <Icon name="arrow_back" small />
                    </button>
                    <div className="tab-group-label">Pick an agent</div>
                    {AGENTS.map((a) => (
                      <button
                        key={a.agent}
                        type="button"
                        className="tab-option"
                        onClick={() => {
                          update({ showNewTab: false, newTabStep: 'pick' });
                          term.addShell(a.agent);
                        }}
                      >
                        <AgentIcon name={a.agent} />
                        <span>{a.label}</span>
                        <span className="tab-hint">{a.hint}</span>
                      </button>
                    ))}
                  </>
                )}
              </div>
            )}
          </div>
        </div>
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
