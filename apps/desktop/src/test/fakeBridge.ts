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
    async listen() {
      return async () => undefined;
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

/** Sends a message to the channel named in a command argument ("__CHANNEL__:<id>"). */
export function sendToChannel(channelArg: unknown, message: unknown) {
  const id = Number(String(channelArg).replace('__CHANNEL__:', ''));
  callbacks.get(id)?.(message);
}
