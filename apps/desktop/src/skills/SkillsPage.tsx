import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { askConfirm, focusIsLost, Icon } from '../ui';
import { installSkill, listSkills, uninstallSkill, type Skill } from './api';

export interface AgentFilter {
  id: string;
  label: string;
  icon: string | null;
}

/** The filter chips, in the order in which the target of a skill is looked for. */
export const AGENT_FILTERS: AgentFilter[] = [
  { id: 'all', label: 'All', icon: null },
  { id: 'claude', label: 'Claude', icon: '/icons/claude-color.svg' },
  { id: 'codex', label: 'Codex', icon: '/icons/openai.svg' },
  { id: 'cursor', label: 'Cursor', icon: '/icons/cursor.svg' },
  { id: 'gemini', label: 'Gemini', icon: '/icons/gemini-color.svg' },
  { id: 'ollama', label: 'Ollama', icon: '/icons/ollama.svg' },
  { id: 'universal', label: 'Universal', icon: null },
];

const AGENTS = AGENT_FILTERS.filter((f) => f.id !== 'all' && f.id !== 'universal');

/**
 * The agent a skill is meant for, read from its texts: the first agent id of the filter table
 * found anywhere in them, else "universal". The table's order decides, not the place in the text.
 */
export function inferAgentTarget(skill: Pick<Skill, 'name' | 'description' | 'source'>): string {
  const text = `${skill.name} ${skill.description ?? ''} ${skill.source}`.toLowerCase();
  return AGENTS.find((a) => text.includes(a.id))?.id ?? 'universal';
}

const SOURCE_EXAMPLE = '/path/to/skill  or  https://github.com/user/skill.git';

export function SkillsPage({ workspace }: { workspace: string }) {
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState('all');
  const [skills, setSkills] = useState<Skill[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [source, setSource] = useState('');
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Two Enter presses before the page redraws must still start only one install.
  const running = useRef(false);
  // After an install or an uninstall the list takes the focus that the dialog or the row's button
  // had, so that the keyboard goes on from the list rather than from the top of the page.
  // The focus moves once the page has drawn the change (the dialog gone, the row removed).
  const list = useRef<HTMLDivElement>(null);
  const [listFocusWanted, setListFocusWanted] = useState(0);
  const focusList = () => setListFocusWanted((n) => n + 1);
  useLayoutEffect(() => {
    if (listFocusWanted > 0 && focusIsLost()) list.current?.focus();
  }, [listFocusWanted]);

  // A failed load keeps the list on screen; the reply that arrives last sets it.
  const reload = useCallback(
    () =>
      listSkills(workspace).then(
        (list) => setSkills(list),
        () => undefined,
      ),
    [workspace],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  const install = async () => {
    const trimmed = source.trim();
    if (trimmed === '' || running.current) return;
    running.current = true;
    setInstalling(true);
    setError(null);
    try {
      await installSkill(workspace, trimmed);
      setSource('');
      setDialogOpen(false);
      await reload();
      focusList();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      running.current = false;
      setInstalling(false);
    }
  };

  const uninstall = async (id: string) => {
    if (!(await askConfirm('Uninstall this skill?'))) return;
    try {
      await uninstallSkill(workspace, id);
    } catch {
      return;
    }
    await reload();
    focusList();
  };

  const needle = search.toLowerCase();
  const shown = skills.filter(
    (s) => (needle === '' || s.name.toLowerCase().includes(needle)) && (filter === 'all' || inferAgentTarget(s) === filter),
  );

  return (
    <div className="page">
      <div className="page-head">
        <h1>Agent Skills</h1>
        <button type="button" className="primary" onClick={() => setDialogOpen(true)}>
          <Icon name="add" small />
          Install skill
        </button>
      </div>
      <p className="muted">
        Skills are written in the Claude Skill format — universal. They work with Claude, Codex, Cursor, Ollama, and any agent that reads
        SKILL.md. Filter below by intended agent target.
      </p>
      <div className="filter-row">
        <input className="search-input" placeholder="Search installed skills…" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div className="chip-row">
        {AGENT_FILTERS.map((f) => (
          <button type="button" key={f.id} className={f.id === filter ? 'chip active' : 'chip'} onClick={() => setFilter(f.id)}>
            {f.icon && <img src={f.icon} width={14} height={14} alt="" style={{ marginRight: 4 }} />}
            {f.label}
          </button>
        ))}
      </div>
      <div className="skill-list" role="region" aria-label="Installed skills" tabIndex={-1} ref={list}>
        {shown.length === 0 ? (
          <div className="empty-state">
            {skills.length === 0 ? (
              <>
                <p className="muted">No skills installed yet.</p>
                <p className="muted">Install from a local folder or a git URL.</p>
              </>
            ) : (
              <p className="muted">No skills match this filter.</p>
            )}
          </div>
        ) : (
          <div className="project-list">
            {shown.map((s) => {
              const target = AGENT_FILTERS.find((f) => f.id === inferAgentTarget(s))!;
              return (
                <div key={s.id} className="project-card">
                  <Icon name="auto_awesome" />
                  <div className="project-body">
                    <div className="project-name">{s.name}</div>
                    <div className="project-meta">{s.description ?? s.source}</div>
                  </div>
                  {target.icon && <img src={target.icon} width={18} height={18} alt={target.label} title={target.label} />}
                  {s.version ? <span className="setting-badge">{s.version}</span> : null}
                  <span className="setting-badge">{s.source_kind}</span>
                  <button type="button" className="link-btn danger" onClick={() => void uninstall(s.id)}>
                    Uninstall
                  </button>
                </div>
              );
            })}
          </div>
        )}
      </div>
      {dialogOpen && (
        <div className="modal-overlay" onClick={() => setDialogOpen(false)}>
          <div className="modal" role="dialog" aria-modal="true" aria-labelledby="install-skill-title" onClick={(e) => e.stopPropagation()}>
            <h2 className="modal-title" id="install-skill-title">
              Install skill
            </h2>
            <p className="muted">Paste a local folder path or a git URL.</p>
            <input
              className="modal-input"
              autoFocus
              placeholder={SOURCE_EXAMPLE}
              value={source}
              onChange={(e) => setSource(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void install();
              }}
            />
            {error !== null && (
              <p className="muted modal-error" role="alert" style={{ marginTop: 8, color: '#dc2626' }}>
                {error}
              </p>
            )}
            <div className="modal-actions">
              <button type="button" className="ghost" onClick={() => setDialogOpen(false)}>
                Cancel
              </button>
              <button type="button" className="primary" disabled={source.trim() === '' || installing} onClick={() => void install()}>
                {installing ? 'Installing…' : 'Install'}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
