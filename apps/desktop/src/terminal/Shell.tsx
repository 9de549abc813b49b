import { useEffect, useRef } from 'react';
// The widget's styles stay in the main style sheet; its code is loaded with the first terminal tab,
// so that the window's first script does not carry it.
import '@xterm/xterm/css/xterm.css';
import { AgentIcon, tabElementId, terminalPanelId } from '../ui';
import type { Agent } from './agents';
import type { TerminalSession } from './TerminalSession';

export interface ShellProps {
  id: string;
  agent: Agent;
  label: string;
  cwd: string | null;
  /** Whether the view is on screen; a hidden view keeps its widget, subscriptions and session. */
  visible: boolean;
}

/** The header's tooltip, which tells the key that takes the focus out of a focused terminal. */
export const LEAVE_TERMINAL_HINT = 'F6 moves the focus from the terminal to the tabs';

/** The terminal view of one tab: the panel of its tab in the tab bar. */
export function Shell({ id, agent, label, cwd, visible }: ShellProps) {
  const area = useRef<HTMLDivElement>(null);
  const session = useRef<TerminalSession | null>(null);
  const shown = useRef(visible);
  shown.current = visible;

  useEffect(() => {
    let removed = false;
    void import('./TerminalSession').then((widget) => {
      if (removed || !area.current) return;
      // The widget takes every other key for the program; this one goes back to the view's tab.
      const leave = () => document.getElementById(tabElementId(id))?.focus();
      session.current = new widget.TerminalSession(id, agent, cwd, area.current, leave);
      session.current.setVisible(shown.current);
    });
    return () => {
      removed = true;
      session.current?.dispose();
      session.current = null;
    };
    // The tab's agent and folder are fixed when it is opened; only a new tab needs a new widget.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => session.current?.setVisible(visible), [visible]);

  return (
    <div
      className="shell-view"
      data-shell-id={id}
      role="tabpanel"
      id={terminalPanelId(id)}
      aria-labelledby={tabElementId(id)}
      style={visible ? undefined : { display: 'none' }}
    >
      <div className="shell-header" title={LEAVE_TERMINAL_HINT}>
        <AgentIcon name={agent} size={20} />
        <h1 className="shell-agent">{label}</h1>
      </div>
      <div className="shell-term" ref={area} />
    </div>
  );
}
