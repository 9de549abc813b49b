// Where the shell meets the chat area, the terminal tabs, the command menu and the "New project"
// dialog: each lives in its own folder, and these wrappers hand it the part of the shell's state
// it reads and the changes it may make.
import { useEffect, useRef, useState } from 'react';
import { ChatArea } from '../chat';
import { CommandMenu } from '../command-menu/CommandMenu';
import { NewProjectDialog } from '../projects/NewProjectDialog';
import { useStore } from '../store';
import { TerminalViews as Terminals } from '../terminal';
import { DaemonNote, focusWhenShown } from '../ui';
import { useShell } from './model';

/** The boot's notes under the composer. */
function BootNote() {
  const { lists } = useShell().model;
  const daemonReady = useStore(lists, (l) => l.daemonReady);
  const daemonErr = useStore(lists, (l) => l.daemonErr);
  const models = useStore(lists, (l) => l.models);
  return <DaemonNote daemonReady={daemonReady} daemonErr={daemonErr} models={models} />;
}

/** The chat area of Home: shown in the main pane while the view is "chat" and no terminal is. */
export function ChatHome() {
  const { model } = useShell();
  return (
    <ChatArea
      chat={model.chat}
      actions={{
        newProject: () => model.chrome.set({ newProjectOpen: true }),
        openShellMenu: () => model.chrome.set({ showNewTab: true }),
        selectView: model.select,
      }}
      footer={<BootNote />}
    />
  );
}

/**
 * Every terminal tab's view, whatever the view: a hidden one keeps its session and output.
 * `visibleId` is the tab on show, or null when none is.
 */
export function TerminalViews({ visibleId }: { visibleId: string | null }) {
  return <Terminals terminals={useShell().model.terminals} visibleId={visibleId} />;
}

/** The command menu, drawn over everything while `cmdOpen` is set. */
export function CommandMenuSlot() {
  const { model } = useShell();
  const { chrome, chat } = model;
  const query = useStore(chrome, (s) => s.cmdQuery);
  const chats = useStore(model.lists, (l) => l.chats);
  // The menu's search field, so that it can take the focus when the menu opens.
  const inputRef = useRef<HTMLInputElement>(null);
  // What had the focus before the menu opened gets it back when the menu closes, unless an action
  // of the menu has put the focus somewhere else.
  const [opener] = useState(() => document.activeElement);
  useEffect(
    () => () => {
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected || now === inputRef.current;
      if (lost && opener instanceof HTMLElement && opener !== document.body && opener.isConnected) opener.focus();
    },
    [opener],
  );
  const close = () => chrome.set({ cmdOpen: false });
  return (
    <CommandMenu
      query={query}
      onQueryChange={(cmdQuery) => chrome.set({ cmdQuery })}
      inputRef={inputRef}
      chats={chats}
      onClose={close}
      onNewChat={() => {
        close();
        chat.newChat();
      }}
      onOpenChat={(id) => {
        close();
        chat.openFromRecents(id);
      }}
      onNavigate={(view) => {
        close();
        model.select(view);
      }}
    />
  );
}

/** The "New project" dialog, drawn over everything while `newProjectOpen` is set. */
export function NewProjectDialogSlot() {
  const { model, workspace } = useShell();
  const { chrome } = model;
  const name = useStore(chrome, (s) => s.newProjectName);
  return (
    <NewProjectDialog
      workspace={workspace}
      name={name}
      onNameChange={(newProjectName) => chrome.set({ newProjectName })}
      onClose={() => chrome.set({ newProjectOpen: false })}
      onCreated={(projects, created) => {
        if (projects) model.lists.set({ projects });
        model.select('projects');
        // The keyboard goes on from the new project's row rather than from the top of the page.
        focusWhenShown(() => document.querySelector<HTMLElement>(`.project-card[data-project-id="${CSS.escape(created.id)}"]`));
      }}
    />
  );
}
