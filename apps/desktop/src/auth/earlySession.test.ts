import { storedSession, tokenExpiringIn } from '../test/auth';
import { workspaceKeptAtRestore } from './earlySession';

describe('workspaceKeptAtRestore', () => {
  it.each([
    ['nothing stored', null, null],
    ['an empty text', '', null],
    ['a text that is not JSON', 'not json', null],
    ['a session without organisation', storedSession({ organizationId: null }), null],
    ['a session with an empty organisation', storedSession({ organizationId: '' }), null],
    ['a token the restore refreshes', storedSession({ accessToken: tokenExpiringIn(59) }), null],
    ['a token that would need refreshing a moment later', storedSession({ accessToken: tokenExpiringIn(62) }), null],
    ['a token that is not a JWT', storedSession({ accessToken: 'opaque' }), null],
    ['a session the restore keeps as it is', storedSession(), 'org_1'],
  ])('%s', (_, text, workspace) => {
    expect(workspaceKeptAtRestore(text)).toBe(workspace);
  });
});
