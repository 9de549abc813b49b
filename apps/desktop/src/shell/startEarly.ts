// What the page starts before anything else runs, so that it is under way while the rest of the
// script is evaluated and the first screens are drawn: the read of the stored session and, when
// that session will be kept as it is, the first daemon calls of its workspace; and the fonts of
// the signed-in layout.
import { readStoredSessionEarly, workspaceKeptAtRestore } from '../auth/earlySession';
import { startFirstAttemptEarly } from './boot';

readStoredSessionEarly()?.then(
  (text) => {
    const workspace = workspaceKeptAtRestore(text);
    if (workspace) startFirstAttemptEarly(workspace);
  },
  () => undefined,
);

// A font is fetched only once something is drawn in it; the layout's first frame would then be
// drawn in the fallback fonts and again when these arrive.
for (const font of ['16px "Cal Sans"', '20px "Material Symbols Outlined"', '13px "DM Mono"'])
  document.fonts?.load(font).catch(() => undefined);
