import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import type { Skill } from './api';
import { inferAgentTarget, SkillsPage } from './SkillsPage';

const WS = 'org_1';

function skill(over: Partial<Skill> & { id: string; name: string }): Skill {
  return { description: null, source: '/src/' + over.id, source_kind: 'path', version: null, installed_at: 1, ...over };
}

function daemon(start: Skill[], over: Record<string, CommandHandler> = {}) {
  let list = [...start];
  const calls = installFakeBridge({
    list_skills: () => list,
    install_skill: (a) => {
      const s = skill({ id: `s${list.length + 1}`, name: String(a.source).split('/').pop()!, source: String(a.source) });
      list = [s, ...list];
      return s;
    },
    uninstall_skill: (a) => {
      list = list.filter((s) => s.id !== a.id);
      return null;
    },
    ...over,
  });
  return { calls, sent: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe('inferAgentTarget', () => {
  it.each([
    [{ name: 'pdf tools', description: 'fill forms', source: '/x/pdf' }, 'universal'],
    [{ name: 'pdf', description: null, source: 'https://example.com/claude-skills/pdf.git' }, 'claude'],
    [{ name: 'review', description: 'for Codex and Claude', source: '/x' }, 'claude'],
    [{ name: 'precursor', description: null, source: '/x' }, 'cursor'],
    [{ name: 'GEMINI helper', description: 'also ollama', source: '/x' }, 'gemini'],
  ])('%o → %s', (s, target) => {
    expect(inferAgentTarget(s)).toBe(target);
  });
});

const universal = skill({ id: 's1', name: 'PDF Forms', description: 'fill forms', version: '1.2.0' });
const claude = skill({ id: 's2', name: 'reviewer', source: 'https://example.com/claude/reviewer.git', source_kind: 'git', version: '' });

async function shows(text: string | RegExp) {
  return screen.findByText(text);
}

describe('skills list', () => {
  it('shows the empty workspace and asks the daemon with the workspace id', async () => {
    const { sent } = daemon([]);
    render(<SkillsPage workspace={WS} />);
    await act(async () => {});
    expect(screen.getByText('No skills installed yet.')).toBeInTheDocument();
    expect(screen.getByText('Install from a local folder or a git URL.')).toBeInTheDocument();
    expect(sent('list_skills')).toEqual([{ workspace: WS }]);
  });

  it('shows each card with its description or source, badges and target icon', async () => {
    daemon([universal, claude]);
    render(<SkillsPage workspace={WS} />);
    const card = (await shows('PDF Forms')).closest('.project-card') as HTMLElement;
    expect(within(card).getByText('fill forms')).toBeInTheDocument();
    expect(within(card).getByText('1.2.0')).toHaveClass('setting-badge');
    expect(within(card).getByText('path')).toHaveClass('setting-badge');
    expect(card.querySelector('img')).toBeNull();
    const other = screen.getByText('reviewer').closest('.project-card') as HTMLElement;
    expect(within(other).getByText('https://example.com/claude/reviewer.git')).toBeInTheDocument();
    expect(other.querySelectorAll('.setting-badge')).toHaveLength(1);
    expect(within(other).getByAltText('Claude')).toHaveAttribute('src', '/icons/claude-color.svg');
  });

  it.each([
    ['Universal', '', ['PDF Forms'], ['reviewer']],
    ['Claude', '', ['reviewer'], ['PDF Forms']],
    ['Codex', '', [], ['PDF Forms', 'reviewer']],
    ['All', 'pdf', ['PDF Forms'], ['reviewer']],
    ['All', 'FORMS', ['PDF Forms'], ['reviewer']],
    ['All', 'fill', [], ['PDF Forms', 'reviewer']],
  ])('chip %s with search %o', async (chip, search, visible, hidden) => {
    daemon([universal, claude]);
    render(<SkillsPage workspace={WS} />);
    await shows('PDF Forms');
    fireEvent.click(screen.getByRole('button', { name: chip }));
    fireEvent.change(screen.getByPlaceholderText('Search installed skills…'), { target: { value: search } });
    for (const t of visible) expect(screen.getByText(t)).toBeInTheDocument();
    for (const t of hidden) expect(screen.queryByText(t)).toBeNull();
    if (visible.length === 0) expect(screen.getByText('No skills match this filter.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: chip })).toHaveClass('active');
  });

  it('uninstalls only after confirmation and reloads', async () => {
    const { sent } = daemon([universal, claude]);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    render(<SkillsPage workspace={WS} />);
    const card = (await shows('PDF Forms')).closest('.project-card') as HTMLElement;
    fireEvent.click(within(card).getByText('Uninstall'));
    await act(async () => {});
    expect(sent('uninstall_skill')).toEqual([]);
    fireEvent.click(within(card).getByText('Uninstall'));
    await act(async () => {});
    expect(confirm).toHaveBeenCalledWith('Uninstall this skill?');
    expect(sent('uninstall_skill')).toEqual([{ workspace: WS, id: 's1' }]);
    expect(screen.queryByText('PDF Forms')).toBeNull();
    expect(screen.getByText('reviewer')).toBeInTheDocument();
  });

  it('keeps its list when a reload fails', async () => {
    let fail = false;
    daemon([universal], {
      list_skills: () => {
        if (fail) throw 'error sending request';
        return [universal];
      },
      uninstall_skill: () => null,
    });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    render(<SkillsPage workspace={WS} />);
    await shows('PDF Forms');
    fail = true;
    fireEvent.click(screen.getByText('Uninstall'));
    await act(async () => {});
    expect(screen.getByText('PDF Forms')).toBeInTheDocument();
  });

  it('loads again when the workspace changes', async () => {
    const { sent } = daemon([]);
    const { rerender } = render(<SkillsPage workspace={WS} />);
    rerender(<SkillsPage workspace="org_2" />);
    await act(async () => {});
    expect(sent('list_skills')).toEqual([{ workspace: WS }, { workspace: 'org_2' }]);
  });
});

describe('install dialog', () => {
  const field = () => {
    const input = screen.getByRole('dialog').querySelector('input')!;
    // The placeholder keeps its double spaces around "or".
    expect(input.getAttribute('placeholder')).toBe('/path/to/skill  or  https://github.com/user/skill.git');
    return input;
  };

  it('sends a trimmed source, closes and reloads; blanks send nothing', async () => {
    const { sent } = daemon([]);
    render(<SkillsPage workspace={WS} />);
    fireEvent.click(screen.getByText('Install skill'));
    expect(field()).toHaveFocus();
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: 'Install' })).toBeDisabled();
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.change(field(), { target: { value: '  /home/u/skills/lint  ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(await shows('lint')).toBeInTheDocument();
    expect(sent('install_skill')).toEqual([{ workspace: WS, source: '/home/u/skills/lint' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByText('Install skill'));
    expect(field()).toHaveValue('');
  });

  it('shows the error in the dialog and keeps source and error after closing', async () => {
    daemon([], {
      install_skill: () => {
        throw 'HTTP status client error (409 Conflict) for url (http://127.0.0.1:47821/workspaces/org_1/skills)';
      },
    });
    const { container } = render(<SkillsPage workspace={WS} />);
    fireEvent.click(screen.getByText('Install skill'));
    fireEvent.change(field(), { target: { value: '/x/lint' } });
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    const error = await shows(/409 Conflict/);
    expect(error).toHaveStyle({ color: '#dc2626' });
    expect(screen.getByText('No skills installed yet.')).toBeInTheDocument();
    fireEvent.click(container.querySelector('.modal-overlay')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByText('Install skill'));
    expect(field()).toHaveValue('/x/lint');
    expect(screen.getByText(/409 Conflict/)).toBeInTheDocument();
  });

  it('shows Installing… and blocks a second install while one runs', async () => {
    let finish: (s: Skill) => void = () => {};
    const { sent } = daemon([], { install_skill: () => new Promise<Skill>((r) => (finish = r)) });
    render(<SkillsPage workspace={WS} />);
    fireEvent.click(screen.getByText('Install skill'));
    fireEvent.change(field(), { target: { value: '/x/a' } });
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    const busy = await screen.findByRole('button', { name: 'Installing…' });
    expect(busy).toBeDisabled();
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(sent('install_skill')).toHaveLength(1);
    await act(async () => finish(skill({ id: 's1', name: 'a' })));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
