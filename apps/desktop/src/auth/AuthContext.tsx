// The account layer the rest of the interface reads: who is signed in, which workspace that
// gives, and the actions to sign in, sign out and rename the workspace.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { authClear, authLoad, authStore, errorText, listen, openUrl } from '../bridge';
import { CLIENT_ID_VARIABLE } from '../settings';
import { parseStored, REFRESH_SKEW_SECONDS, takeEarlyStoredSession, type StoredSession } from './earlySession';
import {
  buildAuthorizeUrl,
  ensureOrganization,
  exchangeCode,
  isConfigured,
  parseCallback,
  randomState,
  randomVerifier,
  refresh,
  renameOrganization,
  secondsUntilExpiry,
  workspaceIdFor,
  type NormalisedTokens,
} from './workos';

export type AuthStatus = 'loading' | 'signed-out' | 'signing-in' | 'signed-in';

export interface AuthValue {
  status: AuthStatus;
  user: unknown;
  workspaceId: string | null;
  workspaceName: string | null;
  error: string | null;
  signIn: () => void;
  signOut: () => void;
  renameWorkspace: (name: string) => Promise<void>;
}

export { REFRESH_SKEW_SECONDS };

export function sessionFrom(t: NormalisedTokens): StoredSession {
  return {
    accessToken: t.access_token,
    refreshToken: t.refresh_token,
    user: t.user,
    organizationId: t.organization_id,
    organizationName: null,
  };
}

/** The name suggested for a new organisation. */
export function displayName(user: unknown): string {
  const first = (user as { first_name?: unknown } | null | undefined)?.first_name;
  if (first === undefined || first === null) return 'My Workspace';
  if (typeof first !== 'string') throw new TypeError('first_name is not a text');
  const trimmed = first.trim();
  return trimmed === '' ? 'My Workspace' : `${trimmed}'s Workspace`;
}

/** Resolves the session's organisation through the account backend; never fails. */
export async function withOrganization(session: StoredSession): Promise<StoredSession> {
  if (session.organizationId && session.organizationName) return session;
  try {
    if (session.user === null || session.user === undefined) return session;
    const org = await ensureOrganization(session.accessToken, displayName(session.user));
    return { ...session, organizationId: org.id, organizationName: org.name };
  } catch {
    return session;
  }
}

/** The keys in the stored order, whatever order the object was built in. */
export function sessionText(s: StoredSession): string {
  return JSON.stringify({
    accessToken: s.accessToken,
    refreshToken: s.refreshToken,
    user: s.user,
    organizationId: s.organizationId,
    organizationName: s.organizationName,
  });
}

export function persist(session: StoredSession): Promise<void> {
  return authStore(sessionText(session));
}

/**
 * A failure that only means the network could not be reached. The native HTTP client reports it
 * with this text; the keychain keeps the session then, since it may still be perfectly good.
 */
function isNetworkFailure(failure: unknown): boolean {
  return typeof failure === 'string' && failure.startsWith('error sending request');
}

/** Reads the stored session and brings it up to date; rejects when it cannot be used. */
async function restoreSession(): Promise<StoredSession | null> {
  const text = await (takeEarlyStoredSession() ?? authLoad());
  if (text === null || text === undefined || text === '') return null;
  let session = parseStored(text);
  if (secondsUntilExpiry(session.accessToken) < REFRESH_SKEW_SECONDS) {
    const refreshed = sessionFrom(await refresh(session.refreshToken));
    // The organisation's name is not part of the token answer; when the organisation stayed the
    // same the name we had is still right, and dropping it would rename the workspace on screen.
    if (refreshed.organizationId !== null && refreshed.organizationId === session.organizationId)
      refreshed.organizationName = session.organizationName;
    session = refreshed;
    await persist(session);
  }
  if (!session.organizationId) {
    session = await withOrganization(session);
    await persist(session);
  }
  return session;
}

const AuthContext = createContext<AuthValue | null>(null);

/**
 * `restored`: a session that the restore at start has already been run for before the provider
 * mounted (the entry module does so with the early read, see earlySession.ts) and kept as it was;
 * the provider then starts signed in with it and does not restore again.
 */
export function AuthProvider({ children, restored = null }: { children: ReactNode; restored?: StoredSession | null }) {
  const [status, setStatus] = useState<AuthStatus>(restored ? 'signed-in' : 'loading');
  const [session, setSessionState] = useState<StoredSession | null>(restored);
  const [error, setError] = useState<string | null>(null);
  const pending = useRef<{ verifier: string; state: string } | null>(null);
  const latest = useRef<StoredSession | null>(restored);
  const mounted = useRef(false);
  const restoreStarted = useRef(restored !== null);

  const setSession = useCallback((s: StoredSession | null) => {
    latest.current = s;
    setSessionState(s);
  }, []);

  // The restore runs once per provider, also under the development double mount, and a provider
  // that went away before it ended still finishes it but is left untouched.
  useEffect(() => {
    mounted.current = true;
    if (!restoreStarted.current) {
      restoreStarted.current = true;
      if (!isConfigured()) {
        setError(`WorkOS is not configured (missing ${CLIENT_ID_VARIABLE}).`);
        setStatus('signed-out');
      } else {
        restoreSession().then(
          (s) => {
            if (!mounted.current) return;
            if (s) setSession(s);
            setStatus(s ? 'signed-in' : 'signed-out');
          },
          async (failure) => {
            if (!isNetworkFailure(failure)) await authClear().catch(() => undefined);
            if (mounted.current) setStatus('signed-out');
          },
        );
      }
    }
    return () => {
      mounted.current = false;
    };
  }, [setSession]);

  const handleCallback = useCallback(
    async (payload: unknown) => {
      if (typeof payload !== 'string' || !payload.includes('callback')) return;
      const cb = parseCallback(payload);
      const p = pending.current;
      if (!p || cb.state !== p.state) return;
      if (cb.error !== undefined) {
        setError(cb.error);
        setStatus('signed-out');
        return;
      }
      if (cb.code === undefined) return;
      // Forgotten before anything is awaited, so a second delivery of this redirect is ignored.
      pending.current = null;
      try {
        const s = await withOrganization(sessionFrom(await exchangeCode(cb.code, p.verifier)));
        await persist(s);
        if (!mounted.current) return;
        setSession(s);
        setError(null);
        setStatus('signed-in');
      } catch (failure) {
        if (!mounted.current) return;
        setError(errorText(failure));
        setStatus('signed-out');
      }
    },
    [setSession],
  );

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    const release = (unlisten: () => Promise<void>) => void unlisten().catch(() => undefined);
    listen<unknown>('deep-link', (e) => void handleCallback(e.payload)).then(
      (unlisten) => {
        if (gone) release(unlisten);
        else stop = unlisten;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      if (stop) release(stop);
    };
  }, [handleCallback]);

  const signIn = useCallback(() => {
    setError(null);
    const p = { verifier: randomVerifier(), state: randomState() };
    pending.current = p;
    setStatus('signing-in');
    buildAuthorizeUrl(p)
      .then((url) => openUrl(url))
      .catch((failure) => {
        pending.current = null;
        setError(errorText(failure));
        setStatus('signed-out');
      });
  }, []);

  const signOut = useCallback(() => {
    void authClear()
      .catch(() => undefined)
      .then(() => {
        setSession(null);
        setStatus('signed-out');
      });
  }, [setSession]);

  const renameWorkspace = useCallback(
    async (name: string) => {
      const s = latest.current;
      if (!s || !s.organizationId) throw new Error('no workspace to rename');
      const saved = await renameOrganization(s.accessToken, s.organizationId, name.trim());
      const next = { ...latest.current!, organizationName: saved };
      await persist(next);
      setSession(next);
    },
    [setSession],
  );

  const value = useMemo<AuthValue>(
    () => ({
      status,
      user: session ? session.user : null,
      workspaceId: session ? workspaceIdFor({ organization_id: session.organizationId, user: session.user }) : null,
      workspaceName: session ? session.organizationName : null,
      error,
      signIn,
      signOut,
      renameWorkspace,
    }),
    [status, session, error, signIn, signOut, renameWorkspace],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const v = useContext(AuthContext);
  if (!v) throw new Error('useAuth must be used within <AuthProvider>');
  return v;
}
