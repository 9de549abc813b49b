// The one door between the page and the native program. Every command call (the program's own
// commands and the "plugin:…" ones) goes through `invoke`, so the wire format of the webview's
// message handler is known in this file alone.

/** The script message handler that the native shell registers under the name "lumox". */
interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

export type Args = Record<string, unknown>;

function messageHandler(): ScriptMessageHandler {
  const handler = window.webkit?.messageHandlers?.lumox;
  if (!handler) throw new Error('the native bridge is not available');
  return handler;
}

/**
 * The text of a failed call. The native side rejects a call with its error text; WebKit hands
 * that over either as a plain string or wrapped in an Error, depending on how it was raised.
 */
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/** Calls a native command by name; resolves with its JSON result, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  try {
    return (await messageHandler().postMessage({ cmd, args })) as T;
  } catch (failure) {
    throw errorText(failure);
  }
}

/** The daemon's identity as `daemon_version` answers it. */
export interface Version {
  name: string;
  version: string;
  core: string;
}

export function daemonVersion(): Promise<Version> {
  return invoke<Version>('daemon_version');
}
