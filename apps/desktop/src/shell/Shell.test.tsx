import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import { storedSession } from '../test/auth';
import { installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import App from './App';
import { shownWorkspaceName, userInfo } from './model';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

const models = [
  { name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' },
  { name: 'claude-opus-4-20250514', size: 0, family: 'claude', provider: 'anthropic' },
];

let bridgeCalls: { cmd: string }[] = [];

function signedIn(over: Record<string, CommandHandler> = {}, session = storedSession()) {
  return (bridgeCalls = installFakeBridge({
    auth_load: () => session,
    auth_store: () => null,
    auth_clear: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => models,
    list_chats: () => [{ id: 'c1', title: 'Hello there', created_at: 1, model: 'llama3.1:latest' }],
    list_projects: () => [],
    shell_close: () => null,
    ...over,
  }));
}

async function renderShell() {
  render(
    <AuthProvider>
      <App />
    </AuthProvider>,
  );
  await screen.findByText('No projects yet.');
  // Shortcuts sent before the boot has applied the lists can go unnoticed: wait for the boot's end,
  // which is once the project list has been asked for and its answer applied.
  await waitFor(() => expect(bridgeCalls.some((c) => c.cmd === 'list_projects')).toBe(true));
  await act(async () => {});
  return { side: document.querySelector('.side') as HTMLElement, app: document.querySelector('.app') as HTMLElement };
}

const key = (k: string, mods: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key: k, ...mods });

describe('derived user values', () => {
  it.each([
    [null, 'Ada', "Ada's Workspace"],
    [null, '  Ada  ', "Ada's Workspace"],
    [null, '', 'My Workspace'],
    [null, null, 'My Workspace'],
    ['Engines', 'Ada', 'Engines'],
  ])('workspace name %j with first name %j is %s', (ws, first, name) => {
    expect(shownWorkspaceName(ws, first)).toBe(name);
  });

  it('joins first and last name, leaving out empty ones', () => {
    expect(userInfo({ first_name: 'Ada', last_name: '' }).fullName).toBe('Ada');
    expect(userInfo({ last_name: 'Lovelace' }).fullName).toBe('Lovelace');
    expect(userInfo(null)).toEqual({ firstName: null, fullName: null, picture: null, email: null });
  });
});

describe('what the window shows', () => {
  it('shows "Loading…" until the restore ends', async () => {
    let release!: (v: unknown) => void;
    installFakeBridge({ auth_load: () => new Promise((r) => (release = r)) });
    render(
      <AuthProvider>
        <App />
      </AuthProvider>,
    );
    expect(await screen.findByText('Loading…')).toBeInTheDocument();
    await act(async () => release(null));
    expect(await screen.findByText('Sign in to Lumox')).toBeInTheDocument();
  });

  it('shows the daemon failure in the footer once the wait gives up, and the user row falls back to the e-mail name', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      signedIn(
        {
          daemon_version: () => {
            throw 'error sending request for url (http://127.0.0.1:47821/version)';
          },
        },
        storedSession({ user: { id: 'u9', email: 'grace@example.org' }, organizationName: null }),
      );
      render(
        <AuthProvider>
          <App />
        </AuthProvider>,
      );
      expect(await screen.findByText('Starting daemon…')).toBeInTheDocument();
      expect(screen.getByText('grace')).toBeInTheDocument();
      expect(screen.getAllByText('My Workspace').length).toBeGreaterThan(0);
      expect(document.querySelector('.avatar')).toHaveTextContent('G');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(61_000);
      });
      expect(screen.getByText('error sending request for url (http://127.0.0.1:47821/version)')).toHaveClass('footer-note', 'err');
      expect(screen.queryByText('Starting daemon…')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the signed-in layout', () => {
  it('opens the new-tab menu, walks its steps and keeps the step when reopened', async () => {
    signedIn();
    await renderShell();
    const plus = screen.getByTitle('New tab (⌘T)');
    fireEvent.click(plus);
    expect(screen.getByText('What do you want to open?')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Shell'));
    expect(screen.getByText('Pick an agent')).toBeInTheDocument();
    expect(
      screen
        .getAllByRole('menuitem')
        .filter((b) => b.classList.contains('tab-option'))
        .map((b) => b.textContent),
    ).toEqual(['claudeClaude Code shell', 'codexOpenAI Codex shell', 'geminiGemini shell', 'cursorCursor agent', 'ollamaOllama CLI']);
    fireEvent.click(plus);
    expect(screen.queryByText('Pick an agent')).toBeNull();
    fireEvent.click(plus);
    expect(screen.getByText('Pick an agent')).toBeInTheDocument();
    fireEvent.click(screen.getByTitle('Back'));
    fireEvent.click(screen.getByText('Chat'));
    expect(screen.getByRole('menuitem', { name: 'llama3.1:latest' })).toBeInTheDocument();
    // A press outside the menu closes it.
    fireEvent.mouseDown(document.body);
    expect(screen.queryByText('Pick a model')).toBeNull();
  });

  it('opens the menu at "pick" from the Agents section', async () => {
    signedIn();
    const { side } = await renderShell();
    key('t', { ctrlKey: true });
    fireEvent.click(screen.getByText('Shell'));
    key('Escape');
    fireEvent.click(within(side).getByTitle('New agent'));
    expect(screen.getByText('What do you want to open?')).toBeInTheDocument();
  });

  it('closes the menu and returns it to "pick" when an agent is started from it', async () => {
    signedIn();
    await renderShell();
    key('t', { metaKey: true });
    fireEvent.click(screen.getByText('Shell'));
    fireEvent.click(screen.getByText('Claude Code shell'));
    expect(screen.queryByText('Pick an agent')).toBeNull();
    key('t', { metaKey: true });
    expect(screen.getByText('What do you want to open?')).toBeInTheDocument();
  });

  it('toggles the sidebar with the shortcut and the buttons', async () => {
    signedIn();
    const { app, side } = await renderShell();
    key('\\', { metaKey: true });
    expect(app).toHaveClass('side-closed');
    expect(side).toHaveAttribute('inert');
    // The sections keep their content while closed.
    expect(within(side).getByText('No projects yet.')).toBeInTheDocument();
    fireEvent.click(screen.getByTitle('Open sidebar (⌘\\)'));
    expect(app).not.toHaveClass('side-closed');
    fireEvent.click(within(side).getByTitle('⌘\\'));
    expect(app).toHaveClass('side-closed');
  });

  it('routes the user menu entries to their views, with Account and Settings alike', async () => {
    signedIn();
    const { side } = await renderShell();
    const cases: [string, string][] = [
      ['Account', 'Settings'],
      ['Workspace settings', 'Workspace Settings'],
      ['Settings', 'Settings'],
    ];
    for (const [entry, heading] of cases) {
      fireEvent.click(within(side).getByText('Ada Lovelace'));
      fireEvent.click(within(document.querySelector('.user-menu') as HTMLElement).getByText(entry));
      expect(screen.getByRole('heading', { level: 1, name: heading })).toBeInTheDocument();
      expect(document.querySelector('.user-menu')).toBeNull();
    }
  });

  it('selects the workspace settings from the rail with its tooltip', async () => {
    signedIn();
    await renderShell();
    fireEvent.click(screen.getByTitle('Analytical Engines — workspace settings'));
    expect(screen.getByRole('heading', { level: 1, name: 'Workspace Settings' })).toBeInTheDocument();
  });
});

describe('update check', () => {
  afterEach(() => vi.restoreAllMocks());
  const update = { rid: 7, currentVersion: '0.0.2', version: '0.0.3', date: null, body: null, rawJson: {} };

  async function openCheck(over: Record<string, CommandHandler>) {
    const calls = signedIn(over);
    const { side } = await renderShell();
    fireEvent.click(within(side).getByText('Ada Lovelace'));
    await act(async () => {
      fireEvent.click(screen.getByText('Check for updates'));
      await new Promise((r) => setTimeout(r, 0));
    });
    return calls;
  }

  it('says so when there is nothing new', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    await openCheck({ 'plugin:updater|check': () => null });
    await waitFor(() => expect(alert).toHaveBeenCalledWith("You're on the latest version."));
  });

  it('installs and restarts only when confirmed', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const calls = await openCheck({
      'plugin:updater|check': () => update,
      'plugin:updater|download_and_install': () => null,
      'plugin:process|restart': () => null,
    });
    await waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:process|restart')).toBe(true));
    expect(confirm).toHaveBeenCalledWith('Lumox 0.0.3 is available (you have 0.0.2). Install and restart?');
    expect(calls.find((c) => c.cmd === 'plugin:updater|download_and_install')!.args.rid).toBe(7);
  });

  it('does nothing more when declined', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    const calls = await openCheck({ 'plugin:updater|check': () => update });
    await new Promise((r) => setTimeout(r, 10));
    expect(calls.some((c) => c.cmd === 'plugin:updater|download_and_install')).toBe(false);
  });

  it('reports any failure behind a fixed text', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await openCheck({
      'plugin:updater|check': () => update,
      'plugin:updater|download_and_install': () => {
        throw 'signature verification failed';
      },
    });
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Update check failed: signature verification failed'));
  });
});
