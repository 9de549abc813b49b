// Where the shell meets the chat area, the terminal tabs, the command menu and the "New project"
// dialog: each lives in its own folder, and these wrappers hand it the part of the shell's state
// it reads and the changes it may make.
import type { ReactNode, RefObject } from 'react';
import { ChatArea as ChatHome, useChatActions as useChatOperations, type ChatActions as ChatOperations } from '../chat';
import { CommandMenu } from '../command-menu/CommandMenu';
import { NewProjectDialog } from '../projects/NewProjectDialog';
import { TerminalViews as Terminals, useTerminalActions as useTerminalOperations } from '../terminal';
import { DaemonNote } from '../ui';
import type { ShellContext } from './state';

export { AGENTS } from '../terminal';

/** The chat operations that the tab bar, the sidebar, the menus and the chat area call. */
export type ChatActions = ChatOperations;

/** The terminal operations behind the new-tab menu's agents and the tabs' close buttons. */
export type TerminalActions = ReturnType<typeof useTerminalOperations>;

export function useChatActions(ctx: ShellContext): ChatActions {
  return useChatOperations(ctx);
}

export function useTerminalActions(ctx: ShellContext): TerminalActions {
  return useTerminalOperations(ctx);
}

/** The chat area of Home: shown in the main pane while the view is "chat" and no terminal is. */
export function ChatArea({ ctx, chat }: { ctx: ShellContext; chat: ChatActions }): ReactNode {
  const { state, update } = ctx;
  return (
    <ChatHome
      state={state}
      chat={chat}
      actions={{
        newProject: () => update({ newProjectOpen: true }),
        openShellMenu: () => update({ showNewTab: true }),
        selectView: (view) => update({ view }),
      }}
      footer={<DaemonNote daemonReady={state.daemonReady} daemonErr={state.daemonErr} models={state.models} />}
    />
  );
}

/**
 * Every terminal tab's view, whatever the view: a hidden one keeps its session and output.
 * `visibleId` is the tab on show, or null when none is.
 */
export function TerminalViews({ ctx, visibleId }: { ctx: ShellContext; visibleId: string | null }): ReactNode {
  return <Terminals shells={ctx.state.shells} visibleId={visibleId} />;
}

/** The command menu, drawn over everything while `cmdOpen` is set. */
export function CommandMenuSlot({
  ctx,
  inputRef,
  ...callbacks
}: {
  ctx: ShellContext;
  /** The menu's search field, so that it can take the focus when the menu opens. */
  inputRef: RefObject<HTMLInputElement | null>;
  onClose: () => void;
  onNewChat: () => void;
  onOpenChat: (id: string) => void;
  onNavigate: (view: string) => void;
}): ReactNode {
  return (
    <CommandMenu
      query={ctx.state.cmdQuery}
      onQueryChange={(cmdQuery) => ctx.update({ cmdQuery })}
      inputRef={inputRef}
      chats={ctx.state.chats}
      {...callbacks}
    />
  );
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
