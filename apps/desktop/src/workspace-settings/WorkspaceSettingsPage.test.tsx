import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { installFakeBridge, type CommandHandler } from '../test/fakeBridge';
import type { SecretsStatus, SecretStatus } from './api';
import { WorkspaceSettingsPage } from './WorkspaceSettingsPage';

const WS = 'org_01HZXABCDEFGHJK';
const none: SecretStatus = { set: false, hint: null, from_env: false };

function daemon(start: Partial<SecretsStatus>, over: Record<string, CommandHandler> = {}) {
  const env: Partial<SecretsStatus> = {};
  let status: SecretsStatus = { anthropic: none, openai: none, gemini: none, ...start };
  for (const [k, v] of Object.entries(start)) if (v.from_env) env[k as keyof SecretsStatus] = v;
  const calls = installFakeBridge({
    get_secrets: () => status,
    set_secret: (a) => {
      const p = a.provider as keyof SecretsStatus;
      const key = String(a.key);
      status = { ...status, [p]: key === '' ? (env[p] ?? none) : { set: true, hint: `…${key.slice(-4)}`, from_env: false } };
      return status;
    },
    open_workspace_folder: () => null,
    ...over,
  });
  return { calls, sent: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

/** The sign-in context's side: the name the page shows follows a successful rename. */
function Harness({ rename, models = [] }: { rename?: (n: string) => Promise<void>; models?: { name: string; provider: string }[] }) {
  const [name, setName] = useState('Acme');
  const renameWorkspace = rename ?? (async (n: string) => setName(n));
  return (
    <WorkspaceSettingsPage
      workspace={WS}
      workspaceName={name}
      models={models.map((m) => ({ ...m, size: 0, family: '' }))}
      renameWorkspace={renameWorkspace}
    />
  );
}

describe('workspace settings', () => {
  it('shows the folder with the id cut after 12 characters and opens it', async () => {
    const { sent } = daemon(
      {},
      {
        open_workspace_folder: () => {
          throw 'no $HOME';
        },
      },
    );
    render(<Harness />);
    expect(screen.getByText('~/.lumox/workspaces/org_01HZXABC…/')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Open folder'));
    await act(async () => {});
    expect(sent('open_workspace_folder')).toEqual([{ workspace: WS }]);
  });

  it.each([
    [[], ['No models detected']],
    [
      [
        { name: 'llama3', provider: 'ollama' },
        { name: 'gpt-4o', provider: 'openai' },
      ],
      ['ollama/llama3', 'openai/gpt-4o'],
    ],
  ])('lists the models in the drop-down (%#)', (models, labels) => {
    daemon({});
    render(<Harness models={models} />);
    const options = [...(screen.getByLabelText('Default model') as HTMLSelectElement).options];
    expect(options.map((o) => o.textContent)).toEqual(labels);
  });
});

describe('workspace name', () => {
  async function startRename(typed: string) {
    fireEvent.click(screen.getByText('Rename'));
    const field = screen.getByLabelText('Workspace name');
    expect(field).toHaveFocus();
    fireEvent.change(field, { target: { value: typed } });
    return field;
  }

  it.each([['Acme'], ['   ']])('saving %o ends editing without a call', async (typed) => {
    daemon({});
    const rename = vi.fn(async () => {});
    render(<Harness rename={rename} />);
    const field = await startRename(typed);
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(async () => {});
    expect(rename).not.toHaveBeenCalled();
    expect(screen.getByText('Rename')).toBeInTheDocument();
  });

  it('renames with the trimmed name and shows it; the field holds at most 100 characters', async () => {
    daemon({});
    render(<Harness />);
    const field = await startRename('  Acme Labs ');
    expect(field).toHaveAttribute('maxLength', '100');
    fireEvent.click(field.parentElement!.querySelector('button')!);
    expect(await screen.findByText('Acme Labs')).toHaveClass('setting-path');
  });

  it('shows a native failure text as it stands', async () => {
    daemon({});
    render(
      <Harness
        rename={async () => {
          throw 'HTTP status client error (403 Forbidden)';
        }}
      />,
    );
    fireEvent.keyDown(await startRename('Other'), { key: 'Enter' });
    expect(await screen.findByText('HTTP status client error (403 Forbidden)')).toBeInTheDocument();
  });

  it('shows a failure in place of the description and keeps editing, also after Escape', async () => {
    daemon({});
    render(
      <Harness
        rename={async () => {
          throw new Error('no workspace to rename');
        }}
      />,
    );
    const field = await startRename('Other');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(await screen.findByText('Error: no workspace to rename')).toHaveStyle({ color: '#e5484d' });
    expect(screen.getByLabelText('Workspace name')).toHaveValue('Other');
    fireEvent.keyDown(screen.getByLabelText('Workspace name'), { key: 'Escape' });
    expect(screen.getByText('Acme')).toBeInTheDocument();
    expect(screen.getByText('Error: no workspace to rename')).toBeInTheDocument();
  });
});

describe('API keys', () => {
  const field = (label: string) => screen.getByLabelText(`${label} key`) as HTMLInputElement;

  it('shows plain descriptions and example placeholders without a status', async () => {
    daemon(
      {},
      {
        get_secrets: () => {
          throw 'error sending request';
        },
      },
    );
    render(<Harness />);
    await act(async () => {});
    expect(screen.getByText('Claude models in chat.')).toBeInTheDocument();
    expect(screen.getByText('GPT models in chat.')).toBeInTheDocument();
    expect(field('Anthropic')).toHaveAttribute('placeholder', 'sk-ant-...');
    expect(field('Anthropic')).toHaveAttribute('type', 'password');
    expect(screen.queryByText('Remove')).toBeNull();
  });

  it('an environment key offers no Remove; saving one here shows the saved hint', async () => {
    const { sent } = daemon({ anthropic: { set: true, hint: '…env1', from_env: true } });
    render(<Harness />);
    expect(
      await screen.findByText('Using Anthropic key from the daemon environment (…env1). Saving one here overrides it.'),
    ).toBeInTheDocument();
    expect(field('Anthropic')).toHaveAttribute('placeholder', 'Replace key');
    expect(screen.queryByText('Remove')).toBeNull();
    fireEvent.change(field('Anthropic'), { target: { value: '  sk-ant-secret-abcd  ' } });
    fireEvent.keyDown(field('Anthropic'), { key: 'Enter' });
    expect(await screen.findByText('Key saved (…abcd).')).toBeInTheDocument();
    expect(sent('set_secret')).toEqual([{ workspace: WS, provider: 'anthropic', key: 'sk-ant-secret-abcd' }]);
    expect(field('Anthropic')).toHaveValue('');
    // Removing the stored key falls back to the environment's.
    fireEvent.click(screen.getByText('Remove'));
    expect(
      await screen.findByText('Using Anthropic key from the daemon environment (…env1). Saving one here overrides it.'),
    ).toBeInTheDocument();
    expect(sent('set_secret')[1]).toEqual({ workspace: WS, provider: 'anthropic', key: '' });
  });

  it('a stored key can be removed; blanks cannot be saved', async () => {
    const { sent } = daemon({ openai: { set: true, hint: '…wxyz', from_env: false } });
    render(<Harness />);
    expect(await screen.findByText('Key saved (…wxyz).')).toBeInTheDocument();
    fireEvent.change(field('OpenAI'), { target: { value: '   ' } });
    fireEvent.keyDown(field('OpenAI'), { key: 'Enter' });
    expect(sent('set_secret')).toEqual([]);
    fireEvent.click(screen.getByText('Remove'));
    expect(await screen.findByText('GPT models in chat.')).toBeInTheDocument();
    expect(sent('set_secret')).toEqual([{ workspace: WS, provider: 'openai', key: '' }]);
  });

  it('a failed save shows the error and keeps the typed key and the status', async () => {
    daemon(
      {},
      {
        set_secret: () => {
          throw 'HTTP status server error (500 Internal Server Error)';
        },
      },
    );
    render(<Harness />);
    fireEvent.change(field('OpenAI'), { target: { value: 'sk-abc' } });
    fireEvent.click(field('OpenAI').parentElement!.querySelector('button')!);
    expect(await screen.findByText('HTTP status server error (500 Internal Server Error)')).toHaveStyle({ color: '#e5484d' });
    expect(field('OpenAI')).toHaveValue('sk-abc');
    expect(screen.getByText('GPT models in chat.')).toBeInTheDocument();
  });
});
