// The wait for the daemon after sign-in. Nothing on the native side waits for it, so the page
// tries `daemon_version` and the three lists, and repeats the whole attempt every half second
// until one succeeds or a minute has gone by.
import { daemonVersion, errorText, listChats, listModels, listProjects } from '../bridge';
import type { ChatSummary, ModelInfo, Project } from '../records';

export const BOOT_DEADLINE_MS = 60_000;
export const BOOT_RETRY_MS = 500;

export interface BootLists {
  models: ModelInfo[];
  chats: ChatSummary[];
  projects: Project[];
}

export interface BootHooks {
  /** The daemon answered its version. */
  onReady: () => void;
  onLoaded: (lists: BootLists) => void;
  /** The deadline passed; the last failure's text. */
  onGaveUp: (text: string) => void;
  isCancelled: () => boolean;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function boot(workspace: string, hooks: BootHooks): Promise<void> {
  const now = hooks.now ?? Date.now;
  const sleep = hooks.sleep ?? realSleep;
  const deadline = now() + BOOT_DEADLINE_MS;
  for (;;) {
    try {
      await daemonVersion();
      if (hooks.isCancelled()) return;
      hooks.onReady();
      const [models, chats, projects] = await Promise.all([listModels(workspace), listChats(workspace), listProjects(workspace)]);
      if (hooks.isCancelled()) return;
      hooks.onLoaded({ models, chats, projects });
      return;
    } catch (failure) {
      if (now() > deadline) {
        if (!hooks.isCancelled()) hooks.onGaveUp(errorText(failure));
        return;
      }
      await sleep(BOOT_RETRY_MS);
      if (hooks.isCancelled()) return;
    }
  }
}
