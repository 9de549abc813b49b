import { vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { tokenExpiringIn } from '../test/auth';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
  LUMOX_API_BASE: 'https://accounts.test',
}));

const w = await import('./workos');

describe('PKCE values', () => {
  it('have the lengths and alphabet of unpadded Base64url', async () => {
    const verifier = w.randomVerifier();
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{86}$/);
    expect(w.randomState()).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(await w.challengeFor(verifier)).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it('use the SHA-256 digest of the verifier as the challenge', async () => {
    // SHA-256("abc") is the FIPS 180-2 test vector ba7816bf…15ad.
    expect(await w.challengeFor('abc')).toBe('ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0');
  });

  it.each([
    [[0xfb, 0xff], '-_8'],
    [[0xff, 0xfe, 0xfd], '__79'],
    [[], ''],
  ])('base64UrlEncode(%j) is %s', (bytes, text) => {
    expect(w.base64UrlEncode(new Uint8Array(bytes))).toBe(text);
  });
});

describe('buildAuthorizeUrl', () => {
  it('puts exactly the seven keys in order, and the screen hint last only when given', async () => {
    const url = new URL(await w.buildAuthorizeUrl({ verifier: 'v'.repeat(86), state: 's t' }));
    expect(url.origin + url.pathname).toBe('https://api.workos.com/user_management/authorize');
    expect([...url.searchParams.keys()]).toEqual([
      'client_id',
      'redirect_uri',
      'response_type',
      'provider',
      'code_challenge',
      'code_challenge_method',
      'state',
    ]);
    expect(url.searchParams.get('redirect_uri')).toBe('lumox://callback');
    expect(url.search).toContain('state=s+t');
    expect(url.search).toContain('redirect_uri=lumox%3A%2F%2Fcallback');
    const hinted = new URL(await w.buildAuthorizeUrl({ verifier: 'v', state: 's', screenHint: 'sign-up' }));
    expect([...hinted.searchParams.keys()].at(-1)).toBe('screen_hint');
  });
});

describe('parseCallback', () => {
  it.each([
    ['lumox://callback?code=abc&state=xyz', { code: 'abc', state: 'xyz' }],
    ['lumox://callback?error=access_denied&error_description=User%20said%20no&state=s', { state: 's', error: 'User said no' }],
    ['lumox://callback?error=access_denied', { error: 'access_denied' }],
    ['lumox://callback', {}],
    ['not a url', { error: 'malformed callback url' }],
  ])('%s', (url, expected) => {
    expect(w.parseCallback(url)).toEqual(expected);
  });
});

describe('secondsUntilExpiry', () => {
  const now = 1_700_000_000_500;
  it.each([
    ['expires in 60 s', tokenExpiringIn(60, now), 60],
    ['already expired', tokenExpiringIn(-5, now), -5],
    ['payload without exp', `a.${btoa('{"sub":"x"}')}.c`, 0],
    ['exp as text', `a.${btoa('{"exp":"1700000100"}')}.c`, 0],
    ['not a JWT', 'opaque', 0],
    ['payload not JSON', 'a.bm90IGpzb24.c', 0],
  ])('%s', (_, token, seconds) => {
    expect(w.secondsUntilExpiry(token, now)).toBe(seconds);
  });
});

describe('workspaceIdFor', () => {
  it.each([
    [{ organization_id: 'org_1', user: { id: 'u' } }, 'org_1'],
    [{ organization_id: null, user: { id: 'u' } }, 'personal_u'],
    [{ user: { id: 'u' } }, 'personal_u'],
    [{ organization_id: null, user: null }, null],
  ])('%j gives %s', (s, id) => {
    expect(w.workspaceIdFor(s)).toBe(id);
  });
});

describe('account command wrappers', () => {
  it('normalise a token answer without organisation to null and pass the client id', async () => {
    const calls = installFakeBridge({ auth_exchange_code: () => ({ access_token: 'a', refresh_token: 'r', user: { id: 'u' } }) });
    expect(await w.exchangeCode('code1', 'ver1')).toEqual({
      access_token: 'a',
      refresh_token: 'r',
      user: { id: 'u' },
      organization_id: null,
    });
    expect(calls[0].args).toEqual({ clientId: 'client_01TESTTESTTESTTESTTESTTEST', code: 'code1', codeVerifier: 'ver1' });
  });

  it('percent-encode the suggested name as a URI component', async () => {
    const calls = installFakeBridge({ auth_ensure_org: () => ({ organization_id: 'org_9', name: "Ada's Workspace", created: true }) });
    expect(await w.ensureOrganization('tok', "Ada's Workspace")).toEqual({ id: 'org_9', name: "Ada's Workspace" });
    expect(calls[0].args).toEqual({ endpoint: "https://accounts.test/api/auth/ensure-org?name=Ada's%20Workspace", accessToken: 'tok' });
  });

  it('rename through the update endpoint', async () => {
    const calls = installFakeBridge({ auth_update_org: () => 'New' });
    expect(await w.renameOrganization('tok', 'org_1', 'New')).toBe('New');
    expect(calls[0].args).toEqual({
      endpoint: 'https://accounts.test/api/auth/update-org',
      accessToken: 'tok',
      organizationId: 'org_1',
      name: 'New',
    });
  });

  it('count as configured only with a client_ prefix', () => {
    expect([w.isConfigured('client_X'), w.isConfigured(''), w.isConfigured('abc'), w.isConfigured(null)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });
});
