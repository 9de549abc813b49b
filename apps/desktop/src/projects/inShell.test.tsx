// The New project dialog and the projects page as the signed-in window shows them.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import type { Project } from '../records';
import App from '../shell/App';
import { storedSession } from '../test/auth';
import { installFakeBridge } from '../test/fakeBridge';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

function signedIn() {
  let projects: Project[] = [];
  const calls = installFakeBridge({
    auth_load: () => storedSession(),
    auth_store: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => [],
    list_chats: () => [],
    list_projects: () => projects,
    create_project: (a) => {
      const p: Project = {
        id: 'p1',
        name: String(a.name),
        slug: null,
        description: null,
        instructions: null,
        knowledge: null,
        color: '#6366f1',
        created_at: 1_700_000_000,
        updated_at: null,
      };
      projects = [p, ...projects];
      return p;
    },
  });
  return calls;
}

async function renderShell(calls: { cmd: string }[]) {
  render(
    <AuthProvider>
      <App />
    </AuthProvider>,
  );
  await screen.findByText('No projects yet.');
  // The boot is over once the project list has been asked for and its answer applied.
  await waitFor(() => expect(calls.some((c) => c.cmd === 'list_projects')).toBe(true));
  await act(async () => {});
  return document.querySelector('.side') as HTMLElement;
}

describe('the New project dialog in the signed-in window', () => {
  it('creates a project from the sidebar and shows it on the projects page', async () => {
    const calls = signedIn();
    const side = await renderShell(calls);
    fireEvent.click(within(side).getByTitle('New project'));
    fireEvent.change(screen.getByPlaceholderText('Project name'), { target: { value: ' Launch ' } });
    await act(async () => {
      fireEvent.click(screen.getByText('Create'));
    });
    expect(screen.queryByPlaceholderText('Project name')).toBeNull();
    expect(screen.getByRole('heading', { level: 1, name: 'Projects' })).toBeInTheDocument();
    expect(document.querySelector('.project-list')).toHaveTextContent('Launch');
    expect(calls.find((c) => c.cmd === 'create_project')!.args).toEqual({ workspace: 'org_1', name: 'Launch' });
    // The sidebar lists the new project too, and opening its card shows the detail.
    expect(within(side).getByText('Launch')).toBeInTheDocument();
    fireEvent.click(within(document.querySelector('.project-list') as HTMLElement).getByText('Launch'));
    expect(screen.getByText('No instructions yet.')).toBeInTheDocument();
  });
});
