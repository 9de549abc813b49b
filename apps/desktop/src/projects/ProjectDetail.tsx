// One project's page: its name, colour and instructions, its folder, and its deletion.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import type { Project } from '../records';
import { focusIsLost, Icon, ProjectDot, showAlert } from '../ui';
import type { ProjectActions } from './actions';
import { openProjectFolder } from './api';
import { createdDate } from './format';

/** The preset colours, the same ten from which the daemon gives a new project its colour. */
export const PROJECT_COLORS = [
  '#f97316',
  '#ef4444',
  '#ec4899',
  '#a855f7',
  '#6366f1',
  '#3b82f6',
  '#06b6d4',
  '#10b981',
  '#84cc16',
  '#eab308',
];

const COLOUR_WHEEL = 'conic-gradient(red, orange, yellow, green, cyan, blue, magenta, red)';
const PICKER_START = '#888888';
const DANGER = '#dc2626';
const SOON = 'Coming in Phase 1b';

interface DetailProps extends ProjectActions {
  workspace: string;
  project: Project;
  setProject: (update: (p: Project | null) => Project | null) => void;
  onBack: () => void;
}

export function ProjectDetail({ workspace, project, setProject, onBack, onUpdate, onDelete }: DetailProps) {
  const [editingName, setEditingName] = useState(false);
  const [nameText, setNameText] = useState('');
  const [editingInstr, setEditingInstr] = useState(false);
  const [instrText, setInstrText] = useState('');
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // Escape closes the name field without the rename that losing the focus would otherwise send.
  const nameCancelled = useRef(false);
  // When the name field closes with the focus in it (Enter, Escape), the heading's button takes
  // it, so that the keyboard goes on from the renamed heading.
  const nameButton = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(false);
  // An opened project's heading takes the focus that the row had.
  useLayoutEffect(() => {
    if (focusIsLost()) nameButton.current?.focus();
  }, []);
  useLayoutEffect(() => {
    if (wasEditing.current && !editingName && focusIsLost()) nameButton.current?.focus();
    wasEditing.current = editingName;
  }, [editingName]);

  // A record that comes back replaces the open copy only while that project is still on show.
  const adopt = (changed: Project) => setProject((cur) => (cur && cur.id === changed.id ? changed : cur));

  const commitName = async () => {
    if (nameCancelled.current) {
      nameCancelled.current = false;
      return;
    }
    const name = nameText.trim();
    if (name === '' || name === project.name) {
      setEditingName(false);
      return;
    }
    const changed = await onUpdate(project.id, { name });
    if (changed) setProject((cur) => (cur && cur.id === project.id ? { ...cur, name } : cur));
    setEditingName(false);
  };

  const pickColour = async (color: string) => {
    const changed = await onUpdate(project.id, { color });
    if (changed) adopt(changed);
  };

  const saveInstructions = async () => {
    setSaving(true);
    const changed = await onUpdate(project.id, { instructions: instrText });
    setSaving(false);
    if (changed) {
      adopt(changed);
      setEditingInstr(false);
    }
  };

  const confirmDelete = async () => {
    setConfirming(false);
    try {
      await onDelete(project.id);
      setProject(() => null);
    } catch (failure) {
      await showAlert(`Failed to delete: ${errorText(failure)}`);
    }
  };

  const custom = project.color !== null && !PROJECT_COLORS.includes(project.color);
  const hasKnowledge = project.knowledge !== null && project.knowledge !== '';

  return (
    <div className="page">
      <button type="button" className="back-btn" onClick={onBack}>
        <Icon name="arrow_back" small />
        Back to projects
      </button>

      <div className="proj-head">
        <ProjectDot project={project} size={44} />
        <div className="proj-head-body">
          {editingName ? (
            <input
              className="proj-name-input"
              autoFocus
              value={nameText}
              onChange={(e) => setNameText(e.target.value)}
              onBlur={() => void commitName()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') e.currentTarget.blur();
                if (e.key === 'Escape') {
                  nameCancelled.current = true;
                  setNameText(project.name);
                  setEditingName(false);
                }
              }}
            />
          ) : (
            // The heading takes a click anywhere on it; the button inside is its way in for the
            // keyboard (Enter or Space), whose click reaches the heading in turn.
            <h1
              className="proj-name-display"
              onClick={() => {
                nameCancelled.current = false;
                setNameText(project.name);
                setEditingName(true);
              }}
            >
              <button type="button" className="proj-name-btn" title="Rename" ref={nameButton}>
                {project.name}
                <Icon name="edit" small />
              </button>
            </h1>
          )}
          <div className="muted">Created {createdDate(project.created_at)}</div>
        </div>
        <button type="button" className="link-btn" onClick={() => void openProjectFolder(workspace, project.id).catch(() => undefined)}>
          <Icon name="folder_open" small />
          Open folder
        </button>
      </div>

      <section className="settings-section">
        <h2>Color</h2>
        <p className="muted">Pick a color for this project. Shows up in the sidebar and recents.</p>
        <div className="color-swatches">
          {PROJECT_COLORS.map((c) => (
            <button
              type="button"
              key={c}
              className={project.color === c ? 'color-swatch selected' : 'color-swatch'}
              style={{ background: c }}
              title={c}
              aria-label={c}
              onClick={() => void pickColour(c)}
            />
          ))}
          <CustomColour colour={custom ? project.color! : null} onCommit={(c) => void pickColour(c)} />
        </div>
      </section>

      <section className="settings-section">
        <div className="section-header">
          <h2>AGENTS.md — Instructions</h2>
          {!editingInstr && (
            <button
              type="button"
              className="link-btn"
              onClick={() => {
                setInstrText(project.instructions ?? '');
                setEditingInstr(true);
              }}
            >
              <Icon name="edit" small />
              Edit
            </button>
          )}
        </div>
        <p className="muted">
          Shared context for every chat and agent run in this project. Stored on disk as AGENTS.md so other agent CLIs can use it too.
        </p>
        {editingInstr ? (
          <div className="instructions-edit">
            <textarea
              className="instructions-textarea"
              rows={20}
              spellCheck={false}
              value={instrText}
              onChange={(e) => setInstrText(e.target.value)}
            />
            <div className="instructions-actions">
              <button type="button" className="link-btn" disabled={saving} onClick={() => setEditingInstr(false)}>
                Cancel
              </button>
              <button type="button" className="link-btn primary" disabled={saving} onClick={() => void saveInstructions()}>
                <Icon name="save" small />
                {saving ? 'Saving…' : 'Save'}
              </button>
            </div>
          </div>
        ) : (
          // A long text scrolls inside its box, which the keyboard can then reach to scroll it.
          <pre className="instructions-view" tabIndex={0} role="region" aria-label="Instructions">
            {project.instructions ? project.instructions : 'No instructions yet.'}
          </pre>
        )}
      </section>

      <section className="settings-section">
        <h2>Knowledge</h2>
        <p className="muted">Files and docs the model can reference inside this project.</p>
        <Row label={hasKnowledge ? 'Knowledge attached' : 'No knowledge yet'} desc="Add docs, URLs, or upload files.">
          <button type="button" className="link-btn">
            <Icon name="add" small />
            Add
          </button>
        </Row>
      </section>

      <section className="settings-section">
        <h2>Skills</h2>
        <p className="muted">Installed skills available to this project.</p>
        <Row label="No skills installed" desc="Browse the marketplace." />
      </section>

      <section className="settings-section">
        <h2>Move &amp; Archive</h2>
        <Row label="Transfer to another workspace" desc="Move this project and its chats to a different workspace.">
          <button type="button" className="link-btn" disabled title={SOON}>
            <Icon name="swap_horiz" small />
            Transfer
          </button>
        </Row>
        <Row label="Archive project" desc="Hide from the main list without deleting.">
          <button type="button" className="link-btn" disabled title={SOON}>
            <Icon name="archive" small />
            Archive
          </button>
        </Row>
      </section>

      <section className="settings-section">
        <h2>Danger Zone</h2>
        <Row label="Delete project" desc="Chats in this project are unlinked, not deleted.">
          <button type="button" className="link-btn danger" onClick={() => setConfirming(true)}>
            Delete
          </button>
        </Row>
      </section>

      {confirming && <DeleteConfirm project={project} onCancel={() => setConfirming(false)} onConfirm={() => void confirmDelete()} />}
    </div>
  );
}

function Row({ label, desc, children }: { label: string; desc: string; children?: React.ReactNode }) {
  return (
    <div className="setting-row">
      <div>
        <div className="setting-label">{label}</div>
        <div className="setting-desc">{desc}</div>
      </div>
      {children}
    </div>
  );
}

/**
 * The swatch over the system colour picker. The change is sent when the picker commits (the
 * input's native "change" event), not for every movement inside the picker, so dragging through
 * the wheel does not send a stream of updates.
 */
function CustomColour({ colour, onCommit }: { colour: string | null; onCommit: (c: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const commit = useRef(onCommit);
  commit.current = onCommit;

  useEffect(() => {
    const el = input.current!;
    const changed = () => commit.current(el.value);
    el.addEventListener('change', changed);
    return () => el.removeEventListener('change', changed);
  }, []);

  useEffect(() => {
    input.current!.value = colour ?? PICKER_START;
  }, [colour]);

  // In the window, Tab passes over the invisible colour input, so the swatch is a button of its own
  // beside it and the keyboard's way in: Enter or Space opens the picker as a click would. The
  // input lies over the swatch for the mouse and stays out of the accessibility tree, since one
  // control may not hold another.
  return (
    <span className="color-picker-box">
      <button
        type="button"
        className={colour ? 'color-swatch color-picker selected' : 'color-swatch color-picker'}
        title="Custom color"
        aria-label="Choose a custom color"
        style={{ background: colour ?? COLOUR_WHEEL }}
        onClick={() => input.current?.click()}
      />
      <input ref={input} type="color" tabIndex={-1} aria-hidden="true" aria-label="Custom color" defaultValue={colour ?? PICKER_START} />
    </span>
  );
}

function DeleteConfirm({ project, onCancel, onConfirm }: { project: Project; onCancel: () => void; onConfirm: () => void }) {
  const [typed, setTyped] = useState('');
  const ok = typed === project.name;
  return (
    <div className="modal-overlay" onClick={onCancel}>
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="delete-project-title" onClick={(e) => e.stopPropagation()}>
        <h2 className="modal-title" id="delete-project-title">
          Delete "{project.name}"?
        </h2>
        <p className="muted">
          This permanently deletes the project, its AGENTS.md, and unlinks all chats inside it. Chats themselves are not deleted.
        </p>
        <p className="muted" style={{ marginTop: 8 }}>
          Type the project name to confirm: <b style={{ color: 'var(--text)' }}>{project.name}</b>
        </p>
        <input className="modal-input" autoFocus placeholder={project.name} value={typed} onChange={(e) => setTyped(e.target.value)} />
        <div className="modal-actions">
          <button type="button" className="ghost" onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className="primary"
            disabled={!ok}
            style={ok ? { background: DANGER, borderColor: DANGER } : undefined}
            onClick={onConfirm}
          >
            Delete project
          </button>
        </div>
      </div>
    </div>
  );
}
