// The root view: decides between the loading line, the sign-in screen and the signed-in layout,
// owns the state that the layout's parts share, and runs the wait for the daemon after sign-in.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useAuth } from '../auth/AuthContext';
import { boot } from './boot';
import { createShellModel, ShellContext, shownWorkspaceName, userInfo, type ShellContextValue } from './model';
import { Shell } from './Shell';
import { SignIn } from './SignIn';

export default function App() {
  const auth = useAuth();
  const signedIn = auth.status === 'signed-in';
  const workspace = signedIn ? auth.workspaceId : null;
  // Operations read the workspace when they start; the model lives as long as the page, so that
  // a sign-out and a new sign-in find the chat tabs, the view and the sidebar as they were left.
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const [model] = useState(() => createShellModel(() => workspaceRef.current ?? ''));
  const user = useMemo(() => userInfo(auth.user), [auth.user]);
  const workspaceName = shownWorkspaceName(auth.workspaceName, user.firstName);

  useEffect(() => {
    if (!signedIn) model.terminals.closeAll();
  }, [signedIn, model]);

  useEffect(() => {
    if (!workspace) return;
    let cancelled = false;
    model.terminals.closeAll();
    model.lists.set({ chats: [] });
    model.chat.reset();
    void boot(workspace, {
      isCancelled: () => cancelled,
      onReady: () => model.lists.set({ daemonReady: true }),
      onLoaded: ({ models, chats, projects }) => {
        model.chat.store.set({ selectedModel: models[0]?.name ?? '' });
        model.lists.set({ models, chats, projects });
      },
      onGaveUp: (text) => model.lists.set({ daemonErr: text }),
    });
    return () => {
      cancelled = true;
    };
  }, [workspace, model]);

  const ctx = useMemo<ShellContextValue | null>(
    () => (workspace ? { model, workspace, workspaceName } : null),
    [model, workspace, workspaceName],
  );

  if (auth.status === 'loading')
    return (
      <main className="signin-root">
        <p className="signin-loading">Loading…</p>
      </main>
    );
  if (!signedIn) return <SignIn />;
  if (!ctx)
    return (
      <main className="signin-root">
        <p className="signin-loading">Loading workspace…</p>
      </main>
    );
  return (
    <ShellContext.Provider value={ctx}>
      <Shell user={user} onSignOut={auth.signOut} />
    </ShellContext.Provider>
  );
}
