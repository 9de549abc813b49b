// The terminal tabs' state and the operations behind the new-tab menu's agents and the tabs' close
// buttons. The shell creates one controller for the page's lifetime.
import { createStore, type Store } from '../store';
import { AGENTS } from './agents';
import { workspacePath } from './api';
import { closeSession } from './sessions';

/** A terminal tab: one agent program in a pseudo-terminal of the desktop. */
export interface TerminalTab {
  id: string;
  agent: string;
  label: string;
  cwd: string | null;
}

export interface TerminalState {
  /** In opening order. */
  shells: TerminalTab[];
  /** The terminal tab on show; none means the chat area ("Home"). */
  activeTabId: string | null;
}

export const initialTerminalState: TerminalState = { shells: [], activeTabId: null };

/** What the terminal tabs need of the shell around them. */
export interface TerminalHost {
  /** The signed-in workspace's id, read when a tab is opened. */
  workspace: () => string;
  /** Closes the new-tab menu and returns it to its first step. */
  closeNewTabMenu: () => void;
}

// Page-wide so that no id is ever used twice while the page lives, not even after a new sign-in:
// the desktop keys sessions and their events by id.
let shellIdCounter = 0;

export type TerminalController = ReturnType<typeof createTerminalController>;

export function createTerminalController(host: TerminalHost, store: Store<TerminalState> = createStore(initialTerminalState)) {
  const addShell = async (agent: string): Promise<string | undefined> => {
    const entry = AGENTS.find((a) => a.agent === agent);
    if (!entry) return undefined;
    const id = `shell_${++shellIdCounter}`;
    let cwd: string | null = null;
    try {
      cwd = await workspacePath(host.workspace());
    } catch {
      // Without a workspace folder the desktop starts the program in the home folder.
    }
    store.set((s) => ({ shells: [...s.shells, { id, agent: entry.agent, label: entry.label, cwd }], activeTabId: id }));
    host.closeNewTabMenu();
    return id;
  };

  const closeShell = (id: string) => {
    closeSession(id);
    store.set((s) => {
      const shells = s.shells.filter((t) => t.id !== id);
      if (s.activeTabId !== id) return { shells };
      return { shells, activeTabId: shells.length ? shells[shells.length - 1].id : null };
    });
  };

  // Terminal tabs that lose their layout (sign-out, another workspace) would otherwise keep their
  // programs running with nothing showing them; their sessions are closed as they go.
  const closeAll = () => {
    for (const t of store.get().shells) closeSession(t.id);
    store.set({ shells: [], activeTabId: null });
  };

  return { store, addShell, closeShell, closeAll };
}
