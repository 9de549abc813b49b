import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useMemo, useState } from 'react';
import type { Project } from '../records';
import { installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import { projectActions } from './actions';
import { NewProjectDialog } from './NewProjectDialog';
import { createdDate } from './format';
import { ProjectsPage } from './ProjectsPage';

const WS = 'org_1';

function project(over: Partial<Project> & { id: string; name: string }): Project {
  return {
    slug: null,
    description: null,
    instructions: null,
    knowledge: null,
    color: '#f97316',
    created_at: 1_700_000_000,
    updated_at: null,
    ...over,
  };
}

/** The shell's side of the page: it owns the list and wires the page's callbacks to it. */
function Harness({ initial, onNew = () => {} }: { initial: Project[]; onNew?: () => void }) {
  const [projects, setProjects] = useState(initial);
  const actions = useMemo(() => projectActions(WS, (f) => setProjects(f)), []);
  return <ProjectsPage workspace={WS} projects={projects} onNew={onNew} {...actions} />;
}

/** A fake daemon behind the project commands, holding its projects in memory. */
function daemon(start: Project[], over: Record<string, CommandHandler> = {}) {
  let list = [...start];
  const calls = installFakeBridge({
    list_projects: () => list,
    update_project: (a) => {
      const i = list.findIndex((p) => p.id === a.id);
      list[i] = { ...list[i], ...(a.patch as object) };
      return list[i];
    },
    delete_project: (a) => {
      list = list.filter((p) => p.id !== a.id);
      return null;
    },
    open_project_folder: () => null,
    ...over,
  });
  return { calls, sent: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

const alpha = project({ id: 'p1', name: 'Alpha Launch', instructions: 'Be brief.' });
const beta = project({ id: 'p2', name: 'beta', color: null, description: 'launch notes' });

async function openDetail(name: string) {
  fireEvent.click(screen.getByText(name));
  await screen.findByText('Back to projects');
}

let alerts: string[];
beforeEach(() => {
  alerts = [];
  vi.spyOn(window, 'alert').mockImplementation((t) => void alerts.push(String(t)));
});

describe('project list', () => {
  it.each([
    ['', [], ['No projects yet.']],
    ['zzz', [alpha], ['No projects match your search.']],
    ['LAUNCH', [alpha, beta], ['Alpha Launch']],
    ['', [alpha, beta], ['Alpha Launch', 'beta']],
  ])('search %o over %#', (search, projects, shown) => {
    daemon(projects);
    render(<Harness initial={projects} />);
    fireEvent.change(screen.getByPlaceholderText('Search projects…'), { target: { value: search } });
    for (const text of shown) expect(screen.getByText(text)).toBeInTheDocument();
    // Only the name is searched: beta's description holds "launch" but it is not found.
    if (search === 'LAUNCH') expect(screen.queryByText('beta')).toBeNull();
  });

  it('shows each card with its initial and creation date; Refresh reloads the list', async () => {
    const { sent } = daemon([alpha, beta]);
    const { container } = render(<Harness initial={[alpha]} />);
    expect(screen.getByText(`Created ${createdDate(alpha.created_at)}`)).toBeInTheDocument();
    expect(container.querySelector('.project-card .proj-dot')).toHaveTextContent('A');
    fireEvent.click(screen.getByTitle('Refresh'));
    expect(await screen.findByText('beta')).toBeInTheDocument();
    expect(sent('list_projects')).toEqual([{ workspace: WS }]);
  });

  it('keeps the list when the reload fails', async () => {
    daemon([], {
      list_projects: () => {
        throw 'HTTP status server error (500)';
      },
    });
    render(<Harness initial={[alpha]} />);
    fireEvent.click(screen.getByTitle('Refresh'));
    await act(async () => {});
    expect(screen.getByText('Alpha Launch')).toBeInTheDocument();
    expect(alerts).toEqual([]);
  });

  it('New project calls onNew', () => {
    daemon([]);
    const onNew = vi.fn();
    render(<Harness initial={[]} onNew={onNew} />);
    fireEvent.click(screen.getByText('New project'));
    expect(onNew).toHaveBeenCalledTimes(1);
  });
});

describe('project detail: name', () => {
  it.each([
    ['the same name', 'Alpha Launch'],
    ['an empty text', ''],
    ['blanks only', '   '],
  ])('renaming to %s sends nothing', async (_what, typed) => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByRole('heading', { name: /Alpha Launch/ }));
    const field = screen.getByDisplayValue('Alpha Launch');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    await act(async () => {});
    expect(sent('update_project')).toEqual([]);
    expect(screen.getByRole('heading', { name: /Alpha Launch/ })).toBeInTheDocument();
  });

  it('sends a trimmed new name when the field loses the focus and shows it', async () => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByRole('heading', { name: /Alpha Launch/ }));
    const field = screen.getByDisplayValue('Alpha Launch');
    expect(field).toHaveFocus();
    fireEvent.change(field, { target: { value: '  Gamma  ' } });
    fireEvent.blur(field);
    expect(await screen.findByRole('heading', { name: /Gamma/ })).toBeInTheDocument();
    expect(sent('update_project')).toEqual([{ workspace: WS, id: 'p1', patch: { name: 'Gamma' } }]);
    // The shell's list took the returned record as well.
    fireEvent.click(screen.getByText('Back to projects'));
    expect(screen.getByText('Gamma')).toBeInTheDocument();
  });

  it('Escape after typing keeps the name and sends nothing', async () => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByRole('heading', { name: /Alpha Launch/ }));
    const field = screen.getByDisplayValue('Alpha Launch');
    fireEvent.change(field, { target: { value: 'Other' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    fireEvent.blur(field);
    await act(async () => {});
    expect(sent('update_project')).toEqual([]);
    expect(screen.getByRole('heading', { name: /Alpha Launch/ })).toBeInTheDocument();
  });

  it('a failed rename shows the alert and keeps the old name', async () => {
    daemon([alpha], {
      update_project: () => {
        throw 'HTTP status client error (409 Conflict)';
      },
    });
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByRole('heading', { name: /Alpha Launch/ }));
    const field = screen.getByDisplayValue('Alpha Launch');
    fireEvent.change(field, { target: { value: 'Gamma' } });
    fireEvent.blur(field);
    expect(await screen.findByRole('heading', { name: /Alpha Launch/ })).toBeInTheDocument();
    expect(alerts).toEqual(['Update failed: HTTP status client error (409 Conflict)']);
  });
});

describe('project detail: colour', () => {
  const swatch = (c: string) => screen.getByTitle(c);
  const custom = () => screen.getByTitle('Custom color');
  const picker = () => screen.getByLabelText('Custom color') as HTMLInputElement;

  it('marks the preset that is the project colour and moves the mark after a click', async () => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    expect(document.querySelectorAll('.color-swatch.selected')).toHaveLength(1);
    expect(swatch('#f97316')).toHaveClass('selected');
    fireEvent.click(swatch('#3b82f6'));
    await act(async () => {});
    expect(swatch('#3b82f6')).toHaveClass('selected');
    expect(swatch('#f97316')).not.toHaveClass('selected');
    expect(sent('update_project')).toEqual([{ workspace: WS, id: 'p1', patch: { color: '#3b82f6' } }]);
  });

  it.each([
    ['null', null, false, '#888888'],
    ['outside the presets', '#123abc', true, '#123abc'],
  ])('a colour that is %s', async (_what, color, chosen, start) => {
    const p = project({ id: 'p3', name: 'Odd', color });
    daemon([p]);
    render(<Harness initial={[p]} />);
    await openDetail('Odd');
    expect(document.querySelectorAll('.color-swatch.selected')).toHaveLength(chosen ? 1 : 0);
    expect(custom().classList.contains('selected')).toBe(chosen);
    expect(custom().style.background).toContain(chosen ? 'rgb(18, 58, 188)' : 'conic-gradient');
    expect(picker().value).toBe(start);
  });

  it('sends the picked colour when the picker commits, not while it moves', async () => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.input(picker(), { target: { value: '#aabbcc' } });
    expect(sent('update_project')).toEqual([]);
    fireEvent.change(picker(), { target: { value: '#aabbcc' } });
    await act(async () => {});
    expect(sent('update_project')).toEqual([{ workspace: WS, id: 'p1', patch: { color: '#aabbcc' } }]);
    expect(custom()).toHaveClass('selected');
  });
});

describe('project detail: instructions', () => {
  it.each([
    ['a new text', 'Line one\n  indented ', 'Line one\n  indented '],
    ['an empty text', '', 'No instructions yet.'],
  ])('saving %s sends it as typed and shows it', async (_what, typed, shown) => {
    const { sent } = daemon([alpha]);
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    expect(screen.getByText('Be brief.')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Edit'));
    const area = screen.getByDisplayValue('Be brief.');
    fireEvent.change(area, { target: { value: typed } });
    fireEvent.click(screen.getByText('Save'));
    expect(await screen.findByText((_, el) => el?.tagName === 'PRE' && el.textContent === shown)).toBeInTheDocument();
    expect(sent('update_project')).toEqual([{ workspace: WS, id: 'p1', patch: { instructions: typed } }]);
  });

  it('a failed save keeps the text area open with the edited text', async () => {
    daemon([alpha], {
      update_project: () => {
        throw 'error sending request';
      },
    });
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByText('Edit'));
    fireEvent.change(screen.getByDisplayValue('Be brief.'), { target: { value: 'Longer.' } });
    fireEvent.click(screen.getByText('Save'));
    await act(async () => {});
    expect(screen.getByDisplayValue('Longer.')).toBeInTheDocument();
    expect(alerts).toEqual(['Update failed: error sending request']);
  });

  it('a new project shows one preset chosen and no instructions', async () => {
    const fresh = project({ id: 'p9', name: 'Fresh', color: '#10b981' });
    daemon([fresh]);
    render(<Harness initial={[fresh]} />);
    await openDetail('Fresh');
    expect(document.querySelectorAll('.color-swatch.selected')).toHaveLength(1);
    expect(screen.getByText('No instructions yet.')).toBeInTheDocument();
    expect(screen.getByText('No knowledge yet')).toBeInTheDocument();
  });
});

describe('project detail: folder and delete', () => {
  it('Open folder calls the command for the open project and shows no failure', async () => {
    const { sent } = daemon([alpha], {
      open_project_folder: () => {
        throw 'no such project';
      },
    });
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByText('Open folder'));
    await act(async () => {});
    expect(sent('open_project_folder')).toEqual([{ workspace: WS, id: 'p1' }]);
    expect(alerts).toEqual([]);
  });

  it('enables the delete button only for the exact name and returns to the list after deleting', async () => {
    const { sent } = daemon([alpha, beta]);
    render(<Harness initial={[alpha, beta]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByText('Delete'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Delete "Alpha Launch"?')).toBeInTheDocument();
    const field = within(dialog).getByPlaceholderText('Alpha Launch');
    const button = within(dialog).getByText('Delete project');
    for (const typed of ['alpha launch', 'Alpha Launch ', 'Alpha']) {
      fireEvent.change(field, { target: { value: typed } });
      expect(button).toBeDisabled();
    }
    fireEvent.change(field, { target: { value: 'Alpha Launch' } });
    expect(button).toBeEnabled();
    fireEvent.click(button);
    expect(await screen.findByText('beta')).toBeInTheDocument();
    expect(screen.queryByText('Alpha Launch')).toBeNull();
    expect(sent('delete_project')).toEqual([{ workspace: WS, id: 'p1' }]);
  });

  it('a click outside the confirmation closes it without deleting', async () => {
    const { sent } = daemon([alpha]);
    const { container } = render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByText('Delete'));
    fireEvent.click(within(screen.getByRole('dialog')).getByText(/Type the project name/));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    fireEvent.click(container.querySelector('.modal-overlay')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent('delete_project')).toEqual([]);
  });

  it('a failed reload after deleting shows the alert and keeps the detail open', async () => {
    daemon([alpha], {
      list_projects: () => {
        throw 'HTTP status server error (500)';
      },
    });
    render(<Harness initial={[alpha]} />);
    await openDetail('Alpha Launch');
    fireEvent.click(screen.getByText('Delete'));
    const dialog = screen.getByRole('dialog');
    fireEvent.change(within(dialog).getByPlaceholderText('Alpha Launch'), { target: { value: 'Alpha Launch' } });
    fireEvent.click(within(dialog).getByText('Delete project'));
    await act(async () => {});
    expect(alerts).toEqual(['Failed to delete: HTTP status server error (500)']);
    expect(screen.getByText('Back to projects')).toBeInTheDocument();
  });
});

describe('New project dialog', () => {
  function Dialog({ onCreated }: { onCreated: (p: Project[] | null, created: Project) => void }) {
    const [name, setName] = useState('');
    const [open, setOpen] = useState(true);
    return open ? (
      <NewProjectDialog workspace={WS} name={name} onNameChange={setName} onClose={() => setOpen(false)} onCreated={onCreated} />
    ) : (
      <button onClick={() => setOpen(true)}>reopen</button>
    );
  }

  it('creates a trimmed name, closes and hands over the reloaded list', async () => {
    const made = project({ id: 'p5', name: 'Zeta' });
    const { sent } = daemon([made], { create_project: () => made });
    const onCreated = vi.fn();
    render(<Dialog onCreated={onCreated} />);
    const field = screen.getByPlaceholderText('Project name');
    expect(field).toHaveFocus();
    fireEvent.change(field, { target: { value: '   ' } });
    expect(screen.getByText('Create')).toBeDisabled();
    fireEvent.submit(field);
    fireEvent.change(field, { target: { value: '  Zeta ' } });
    fireEvent.submit(field);
    await act(async () => {});
    expect(sent('create_project')).toEqual([{ workspace: WS, name: 'Zeta' }]);
    expect(onCreated).toHaveBeenCalledWith([made], made);
    fireEvent.click(screen.getByText('reopen'));
    expect(screen.getByPlaceholderText('Project name')).toHaveValue('');
  });

  it('keeps the typed name after Cancel and after a failed create', async () => {
    daemon([], {
      create_project: () => {
        throw 'HTTP status client error (400)';
      },
    });
    const onCreated = vi.fn();
    render(<Dialog onCreated={onCreated} />);
    fireEvent.change(screen.getByPlaceholderText('Project name'), { target: { value: 'Eta' } });
    fireEvent.click(screen.getByText('Create'));
    await act(async () => {});
    expect(screen.getByPlaceholderText('Project name')).toHaveValue('Eta');
    expect(onCreated).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.click(screen.getByText('reopen'));
    expect(screen.getByPlaceholderText('Project name')).toHaveValue('Eta');
  });
});
