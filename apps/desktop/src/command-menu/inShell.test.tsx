// The command menu and the catalogue pages as the signed-in window shows them.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import App from '../shell/App';
import { storedSession } from '../test/auth';
import { installFakeBridge } from '../test/fakeBridge';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

const CHATS = [
  { id: 'c1', title: 'Hello there', created_at: 2, model: 'llama3.1:latest' },
  { id: 'c2', title: 'Quarterly plan', created_at: 1, model: 'llama3.1:latest' },
];

async function signedInWindow() {
  const calls = installFakeBridge({
    auth_load: () => storedSession(),
    auth_store: () => null,
    auth_clear: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => [{ name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' }],
    list_chats: () => CHATS,
    list_projects: () => [],
    list_skills: () => [],
    get_chat: (a) => ({ ...CHATS.find((c) => c.id === a.id)!, messages: [] }),
    shell_close: () => null,
  });
  render(
    <AuthProvider>
      <App />
    </AuthProvider>,
  );
  await screen.findByText('No projects yet.');
  // Keys sent before the boot has applied the lists can go unnoticed: wait for the boot's end.
  await waitFor(() => expect(calls.some((c) => c.cmd === 'list_projects')).toBe(true));
  await act(async () => {});
  return calls;
}

const menu = () => document.querySelector('.cmd-palette') as HTMLElement | null;
const field = () => screen.getByPlaceholderText('Type a command or search…');
const pageTitle = () => document.querySelector('.page h1')?.textContent ?? null;
const ctrlK = () => fireEvent.keyDown(window, { key: 'k', ctrlKey: true });

describe('the command menu in the window', () => {
  it('opens with Ctrl+K, jumps to a page, and reopens from "Start" empty and focused', async () => {
    await signedInWindow();
    expect(menu()).toBeNull();
    ctrlK();
    expect(field()).toHaveFocus();
    expect(within(menu()!).getByText('Hello there')).toBeInTheDocument();
    fireEvent.change(field(), { target: { value: 'proj' } });
    fireEvent.click(within(menu()!).getByRole('button', { name: 'Projects' }));
    expect(menu()).toBeNull();
    expect(pageTitle()).toBe('Projects');
    fireEvent.click(screen.getByText('Start'));
    expect(field()).toHaveValue('');
    expect(field()).toHaveFocus();
  });

  it('empties the query on Ctrl+K while open and closes on Escape anywhere', async () => {
    await signedInWindow();
    ctrlK();
    fireEvent.change(field(), { target: { value: 'zzz' } });
    expect(screen.getByText('No results')).toBeInTheDocument();
    ctrlK();
    expect(field()).toHaveValue('');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(menu()).toBeNull();
  });

  it('opens a recent chat as the active tab and starts a new chat with Enter', async () => {
    await signedInWindow();
    ctrlK();
    fireEvent.change(field(), { target: { value: 'quarterly' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(menu()).not.toBeNull();
    fireEvent.click(within(menu()!).getByText('Quarterly plan'));
    expect(menu()).toBeNull();
    const tabs = () => Array.from(document.querySelectorAll('.tab-bar .tab'));
    expect(tabs()).toHaveLength(1);
    expect(tabs()[0]).toHaveClass('active');
    await act(async () => {});

    ctrlK();
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(menu()).toBeNull();
    // A new chat leaves the opened chat's tab in place but no longer on show.
    expect(tabs()).toHaveLength(1);
    expect(tabs()[0]).not.toHaveClass('active');
  });

  it('shows a catalogue page afresh each time it is chosen', async () => {
    const calls = await signedInWindow();
    const before = calls.length;
    ctrlK();
    fireEvent.change(field(), { target: { value: 'market' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    // The catalogue pages' module is loaded the first time one is shown.
    await waitFor(() => expect(pageTitle()).toBe('Marketplace'));
    fireEvent.change(screen.getByPlaceholderText('Search skills…'), { target: { value: 'seo' } });
    ctrlK();
    fireEvent.change(field(), { target: { value: 'connect' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    await waitFor(() => expect(pageTitle()).toBe('Connectors'));
    ctrlK();
    fireEvent.change(field(), { target: { value: 'marketplace' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(screen.getByPlaceholderText('Search skills…')).toHaveValue('');
    // The catalogues are fixed: showing them asks nothing of the desktop or the daemon.
    expect(calls.slice(before)).toEqual([]);
  });
});
