// Where the shell meets the chat area, the terminal tabs, the command menu and the "New project"
// dialog. Each of them belongs to its own folder; until that folder exists a small stand-in
// below keeps the shell usable. Replace a stand-in by importing the real piece here.
import { useMemo, type ReactNode, type RefObject } from 'react';
import { NewProjectDialog } from '../projects/NewProjectDialog';
import { DaemonNote } from '../ui';
import type { ShellContext } from './state';

/** The chat operations that the tab bar, the sidebar and the menus call. */
export interface ChatActions {
  newChat: () => void;
  openChatAsTab: (chatId: string, model: string, title: string) => void;
  closeChatTab: (chatId: string) => void;
  openFromRecents: (id: string) => void;
  startNewChatWithModel: (model: string) => void;
}

/** The terminal operations behind the new-tab menu's agents and the tabs' close buttons. */
export interface TerminalActions {
  addShell: (agent: string) => void;
  closeShell: (id: string) => void;
}

/** An agent the new-tab menu offers as a terminal tab. */
export interface Agent {
  agent: string;
  label: string;
  hint: string;
}

export const AGENTS: Agent[] = [
  { agent: 'claude', label: 'claude', hint: 'Claude Code shell' },
  { agent: 'codex', label: 'codex', hint: 'OpenAI Codex shell' },
  { agent: 'gemini', label: 'gemini', hint: 'Gemini shell' },
  { agent: 'cursor', label: 'cursor', hint: 'Cursor agent' },
  { agent: 'ollama', label: 'ollama', hint: 'Ollama CLI' },
];

export function useChatActions(ctx: ShellContext): ChatActions {
  const { update } = ctx;
  return useMemo<ChatActions>(() => {
    const openChatAsTab = (chatId: string, model: string, title: string) =>
      update((s) => ({
        openChats: s.openChats.some((t) => t.chatId === chatId) ? s.openChats : [...s.openChats, { chatId, model, title }],
        activeChatId: chatId,
        activeTabId: null,
        view: 'chat',
        draft: '',
      }));
    return {
      newChat: () => update({ activeTabId: null, view: 'chat', activeChatId: null, activeChat: null, draft: '' }),
      openChatAsTab,
      closeChatTab: (chatId) =>
        update((s) => ({
          openChats: s.openChats.filter((t) => t.chatId !== chatId),
          ...(s.activeChatId === chatId ? { activeChatId: null } : {}),
        })),
      openFromRecents: (id) =>
        update((s) => {
          const c = s.chats.find((x) => x.id === id);
          if (!c) return { activeTabId: null, view: 'chat', activeChatId: id, draft: '' };
          return {
            openChats: s.openChats.some((t) => t.chatId === id) ? s.openChats : [...s.openChats, { chatId: id, model: c.model, title: c.title }],
            activeChatId: id,
            activeTabId: null,
            view: 'chat',
            draft: '',
          };
        }),
      startNewChatWithModel: (model) => update({ showNewTab: false, newTabStep: 'pick', selectedModel: model, draft: '' }),
    };
  }, [update]);
}

export function useTerminalActions(ctx: ShellContext): TerminalActions {
  const { update } = ctx;
  return useMemo<TerminalActions>(
    () => ({
      addShell: () => undefined,
      closeShell: (id) =>
        update((s) => ({
          shells: s.shells.filter((t) => t.id !== id),
          ...(s.activeTabId === id ? { activeTabId: null } : {}),
        })),
    }),
    [update],
  );
}

/** The chat area of Home: shown in the main pane while the view is "chat" and no terminal is. */
export function ChatArea({ ctx }: { ctx: ShellContext; chat: ChatActions }): ReactNode {
  const { daemonReady, daemonErr, models } = ctx.state;
  return (
    <div className="chat-area">
      <div className="messages" />
      <DaemonNote daemonReady={daemonReady} daemonErr={daemonErr} models={models} />
    </div>
  );
}

/**
 * Every terminal tab's view, whatever the view: a hidden one keeps its session and output.
 * `visibleId` is the tab on show, or null when none is.
 */
export function TerminalViews(_: { ctx: ShellContext; visibleId: string | null }): ReactNode {
  return null;
}

/** The command menu, drawn over everything while `cmdOpen` is set. */
export function CommandMenuSlot(_: {
  ctx: ShellContext;
  /** The menu's search field, so that it can take the focus when the menu opens. */
  inputRef: RefObject<HTMLInputElement | null>;
  onClose: () => void;
  onNewChat: () => void;
  onOpenChat: (id: string) => void;
  onNavigate: (view: string) => void;
}): ReactNode {
  return null;
}

/** The "New project" dialog, drawn over everything while `newProjectOpen` is set. */
export function NewProjectDialogSlot({ ctx }: { ctx: ShellContext }): ReactNode {
  return (
    <NewProjectDialog
      workspace={ctx.workspace}
      name={ctx.state.newProjectName}
      onNameChange={(newProjectName) => ctx.update({ newProjectName })}
      onClose={() => ctx.update({ newProjectOpen: false })}
      onCreated={(projects) => ctx.update(projects ? { projects, view: 'projects' } : { view: 'projects' })}
    />
  );
}
