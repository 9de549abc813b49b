import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, openUrl } from '../bridge';
import { APP_VERSION, SITE_BASE } from '../settings';
import { Icon } from '../ui';

export interface KnownTool {
  name: string;
  binary: string;
  icon: string;
  description: string;
}

/** The agent tools and local runtimes the page looks for, in the order it lists them. */
export const KNOWN_TOOLS: KnownTool[] = [
  { name: 'Ollama', binary: 'ollama', icon: '/icons/ollama.svg', description: 'Local model runtime' },
  { name: 'LM Studio', binary: 'lms', icon: '/icons/lmstudio.svg', description: 'Local model server' },
  { name: 'Claude Code', binary: 'claude', icon: '/icons/claude-color.svg', description: 'Anthropic CLI agent' },
  { name: 'Codex', binary: 'codex', icon: '/icons/openai.svg', description: 'OpenAI CLI agent' },
  { name: 'ChatGPT', binary: 'chatgpt', icon: '/icons/chatgpt.svg', description: 'OpenAI ChatGPT desktop' },
  { name: 'Cursor', binary: 'cursor', icon: '/icons/cursor.svg', description: 'Cursor AI editor' },
  { name: 'Windsurf', binary: 'windsurf', icon: '/icons/windsurf.svg', description: 'Codeium Windsurf' },
  { name: 'Cline', binary: 'cline', icon: '/icons/cline.svg', description: 'Cline AI assistant' },
  { name: 'Goose', binary: 'goose', icon: '/icons/goose.svg', description: 'Block Goose agent' },
  { name: 'Aider', binary: 'aider', icon: '/icons/api.svg', description: 'AI pair programming' },
  { name: 'Trae', binary: 'trae', icon: '/icons/trae.svg', description: 'ByteDance Trae' },
  { name: 'Gemini', binary: 'gemini', icon: '/icons/gemini-color.svg', description: 'Google Gemini CLI' },
  { name: 'GitHub Copilot', binary: 'gh', icon: '/icons/githubcopilot.svg', description: 'GitHub CLI + Copilot' },
  { name: 'Superset', binary: 'superset', icon: '/icons/api.svg', description: 'Superset agent orchestrator' },
  { name: 'Open WebUI', binary: 'open-webui', icon: '/icons/openwebui.svg', description: 'Open WebUI for local models' },
  { name: 'Perplexity', binary: 'perplexity', icon: '/icons/perplexity-color.svg', description: 'Perplexity AI' },
  { name: 'Manus', binary: 'manus', icon: '/icons/manus.svg', description: 'Manus AI agent' },
  { name: 'Lovable', binary: 'lovable', icon: '/icons/lovable.svg', description: 'Lovable AI builder' },
  { name: 'v0', binary: 'v0', icon: '/icons/v0.svg', description: 'Vercel v0 CLI' },
];

type Status = 'checking' | 'installed' | 'not_found';

interface ToolRow extends KnownTool {
  status: Status;
  version: string | null;
}

const GROUPS: Status[] = ['installed', 'checking', 'not_found'];

const MAKER = { name: 'Lumox Labs', site: SITE_BASE };
const ISSUES_URL = 'https://github.com/lumox-app/lumox/issues';
const SUPPORT_EMAIL = 'support@lumox.app';

const fresh = (): ToolRow[] => KNOWN_TOOLS.map((t) => ({ ...t, status: 'checking', version: null }));

export function SettingsPage() {
  const [tools, setTools] = useState<ToolRow[]>(fresh);
  const [filter, setFilter] = useState('');
  const mounted = useRef(true);

  const detect = useCallback(() => {
    const set = (binary: string, status: Status, version: string | null) => {
      if (!mounted.current) return;
      setTools((list) => list.map((t) => (t.binary === binary ? { ...t, status, version } : t)));
    };
    setTools(fresh());
    for (const t of KNOWN_TOOLS) {
      invoke<{ installed: boolean; version: string | null }>('detect_tool', { binary: t.binary }).then(
        (answer) => set(t.binary, answer.installed ? 'installed' : 'not_found', answer.version ?? null),
        () => set(t.binary, 'not_found', null),
      );
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    detect();
    return () => {
      mounted.current = false;
    };
  }, [detect]);

  const needle = filter.toLowerCase();
  const listed = tools.filter((t) => needle === '' || t.name.toLowerCase().includes(needle) || t.binary.includes(needle));
  const ordered = GROUPS.flatMap((g) => listed.filter((t) => t.status === g));

  return (
    <div className="page">
      <h1>Settings</h1>

      <section className="settings-section">
        <h2>Agents &amp; Runtimes</h2>
        <p className="muted">Locally detected tools. Install an agent to use it as a shell tab.</p>
        <div className="filter-row">
          <input className="search-input" placeholder="Filter agents…" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <button type="button" className="icon-btn round" title="Refresh" onClick={detect}>
            <Icon name="refresh" small />
          </button>
        </div>
        {ordered.map((t) => (
          <div className="setting-row" key={t.binary} data-testid="tool-row">
            <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
              <img src={t.icon} width={20} height={20} alt="" />
              <div>
                <div className="setting-label">{t.name}</div>
                <div className="setting-desc">{t.status === 'installed' && t.version ? t.version : t.description}</div>
              </div>
            </div>
            {t.status === 'checking' && <span className="setting-badge checking">Checking…</span>}
            {t.status === 'installed' && <span className="setting-badge ok">Installed</span>}
            {t.status === 'not_found' && <span className="setting-badge">Not found</span>}
          </div>
        ))}
      </section>

      <section className="settings-section">
        <h2>General</h2>
        <div className="setting-row">
          <div>
            <div className="setting-label">Data directory</div>
            <div className="setting-desc">Where projects, chats, and artifacts are stored.</div>
          </div>
          <code className="setting-path">~/.lumox</code>
        </div>
        <div className="setting-row">
          <div>
            <div className="setting-label">Daemon port</div>
            <div className="setting-desc">Local daemon listens on this port.</div>
          </div>
          <code className="setting-path">47821</code>
        </div>
      </section>

      <section className="settings-section">
        <h2>About Lumox</h2>
        <p className="about-text">
          Lumox is a local-first, cross-platform desktop app for orchestrating AI agents in parallel. Run Claude, Codex, Gemini, Ollama, and
          any model from one place. Install skills from a public marketplace, connect to Google Ads, Meta, Mailchimp, HubSpot, and more via
          MCP — and fan out hundreds of agent runs across brands and channels with a single click.
        </p>
        <p className="about-text">
          Built by{' '}
          <a href={MAKER.site} target="_blank" rel="noreferrer">
            {MAKER.name}
          </a>{' '}
          for teams who want an agent runtime.
        </p>
        <div className="setting-row">
          <div>
            <div className="setting-label">Feedback</div>
            <div className="setting-desc">Report bugs or request features.</div>
          </div>
          <a className="link-btn" href={ISSUES_URL} target="_blank" rel="noreferrer">
            <Icon name="open_in_new" small />
            GitHub Issues
          </a>
        </div>
        <div className="setting-row">
          <div>
            <div className="setting-label">Support</div>
            <div className="setting-desc">Docs, community, and contact.</div>
          </div>
          {/* The plug-ins' link handlers take only links that open in a new window, so the mail
              link hands its address to the system itself. */}
          <a
            className="link-btn"
            href={`mailto:${SUPPORT_EMAIL}`}
            onClick={(e) => {
              e.preventDefault();
              void openUrl(`mailto:${SUPPORT_EMAIL}`).catch(() => undefined);
            }}
          >
            <Icon name="mail" small />
            {SUPPORT_EMAIL}
          </a>
        </div>
      </section>

      <div className="settings-version">
        v{APP_VERSION} ·{' '}
        <a href={SITE_BASE} target="_blank" rel="noreferrer">
          {new URL(SITE_BASE).host}
        </a>{' '}
        ·{' '}
        <a href={`${SITE_BASE}/terms`} target="_blank" rel="noreferrer">
          Terms
        </a>{' '}
        ·{' '}
        <a href={`${SITE_BASE}/privacy`} target="_blank" rel="noreferrer">
          Privacy
        </a>
      </div>
    </div>
  );
}
