import { useMemo } from 'react';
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

/** The part of the root view's state that terminal tabs read and change. */
export interface TerminalState {
  shells: TerminalTab[];
  activeTabId: string | null;
}

export type TerminalPatch = Partial<TerminalState> & { showNewTab?: false; newTabStep?: 'pick' };

export interface TerminalStore {
  update: (patch: TerminalPatch | ((s: TerminalState) => TerminalPatch)) => void;
  workspace: string;
}

// Page-wide so that no id is ever used twice while the page lives, not even after a new sign-in:
// the desktop keys sessions and their events by id.
let shellIdCounter = 0;

/** The operations behind the new-tab menu's agents and the terminal tabs' close buttons. */
export function useTerminalActions({ update, workspace }: TerminalStore) {
  return useMemo(() => {
    const addShell = async (agent: string): Promise<string | undefined> => {
      const entry = AGENTS.find((a) => a.agent === agent);
      if (!entry) return undefined;
      const id = `shell_${++shellIdCounter}`;
      let cwd: string | null = null;
      try {
        cwd = await workspacePath(workspace);
      } catch {
        // Without a workspace folder the desktop starts the program in the home folder.
      }
      update((s) => ({
        shells: [...s.shells, { id, agent: entry.agent, label: entry.label, cwd }],
        activeTabId: id,
        showNewTab: false,
        newTabStep: 'pick',
      }));
      return id;
    };

    const closeShell = (id: string) => {
      closeSession(id);
      update((s) => {
        const shells = s.shells.filter((t) => t.id !== id);
        if (s.activeTabId !== id) return { shells };
        return { shells, activeTabId: shells.length ? shells[shells.length - 1].id : null };
      });
    };

    return { addShell, closeShell };
  }, [update, workspace]);
}
