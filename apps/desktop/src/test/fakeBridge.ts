import type { Args } from '../bridge';

export type CommandHandler = (args: Args) => unknown;

/**
 * Installs a stand-in for the native bridge, the edge of the page's process. Each command
 * answers through its handler: a returned value resolves the call, a thrown value rejects it
 * the way the native side does (with the error text). Unknown commands reject like the shell.
 */
export function installFakeBridge(commands: Record<string, CommandHandler>) {
  const calls: { cmd: string; args: Args }[] = [];
  callbacks.clear();
  listeners.clear();
  let nextCallback = 1;
  window.__LUMOX_IPC__ = {
    async invoke(cmd: string, args: Args = {}) {
      // Arguments cross the real bridge as JSON text; channels turn into their wire form there.
      const sent = JSON.parse(JSON.stringify(args)) as Args;
      calls.push({ cmd, args: sent });
      const handler = commands[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(sent);
    },
    async listen(event: string, handler: (e: unknown) => unknown) {
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return async () => {
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((h) => h !== handler),
        );
      };
    },
    transformCallback(fn: (data: unknown) => void) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
  return calls;
}

const callbacks = new Map<number, (data: unknown) => void>();
const listeners = new Map<string, ((e: unknown) => unknown)[]>();

/**
 * Delivers an event to the page's listeners the way the shell does; gives what each listener
 * returned (a stream listener's promise settles once it has taken the text in).
 */
export function emitEvent(event: string, payload: unknown): unknown[] {
  return (listeners.get(event) ?? []).map((h) => h({ event, payload }));
}

/** Sends a message to the channel named in a command argument ("__CHANNEL__:<id>"). */
export function sendToChannel(channelArg: unknown, message: unknown) {
  const id = Number(String(channelArg).replace('__CHANNEL__:', ''));
  callbacks.get(id)?.(message);
}

/** How many subscriptions to an event are currently taken. */
export function listenerCount(event: string): number {
  return (listeners.get(event) ?? []).length;
}
