import type { Args } from '../bridge';

export type CommandHandler = (args: Args) => unknown;

/**
 * Installs a stand-in for the native message handler, the edge of the page's process. Each
 * command answers through its handler: a returned value resolves the call, a thrown value
 * rejects it the way WebKit does (with the error text). Unknown commands reject like the shell.
 */
export function installFakeBridge(commands: Record<string, CommandHandler>) {
  const calls: { cmd: string; args: Args }[] = [];
  window.webkit = {
    messageHandlers: {
      lumox: {
        async postMessage(message: unknown) {
          const { cmd, args } = message as { cmd: string; args: Args };
          calls.push({ cmd, args });
          const handler = commands[cmd];
          if (!handler) throw new Error(`Command ${cmd} not found`);
          return handler(args);
        },
      },
    },
  };
  return calls;
}
