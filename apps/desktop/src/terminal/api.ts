// Typed calls of the desktop's terminal commands and events. The native call itself goes through
// the bridge.

import { invoke, listen } from '../bridge';

export const workspacePath = (workspace: string) => invoke<string>('workspace_path', { workspace });

export const shellSpawn = (a: { id: string; cmd: string; args: string[]; cwd: string | null; cols: number; rows: number }) =>
  invoke<null>('shell_spawn', a);
export const shellWrite = (id: string, data: string) => invoke<null>('shell_write', { id, data });
export const shellResize = (id: string, cols: number, rows: number) => invoke<null>('shell_resize', { id, cols, rows });
export const shellClose = (id: string) => invoke<null>('shell_close', { id });

/** The handler's promise, when it gives one, settles once the text is on the widget's screen. */
export const onShellData = (id: string, handler: (data: string) => void | Promise<void>) =>
  listen<string>(`shell-data:${id}`, (e) => handler(e.payload));
export const onShellExit = (id: string, handler: (code: number) => void) => listen<number>(`shell-exit:${id}`, (e) => handler(e.payload));
