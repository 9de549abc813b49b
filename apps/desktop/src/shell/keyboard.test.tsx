// The signed-in layout driven by keys alone: the tab list and the Agents list move the focus with
// the arrow keys and keep one Tab stop, the menus take the focus when they open and give it back
// when they close.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import { storedSession } from '../test/auth';
import { installFakeBridge } from '../test/fakeBridge';
import { nextItem } from '../ui/roving';
import App from './App';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

async function renderSignedIn() {
  const calls = installFakeBridge({
    auth_load: () => storedSession(),
    auth_store: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => [{ name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' }],
    list_chats: () => [],
    list_projects: () => [],
    workspace_path: () => '/tmp/ws',
    shell_spawn: () => null,
    shell_close: () => null,
    shell_resize: () => null,
  });
  render(
    <AuthProvider>
      <App />
    </AuthProvider>,
  );
  await screen.findByText('No projects yet.');
  await waitFor(() => expect(calls.some((c) => c.cmd === 'list_projects')).toBe(true));
  await act(async () => {});
  return calls;
}

const focused = () => document.activeElement as HTMLElement;
const press = (key: string, mods: KeyboardEventInit = {}) => fireEvent.keyDown(focused(), { key, ...mods });

/** Opens a terminal tab through the new-tab menu with keys alone. */
async function openShellByKeys(agentIndex: number) {
  press('t', { ctrlKey: true });
  expect(focused()).toHaveTextContent('Chat');
  press('ArrowDown');
  expect(focused()).toHaveTextContent('Shell');
  fireEvent.click(focused());
  // The step's first option, past the back button.
  expect(focused()).toHaveTextContent('claude');
  for (let i = 0; i < agentIndex; i++) press('ArrowDown');
  await act(async () => fireEvent.click(focused()));
}

it('moves through the menu and the tab list by keys, with one Tab stop on the active tab', async () => {
  await renderSignedIn();
  const composer = screen.getByPlaceholderText('Send a message');
  composer.focus();
  await openShellByKeys(0);
  // The terminal took the composer's place: the focus goes to the new tab.
  expect(screen.queryByRole('menu')).toBeNull();
  expect(composer).not.toBeInTheDocument();
  expect(focused()).toBe(screen.getByRole('tab', { name: 'claude' }));
  await openShellByKeys(1);
  // The tab that had the focus still stands: it gets the focus back.
  expect(focused()).toBe(screen.getByRole('tab', { name: 'claude' }));

  const tabs = screen.getAllByRole('tab');
  expect(tabs.map((t) => t.textContent)).toEqual(['claude', 'codex']);
  expect(tabs.map((t) => t.getAttribute('aria-selected'))).toEqual(['false', 'true']);
  // The focused tab is the list's one Tab stop, also when another is the active one.
  expect(tabs.map((t) => t.tabIndex)).toEqual([0, -1]);

  tabs[1].focus();
  press('ArrowRight');
  expect(focused()).toBe(tabs[0]);
  tabs[1].focus();
  press('ArrowLeft');
  expect(focused()).toBe(tabs[0]);
  expect(tabs.map((t) => t.tabIndex)).toEqual([0, -1]);
  // Moving the focus shows nothing yet; Enter does.
  expect(tabs[0]).toHaveAttribute('aria-selected', 'false');
  fireEvent.click(focused());
  expect(screen.getAllByRole('tab')[0]).toHaveAttribute('aria-selected', 'true');

  // The sidebar's Agents rows: one Tab stop, the arrow keys move up and down, Enter shows a row.
  const rows = () => Array.from(document.querySelectorAll<HTMLElement>('.recents .chat-row-main'));
  expect(rows().map((r) => [r.textContent, r.tabIndex])).toEqual([
    ['claude', 0],
    ['codex', -1],
  ]);
  rows()[0].focus();
  press('ArrowDown');
  expect(focused()).toBe(rows()[1]);
  fireEvent.click(focused());
  expect(screen.getAllByRole('tab')[1]).toHaveAttribute('aria-selected', 'true');
  expect(rows().map((r) => r.getAttribute('aria-current'))).toEqual([null, 'page']);

  screen.getAllByRole('tab')[0].focus();
  press('Delete');
  expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['codex']);
});

it('Escape closes the user menu and the command menu, and the focus returns to where it was', async () => {
  await renderSignedIn();
  const userRow = screen.getByText('Ada Lovelace').closest('button') as HTMLElement;
  userRow.focus();
  fireEvent.click(userRow);
  expect(focused()).toHaveAttribute('role', 'menuitem');
  expect(focused()).toHaveTextContent('Account');
  press('ArrowUp');
  expect(focused()).toHaveTextContent('Sign out');
  press('Escape');
  expect(document.querySelector('.user-menu')).toBeNull();
  expect(focused()).toBe(userRow);

  press('k', { ctrlKey: true });
  expect(focused()).toHaveClass('cmd-input');
  press('Escape');
  expect(document.querySelector('.cmd-overlay')).toBeNull();
  expect(focused()).toBe(userRow);
});

it.each([
  ['ArrowRight', 'horizontal', 1, 2],
  ['ArrowRight', 'horizontal', 2, 0],
  ['ArrowLeft', 'horizontal', 0, 2],
  ['ArrowDown', 'vertical', 0, 1],
  ['ArrowUp', 'vertical', 0, 2],
  ['Home', 'vertical', 2, 0],
  ['End', 'horizontal', 0, 2],
  ['ArrowDown', 'horizontal', 0, null],
  ['ArrowRight', 'vertical', 0, null],
] as const)('%s in a %s group moves from item %i to %s', (key, orientation, from, to) => {
  const all = [0, 1, 2].map(() => document.createElement('button'));
  const moved = nextItem(all, all[from], key, orientation);
  expect(moved === null ? null : all.indexOf(moved as HTMLButtonElement)).toBe(to);
});
