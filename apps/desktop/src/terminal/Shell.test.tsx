import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { FitAddon } from '@xterm/addon-fit';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Args } from '../bridge';
import { emitEvent, installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import type { Agent } from './agents';
import { Shell } from './Shell';
import { createStore, useStore } from '../store';
import { TerminalViews } from './TerminalViews';
import { createTerminalController, type TerminalController, type TerminalState } from './controller';
import { sessionRecordSize } from './sessions';

beforeAll(() => {
  // jsdom has neither; the widget asks for the first, the view observes its area with the second.
  window.matchMedia ??= ((media: string) => ({
    matches: false,
    media,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  window.ResizeObserver = class {
    constructor(private readonly report: () => void) {
      observers.add(this);
    }
    observe() {}
    unobserve() {}
    disconnect() {
      observers.delete(this);
    }
    fire() {
      this.report();
    }
  } as unknown as typeof ResizeObserver;
});

const observers = new Set<{ fire(): void }>();
afterEach(() => vi.restoreAllMocks());

let calls: { cmd: string; args: Args }[];
let live: Map<string, number>;
let shells: TerminalController & TerminalState;
let activeTabId: string | null;
let menu: [boolean, string];

/** Installs the fake bridge and counts the subscriptions that are in place per event name. */
function bridge(extra: Record<string, CommandHandler> = {}) {
  calls = installFakeBridge({
    workspace_path: () => '/home/me/Lumox/org_1',
    shell_spawn: () => null,
    shell_write: () => {
      throw 'shell not found';
    },
    shell_resize: () => null,
    shell_close: () => null,
    ...extra,
  });
  live = new Map();
  const ipc = window.__LUMOX_IPC__!;
  const listen = ipc.listen.bind(ipc);
  ipc.listen = async (event, handler) => {
    const unlisten = await listen(event, handler);
    live.set(event, (live.get(event) ?? 0) + 1);
    return async () => {
      live.set(event, (live.get(event) ?? 0) - 1);
      return unlisten();
    };
  };
}

function Tabs() {
  const [newTabMenu] = useState(() => createStore({ showNewTab: true, newTabStep: 'shell' }));
  const [controller] = useState(() =>
    createTerminalController({
      workspace: () => 'org_1',
      closeNewTabMenu: () => newTabMenu.set({ showNewTab: false, newTabStep: 'pick' }),
    }),
  );
  const state = useStore(controller.store, (s) => s);
  const m = useStore(newTabMenu, (s) => s);
  activeTabId = state.activeTabId;
  menu = [m.showNewTab, m.newTabStep];
  shells = { ...state, ...controller };
  return <TerminalViews terminals={controller} visibleId={state.activeTabId} />;
}

const spawns = () => calls.filter((c) => c.cmd === 'shell_spawn');
const screenText = (id: string) => document.querySelector(`[data-shell-id="${id}"] .xterm-rows`)?.textContent ?? '';

async function open(agent: Agent): Promise<string> {
  let id = '';
  await act(async () => {
    id = (await shells.addShell(agent))!;
  });
  return id;
}

beforeEach(() => bridge());

describe('opening a terminal tab', () => {
  it('subscribes, then starts the agent once in the workspace folder with the default size', async () => {
    // Both subscriptions must be in place before the program can print anything.
    let atSpawn: (number | undefined)[] = [];
    bridge({
      shell_spawn: ({ id }) => {
        atSpawn = [live.get(`shell-data:${id}`), live.get(`shell-exit:${id}`)];
        return null;
      },
    });
    render(
      <StrictMode>
        <Tabs />
      </StrictMode>,
    );
    const id = await open('ollama');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    expect(calls.find((c) => c.cmd === 'workspace_path')?.args).toEqual({ workspace: 'org_1' });
    expect(spawns()[0].args).toEqual({
      id,
      cmd: 'ollama',
      args: ['run', 'llama3.1:latest'],
      cwd: '/home/me/Lumox/org_1',
      cols: 80,
      rows: 24,
    });
    expect(activeTabId).toBe(id);
    expect(menu).toEqual([false, 'pick']);
    expect(atSpawn).toEqual([1, 1]);
    // StrictMode's second mount left exactly one subscription of each kind.
    expect(live.get(`shell-data:${id}`)).toBe(1);
  });

  it('gives two tabs of one agent consecutive ids and separate sessions', async () => {
    render(<Tabs />);
    const first = await open('claude');
    const second = await open('claude');
    expect(Number(second.replace('shell_', ''))).toBe(Number(first.replace('shell_', '')) + 1);
    await waitFor(() => expect(spawns().map((s) => s.args.id)).toEqual([first, second]));
    expect(spawns().map((s) => s.args.cmd)).toEqual(['claude', 'claude']);
  });

  it('starts without a folder when the workspace has none', async () => {
    bridge({
      workspace_path: () => {
        throw 'no $HOME';
      },
    });
    render(<Tabs />);
    await open('cursor');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    expect(spawns()[0].args).toMatchObject({ cmd: 'cursor-agent', args: [], cwd: null });
  });
});

describe('the terminal view', () => {
  it('shows output as sent and a faint exit line', async () => {
    render(<Tabs />);
    const id = await open('codex');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    emitEvent(`shell-data:${id}`, 'hello \x1b[1mworld\x1b[0m');
    emitEvent(`shell-exit:${id}`, 0);
    await waitFor(() => expect(screenText(id)).toContain('hello world'));
    await waitFor(() => expect(screenText(id)).toContain('[process exited with code 0]'));
    const exitRow = [...document.querySelectorAll(`[data-shell-id="${id}"] .xterm-rows > div`)].find((r) =>
      r.textContent?.includes('exited'),
    );
    expect(exitRow?.querySelector('.xterm-dim')).not.toBeNull();
  });

  it("shows the exit line after all of a hidden tab's output, however much of it waits", async () => {
    // The widget is given long output a piece at a time, and a hidden tab's in turns: the exit line
    // must wait behind it rather than go to the widget first.
    render(<Tabs />);
    const a = await open('claude');
    await open('codex');
    await waitFor(() => expect(spawns()).toHaveLength(2));
    emitEvent(`shell-data:${a}`, 'x'.repeat(200_000) + '\r\nlast line of output');
    emitEvent(`shell-exit:${a}`, 0);
    await waitFor(() => expect(screenText(a)).toContain('[process exited with code 0]'));
    expect(screenText(a)).toMatch(/last line of output.*\[process exited with code 0\]/);
  });

  it('reports a program that cannot start in red, with the install hint', async () => {
    bridge({
      shell_spawn: () => {
        throw 'No viable candidates found in PATH "/usr/bin:/bin"';
      },
    });
    render(<Tabs />);
    const id = await open('gemini');
    await waitFor(() => expect(screenText(id)).toContain('✗ failed to start gemini: No viable candidates found in PATH "/usr/bin:/bin"'));
    expect(screenText(id)).toContain('  install gemini and reopen this tab');
    expect(shells.shells.map((s) => s.id)).toEqual([id]);
  });

  it("sends what the widget produces and keeps Control keys from the shell's shortcuts", async () => {
    render(<Tabs />);
    const id = await open('claude');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    const shortcuts: string[] = [];
    const onKey = (e: KeyboardEvent) => shortcuts.push(e.key);
    window.addEventListener('keydown', onKey);
    const field = document.querySelector(`[data-shell-id="${id}"] textarea`)!;
    fireEvent.keyDown(field, { key: 'k', code: 'KeyK', keyCode: 75, ctrlKey: true });
    fireEvent.keyDown(field, { key: 't', code: 'KeyT', keyCode: 84, metaKey: true });
    window.removeEventListener('keydown', onKey);
    await waitFor(() => expect(calls.find((c) => c.cmd === 'shell_write')?.args).toEqual({ id, data: '\x0b' }));
    // Command combinations are not terminal input: they still reach the shell's shortcuts.
    expect(shortcuts).toEqual(['t']);
    expect(calls.filter((c) => c.cmd === 'shell_write')).toHaveLength(1);
  });

  it('takes output in once its widget has parsed it, hidden or not, and lets go of it when the tab closes', async () => {
    // The desktop reads on only as the page takes the text in, so each piece's promise must settle
    // after the widget has parsed it, also in a hidden view, and at once for a view that goes away.
    render(<Tabs />);
    const a = await open('claude');
    const b = await open('codex');
    await waitFor(() => expect(spawns()).toHaveLength(2));
    const [parsed] = emitEvent(`shell-data:${a}`, 'parsed while hidden') as Promise<void>[];
    await parsed;
    await waitFor(() => expect(screenText(a)).toContain('parsed while hidden'));

    // The widget parses on a timer of its own: closed before that, it never parses this piece.
    let settled = false;
    act(() => {
      const pieces = emitEvent(`shell-data:${b}`, 'x'.repeat(1 << 16)) as Promise<void>[];
      void Promise.all(pieces).then(() => (settled = true));
      shells.closeShell(b);
    });
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(settled).toBe(true);
  });

  it('hiding and showing the tab keeps the session: no second start', async () => {
    render(<Tabs />);
    const a = await open('claude');
    const b = await open('codex');
    await waitFor(() => expect(spawns()).toHaveLength(2));
    const view = (id: string) => document.querySelector<HTMLElement>(`[data-shell-id="${id}"]`)!;
    expect(view(a).style.display).toBe('none');
    expect(view(b).style.display).toBe('');
    emitEvent(`shell-data:${a}`, 'while hidden');
    await waitFor(() => expect(screenText(a)).toContain('while hidden'));
    expect(spawns()).toHaveLength(2);
    expect(b).not.toBe(a);
  });
});

describe('following the size', () => {
  it('a tab opened hidden starts at 80 by 24 and sends its real size once it can be measured', async () => {
    render(<Tabs />);
    const id = await open('claude');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    expect(spawns()[0].args).toMatchObject({ cols: 80, rows: 24 });
    // Unmeasured (as jsdom always is): reports send nothing.
    act(() => observers.forEach((o) => o.fire()));
    expect(calls.filter((c) => c.cmd === 'shell_resize')).toHaveLength(0);
    // The cell measurement is what jsdom cannot give; once the area has a size, the widget proposes one.
    vi.spyOn(FitAddon.prototype, 'proposeDimensions').mockReturnValue({ cols: 132, rows: 41 });
    act(() => observers.forEach((o) => o.fire()));
    expect(calls.filter((c) => c.cmd === 'shell_resize').map((c) => c.args)).toEqual([{ id, cols: 132, rows: 41 }]);
  });

  it('a hidden area whose cell is measured but whose size is not still starts at 80 by 24', async () => {
    // What a real webview gives for an area that is not displayed: the cell has a size, the area none.
    vi.spyOn(FitAddon.prototype, 'proposeDimensions').mockReturnValue({ cols: NaN, rows: NaN });
    render(<Tabs />);
    await open('claude');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    expect(spawns()[0].args).toMatchObject({ cols: 80, rows: 24 });
    act(() => observers.forEach((o) => o.fire()));
    expect(calls.filter((c) => c.cmd === 'shell_resize')).toHaveLength(0);
  });
});

describe('closing terminal tabs', () => {
  it('closing the active one of three activates the last remaining tab and ends its session', async () => {
    render(<Tabs />);
    const [a, b, c] = [await open('claude'), await open('codex'), await open('ollama')];
    await waitFor(() => expect(spawns()).toHaveLength(3));
    act(() => shells.closeShell(b));
    act(() => shells.closeShell(c));
    expect(activeTabId).toBe(a);
    expect(calls.filter((x) => x.cmd === 'shell_close').map((x) => x.args)).toEqual([{ id: b }, { id: c }]);
    await waitFor(() => expect(live.get(`shell-data:${c}`)).toBe(0));
    expect(live.get(`shell-exit:${c}`)).toBe(0);
    expect(document.querySelector(`[data-shell-id="${c}"]`)).toBeNull();

    act(() => shells.closeShell(a));
    expect(activeTabId).toBeNull();
  });

  it('closing the middle tab while the last is active leaves the last active', async () => {
    render(<Tabs />);
    const [, b, c] = [await open('claude'), await open('codex'), await open('ollama')];
    act(() => shells.closeShell(b));
    expect(activeTabId).toBe(c);
  });

  it('a view removed while subscribing leaves no subscription and starts nothing', async () => {
    const { unmount } = render(<Shell id="shell_gone" agent="claude" label="claude" cwd={null} visible />);
    unmount();
    await act(async () => {});
    expect(live.get('shell-data:shell_gone') ?? 0).toBe(0);
    expect(live.get('shell-exit:shell_gone') ?? 0).toBe(0);
    expect(spawns()).toHaveLength(0);
  });

  it('a session whose tab closed while it was starting is closed again once it exists', async () => {
    let finish!: () => void;
    bridge({ shell_spawn: () => new Promise<null>((r) => (finish = () => r(null))) });
    render(<Tabs />);
    const id = await open('claude');
    await waitFor(() => expect(spawns()).toHaveLength(1));
    act(() => shells.closeShell(id));
    await act(async () => finish());
    await waitFor(() => expect(calls.filter((x) => x.cmd === 'shell_close')).toHaveLength(2));
  });

  it('twenty tabs opened and closed, started or still starting, leave no widget, subscription or record', async () => {
    const pending: (() => void)[] = [];
    bridge({
      shell_spawn: ({ id }) => (Number(String(id).split('_')[1]) % 2 ? null : new Promise<null>((r) => pending.push(() => r(null)))),
    });
    const before = sessionRecordSize();
    render(<Tabs />);
    for (let i = 0; i < 20; i++) {
      const id = await open('claude');
      await waitFor(() => expect(spawns().some((c) => c.args.id === id)).toBe(true));
      act(() => shells.closeShell(id));
    }
    await act(async () => pending.splice(0).forEach((finish) => finish()));
    await waitFor(() => expect([...live.values()].every((n) => n === 0)).toBe(true));
    expect(document.querySelectorAll('.xterm')).toHaveLength(0);
    expect(sessionRecordSize()).toBe(before);
  });
});
