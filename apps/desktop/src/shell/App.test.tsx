import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import { storedSession } from '../test/auth';
import { emitEvent, installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import App from './App';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

const models = [
  { name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' },
  { name: 'claude-opus-4-20250514', size: 0, family: 'claude', provider: 'anthropic' },
];
const projects = [
  {
    id: 'p1',
    name: 'Engine',
    slug: 'engine',
    description: null,
    instructions: null,
    knowledge: null,
    color: null,
    created_at: 1,
    updated_at: null,
  },
];

function daemon(over: Record<string, CommandHandler> = {}) {
  return installFakeBridge({
    auth_load: () => storedSession(),
    auth_store: () => null,
    auth_clear: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => models,
    list_chats: () => [{ id: 'c1', title: 'Hello', created_at: 1, model: 'llama3.1:latest' }],
    list_projects: () => projects,
    shell_close: () => null,
    ...over,
  });
}

function renderApp() {
  return render(
    <AuthProvider>
      <App />
    </AuthProvider>,
  );
}

describe('App', () => {
  it('shows the sign-in screen when nothing is stored', async () => {
    daemon({ auth_load: () => null });
    renderApp();
    expect(await screen.findByText('Sign in to Lumox')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Continue' })).toBeEnabled();
  });

  it('loads the workspace lists with the workspace id once the daemon answers', async () => {
    const calls = daemon();
    renderApp();
    expect(await screen.findByText('Engine')).toBeInTheDocument();
    expect(screen.getAllByText('Analytical Engines').length).toBeGreaterThan(0);
    for (const cmd of ['list_models', 'list_chats', 'list_projects'])
      expect(calls.find((c) => c.cmd === cmd)?.args).toEqual({ workspace: 'org_1' });
    expect(screen.getByText('Ada Lovelace')).toBeInTheDocument();
    expect(screen.getByText('ada@example.org')).toBeInTheDocument();
  });

  it('renders every page from the page table and keeps Home for the chat area', async () => {
    daemon();
    renderApp();
    await screen.findByText('Engine');
    const side = document.querySelector('.side') as HTMLElement;
    // The sidebar's sections, and the page entries under each in the table's order.
    const listed = Array.from(side.querySelectorAll('.section-label, .nav-item.muted')).map((el) =>
      el.classList.contains('nav-item') ? el.lastElementChild?.textContent : `# ${el.textContent}`,
    );
    expect(listed).toEqual([
      '# Projects',
      '# Skills',
      'Agent Skills',
      'Marketplace',
      '# Automation',
      'Connectors',
      'Gateways',
      'Schedules',
      '# Agents',
    ]);
    const cases: [string, string][] = [
      ['Agent Skills', 'Agent Skills'],
      ['Marketplace', 'Marketplace'],
      ['Connectors', 'Connectors'],
      ['Gateways', 'Gateways'],
      ['Schedules', 'Schedules'],
    ];
    for (const [entry, title] of cases) {
      fireEvent.click(within(side).getByRole('button', { name: entry }));
      // The catalogue pages' module is loaded the first time one is shown.
      expect(await screen.findByRole('heading', { level: 1, name: title })).toBeInTheDocument();
      expect(within(side).getByRole('button', { name: entry })).toHaveClass('active');
    }
    fireEvent.click(within(side).getByRole('button', { name: 'Projects' }));
    expect(screen.getByRole('heading', { level: 1, name: 'Projects' })).toBeInTheDocument();
    fireEvent.click(within(side).getByRole('button', { name: 'Home' }));
    expect(screen.getByRole('heading', { level: 1, name: 'What can I help with?' })).toBeInTheDocument();
  });

  it('boots again for the workspace of a new sign-in in the same page', async () => {
    const projectsOf: Record<string, typeof projects> = { org_1: projects, org_2: [{ ...projects[0], id: 'p2', name: 'Loom' }] };
    const calls = daemon({
      list_projects: (a) => projectsOf[a.workspace as string],
      'plugin:opener|open_url': () => null,
      auth_exchange_code: () => ({
        access_token: 'a.b.c',
        refresh_token: 'r',
        user: { id: 'u2', first_name: 'Grace' },
        organization_id: 'org_2',
      }),
      auth_ensure_org: () => ({ organization_id: 'org_2', name: 'Compilers', created: false }),
    });
    renderApp();
    await screen.findByText('Engine');
    fireEvent.click(screen.getByText('Ada Lovelace'));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' })));
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Continue' })));
    await waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:opener|open_url')).toBe(true));
    const state = new URL(calls.find((c) => c.cmd === 'plugin:opener|open_url')!.args.url as string).searchParams.get('state');
    await act(async () => emitEvent('deep-link', `lumox://callback?code=k&state=${state}`));
    expect(await screen.findByText('Loom')).toBeInTheDocument();
    expect(screen.queryByText('Engine')).toBeNull();
    expect(screen.getAllByText('Compilers').length).toBeGreaterThan(0);
    expect(calls.filter((c) => c.cmd === 'list_projects').map((c) => c.args.workspace)).toContain('org_2');
  });

  it('signs out from the user menu back to the sign-in screen', async () => {
    const calls = daemon();
    renderApp();
    await screen.findByText('Engine');
    fireEvent.click(screen.getByText('Ada Lovelace'));
    await act(async () => {
      fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    });
    expect(await screen.findByText('Sign in to Lumox')).toBeInTheDocument();
    expect(calls.some((c) => c.cmd === 'auth_clear')).toBe(true);
  });
});
