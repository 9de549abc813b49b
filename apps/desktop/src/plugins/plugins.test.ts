import { installFakeBridge, sendToChannel } from '../test/fakeBridge';
import { exit, relaunch } from './process';
import { check, type DownloadEvent } from './updater';

const description = {
  rid: 3,
  currentVersion: '0.0.2',
  version: '0.0.3',
  date: '2026-12-01T00:00:00Z',
  body: 'Fixes.',
  rawJson: { version: '0.0.3' },
};

describe('updater shim', () => {
  it('answers null when the native check finds nothing', async () => {
    const calls = installFakeBridge({ 'plugin:updater|check': () => null });
    await expect(check()).resolves.toBeNull();
    expect(calls).toEqual([{ cmd: 'plugin:updater|check', args: {} }]);
  });

  it('wraps the description and passes its rid and a progress channel on', async () => {
    const seen: DownloadEvent[] = [];
    const calls = installFakeBridge({
      'plugin:updater|check': () => description,
      'plugin:updater|download_and_install': (args) => {
        sendToChannel(args.onEvent, { event: 'Started', data: { contentLength: 10 } });
        sendToChannel(args.onEvent, { event: 'Finished' });
        return null;
      },
    });
    const update = await check();
    expect(update).toMatchObject({
      available: true,
      currentVersion: '0.0.2',
      version: '0.0.3',
      date: '2026-12-01T00:00:00Z',
      body: 'Fixes.',
      rawJson: { version: '0.0.3' },
    });
    await update!.downloadAndInstall((e) => seen.push(e));
    expect(calls[1].args.rid).toBe(3);
    expect(calls[1].args.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    expect(seen).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
  });

  it('refuses to install before a download, then installs what was downloaded', async () => {
    const calls = installFakeBridge({
      'plugin:updater|check': () => description,
      'plugin:updater|download': () => null,
      'plugin:updater|install': () => null,
    });
    const update = (await check())!;
    await expect(update.install()).rejects.toThrow('Update.install called before Update.download');
    await update.download();
    await update.install();
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install']);
  });

  it('rejects with the native error text', async () => {
    installFakeBridge({
      'plugin:updater|check': () => {
        throw 'the update server answered HTTP 500';
      },
    });
    await expect(check()).rejects.toBe('the update server answered HTTP 500');
  });
});

describe('process shim', () => {
  it('relaunches and exits through the process plug-in', async () => {
    const calls = installFakeBridge({ 'plugin:process|restart': () => null, 'plugin:process|exit': () => null });
    await relaunch();
    await exit();
    await exit(3);
    expect(calls).toEqual([
      { cmd: 'plugin:process|restart', args: {} },
      { cmd: 'plugin:process|exit', args: { code: 0 } },
      { cmd: 'plugin:process|exit', args: { code: 3 } },
    ]);
  });
});
