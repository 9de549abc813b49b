import { useEffect, useState } from 'react';
import { useAuth } from '../auth/AuthContext';
import { errorText } from '../bridge';
import type { ModelInfo } from '../records';
import { Icon, WorkspaceLogo } from '../ui';
import { getSecrets, openWorkspaceFolder, setSecret, type SecretProvider, type SecretsStatus } from './api';

const DANGER = '#e5484d';

/**
 * The default-model drop-down. A select draws its own chosen entry and cannot end a long one in an
 * ellipsis, so the entry on show is drawn by a text under the select, which stays the control
 * (keyboard, list and screen readers) but is itself transparent.
 */
function DefaultModelSelect({ models }: { models: ModelInfo[] }) {
  const [shown, setShown] = useState(0);
  const labels = models.length === 0 ? ['No models detected'] : models.map((m) => `${m.provider}/${m.name}`);
  return (
    <span className="setting-input select-wrap">
      <span className="select-shown" aria-hidden="true">
        {labels[shown] ?? labels[0]}
      </span>
      <select aria-label="Default model" title={labels[shown] ?? labels[0]} onChange={(e) => setShown(e.target.selectedIndex)}>
        {models.length === 0 ? (
          <option>No models detected</option>
        ) : (
          models.map((m) => (
            <option key={`${m.provider}/${m.name}`} value={m.name}>
              {m.provider}/{m.name}
            </option>
          ))
        )}
      </select>
    </span>
  );
}

export const SECRET_PROVIDERS: { id: SecretProvider; label: string; description: string; placeholder: string }[] = [
  { id: 'anthropic', label: 'Anthropic', description: 'Claude models in chat.', placeholder: 'sk-ant-...' },
  { id: 'openai', label: 'OpenAI', description: 'GPT models in chat.', placeholder: 'sk-...' },
];

export interface WorkspaceSettingsPageProps {
  workspace: string;
  workspaceName: string;
  models: ModelInfo[];
  /** Renames the account's organisation; rejects with the failure's text. */
  renameWorkspace: (name: string) => Promise<void>;
}

/** The page as the shell shows it: renaming goes through the sign-in context. */
export function WorkspaceSettings(props: Omit<WorkspaceSettingsPageProps, 'renameWorkspace'>) {
  const { renameWorkspace } = useAuth();
  return <WorkspaceSettingsPage {...props} renameWorkspace={renameWorkspace} />;
}

export function WorkspaceSettingsPage({ workspace, workspaceName, models, renameWorkspace }: WorkspaceSettingsPageProps) {
  return (
    <div className="page">
      <div className="page-head">
        <h1>Workspace Settings</h1>
        <button type="button" className="link-btn" onClick={() => void openWorkspaceFolder(workspace).catch(() => undefined)}>
          <Icon name="folder_open" small />
          Open folder
        </button>
      </div>
      <p className="muted">
        Configure your current workspace. Lives on disk at <code>~/.lumox/workspaces/{workspace.slice(0, 12)}…/</code>
      </p>

      <section className="settings-section">
        <h2>General</h2>
        <WorkspaceNameRow name={workspaceName} renameWorkspace={renameWorkspace} />
        <div className="setting-row">
          <div>
            <div className="setting-label">Logo</div>
            <div className="setting-desc">Generated from the workspace name.</div>
          </div>
          <WorkspaceLogo name={workspaceName} id={workspace} large />
        </div>
        <div className="setting-row">
          <div>
            <div className="setting-label">Default model</div>
            <div className="setting-desc">Used when no model is specified in a chat or skill.</div>
          </div>
          <DefaultModelSelect models={models} />
        </div>
      </section>

      <SecretsSection workspace={workspace} />

      <section className="settings-section">
        <h2>Members</h2>
        <p className="muted">Share this workspace with your team.</p>
        <div className="setting-row">
          <div>
            <div className="setting-label">Local workspace</div>
            <div className="setting-desc">Upgrade to premium for team sharing, RBAC, and cloud sync.</div>
          </div>
          <span className="setting-badge">Free</span>
        </div>
      </section>

      <section className="settings-section">
        <h2>Danger Zone</h2>
        <div className="setting-row">
          <div>
            <div className="setting-label">Delete workspace</div>
            <div className="setting-desc">Permanently delete this workspace and all its data.</div>
          </div>
          <button type="button" className="link-btn danger">
            Delete
          </button>
        </div>
      </section>
    </div>
  );
}

function WorkspaceNameRow({ name, renameWorkspace }: { name: string; renameWorkspace: (name: string) => Promise<void> }) {
  const [editing, setEditing] = useState(false);
  const [edited, setEdited] = useState(name);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const save = async () => {
    const trimmed = edited.trim();
    if (trimmed === '' || trimmed === name) {
      setEditing(false);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await renameWorkspace(trimmed);
      setEditing(false);
    } catch (failure) {
      // Failures of the sign-in context are Errors and read "Error: …"; a failed native call is
      // its error text as it stands.
      setError(String(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="setting-row">
      <div>
        <div className="setting-label">Name</div>
        {error !== null ? (
          <div className="setting-desc" style={{ color: DANGER }}>
            {error}
          </div>
        ) : (
          <div className="setting-desc">Shown in the sidebar and rail.</div>
        )}
      </div>
      {editing ? (
        <div className="setting-right">
          <input
            className="setting-input"
            aria-label="Workspace name"
            autoFocus
            maxLength={100}
            disabled={saving}
            value={edited}
            onChange={(e) => setEdited(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
              if (e.key === 'Escape') {
                setEdited(name);
                setEditing(false);
              }
            }}
          />
          <button type="button" className="link-btn" disabled={saving || edited.trim() === ''} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      ) : (
        <div className="setting-right">
          <span className="setting-path">{name}</span>
          <button
            type="button"
            className="link-btn"
            onClick={() => {
              setEdited(name);
              setEditing(true);
            }}
          >
            <Icon name="edit" small />
            Rename
          </button>
        </div>
      )}
    </div>
  );
}

function SecretsSection({ workspace }: { workspace: string }) {
  const [status, setStatus] = useState<SecretsStatus | null>(null);
  const [typed, setTyped] = useState<Partial<Record<SecretProvider, string>>>({});
  const [running, setRunning] = useState<SecretProvider | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    getSecrets(workspace).then(
      (s) => current && setStatus(s),
      () => current && setStatus(null),
    );
    return () => {
      current = false;
    };
  }, [workspace]);

  const save = async (provider: SecretProvider, key: string) => {
    setRunning(provider);
    setError(null);
    try {
      const next = await setSecret(workspace, provider, key);
      setStatus(next);
      setTyped((t) => ({ ...t, [provider]: '' }));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      // Only one save is marked as running: the end of any save clears the mark.
      setRunning(null);
    }
  };

  return (
    <section className="settings-section">
      <h2>API Keys</h2>
      <p className="muted">Stored in this workspace, readable only by you. Needed for cloud models; Ollama runs locally without a key.</p>
      {error !== null && (
        <p className="muted" style={{ color: DANGER }}>
          {error}
        </p>
      )}
      {SECRET_PROVIDERS.map((p) => {
        const s = status?.[p.id];
        const key = typed[p.id] ?? '';
        const busy = running === p.id;
        let desc = p.description;
        if (s?.set && s.from_env) {
          desc = `Using ${p.label} key from the daemon environment (${s.hint ?? ''}). Saving one here overrides it.`;
        } else if (s?.set) {
          desc = `Key saved (${s.hint ?? ''}).`;
        }
        return (
          <div className="setting-row" key={p.id}>
            <div>
              <div className="setting-label">{p.label}</div>
              <div className="setting-desc">{desc}</div>
            </div>
            <div className="setting-right">
              <input
                className="setting-input"
                type="password"
                aria-label={`${p.label} key`}
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                spellCheck={false}
                placeholder={s?.set ? 'Replace key' : p.placeholder}
                value={key}
                onChange={(e) => setTyped((t) => ({ ...t, [p.id]: e.target.value }))}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && key.trim() !== '') void save(p.id, key.trim());
                }}
              />
              <button type="button" className="link-btn" disabled={key.trim() === '' || busy} onClick={() => void save(p.id, key.trim())}>
                {busy ? 'Saving…' : 'Save'}
              </button>
              {s?.set && !s.from_env && (
                <button type="button" className="link-btn danger" disabled={busy} onClick={() => void save(p.id, '')}>
                  Remove
                </button>
              )}
            </div>
          </div>
        );
      })}
    </section>
  );
}
