// The stored session is asked for the moment the page's script starts, before the interface's
// modules have run and before its first render: the keychain answers while they run, and the
// restore at start takes that answer instead of asking again once the provider has mounted.
import { authLoad } from '../bridge';
import type { StoredSession } from './AuthContext';
import { isConfigured, secondsUntilExpiry, workspaceIdFor } from './workos';

/** An access token with less than this many seconds left is refreshed at start. */
export const REFRESH_SKEW_SECONDS = 60;

let early: Promise<string | null> | null = null;

/**
 * Starts reading the stored session; the entry module calls it once, first of all. Answers the
 * read, or null when there is none to make.
 */
export function readStoredSessionEarly(): Promise<string | null> | null {
  // Without a sign-in client the restore never reads the keychain, so neither does this.
  if (early || !isConfigured()) return null;
  early = authLoad();
  // Its failure is the restore's to handle; until the restore takes it, it is not unhandled.
  early.catch(() => undefined);
  return early;
}

/** The early read, once: the first restore takes it, and later ones read the keychain again. */
export function takeEarlyStoredSession(): Promise<string | null> | null {
  const p = early;
  early = null;
  return p;
}

export function parseStored(text: string): StoredSession {
  const v = JSON.parse(text) as Partial<StoredSession> | null;
  if (v === null || typeof v !== 'object') throw new Error('stored session is not an object');
  return {
    accessToken: typeof v.accessToken === 'string' ? v.accessToken : '',
    refreshToken: typeof v.refreshToken === 'string' ? v.refreshToken : '',
    user: v.user ?? null,
    organizationId: v.organizationId ?? null,
    organizationName: v.organizationName ?? null,
  };
}

/**
 * The workspace that the restore at start signs in to with this stored text as it stands, or null
 * when the restore would first change the session (a token to refresh, an organisation to
 * resolve) or cannot read it. The page uses it to start the daemon calls of that workspace while
 * the signed-in layout is being drawn for the first time.
 */
export function workspaceKeptAtRestore(text: string | null, nowMs: number = Date.now()): string | null {
  if (!text) return null;
  try {
    const s = parseStored(text);
    if (!s.organizationId) return null;
    // A margin over the restore's own rule: the restore runs a moment later than this check.
    if (secondsUntilExpiry(s.accessToken, nowMs) < REFRESH_SKEW_SECONDS + 5) return null;
    return workspaceIdFor({ organization_id: s.organizationId, user: s.user });
  } catch {
    return null;
  }
}
