// A stored reply is rendered whole in one pass rather than cut into blocks: the page must be the
// same either way, and a reply that was drawn growing keeps its blocks once its stream has ended.
import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Markdown } from './Markdown';

const REPLIES: [string, string][] = [
  ['a reply of the long chat', 'Answer 7 with some words.\n\n- one\n- two `code`\n\n```sh\necho 7\n```\n\nlast line of 7'],
  ['a heading, a table and a quote', '# Title\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n> quoted *text*\n\nAfter.'],
  ['an open code fence', 'Before.\n\n```ts\nconst x = 1;'],
  ['a task list and raw HTML', '- [x] done\n- [ ] open\n\n<b>bold?</b> and <script>x</script>'],
  ['a link definition and a footnote', 'A [ref] link[^1].\n\n[ref]: https://example.com/ref\n[^1]: The note.'],
  ['an outside image and a plain one', '![far](https://example.com/a.png) and ![near](/icons/x.svg)'],
  ['blank lines around blocks', '\n\nfirst\n\n\n\nsecond\n\n'],
  ['empty', ''],
];

const page = (element: React.ReactElement) => {
  const { container, unmount } = render(element);
  const copy = container.cloneNode(true) as HTMLElement;
  unmount();
  return copy;
};

describe('a stored reply', () => {
  it.each(REPLIES)('%s: rendered whole, the page is that of its blocks', (_name, text) => {
    const whole = page(<Markdown text={text} complete />);
    const blocks = page(<Markdown text={text} />);
    if (!whole.isEqualNode(blocks)) expect(whole.innerHTML).toBe(blocks.innerHTML);
    expect(whole.isEqualNode(blocks)).toBe(true);
  });

  it('a reply drawn growing keeps its blocks when it is complete', () => {
    const { container, rerender } = render(<Markdown text={'one\n\ntw'} />);
    const first = container.querySelector('p');
    rerender(<Markdown text={'one\n\ntwo'} complete />);
    expect(container.querySelector('p')).toBe(first);
    expect(container.textContent).toBe('one\ntwo');
  });
});
