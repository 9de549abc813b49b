// The window's bridge script, run against a window of its own whose message port records what the
// page tells the native side.
import bridgeSource from '../native/shell/lib/shell/page_scripts/bridge.js?raw';

type Sent = { token?: string; cmd?: string; ack?: { event: string; count: number } };

function startBridge(ackBatch: number) {
  const sent: Sent[] = [];
  let nextListener = 1;
  const fakeWindow: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        lumox: {
          postMessage: async (text: string) => {
            const message = JSON.parse(text) as Sent;
            sent.push(message);
            return JSON.stringify({ ok: true, value: message.cmd === 'plugin:event|listen' ? nextListener++ : null });
          },
        },
      },
    },
  };
  new Function('window', `(${bridgeSource})("secret", { ackBatch: ${ackBatch} });`)(fakeWindow);
  const ipc = fakeWindow.__LUMOX_IPC__ as {
    listen(event: string, fn: (e: { payload: string }) => unknown): Promise<() => Promise<unknown>>;
    deliverStream(event: string, text: string): void;
    flowControl: { ackBatch: number };
  };
  return { ipc, sent };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('the bridge script', () => {
  it('puts the pacing it was started with on the bridge, frozen', () => {
    const { ipc } = startBridge(1000);
    expect(ipc.flowControl).toEqual({ ackBatch: 1000 });
    expect(Object.isFrozen(ipc.flowControl)).toBe(true);
  });

  it('tells the window what its listeners took in, at once past a batch and the rest once all is taken in', async () => {
    const { ipc, sent } = startBridge(1000);
    const parsed: Array<() => void> = [];
    await ipc.listen('shell-data:a', () => new Promise<void>((resolve) => parsed.push(resolve)));
    for (const size of [600, 600, 300]) ipc.deliverStream('shell-data:a', 'x'.repeat(size));
    const acks = () => sent.filter((m) => m.ack).map((m) => m.ack!.count);
    await settle();
    expect(acks()).toEqual([]);
    parsed[0]();
    await settle();
    expect(acks()).toEqual([]);
    parsed[1]();
    await settle();
    expect(acks()).toEqual([1200]);
    parsed[2]();
    await settle();
    expect(acks()).toEqual([1200, 300]);
    expect(sent.every((m) => m.token === 'secret')).toBe(true);
  });
});
