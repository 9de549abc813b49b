import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeBridge } from '../test/fakeBridge';
import { KNOWN_TOOLS, SettingsPage } from './SettingsPage';
import { SHIPPED_ICONS } from '../test/icons';

type Answer = { installed: boolean; version: string | null } | 'fail';

/** Every detect_tool call waits until the test answers it, so the order of arrival is chosen. */
function pendingTools() {
  const waiting = new Map<string, ((a: Answer) => void)[]>();
  const calls = installFakeBridge({
    detect_tool: (args) =>
      new Promise((resolve, reject) => {
        const b = String(args.binary);
        waiting.set(b, [
          ...(waiting.get(b) ?? []),
          (a) => (a === 'fail' ? reject('error sending request') : resolve({ name: b, ...a, path: null })),
        ]);
      }),
    'plugin:opener|open_url': () => null,
  });
  const answer = async (binary: string, a: Answer) => {
    await act(async () => waiting.get(binary)!.shift()!(a));
  };
  return { calls, answer };
}

const rows = () =>
  screen
    .getAllByTestId('tool-row')
    .map((r) => [r.querySelector('.setting-label')!.textContent, r.querySelector('.setting-badge')!.textContent]);

describe('agents and runtimes', () => {
  it('has a picture in the built front end for every tool', () => {
    const missing = KNOWN_TOOLS.map((t) => t.icon).filter((icon) => !SHIPPED_ICONS.has(icon));
    expect(missing).toEqual([]);
  });

  it('asks for all 19 tools at once and lists them checking, in table order', () => {
    const { calls } = pendingTools();
    render(<SettingsPage />);
    expect(calls.map((c) => c.args.binary)).toEqual(KNOWN_TOOLS.map((t) => t.binary));
    expect(rows()).toEqual(KNOWN_TOOLS.map((t) => [t.name, 'Checking…']));
  });

  it('groups installed, checking and not found, each in table order, as answers arrive', async () => {
    const { answer } = pendingTools();
    render(<SettingsPage />);
    await answer('gh', { installed: true, version: 'gh version 2.46.0' });
    await answer('ollama', { installed: true, version: null });
    await answer('lms', { installed: false, version: null });
    await answer('claude', 'fail');
    const r = rows();
    expect(r.slice(0, 2)).toEqual([
      ['Ollama', 'Installed'],
      ['GitHub Copilot', 'Installed'],
    ]);
    expect(r.slice(-2)).toEqual([
      ['LM Studio', 'Not found'],
      ['Claude Code', 'Not found'],
    ]);
    expect(r[2]).toEqual(['Codex', 'Checking…']);
    // A version replaces the description; without one the description stays.
    expect(screen.getByText('gh version 2.46.0')).toBeInTheDocument();
    expect(screen.getByText('Local model runtime')).toBeInTheDocument();
  });

  it.each([
    ['code', ['Claude Code', 'Codex']],
    ['gh', ['GitHub Copilot']],
    ['OLLAMA', ['Ollama']],
  ])('the filter %o lists %o', (text, names) => {
    pendingTools();
    render(<SettingsPage />);
    fireEvent.change(screen.getByPlaceholderText('Filter agents…'), { target: { value: text } });
    expect(rows().map((r) => r[0])).toEqual(names);
  });

  it('Refresh returns every tool to checking and asks again; a late earlier answer still counts', async () => {
    const { calls, answer } = pendingTools();
    render(<SettingsPage />);
    await answer('ollama', { installed: true, version: '0.5.1' });
    fireEvent.click(screen.getByTitle('Refresh'));
    expect(calls).toHaveLength(38);
    expect(rows()[0]).toEqual(['Ollama', 'Checking…']);
    await answer('codex', { installed: true, version: null });
    expect(rows()[0]).toEqual(['Codex', 'Installed']);
  });

  it('ignores answers that arrive after the page has closed', async () => {
    const { answer } = pendingTools();
    const errors = vi.spyOn(console, 'error');
    const { unmount } = render(<SettingsPage />);
    unmount();
    await answer('ollama', { installed: true, version: null });
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('general and about', () => {
  it('shows the fixed facts and the links, the mail link through the system', async () => {
    const { calls } = pendingTools();
    render(<SettingsPage />);
    expect(screen.getByText('~/.lumox')).toHaveClass('setting-path');
    expect(screen.getByText('47821')).toHaveClass('setting-path');
    expect(screen.getByText('GitHub Issues').closest('a')).toHaveAttribute('target', '_blank');
    for (const label of ['Terms', 'Privacy']) expect(screen.getByText(label)).toHaveAttribute('target', '_blank');
    expect(document.querySelector('.settings-version')!.textContent).toMatch(/^v1\.2\.3-test · /);
    const mail = screen.getByText(/^support@/).closest('a')!;
    expect(mail).not.toHaveAttribute('target');
    fireEvent.click(mail);
    await act(async () => {});
    expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual([mail.getAttribute('href')]);
  });
});
