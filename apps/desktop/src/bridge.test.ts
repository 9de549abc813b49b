import { errorText, invoke } from './bridge';
import { installFakeBridge } from './test/fakeBridge';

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
