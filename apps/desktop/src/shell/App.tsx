// The root view: decides between the loading line, the sign-in screen and the signed-in layout,
// owns the state that the layout's parts share, and runs the wait for the daemon after sign-in.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useAuth } from '../auth/AuthContext';
import { closeSession } from '../terminal';
import { boot } from './boot';
import { Shell } from './Shell';
import { SignIn } from './SignIn';
import { initialShellState, type ShellContext, type ShellState, type ShellUpdate } from './state';

export interface UserInfo {
  firstName: string | null;
  fullName: string | null;
  picture: string | null;
  email: string | null;
}

function text(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

export function userInfo(user: unknown): UserInfo {
  const u = (user ?? {}) as Record<string, unknown>;
  const first = text(u.first_name);
  const last = text(u.last_name);
  const parts = [first, last].filter((p): p is string => p !== null);
  return {
    firstName: first,
    fullName: parts.length ? parts.join(' ') : null,
    picture: text(u.profile_picture_url),
    email: text(u.email),
  };
}

/** The name the sidebar shows for the workspace. */
export function shownWorkspaceName(workspaceName: string | null, firstName: string | null): string {
  if (workspaceName !== null) return workspaceName;
  const first = (firstName ?? '').trim();
  return first !== '' ? `${first}'s Workspace` : 'My Workspace';
}

export default function App() {
  const auth = useAuth();
  const [state, setState] = useState<ShellState>(initialShellState);
  const update = useCallback<ShellUpdate>(
    (patch) => setState((s) => ({ ...s, ...(typeof patch === 'function' ? patch(s) : patch) })),
    [],
  );
  const signedIn = auth.status === 'signed-in';
  const workspace = signedIn ? auth.workspaceId : null;
  const user = userInfo(auth.user);
  const workspaceName = shownWorkspaceName(auth.workspaceName, user.firstName);

  // Terminal tabs that lose their layout (sign-out, another workspace) would otherwise keep
  // their programs running with nothing showing them; their sessions are closed as they go.
  const shellsRef = useRef(state.shells);
  shellsRef.current = state.shells;
  const dropTerminals = useCallback(() => {
    for (const t of shellsRef.current) closeSession(t.id);
    update({ shells: [], activeTabId: null });
  }, [update]);

  useEffect(() => {
    if (!signedIn) dropTerminals();
  }, [signedIn, dropTerminals]);

  useEffect(() => {
    if (!workspace) return;
    let cancelled = false;
    dropTerminals();
    update({ chats: [], activeChat: null, activeChatId: null });
    void boot(workspace, {
      isCancelled: () => cancelled,
      onReady: () => update({ daemonReady: true }),
      onLoaded: ({ models, chats, projects }) =>
        update({ models, selectedModel: models[0]?.name ?? '', chats, projects }),
      onGaveUp: (text) => update({ daemonErr: text }),
    });
    return () => {
      cancelled = true;
    };
  }, [workspace, update, dropTerminals]);

  const ctx = useMemo<ShellContext | null>(
    () => (workspace ? { state, update, workspace, workspaceName } : null),
    [state, update, workspace, workspaceName],
  );

  if (auth.status === 'loading')
    return (
      <div className="signin-root">
        <p className="signin-loading">Loading…</p>
      </div>
    );
  if (!signedIn) return <SignIn />;
  if (!ctx)
    return (
      <div className="signin-root">
        <p className="signin-loading">Loading workspace…</p>
      </div>
    );
  return <Shell ctx={ctx} user={user} onSignOut={auth.signOut} />;
}
