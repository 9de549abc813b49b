// The updater plug-in's script side, loaded on demand when the user checks for updates.
import { Channel, invoke } from '../bridge';

/** What the native updater sends on a download's channel. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateDescription {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export class Update {
  readonly available = true;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;
  private readonly rid: number;
  private downloaded = false;

  constructor(d: UpdateDescription) {
    this.rid = d.rid;
    this.currentVersion = d.currentVersion;
    this.version = d.version;
    this.date = d.date ?? undefined;
    this.body = d.body ?? undefined;
    this.rawJson = d.rawJson;
  }

  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    await invoke('plugin:updater|download', { rid: this.rid, onEvent: channelFor(onEvent) });
    this.downloaded = true;
  }

  async install(): Promise<void> {
    if (!this.downloaded) throw new Error('Update.install called before Update.download');
    await invoke('plugin:updater|install', { rid: this.rid });
    this.downloaded = false;
  }

  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channelFor(onEvent) });
  }

  async close(): Promise<void> {
    await invoke('plugin:resources|close', { rid: this.rid });
  }
}

function channelFor(onEvent?: (event: DownloadEvent) => void): Channel<DownloadEvent> {
  const channel = new Channel<DownloadEvent>();
  if (onEvent) channel.onmessage = onEvent;
  return channel;
}

/** Asks the update feed; nothing when the running version is the newest. */
export async function check(): Promise<Update | null> {
  const found = await invoke<UpdateDescription | null>('plugin:updater|check', {});
  return found ? new Update(found) : null;
}
