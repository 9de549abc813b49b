import { useCallback, useRef, useState } from 'react';
import { AGENTS, type Agent } from './agents';
import { workspacePath } from './api';
import { closeSession } from './sessions';

export interface ShellTab {
  id: string;
  agent: Agent;
  label: string;
  cwd: string | null;
}

// Page-wide so that no id is ever used twice while the page lives, not even after a new sign-in:
// the desktop keys sessions and their events by id.
let shellIdCounter = 0;

export interface ShellsOptions {
  workspace: string;
  activeTabId: string | null;
  setActiveTabId: (id: string | null) => void;
}

/** The terminal tabs of the signed-in interface, meant to be held in the root view. */
export function useShells({ workspace, activeTabId, setActiveTabId }: ShellsOptions) {
  const [shells, setShells] = useState<ShellTab[]>([]);
  const latest = useRef({ shells, activeTabId });
  latest.current = { shells, activeTabId };

  /** Opens a tab for the agent and makes it active; the caller closes the new-tab menu. */
  const addShell = useCallback(
    async (agent: Agent) => {
      const entry = AGENTS.find((a) => a.agent === agent);
      if (!entry) return;
      const id = `shell_${++shellIdCounter}`;
      let cwd: string | null = null;
      try {
        cwd = await workspacePath(workspace);
      } catch {
        // Without a workspace folder the desktop starts the program in the home folder.
      }
      setShells((tabs) => [...tabs, { id, agent, label: entry.label, cwd }]);
      setActiveTabId(id);
      return id;
    },
    [workspace, setActiveTabId],
  );

  const closeShell = useCallback(
    (id: string) => {
      closeSession(id);
      const rest = latest.current.shells.filter((t) => t.id !== id);
      latest.current.shells = rest;
      setShells(rest);
      if (latest.current.activeTabId === id) setActiveTabId(rest.length ? rest[rest.length - 1].id : null);
    },
    [setActiveTabId],
  );

  return { shells, setShells, addShell, closeShell };
}
