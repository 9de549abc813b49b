// The sign-in service's client side: PKCE values, the browser sign-in address, reading the
// redirect that comes back as a deep link, and thin wrappers around the account commands. The
// token exchange and the account backend go through native commands because neither service
// answers cross-origin requests from the webview.
import { authEnsureOrg, authExchangeCode, authRefresh, authUpdateOrg } from '../bridge';
import type { AuthTokens } from '../records';
import { API_BASE, CLIENT_ID, LUMOX_API_BASE, REDIRECT_URI } from '../settings';

/** Tokens with `organization_id` always present (null when the answer had none). */
export interface NormalisedTokens {
  access_token: string;
  refresh_token: string;
  user: unknown;
  organization_id: string | null;
}

export function isConfigured(clientId: unknown = CLIENT_ID): boolean {
  return typeof clientId === 'string' && clientId.startsWith('client_');
}

export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** A PKCE code verifier: 64 random bytes, 86 characters. */
export function randomVerifier(): string {
  return base64UrlEncode(randomBytes(64));
}

/** The value that ties a redirect to the sign-in that started it: 16 random bytes, 22 characters. */
export function randomState(): string {
  return base64UrlEncode(randomBytes(16));
}

/** The S256 code challenge of a verifier. */
export async function challengeFor(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64UrlEncode(new Uint8Array(digest));
}

export async function buildAuthorizeUrl(p: { verifier: string; state: string; screenHint?: string }): Promise<string> {
  const query = new URLSearchParams();
  query.append('client_id', CLIENT_ID);
  query.append('redirect_uri', REDIRECT_URI);
  query.append('response_type', 'code');
  query.append('provider', 'authkit');
  query.append('code_challenge', await challengeFor(p.verifier));
  query.append('code_challenge_method', 'S256');
  query.append('state', p.state);
  if (p.screenHint !== undefined) query.append('screen_hint', p.screenHint);
  return `${API_BASE}/user_management/authorize?${query.toString()}`;
}

export interface Callback {
  code?: string;
  state?: string;
  error?: string;
}

export function parseCallback(url: string): Callback {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { error: 'malformed callback url' };
  }
  const q = parsed.searchParams;
  const out: Callback = {};
  const code = q.get('code');
  const state = q.get('state');
  if (code !== null) out.code = code;
  if (state !== null) out.state = state;
  const error = q.get('error_description') ?? q.get('error');
  if (error !== null) out.error = error;
  return out;
}

export function normalise(t: AuthTokens): NormalisedTokens {
  return {
    access_token: t.access_token,
    refresh_token: t.refresh_token,
    user: t.user,
    organization_id: t.organization_id ?? null,
  };
}

export async function exchangeCode(code: string, verifier: string): Promise<NormalisedTokens> {
  return normalise(await authExchangeCode(CLIENT_ID, code, verifier));
}

export async function refresh(refreshToken: string): Promise<NormalisedTokens> {
  return normalise(await authRefresh(CLIENT_ID, refreshToken));
}

/**
 * Seconds until an access token expires, read from its JWT payload without checking the
 * signature (the token is only used to decide whether to refresh). 0 when it cannot be read.
 */
export function secondsUntilExpiry(accessToken: string, nowMs: number = Date.now()): number {
  try {
    const part = accessToken.split('.')[1];
    if (part === undefined) return 0;
    let b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4 !== 0) b64 += '=';
    const payload: unknown = JSON.parse(atob(b64));
    const exp = (payload as { exp?: unknown } | null)?.exp;
    if (typeof exp !== 'number') return 0;
    return Math.floor(exp - Math.floor(nowMs / 1000));
  } catch {
    return 0;
  }
}

export async function ensureOrganization(accessToken: string, suggestedName: string): Promise<{ id: string; name: string }> {
  const endpoint = `${LUMOX_API_BASE}/api/auth/ensure-org?name=${encodeURIComponent(suggestedName)}`;
  const org = await authEnsureOrg(endpoint, accessToken);
  return { id: org.organization_id, name: org.name };
}

export function renameOrganization(accessToken: string, organizationId: string, name: string): Promise<string> {
  return authUpdateOrg(`${LUMOX_API_BASE}/api/auth/update-org`, accessToken, organizationId, name);
}

/**
 * The workspace of a session: its organisation, or the user's personal workspace so that
 * sign-in never depends on the account backend being reachable.
 */
export function workspaceIdFor(s: { organization_id?: string | null; user: unknown }): string | null {
  if (s.organization_id !== null && s.organization_id !== undefined) return s.organization_id;
  // A session without any user id is one that no successful sign-in produces; it gets no
  // workspace rather than one shared by every such session.
  const id = (s.user as { id?: unknown } | null)?.id;
  if (typeof id !== 'string' || id === '') return null;
  return `personal_${id}`;
}
