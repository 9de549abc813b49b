// The page-wide record of terminal sessions. A tab's view can be created more than once (React's
// development mode mounts effects twice, and a layout can be rebuilt), but its session is started
// once; and a session whose tab is already gone when its start completes is closed again, so no
// program keeps running without a tab to show it.

import { shellClose, shellSpawn } from './api';

const started = new Set<string>();
const closed = new Set<string>();

/** Starts the tab's session unless it was started or its tab closed; resolves false when skipped. */
export async function spawnOnce(args: Parameters<typeof shellSpawn>[0]): Promise<boolean> {
  if (started.has(args.id) || closed.has(args.id)) return false;
  started.add(args.id);
  await shellSpawn(args);
  if (closed.has(args.id)) shellClose(args.id).catch(() => {});
  return true;
}

/** Ends the tab's session without waiting; a failure (no such session) changes nothing. */
export function closeSession(id: string) {
  closed.add(id);
  shellClose(id).catch(() => {});
}
