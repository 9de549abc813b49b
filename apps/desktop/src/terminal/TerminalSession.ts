import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type IDisposable } from '@xterm/xterm';
import { errorText } from '../bridge';
import { AGENT_RUN, type Agent } from './agents';
import { onShellData, onShellExit, shellResize, shellWrite } from './api';
import { OutputQueue } from './outputQueue';
import { spawnOnce } from './sessions';

const CRLF = '\r\n';
const faint = (text: string) => `\x1b[2m${text}\x1b[0m`;
const red = (text: string) => `\x1b[31m${text}\x1b[0m`;

export const TERMINAL_THEME = {
  background: '#0d0d0e',
  foreground: '#e8e8ea',
  cursor: '#e8e8ea',
  black: '#0d0d0e',
  red: '#ff6b6b',
  green: '#5fd38a',
  yellow: '#facc15',
  blue: '#60a5fa',
  magenta: '#c084fc',
  cyan: '#67e8f9',
  white: '#e8e8ea',
  brightBlack: '#52525b',
  brightRed: '#ff8a8a',
  brightGreen: '#86efac',
  brightYellow: '#fde047',
  brightBlue: '#93c5fd',
  brightMagenta: '#d8b4fe',
  brightCyan: '#a5f3fc',
  brightWhite: '#fafafa',
};

/**
 * The fit add-on's proposal when it is a real size. In a hidden area the add-on can still propose
 * (the character cell is measured without layout) but computes the columns and rows from the
 * area's unresolved height and width, which gives NaN; that is no size at all.
 */
function measured(proposal: { cols: number; rows: number } | undefined): { cols: number; rows: number } | undefined {
  if (!proposal || !Number.isInteger(proposal.cols) || !Number.isInteger(proposal.rows)) return undefined;
  if (proposal.cols < 1 || proposal.rows < 1) return undefined;
  return proposal;
}

/**
 * One tab's terminal widget bound to its session: output and the exit line come in through the
 * session's events, typed input and size changes go out. Disposing it stops all of that and frees
 * the widget, but leaves the session running; only closing the tab ends the session.
 */
export class TerminalSession {
  readonly terminal: Terminal;
  private readonly fit = new FitAddon();
  private readonly input: IDisposable;
  private readonly observer: ResizeObserver;
  private readonly frame: number;
  private unlisten: (() => Promise<void>)[] = [];
  private disposed = false;
  /** Everything the widget shows goes through here, in order: the program's output and our lines. */
  private readonly queue: OutputQueue;

  constructor(
    private readonly id: string,
    agent: Agent,
    cwd: string | null,
    area: HTMLElement,
  ) {
    this.terminal = new Terminal({
      fontFamily: '"DM Mono", ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace',
      fontSize: 13,
      cursorBlink: true,
      theme: TERMINAL_THEME,
    });
    this.queue = new OutputQueue((piece, parsed) => this.terminal.write(piece, parsed));
    this.terminal.loadAddon(this.fit);
    this.terminal.open(area);
    this.frame = requestAnimationFrame(() => {
      if (!this.disposed && measured(this.fit.proposeDimensions())) this.fit.fit();
    });

    this.input = this.terminal.onData((data) => void shellWrite(id, data).catch(() => {}));
    this.observer = new ResizeObserver(() => this.followSize());
    this.observer.observe(area);

    void this.start(agent, cwd);
  }

  /**
   * Writes a piece of the program's output; the promise settles once the widget has parsed it,
   * which tells the desktop to read on (the widget throws away what is written to it while too
   * much waits). A hidden view's widget goes on parsing, so its session keeps running.
   */
  private output(data: string): Promise<void> {
    return new Promise((resolve) => this.queue.push(data, resolve));
  }

  /** Whether the tab is on show: a hidden tab's widget parses in short turns (see OutputQueue). */
  setVisible(visible: boolean) {
    this.queue.setHidden(!visible);
  }

  private followSize() {
    const size = measured(this.fit.proposeDimensions());
    if (this.disposed || !size) return;
    this.fit.fit();
    // Before the session exists the desktop answers "shell not found"; the spawn carries the size.
    shellResize(this.id, size.cols, size.rows).catch(() => {});
  }

  private async start(agent: Agent, cwd: string | null) {
    const { cmd, args } = AGENT_RUN[agent];
    try {
      const subscriptions = await Promise.all([
        onShellData(this.id, (data) => this.output(data)),
        onShellExit(this.id, (code) => this.queue.push(CRLF + faint(`[process exited with code ${code}]`) + CRLF)),
      ]);
      // A view removed while subscribing must not leave its subscriptions or start a session.
      if (this.disposed) {
        subscriptions.forEach((u) => void u().catch(() => {}));
        return;
      }
      this.unlisten = subscriptions;
      const size = measured(this.fit.proposeDimensions());
      await spawnOnce({ id: this.id, cmd, args, cwd, cols: size?.cols ?? 80, rows: size?.rows ?? 24 });
    } catch (failure) {
      if (this.disposed) return;
      this.queue.push(CRLF + red(`✗ failed to start ${cmd}: ${errorText(failure)}`) + CRLF);
      this.queue.push(faint(`  install ${cmd} and reopen this tab`) + CRLF);
    }
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    cancelAnimationFrame(this.frame);
    this.input.dispose();
    this.observer.disconnect();
    this.unlisten.forEach((u) => void u().catch(() => {}));
    this.unlisten = [];
    // What the widget will never parse now no longer holds the session back.
    this.queue.dispose();
    this.terminal.dispose();
  }
}
