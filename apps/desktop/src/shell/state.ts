// The state of the signed-in interface. It all lives in the shell and is handed to the chat
// area, the terminal views and the pages; there is no router and no global store.
import type { ChatTab } from '../chat';
import type { Chat, ChatSummary, ModelInfo, Project } from '../records';
import type { TerminalTab } from '../terminal';

export type ViewName =
  | 'chat'
  | 'projects'
  | 'skills'
  | 'marketplace'
  | 'connectors'
  | 'gateways'
  | 'schedules'
  | 'workspace'
  | 'settings';

export type NewTabStep = 'pick' | 'chat' | 'shell';


export interface ShellState {
  daemonReady: boolean;
  daemonErr: string | null;
  view: ViewName;
  sideOpen: boolean;
  cmdOpen: boolean;
  cmdQuery: string;
  userMenuOpen: boolean;
  models: ModelInfo[];
  chats: ChatSummary[];
  projects: Project[];
  newProjectOpen: boolean;
  newProjectName: string;
  activeTabId: string | null;
  shells: TerminalTab[];
  openChats: ChatTab[];
  showNewTab: boolean;
  newTabStep: NewTabStep;
  selectedModel: string;
  activeChat: Chat | null;
  activeChatId: string | null;
  draft: string;
  sending: boolean;
}

export const initialShellState: ShellState = {
  daemonReady: false,
  daemonErr: null,
  view: 'chat',
  sideOpen: true,
  cmdOpen: false,
  cmdQuery: '',
  userMenuOpen: false,
  models: [],
  chats: [],
  projects: [],
  newProjectOpen: false,
  newProjectName: '',
  activeTabId: null,
  shells: [],
  openChats: [],
  showNewTab: false,
  newTabStep: 'pick',
  selectedModel: '',
  activeChat: null,
  activeChatId: null,
  draft: '',
  sending: false,
};

/**
 * Changes the shell's state: a patch, or a function of the newest state that answers one. Use
 * the function form whenever the change depends on what is there (a list that grows, a flag that
 * flips), since several changes may be queued before the next render.
 */
export type ShellUpdate = (patch: Partial<ShellState> | ((s: ShellState) => Partial<ShellState>)) => void;

/** What the shell hands to every feature: its state, the way to change it, and the workspace. */
export interface ShellContext {
  state: ShellState;
  update: ShellUpdate;
  /** The signed-in workspace's id: the `workspace` argument of every workspace command. */
  workspace: string;
  /** The workspace name as the sidebar shows it. */
  workspaceName: string;
}
