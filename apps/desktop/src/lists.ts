// The workspace's lists that the boot loads from the daemon, and the boot's own progress. The
// shell fills them; the chat, the menus and the pages read them, and the chat and projects
// features reload the list they change.
import type { ChatSummary, ModelInfo, Project } from './records';
import { createStore, type Store } from './store';

export interface WorkspaceLists {
  /** The daemon answered `daemon_version` during the boot. */
  daemonReady: boolean;
  /** The last failure's text once the boot gave up waiting. */
  daemonErr: string | null;
  /** The selectable models, in the daemon's order. */
  models: ModelInfo[];
  chats: ChatSummary[];
  projects: Project[];
}

export type ListsStore = Store<WorkspaceLists>;

export function createListsStore(initial: Partial<WorkspaceLists> = {}): ListsStore {
  return createStore<WorkspaceLists>({ daemonReady: false, daemonErr: null, models: [], chats: [], projects: [], ...initial });
}
