// JavaScriptCore compiles a function only when it first runs, and the reply renderer is a large
// body of code: the first chat opened in a page's life took 35–45 ms longer to draw than the same
// chat opened again. The window's page asks for a short reply with every kind of block to be drawn
// once, off the page, when the renderer has arrived, so that this cost falls before a chat is
// opened and not in the frame that shows it.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import type { Markdown } from './Markdown';

const WARM_UP_REPLY = [
  '# A heading',
  'A paragraph with *emphasis*, **strong text**, `inline code`, ~~struck~~ text and a [link](https://example.com).',
  '- an item\n- another item\n  1. a numbered one',
  '> a quotation',
  '```ts\nconst answer = 42;\n```',
  '| a | b |\n|---|---|\n| 1 | 2 |',
].join('\n\n');

let wanted = false;

/** Asks for the reply renderer to be run once as soon as the chat view has fetched it. */
export function warmUpReplyRenderer(): void {
  wanted = true;
}

/** Runs the fetched renderer once off the page, if that was asked for and not yet done. */
export function warmUpWith(render: typeof Markdown): void {
  if (!wanted) return;
  wanted = false;
  const Render = render;
  setTimeout(() => {
    const root = createRoot(document.createElement('div'));
    flushSync(() => root.render(<Render text={WARM_UP_REPLY} />));
    root.unmount();
  }, 0);
}
