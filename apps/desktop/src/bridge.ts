// The one door between the page and the native program. Every command call (the program's own
// commands and the "plugin:…" ones) and every event subscription goes through this file, so the
// shape of the native bridge is known here alone.

export type Args = Record<string, unknown>;

/** What the native shell's bridge script puts on the window before the page's scripts run. */
export interface NativeBridge {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => void): Promise<() => Promise<unknown>>;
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
 * payload reaches the handler as the native side emitted it.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<() => Promise<void>> {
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

/** The daemon's identity as `daemon_version` answers it. */
export interface Version {
  name: string;
  version: string;
  core: string;
}

export function daemonVersion(): Promise<Version> {
  return invoke<Version>('daemon_version');
}
