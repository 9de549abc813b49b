import type { Args } from '../bridge';

export type CommandHandler = (args: Args) => unknown;

/**
 * Installs a stand-in for the native bridge, the edge of the page's process. Each command
 * answers through its handler: a returned value resolves the call, a thrown value rejects it
 * the way the native side does (with the error text). Unknown commands reject like the shell.
 */
export function installFakeBridge(commands: Record<string, CommandHandler>) {
  const calls: { cmd: string; args: Args }[] = [];
  window.__LUMOX_IPC__ = {
    async invoke(cmd: string, args: Args = {}) {
      calls.push({ cmd, args });
      const handler = commands[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    async listen() {
      return async () => undefined;
    },
  };
  return calls;
}
