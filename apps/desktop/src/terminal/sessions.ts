// The page-wide record of terminal sessions. A tab's view can be created more than once (React's
// development mode mounts effects twice, and a layout can be rebuilt), but its session is started
// once; and a session whose tab is already gone when its start completes is closed again, so no
// program keeps running without a tab to show it. A tab's entries go once its session is closed
// and its start, if any, is over, so that a long session of opened and closed tabs keeps nothing
// of them here.

import { shellClose, shellSpawn } from './api';

/** Tabs whose session has been asked to start, until it is closed. */
const started = new Set<string>();
/** Tabs closed while their start was under way, or before it: no start may follow. */
const closed = new Set<string>();
/** Tabs whose start is under way. */
const starting = new Set<string>();

/** Starts the tab's session unless it was started or its tab closed; resolves false when skipped. */
export async function spawnOnce(args: Parameters<typeof shellSpawn>[0]): Promise<boolean> {
  if (started.has(args.id) || closed.has(args.id)) return false;
  started.add(args.id);
  starting.add(args.id);
  try {
    await shellSpawn(args);
  } finally {
    starting.delete(args.id);
    if (closed.has(args.id)) {
      closed.delete(args.id);
      started.delete(args.id);
      shellClose(args.id).catch(() => {});
    }
  }
  return true;
}

/** Ends the tab's session without waiting; a failure (no such session) changes nothing. */
export function closeSession(id: string) {
  if (started.has(id) && !starting.has(id)) started.delete(id);
  else closed.add(id);
  shellClose(id).catch(() => {});
}

/** How many tabs the record holds, for tests that show closed tabs leave nothing. */
export const sessionRecordSize = () => started.size + closed.size + starting.size;
