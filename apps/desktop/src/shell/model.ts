// The state of the signed-in interface, held by the root view for the page's lifetime and kept
// apart by feature: the shell's chrome (view, sidebar, menus, dialogs), the workspace's lists,
// the chat and the terminal tabs. Each part of the layout subscribes to the state it reads.
import { createContext, useContext } from 'react';
import { createChatController, type ChatController } from '../chat';
import { createListsStore, type ListsStore } from '../lists';
import { createStore, type Store } from '../store';
import { createTerminalController, type TerminalController } from '../terminal';
import type { PageView } from './pages';

/** What fills the main pane: the chat area (or a terminal tab), or one of the pages of the table. */
export type ViewName = 'chat' | PageView;

export type NewTabStep = 'pick' | 'chat' | 'shell';

/** The shell's own state: what fills the main pane, and which menus and dialogs are open. */
export interface ChromeState {
  view: ViewName;
  sideOpen: boolean;
  cmdOpen: boolean;
  /** The command menu's query. */
  cmdQuery: string;
  userMenuOpen: boolean;
  newProjectOpen: boolean;
  /** The "New project" dialog's field, kept while the dialog is closed. */
  newProjectName: string;
  showNewTab: boolean;
  /** The new-tab menu's step, kept while the menu is closed. */
  newTabStep: NewTabStep;
}

export const initialChrome: ChromeState = {
  view: 'chat',
  sideOpen: true,
  cmdOpen: false,
  cmdQuery: '',
  userMenuOpen: false,
  newProjectOpen: false,
  newProjectName: '',
  showNewTab: false,
  newTabStep: 'pick',
};

export interface ShellModel {
  chrome: Store<ChromeState>;
  lists: ListsStore;
  chat: ChatController;
  terminals: TerminalController;
  select: (view: ViewName) => void;
  /** The view "chat" with no terminal tab on show: the chat area. */
  goHome: () => void;
  /** The view "chat" with that terminal tab on show. */
  showTerminal: (id: string) => void;
}

/** `workspace` answers the signed-in workspace's id whenever an operation asks for it. */
export function createShellModel(workspace: () => string): ShellModel {
  const chrome = createStore(initialChrome);
  const lists = createListsStore();
  const closeNewTabMenu = () => chrome.set({ showNewTab: false, newTabStep: 'pick' });
  const terminals = createTerminalController({ workspace, closeNewTabMenu });
  const goHome = () => {
    terminals.store.set({ activeTabId: null });
    chrome.set({ view: 'chat' });
  };
  const chat = createChatController({ workspace, lists, goHome, closeNewTabMenu });
  return {
    chrome,
    lists,
    chat,
    terminals,
    select: (view) => chrome.set({ view }),
    goHome,
    showTerminal: (id) => {
      terminals.store.set({ activeTabId: id });
      chrome.set({ view: 'chat' });
    },
  };
}

/** What the root view hands to the signed-in layout. */
export interface ShellContextValue {
  model: ShellModel;
  /** The signed-in workspace's id: the `workspace` argument of every workspace command. */
  workspace: string;
  /** The workspace name as the sidebar shows it. */
  workspaceName: string;
}

export const ShellContext = createContext<ShellContextValue | null>(null);

export function useShell(): ShellContextValue {
  const value = useContext(ShellContext);
  if (!value) throw new Error('useShell is used outside the signed-in layout');
  return value;
}

/** The signed-in user as the sidebar and its menu show them. */
export interface UserInfo {
  firstName: string | null;
  fullName: string | null;
  picture: string | null;
  email: string | null;
}

function text(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

export function userInfo(user: unknown): UserInfo {
  const u = (user ?? {}) as Record<string, unknown>;
  const first = text(u.first_name);
  const last = text(u.last_name);
  const parts = [first, last].filter((p): p is string => p !== null);
  return {
    firstName: first,
    fullName: parts.length ? parts.join(' ') : null,
    picture: text(u.profile_picture_url),
    email: text(u.email),
  };
}

/** The name the sidebar shows for the workspace. */
export function shownWorkspaceName(workspaceName: string | null, firstName: string | null): string {
  if (workspaceName !== null) return workspaceName;
  const first = (firstName ?? '').trim();
  return first !== '' ? `${first}'s Workspace` : 'My Workspace';
}
