import { act, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { vi } from 'vitest';
import { ADA, storedSession, tokenExpiringIn } from '../test/auth';
import { emitEvent, installFakeBridge, listenerCount, type CommandHandler } from '../test/fakeBridge';
import { AuthProvider, displayName, useAuth, type AuthValue } from './AuthContext';
import { readStoredSessionEarly, sessionRestoredBeforeRender, takeEarlyStoredSession } from './earlySession';

const cfg = vi.hoisted(() => ({ clientId: 'client_01TESTTESTTESTTESTTESTTEST' }));
vi.mock('../settings', async (orig) => {
  const real = await orig<typeof import('../settings')>();
  return {
    ...real,
    get CLIENT_ID() {
      return cfg.clientId;
    },
    LUMOX_API_BASE: 'https://accounts.test',
  };
});

let auth: AuthValue;
function Probe() {
  auth = useAuth();
  return (
    <pre data-testid="auth">
      {JSON.stringify({ status: auth.status, workspaceId: auth.workspaceId, workspaceName: auth.workspaceName, error: auth.error })}
    </pre>
  );
}

function shown() {
  return JSON.parse(screen.getByTestId('auth').textContent!) as Pick<AuthValue, 'status' | 'workspaceId' | 'workspaceName' | 'error'>;
}

async function settled(status: string) {
  await waitFor(() => expect(shown().status).toBe(status));
}

function mount() {
  return render(
    <StrictMode>
      <AuthProvider>
        <Probe />
      </AuthProvider>
    </StrictMode>,
  );
}

const tokens = (org: string | null) => ({ access_token: tokenExpiringIn(3600), refresh_token: 'rt_2', user: ADA, organization_id: org });

function bridge(over: Record<string, CommandHandler>) {
  return installFakeBridge({ auth_store: () => null, auth_clear: () => null, ...over });
}

beforeEach(() => {
  cfg.clientId = 'client_01TESTTESTTESTTESTTESTTEST';
});

describe('restore at start', () => {
  it('reports a missing client id without touching the keychain', async () => {
    cfg.clientId = '';
    const calls = bridge({});
    mount();
    await settled('signed-out');
    expect(shown().error).toBe('WorkOS is not configured (missing VITE_WORKOS_CLIENT_ID).');
    expect(calls).toEqual([]);
  });

  it.each([
    ['nothing stored', () => null],
    ['an empty text', () => ''],
  ])('signs out quietly with %s', async (_, load) => {
    const calls = bridge({ auth_load: load });
    mount();
    await settled('signed-out');
    expect(shown().error).toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(['auth_load']);
  });

  it('keeps a session whose token has 60 seconds or more left, once even under StrictMode', async () => {
    const calls = bridge({ auth_load: () => storedSession({ accessToken: tokenExpiringIn(60) }) });
    mount();
    await settled('signed-in');
    expect(shown()).toMatchObject({ workspaceId: 'org_1', workspaceName: 'Analytical Engines' });
    expect(calls.map((c) => c.cmd)).toEqual(['auth_load']);
  });

  it('takes the read of the stored session that the page started before it mounted', async () => {
    const calls = bridge({ auth_load: () => storedSession() });
    readStoredSessionEarly();
    expect(calls.map((c) => c.cmd)).toEqual(['auth_load']);
    mount();
    await settled('signed-in');
    expect(shown()).toMatchObject({ workspaceId: 'org_1', workspaceName: 'Analytical Engines' });
    expect(calls.map((c) => c.cmd)).toEqual(['auth_load']);
  });

  describe('before the first render', () => {
    afterEach(() => void takeEarlyStoredSession());

    it('starts signed in with a session kept as it is, and reads the keychain no more', async () => {
      const calls = bridge({ auth_load: () => storedSession() });
      readStoredSessionEarly();
      const restored = await sessionRestoredBeforeRender(10_000);
      expect(restored).toMatchObject({ organizationId: 'org_1', organizationName: 'Analytical Engines' });
      render(
        <StrictMode>
          <AuthProvider restored={restored}>
            <Probe />
          </AuthProvider>
        </StrictMode>,
      );
      // The first render already shows the signed-in state: no loading state in between.
      expect(shown()).toMatchObject({ status: 'signed-in', workspaceId: 'org_1', workspaceName: 'Analytical Engines' });
      await waitFor(() => expect(listenerCount('deep-link')).toBe(1));
      expect(calls.map((c) => c.cmd)).toEqual(['auth_load']);
    });

    it.each([
      ['nothing is stored', () => null, 'signed-out', ['auth_load']],
      [
        'the token needs refreshing',
        () => storedSession({ accessToken: tokenExpiringIn(30) }),
        'signed-in',
        ['auth_load', 'auth_refresh', 'auth_store'],
      ],
      ['the keychain fails', () => Promise.reject('no Secret Service'), 'signed-out', ['auth_load', 'auth_clear']],
    ])('leaves the read to the restore when %s', async (_, load, status, commands) => {
      const calls = bridge({ auth_load: load, auth_refresh: () => tokens('org_1') });
      readStoredSessionEarly();
      expect(await sessionRestoredBeforeRender(10_000)).toBeNull();
      mount();
      await settled(status);
      expect(calls.map((c) => c.cmd)).toEqual(commands);
    });

    it('does not wait for a keychain slower than its limit, and the restore takes its answer', async () => {
      let answer: (text: string) => void = () => undefined;
      const calls = bridge({ auth_load: () => new Promise<string>((resolve) => (answer = resolve)) });
      readStoredSessionEarly();
      expect(await sessionRestoredBeforeRender(0)).toBeNull();
      mount();
      expect(shown().status).toBe('loading');
      act(() => answer(storedSession()));
      await settled('signed-in');
      expect(calls.map((c) => c.cmd).filter((c) => c === 'auth_load')).toHaveLength(1);
    });
  });

  it('starts no early read without a client id', () => {
    cfg.clientId = '';
    const calls = bridge({});
    expect(readStoredSessionEarly()).toBeNull();
    expect(calls).toEqual([]);
  });

  it('signs out and clears the keychain when the early read fails', async () => {
    const calls = bridge({
      auth_load: () => {
        throw 'the keyring is locked: unlock it and try again';
      },
    });
    readStoredSessionEarly();
    mount();
    await settled('signed-out');
    expect(shown().error).toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(['auth_load', 'auth_clear']);
  });

  it.each([
    ['59 seconds left', tokenExpiringIn(59)],
    ['already expired', tokenExpiringIn(-100)],
    ['no numeric exp', `a.${btoa('{"exp":"soon"}')}.c`],
    ['not a JWT', 'opaque'],
  ])('refreshes a token with %s and stores the new session', async (_, accessToken) => {
    const calls = bridge({ auth_load: () => storedSession({ accessToken }), auth_refresh: () => tokens('org_2') });
    mount();
    await settled('signed-in');
    expect(calls.find((c) => c.cmd === 'auth_refresh')!.args).toEqual({ clientId: cfg.clientId, refreshToken: 'rt_1' });
    // Another organisation than the stored one: its name is not known yet.
    expect(shown()).toMatchObject({ workspaceId: 'org_2', workspaceName: null });
    const stored = JSON.parse(calls.find((c) => c.cmd === 'auth_store')!.args.session as string);
    expect(Object.keys(stored)).toEqual(['accessToken', 'refreshToken', 'user', 'organizationId', 'organizationName']);
    expect(stored).toMatchObject({ refreshToken: 'rt_2', organizationId: 'org_2', organizationName: null });
  });

  it('keeps the workspace name when the refresh keeps the organisation', async () => {
    bridge({ auth_load: () => storedSession({ accessToken: 'expired' }), auth_refresh: () => tokens('org_1') });
    mount();
    await settled('signed-in');
    expect(shown().workspaceName).toBe('Analytical Engines');
  });

  it('resolves a missing organisation through the account backend, and falls back to the personal workspace', async () => {
    const calls = bridge({
      auth_load: () => storedSession({ accessToken: 'expired' }),
      auth_refresh: () => tokens(null),
      auth_ensure_org: () => ({ organization_id: 'org_new', name: "Ada's Workspace", created: true }),
    });
    mount();
    await settled('signed-in');
    expect(shown()).toMatchObject({ workspaceId: 'org_new', workspaceName: "Ada's Workspace" });
    expect(calls.find((c) => c.cmd === 'auth_ensure_org')!.args.endpoint).toBe(
      "https://accounts.test/api/auth/ensure-org?name=Ada's%20Workspace",
    );

    cleanupAndRemount();
    bridge({
      auth_load: () => storedSession({ organizationId: null, organizationName: null }),
      auth_ensure_org: () => {
        throw 'error sending request for url (https://accounts.test/api/auth/ensure-org)';
      },
    });
    mount();
    await settled('signed-in');
    expect(shown()).toMatchObject({ workspaceId: 'personal_user_01', workspaceName: null });
  });

  it.each([
    ['a text that is not JSON', { auth_load: () => '{not json' }],
    [
      'a refused refresh',
      {
        auth_load: () => storedSession({ accessToken: 'x' }),
        auth_refresh: () => {
          throw 'invalid_grant';
        },
      },
    ],
    [
      'a failed store',
      {
        auth_load: () => storedSession({ accessToken: 'x' }),
        auth_refresh: () => tokens('org_1'),
        auth_store: () => {
          throw 'keychain locked';
        },
      },
    ],
    [
      'a keychain error',
      {
        auth_load: () => {
          throw 'no Secret Service';
        },
      },
    ],
  ])('deletes the stored session after %s and shows no error', async (_, over) => {
    const calls = bridge({
      ...over,
      auth_clear: () => {
        throw 'cannot delete';
      },
    } as Record<string, CommandHandler>);
    mount();
    await settled('signed-out');
    expect(shown().error).toBeNull();
    expect(calls.filter((c) => c.cmd === 'auth_clear')).toHaveLength(1);
  });

  it('keeps the stored session when the refresh only lacked the network', async () => {
    const calls = bridge({
      auth_load: () => storedSession({ accessToken: 'x' }),
      auth_refresh: () => {
        throw 'error sending request for url (https://api.workos.com/user_management/authenticate)';
      },
    });
    mount();
    await settled('signed-out');
    expect(calls.some((c) => c.cmd === 'auth_clear')).toBe(false);
  });
});

function cleanupAndRemount() {
  document.body.innerHTML = '';
}

describe('browser sign-in', () => {
  async function startSignIn(over: Record<string, CommandHandler> = {}) {
    const calls = bridge({ auth_load: () => null, 'plugin:opener|open_url': () => null, ...over });
    mount();
    await settled('signed-out');
    await waitFor(() => expect(listenerCount('deep-link')).toBe(1));
    act(() => auth.signIn());
    await settled('signing-in');
    await waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:opener|open_url')).toBe(true));
    const url = new URL(calls.find((c) => c.cmd === 'plugin:opener|open_url')!.args.url as string);
    return { calls, state: url.searchParams.get('state')! };
  }

  it('exchanges the code of the matching redirect once, resolves the organisation and stores the session', async () => {
    const { calls, state } = await startSignIn({
      auth_exchange_code: () => tokens(null),
      auth_ensure_org: () => ({ organization_id: 'org_7', name: "Ada's Workspace", created: false }),
    });
    const redirect = `lumox://callback?code=c0de&state=${state}`;
    await act(async () => {
      emitEvent('deep-link', redirect);
      emitEvent('deep-link', redirect);
    });
    await settled('signed-in');
    expect(shown()).toMatchObject({ workspaceId: 'org_7', workspaceName: "Ada's Workspace", error: null });
    expect(calls.filter((c) => c.cmd === 'auth_exchange_code')).toHaveLength(1);
    expect(calls.find((c) => c.cmd === 'auth_exchange_code')!.args).toMatchObject({ code: 'c0de' });
    expect((calls.find((c) => c.cmd === 'auth_exchange_code')!.args.codeVerifier as string).length).toBe(86);
    expect(calls.some((c) => c.cmd === 'auth_store')).toBe(true);
  });

  it.each([
    ['another state', (s: string) => `lumox://callback?code=c&state=${s}x`],
    ['no "callback" in it', (s: string) => `lumox://other?code=c&state=${s}`],
    ['neither code nor error', (s: string) => `lumox://callback?state=${s}`],
    ['a payload that is not text', () => 42 as unknown as string],
  ])('ignores a redirect with %s', async (_, make) => {
    const { calls, state } = await startSignIn({ auth_exchange_code: () => tokens('org_1') });
    await act(async () => emitEvent('deep-link', make(state)));
    expect(shown().status).toBe('signing-in');
    expect(calls.some((c) => c.cmd === 'auth_exchange_code')).toBe(false);
  });

  it('shows the error_description of a matching error redirect', async () => {
    const { state } = await startSignIn();
    await act(async () =>
      emitEvent('deep-link', `lumox://callback?error=access_denied&error_description=Denied%20by%20you&state=${state}`),
    );
    await settled('signed-out');
    expect(shown().error).toBe('Denied by you');
  });

  it('ignores redirects while no sign-in is pending', async () => {
    const calls = bridge({ auth_load: () => null, auth_exchange_code: () => tokens('org_1') });
    mount();
    await settled('signed-out');
    await act(async () => {
      emitEvent('deep-link', 'lumox://callback?code=c&state=s');
      emitEvent('deep-link', 'lumox://callback?error=e&state=s');
    });
    expect(shown()).toMatchObject({ status: 'signed-out', error: null });
    expect(calls.some((c) => c.cmd === 'auth_exchange_code')).toBe(false);
  });

  it('shows the failure text of a failed exchange or a browser that did not open', async () => {
    const { state } = await startSignIn({
      auth_exchange_code: () => {
        throw 'invalid_grant: code expired';
      },
    });
    await act(async () => emitEvent('deep-link', `lumox://callback?code=c&state=${state}`));
    await settled('signed-out');
    expect(shown().error).toBe('invalid_grant: code expired');

    cleanupAndRemount();
    bridge({
      auth_load: () => null,
      'plugin:opener|open_url': () => {
        throw 'Command plugin:opener|open_url not allowed by ACL';
      },
    });
    mount();
    await settled('signed-out');
    act(() => auth.signIn());
    await waitFor(() => expect(shown().error).toBe('Command plugin:opener|open_url not allowed by ACL'));
    expect(shown().status).toBe('signed-out');
  });

  it('releases the deep-link subscription when the provider goes', async () => {
    bridge({ auth_load: () => null });
    const view = mount();
    await waitFor(() => expect(listenerCount('deep-link')).toBe(1));
    view.unmount();
    await waitFor(() => expect(listenerCount('deep-link')).toBe(0));
  });
});

describe('sign-out and rename', () => {
  it('signs out even when the keychain refuses the deletion', async () => {
    bridge({
      auth_load: () => storedSession(),
      auth_clear: () => {
        throw 'locked';
      },
    });
    mount();
    await settled('signed-in');
    act(() => auth.signOut());
    await settled('signed-out');
    expect(shown().workspaceId).toBeNull();
  });

  it('renames the organisation with the trimmed name and stores the saved name', async () => {
    const calls = bridge({ auth_load: () => storedSession(), auth_update_org: () => 'Difference Engines' });
    mount();
    await settled('signed-in');
    await act(() => auth.renameWorkspace('  Difference Engines  '));
    expect(shown().workspaceName).toBe('Difference Engines');
    expect(calls.find((c) => c.cmd === 'auth_update_org')!.args).toMatchObject({ organizationId: 'org_1', name: 'Difference Engines' });
    expect(JSON.parse(calls.find((c) => c.cmd === 'auth_store')!.args.session as string).organizationName).toBe('Difference Engines');
  });

  it('refuses to rename a personal workspace and calls nothing', async () => {
    const calls = bridge({
      auth_load: () => storedSession({ organizationId: null, organizationName: null }),
      auth_ensure_org: () => {
        throw 'down';
      },
    });
    mount();
    await settled('signed-in');
    const before = calls.length;
    await expect(auth.renameWorkspace('X')).rejects.toThrow('no workspace to rename');
    expect(calls.length).toBe(before);
  });

  it('passes a failed rename to the caller and keeps the name', async () => {
    bridge({
      auth_load: () => storedSession(),
      auth_update_org: () => {
        throw 'forbidden';
      },
    });
    mount();
    await settled('signed-in');
    await act(async () => {
      await expect(auth.renameWorkspace('X')).rejects.toBe('forbidden');
    });
    expect(shown().workspaceName).toBe('Analytical Engines');
  });
});

describe('displayName and useAuth', () => {
  it.each([
    [{ first_name: '  Ada  ' }, "Ada's Workspace"],
    [{ first_name: '   ' }, 'My Workspace'],
    [{}, 'My Workspace'],
  ])('%j suggests %s', (user, name) => {
    expect(displayName(user)).toBe(name);
  });

  it('fails outside a provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow('useAuth must be used within <AuthProvider>');
  });
});
