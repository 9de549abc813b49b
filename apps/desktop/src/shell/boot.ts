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

/** One attempt's calls: the version, then the three lists at once. */
interface Attempt {
  version: Promise<unknown>;
  lists: Promise<[ModelInfo[], ChatSummary[], Project[]]>;
}

let early: { workspace: string; attempt: Attempt } | null = null;

/**
 * Starts the boot's first attempt for a workspace that the page already knows it is about to sign
 * in to, so that the daemon answers while the signed-in layout is drawn for the first time. The
 * boot of that workspace takes the attempt in place of its own first one.
 */
export function startFirstAttemptEarly(workspace: string): void {
  const version = daemonVersion();
  const lists = version.then(() => Promise.all([listModels(workspace), listChats(workspace), listProjects(workspace)]));
  // Failures are the boot's to handle once it takes the attempt.
  version.catch(() => undefined);
  lists.catch(() => undefined);
  early = { workspace, attempt: { version, lists } };
}

function takeEarlyAttempt(workspace: string): Attempt | null {
  const e = early;
  early = null;
  return e && e.workspace === workspace ? e.attempt : null;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function boot(workspace: string, hooks: BootHooks): Promise<void> {
  const now = hooks.now ?? Date.now;
  const sleep = hooks.sleep ?? realSleep;
  const deadline = now() + BOOT_DEADLINE_MS;
  for (;;) {
    try {
      // Only the first attempt can have been started early; a repeated one calls afresh.
      const first = takeEarlyAttempt(workspace);
      await (first ? first.version : daemonVersion());
      if (hooks.isCancelled()) return;
      hooks.onReady();
      const [models, chats, projects] = await (first
        ? first.lists
        : Promise.all([listModels(workspace), listChats(workspace), listProjects(workspace)]));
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
