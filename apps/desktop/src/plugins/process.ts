// The process plug-in's script side, loaded before the restart that follows an installed update.
import { invoke } from '../bridge';

export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}

export async function exit(code = 0): Promise<void> {
  await invoke('plugin:process|exit', { code });
}
