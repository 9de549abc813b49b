import { useEffect, useRef } from 'react';
// The widget's styles stay in the main style sheet; its code is loaded with the first terminal tab,
// so that the window's first script does not carry it.
import '@xterm/xterm/css/xterm.css';
import { AgentIcon } from '../ui';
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

/** The terminal view of one tab. */
export function Shell({ id, agent, label, cwd, visible }: ShellProps) {
  const area = useRef<HTMLDivElement>(null);
  const session = useRef<TerminalSession | null>(null);
  const shown = useRef(visible);
  shown.current = visible;

  useEffect(() => {
    let removed = false;
    void import('./TerminalSession').then((widget) => {
      if (removed || !area.current) return;
      session.current = new widget.TerminalSession(id, agent, cwd, area.current);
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
    <div className="shell-view" data-shell-id={id} style={visible ? undefined : { display: 'none' }}>
      <div className="shell-header">
        <AgentIcon name={agent} size={20} />
        <span className="shell-agent">{label}</span>
      </div>
      <div className="shell-term" ref={area} />
    </div>
  );
}
