// "Check for updates" from the user menu. The updater's and the process plug-in's scripts are
// loaded only when they are first needed.
import { errorText } from '../bridge';
import { askConfirm, showAlert } from '../ui';

export async function checkForUpdates(): Promise<void> {
  try {
    const { check } = await import('../plugins/updater');
    const update = await check();
    if (!update) {
      await showAlert("You're on the latest version.");
      return;
    }
    const yes = await askConfirm(`Lumox ${update.version} is available (you have ${update.currentVersion}). Install and restart?`);
    if (!yes) return;
    await update.downloadAndInstall(() => undefined);
    const { relaunch } = await import('../plugins/process');
    await relaunch();
  } catch (failure) {
    await showAlert(`Update check failed: ${errorText(failure)}`);
  }
}
