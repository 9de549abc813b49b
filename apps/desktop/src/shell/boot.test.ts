import { installFakeBridge } from '../test/fakeBridge';
import { boot, startFirstAttemptEarly, type BootLists } from './boot';

const refused = 'error sending request for url (http://127.0.0.1:47821/version)';

/** A clock that only moves when the boot sleeps, so a minute of waiting takes no time. */
function fakeClock() {
  let t = 0;
  return { now: () => t, sleep: async (ms: number) => void (t += ms), at: () => t };
}

function run(opts: { daemonUpAt: number; listsFail?: number; early?: string }) {
  const clock = fakeClock();
  let listFailures = opts.listsFail ?? 0;
  const calls = installFakeBridge({
    daemon_version: () => {
      if (clock.at() < opts.daemonUpAt) throw refused;
      return { name: 'lumoxd', version: '0.0.2', core: '0.0.2' };
    },
    list_models: () => {
      if (listFailures > 0) {
        listFailures--;
        throw 'HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:47821/models)';
      }
      return [{ name: 'm', size: 0, family: 'f', provider: 'ollama' }];
    },
    list_chats: () => [],
    list_projects: () => [],
  });
  if (opts.early !== undefined) startFirstAttemptEarly(opts.early);
  const seen = { ready: 0, loaded: null as BootLists | null, gaveUp: null as string | null };
  let cancelled = false;
  const done = boot('org_1', {
    isCancelled: () => cancelled,
    onReady: () => seen.ready++,
    onLoaded: (l) => (seen.loaded = l),
    onGaveUp: (t) => (seen.gaveUp = t),
    now: clock.now,
    sleep: clock.sleep,
  });
  return { done, seen, calls, clock, cancel: () => (cancelled = true) };
}

describe('boot', () => {
  it('loads the lists when the daemon first answers after 59 seconds', async () => {
    const { done, seen, calls } = run({ daemonUpAt: 59_000 });
    await done;
    expect(seen.gaveUp).toBeNull();
    expect(seen.loaded?.models.map((m) => m.name)).toEqual(['m']);
    expect(calls.filter((c) => c.cmd === 'daemon_version')).toHaveLength(59_000 / 500 + 1);
    expect(calls.find((c) => c.cmd === 'list_chats')!.args).toEqual({ workspace: 'org_1' });
  });

  it('gives up with the last failure text after a minute of refused connections', async () => {
    const { done, seen, clock } = run({ daemonUpAt: Infinity });
    await done;
    expect(seen.gaveUp).toBe(refused);
    expect(seen.ready).toBe(0);
    expect(clock.at()).toBeGreaterThan(60_000);
    expect(clock.at()).toBeLessThanOrEqual(60_500);
  });

  it('repeats the whole attempt, version included, when a list fails', async () => {
    const { done, seen, calls } = run({ daemonUpAt: 0, listsFail: 2 });
    await done;
    expect(seen.ready).toBe(3);
    expect(calls.filter((c) => c.cmd === 'daemon_version')).toHaveLength(3);
    expect(seen.loaded).not.toBeNull();
  });

  it('changes nothing once cancelled', async () => {
    const r = run({ daemonUpAt: 1_000 });
    r.cancel();
    await r.done;
    expect(r.seen).toEqual({ ready: 0, loaded: null, gaveUp: null });
  });

  describe('with a first attempt started before the layout', () => {
    const commands = (calls: { cmd: string }[]) => calls.map((c) => c.cmd);

    it('takes it in place of its own first attempt: each call once, the version first', async () => {
      const { done, seen, calls } = run({ daemonUpAt: 0, early: 'org_1' });
      await done;
      expect(seen.ready).toBe(1);
      expect(seen.loaded?.models.map((m) => m.name)).toEqual(['m']);
      expect(commands(calls)).toEqual(['daemon_version', 'list_models', 'list_chats', 'list_projects']);
    });

    it('ignores one started for another workspace and calls for its own', async () => {
      const { done, seen, calls } = run({ daemonUpAt: 0, early: 'org_other' });
      await done;
      expect(seen.loaded).not.toBeNull();
      expect(calls.filter((c) => c.cmd === 'list_chats').map((c) => c.args)).toEqual([{ workspace: 'org_other' }, { workspace: 'org_1' }]);
    });

    it('repeats a failed one afresh, as it repeats its own', async () => {
      const { done, seen, calls } = run({ daemonUpAt: 1_000, early: 'org_1' });
      await done;
      expect(seen.gaveUp).toBeNull();
      expect(seen.ready).toBe(1);
      expect(calls.filter((c) => c.cmd === 'daemon_version')).toHaveLength(1_000 / 500 + 1);
    });

    it('is taken once: a later boot of the same workspace calls for itself', async () => {
      await run({ daemonUpAt: 0, early: 'org_1' }).done;
      const again = run({ daemonUpAt: 0 });
      await again.done;
      expect(commands(again.calls)).toEqual(['daemon_version', 'list_models', 'list_chats', 'list_projects']);
    });
  });
});
