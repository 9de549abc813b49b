// The stored session is asked for the moment the page's script starts, before the interface's
// modules have run and before its first render: the keychain answers while they run, and the
// restore at start takes that answer instead of asking again once the provider has mounted.
import { authLoad } from '../bridge';
import { isConfigured, secondsUntilExpiry, workspaceIdFor } from './workos';

/** The signed-in session as it is kept in memory and, as compact JSON, in the keychain. */
export interface StoredSession {
  accessToken: string;
  refreshToken: string;
  user: unknown;
  organizationId: string | null;
  organizationName: string | null;
}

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
 * The session that the restore at start ends with when given this stored text, in the cases where
 * the restore keeps the text's session as it stands: it has an organisation and a token with time
 * left. Null when the restore would first change it (a token to refresh, an organisation to
 * resolve), finds nothing, or cannot read it.
 */
export function sessionKeptAtRestore(text: string | null, nowMs: number = Date.now()): StoredSession | null {
  if (!text) return null;
  try {
    const s = parseStored(text);
    if (!s.organizationId) return null;
    // A margin over the restore's own rule, for a session taken a moment before it is used.
    if (secondsUntilExpiry(s.accessToken, nowMs) < REFRESH_SKEW_SECONDS + 5) return null;
    return s;
  } catch {
    return null;
  }
}

/** The workspace of `sessionKeptAtRestore`, or null. */
export function workspaceKeptAtRestore(text: string | null, nowMs: number = Date.now()): string | null {
  const s = sessionKeptAtRestore(text, nowMs);
  return s && workspaceIdFor({ organization_id: s.organizationId, user: s.user });
}

/**
 * Waits up to `limitMs` for the early read. When it has answered by then with a session that the
 * restore keeps as it stands, the read is taken and that session answered: the interface can then
 * be drawn signed in from its first render, instead of drawing the loading line the page already
 * shows and replacing it a moment later. Otherwise answers null and leaves the read to the
 * restore, which goes on as usual (a refresh, an organisation to resolve, a failure, a keychain
 * that takes its time).
 */
export async function sessionRestoredBeforeRender(limitMs: number): Promise<StoredSession | null> {
  const read = early;
  if (!read) return null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => {
    timer = setTimeout(() => resolve(undefined), limitMs);
  });
  const text = await Promise.race([
    read.then(
      (t) => t,
      () => undefined,
    ),
    late,
  ]);
  clearTimeout(timer);
  if (text === undefined || early !== read) return null;
  const session = sessionKeptAtRestore(text);
  if (session) early = null;
  return session;
}
