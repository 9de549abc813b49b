// The one door between the page and the native program. Every command call (the program's own
// commands and the "plugin:…" ones) and every event subscription goes through this file, so the
// shape of the native bridge is known here alone.

import type { AuthTokens, ChatSummary, ModelInfo, OrgInfo, Project, Version } from './records';

export type Args = Record<string, unknown>;

/** What the native shell's bridge script puts on the window before the page's scripts run. */
export interface NativeBridge {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => unknown): Promise<() => Promise<unknown>>;
  transformCallback(fn: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __LUMOX_IPC__?: NativeBridge;
  }
}

function nativeBridge(): NativeBridge {
  const bridge = window.__LUMOX_IPC__;
  if (!bridge) throw new Error('the native bridge is not available');
  return bridge;
}

/**
 * The text of a failed call. The native side rejects a call with its error text as a string;
 * failures raised in the page itself arrive as Errors.
 */
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/** Calls a native command by name; resolves with its JSON result, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  try {
    return (await nativeBridge().invoke(cmd, args)) as T;
  } catch (failure) {
    throw errorText(failure);
  }
}

/** One delivered event: its name and payload, as the native side emitted it. */
export interface NativeEvent<T> {
  event: string;
  payload: T;
}

/**
 * Subscribes to a native event; resolves with the function that ends the subscription. The
 * payload reaches the handler as the native side emitted it. A handler of a stream's text (a
 * terminal's output) may return a promise that settles once the text is taken in: the native side
 * holds the stream's source while too much of its text is not.
 */
export async function listen<T = unknown>(event: string, handler: (event: NativeEvent<T>) => unknown): Promise<() => Promise<void>> {
  try {
    const unlisten = await nativeBridge().listen(event, (e) => handler(e as NativeEvent<T>));
    return async () => {
      try {
        await unlisten();
      } catch (failure) {
        throw errorText(failure);
      }
    };
  } catch (failure) {
    throw errorText(failure);
  }
}

/**
 * A progress channel passed as a command argument: the native side sends it messages while the
 * command runs. It travels as "__CHANNEL__:<callback id>".
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = nativeBridge().transformCallback((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export type { Version } from './records';

export function daemonVersion(): Promise<Version> {
  return invoke<Version>('daemon_version');
}

/** Opens an address with the system's default application (the browser for web addresses). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

// Daemon lists that the shell loads after sign-in.

export function listModels(workspace: string): Promise<ModelInfo[]> {
  return invoke<ModelInfo[]>('list_models', { workspace });
}

export function listChats(workspace: string): Promise<ChatSummary[]> {
  return invoke<ChatSummary[]>('list_chats', { workspace });
}

export function listProjects(workspace: string): Promise<Project[]> {
  return invoke<Project[]>('list_projects', { workspace });
}

// Account and keychain commands of the sign-in layer.

export function authExchangeCode(clientId: string, code: string, codeVerifier: string): Promise<AuthTokens> {
  return invoke<AuthTokens>('auth_exchange_code', { clientId, code, codeVerifier });
}

export function authRefresh(clientId: string, refreshToken: string): Promise<AuthTokens> {
  return invoke<AuthTokens>('auth_refresh', { clientId, refreshToken });
}

export function authEnsureOrg(endpoint: string, accessToken: string): Promise<OrgInfo> {
  return invoke<OrgInfo>('auth_ensure_org', { endpoint, accessToken });
}

export function authUpdateOrg(endpoint: string, accessToken: string, organizationId: string, name: string): Promise<string> {
  return invoke<string>('auth_update_org', { endpoint, accessToken, organizationId, name });
}

/** The stored session text, or null when nothing is stored. */
export function authLoad(): Promise<string | null> {
  return invoke<string | null>('auth_load');
}

export function authStore(session: string): Promise<void> {
  return invoke<void>('auth_store', { session });
}

export function authClear(): Promise<void> {
  return invoke<void>('auth_clear');
}
