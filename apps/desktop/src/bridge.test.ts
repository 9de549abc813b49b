import { errorText, invoke, listen } from './bridge';
import { emitEvent, installFakeBridge } from './test/fakeBridge';

describe('invoke', () => {
  it('sends the command name with its arguments and resolves with the answer', async () => {
    const calls = installFakeBridge({ workspace_path: (args) => `/home/u/.lumox/workspaces/${args.workspace}` });
    await expect(invoke('workspace_path', { workspace: 'org_1' })).resolves.toBe('/home/u/.lumox/workspaces/org_1');
    expect(calls).toEqual([{ cmd: 'workspace_path', args: { workspace: 'org_1' } }]);
  });

  it.each([
    ['a plain string', 'shell not found'],
    ['an Error', new Error('shell not found')],
  ])('rejects with the error text when the native side fails with %s', async (_kind, failure) => {
    installFakeBridge({
      shell_write: () => {
        throw failure;
      },
    });
    await expect(invoke('shell_write', { id: 'x', data: '' })).rejects.toBe('shell not found');
  });
});

describe('errorText', () => {
  it.each([
    ['text', 'text'],
    [new Error('boom'), 'boom'],
    [42, '42'],
  ])('turns %o into %o', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('listen', () => {
  it('delivers payloads until the subscription ends', async () => {
    installFakeBridge({});
    const seen: unknown[] = [];
    const unlisten = await listen<string>('shell-data:t1', (e) => seen.push(e.payload));
    emitEvent('shell-data:t1', 'a');
    emitEvent('shell-exit:t1', 0);
    await unlisten();
    emitEvent('shell-data:t1', 'b');
    expect(seen).toEqual(['a']);
  });
});
