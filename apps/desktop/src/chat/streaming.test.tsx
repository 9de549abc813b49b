// A reply streamed piece by piece is drawn as the same page as its whole text rendered at once,
// at every cut, while the blocks it has finished are neither parsed nor drawn again.
import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { advanceBlocks, blockStarts, GROUP, groupsOf, initialBlocks } from './blocks';
import { FRAME_TEXT, Markdown, textForFrame } from './Markdown';

// Every text the Markdown library is asked to render, in order, and those of them it parses itself
// (the others come with their tree, an entry of the plugin list that is a plugin with options).
const parsed = vi.hoisted(() => ({ sources: [] as string[], parsedByRenderer: [] as string[] }));
vi.mock('react-markdown', async (orig) => {
  const real = await orig<typeof import('react-markdown')>();
  const Counted = (props: Parameters<typeof real.default>[0]) => {
    parsed.sources.push(String(props.children ?? ''));
    if (!props.remarkPlugins?.some(Array.isArray)) parsed.parsedByRenderer.push(String(props.children ?? ''));
    return real.default(props);
  };
  return { ...real, default: Counted };
});

const REPLIES: [string, string][] = [
  ['a code fence', 'Here is code:\n\n```ts\nconst a = 1;\n\nconst b = `x`;\n```\n\nAnd after it.\n'],
  ['a fence left open at the end', 'Start\n\n~~~py\nprint("hi")\n'],
  ['a table', 'Intro line\n\n| Name | Size |\n|:-----|-----:|\n| a *b* | 1 |\n| c | 22 |\n\nAfter the table.'],
  ['a table under a paragraph line', 'Intro line\n| h1 | h2 |\n| --- | --- |\n| x | y |\ntail'],
  ['a tight list, then a loose one', '- one\n- two\n  - nested\n\nText\n\n1. first\n\n2. second\n\n   more of second\n\n3) third'],
  ['emphasis, strong and struck text', 'Some *emph*, **strong**, ~~gone~~ and _under_ words\nacross *two\nlines*.\n\n***\n\nEnd'],
  [
    'links, autolinks and an image',
    'See [the docs](https://example.com/a?b=c "Title") or www.example.org.\n\n![pic](https://img.example/p.png) <https://x.example>',
  ],
  ['headings, set-off ones too', '# One\n\nTwo\n===\n\nThree\n---\n\n#### Four ####\ntext'],
  [
    'a quote, raw HTML and a task list',
    '> quoted\n> more\nlazy\n\n<div>\n*not* markup\n</div>\n\n- [ ] open task\n- [x] done task\n\nÉté naïve “quotes” 👍',
  ],
  ['indented code after a paragraph', 'para\n\n    code line\n\n    more code\nnot code'],
  ['a link definition after its use', 'A [ref] link.\n\nMiddle.\n\n[ref]: https://example.com/ref'],
  ['a footnote', 'Claim[^1] and another[^n].\n\n[^1]: First note.\n[^n]: Second note.\n\nAfter.'],
];

/** Lets the page draw one frame. */
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

/** The page of a text rendered whole, at once, in a fresh component. */
function whole(text: string): HTMLElement {
  const { container, unmount } = render(<Markdown text={text} />);
  const copy = container.cloneNode(true) as HTMLElement;
  unmount();
  return copy;
}

/**
 * Expects the same elements, attributes and text. React may write an element's attributes in
 * another order when it updates the element than when it creates it, which no reader can tell.
 */
function expectSamePage(shown: HTMLElement, text: string, what: string) {
  const expected = whole(text);
  if (!shown.isEqualNode(expected)) expect(shown.innerHTML, what).toBe(expected.innerHTML);
  expect(shown.isEqualNode(expected), what).toBe(true);
}

describe('a streamed reply', () => {
  it.each(REPLIES)('%s: after every character the page equals the text so far rendered at once', (_name, reply) => {
    const chars = Array.from(reply);
    const view = render(<Markdown text="" />);
    let text = '';
    for (const ch of chars) {
      text += ch;
      view.rerender(<Markdown text={text} />);
      expectSamePage(view.container, text, `after ${JSON.stringify(text)}`);
    }
    view.unmount();
  });

  // A first piece at every cut, then all the rest at once: the biggest step a frame can bring.
  it.each(REPLIES.filter(([name]) => /code fence|loose|quote/.test(name)))(
    '%s: cut in two at every character, the page after the second piece is the whole text',
    (_name, reply) => {
      const chars = Array.from(reply);
      for (let cut = 1; cut < chars.length; cut++) {
        const view = render(<Markdown text={chars.slice(0, cut).join('')} />);
        view.rerender(<Markdown text={reply} />);
        expectSamePage(view.container, reply, `cut at ${cut}`);
        view.unmount();
      }
    },
  );

  it('parses each finished block once and keeps its elements while later tokens arrive', () => {
    // More blocks than one group holds, so that a group fills and the next one begins.
    const section = [
      '# Title\n\n',
      'A paragraph with *emphasis*.\n\n',
      '```js\nlet x = 1;\n```\n\n',
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n',
      '- item\n- item two\n\n',
    ];
    const blocks = [...Array.from({ length: 14 }, () => section).flat(), 'Last words'];
    expect(blocks.length).toBeGreaterThan(GROUP);
    const reply = blocks.join('');
    const view = render(<Markdown text="" />);
    const kept: Element[] = [];
    let text = '';
    for (const piece of reply.match(/[^]{1,3}/g)!) {
      text += piece;
      parsed.sources = [];
      view.rerender(<Markdown text={text} />);
      // The open block is parsed again; the block that the token just finished is parsed once more
      // with its final text. Nothing before them is.
      expect(parsed.sources.length, `after ${JSON.stringify(text)}`).toBeLessThanOrEqual(2);
      expect(text.endsWith(parsed.sources[parsed.sources.length - 1])).toBe(true);
      for (const element of Array.from(view.container.querySelector('.md')!.children).slice(0, -1))
        if (!kept.includes(element)) kept.push(element);
    }
    // Every block element seen finished is still the one on the page: nothing was drawn anew.
    expect(kept).toHaveLength(blocks.length - 1);
    for (const element of kept) expect(element.isConnected).toBe(true);
    expectSamePage(view.container, reply, 'at the end');
  });

  it('a long text drawn for the first time is drawn a budget a frame, the renderer parsing no finished block', async () => {
    // The replies one after another (those that would swallow or change the rest left out), more
    // than two frames' budget of them.
    const sample = REPLIES.filter(([name]) => !/definition|footnote|left open/.test(name))
      .map(([, reply]) => reply)
      .join('\n\n');
    const samples = Math.ceil((2.5 * FRAME_TEXT) / sample.length);
    const reply = Array.from({ length: samples }, () => sample).join('\n\n');
    const starts = blockStarts(sample);
    const longestBlock = Math.max(...starts.map((start, i) => (starts[i + 1] ?? sample.length) - start));
    parsed.parsedByRenderer = [];
    const view = render(<Markdown text={reply} />);
    const firstFrame = view.container.textContent!.length;
    expect(firstFrame).toBeGreaterThan(0);
    expect(firstFrame).toBeLessThan(reply.length / 2);
    const frames = Math.ceil(reply.length / FRAME_TEXT) + 1;
    for (let frame = 0; frame < frames; frame++) await nextFrame();
    // The finished blocks came with the trees their cutting parsed: the renderer itself parsed
    // only the open block of each frame.
    for (const source of parsed.parsedByRenderer) expect(source.length).toBeLessThanOrEqual(longestBlock);
    // The page of the whole text drawn in one go, put together from its samples, each short
    // enough to be drawn at once: between two blocks the whole text's page holds a line feed.
    const expected = whole(sample);
    for (let i = 1; i < samples; i++)
      expected.querySelector('.md')!.append('\n', ...Array.from(whole(sample).querySelector('.md')!.childNodes));
    expect(view.container.innerHTML).toBe(expected.innerHTML);
    view.unmount();
  });

  it('a long text holding a definition, which is rendered as one block, is drawn whole at once', () => {
    const reply = 'A [ref] link.\n\n' + 'Words and more words.\n\n'.repeat(FRAME_TEXT / 10) + '[ref]: https://example.com/ref\n\nThe end.';
    const view = render(<Markdown text={reply} />);
    expect(view.container.textContent!.endsWith('The end.')).toBe(true);
    expect(view.container.querySelector('a')?.getAttribute('href')).toBe('https://example.com/ref');
    view.unmount();
  });

  it('a text that is replaced rather than extended is drawn from its new text alone', () => {
    const view = render(<Markdown text={'one\n\ntwo\n\nthree'} />);
    view.rerender(<Markdown text={'one\n\ntwo\n\nthree more'} />);
    view.rerender(<Markdown text={'other\n\n- list'} />);
    expectSamePage(view.container, 'other\n\n- list', 'replaced');
  });
});

describe('cutting a growing text into blocks', () => {
  it.each([
    ['a paragraph finished by the next one', 'one\n\n', 'one\n\ntwo', ['one\n\n', 'two']],
    ['a list kept open by a number that may become its item', '1. a\n\n', '1. a\n\n2', ['1. a\n\n2']],
    ['the same list finished once the number is followed by a space', '1. a\n\n', '1. a\n\n2 apples', ['1. a\n\n', '2 apples']],
    ['an open code fence holding blank lines', 'x\n\n```\n', 'x\n\n```\na\n\nb', ['x\n\n', '```\na\n\nb']],
    ['a definition: the whole text is one block', 'one\n\ntwo\n\n', 'one\n\ntwo\n\n[a]: /b', ['one\n\ntwo\n\n[a]: /b']],
    ['a text replaced: one block again', 'one\n\ntwo', 'six\n\nten', ['six\n\nten']],
  ])('%s', (_name, before, after, blocks) => {
    const grown = advanceBlocks(advanceBlocks(initialBlocks(''), before), after);
    expect(
      groupsOf(grown)
        .flat()
        .map((piece) => piece.source),
    ).toEqual(blocks);
  });
});

describe('the text a frame takes in', () => {
  it.each([
    ['a short first text, whole', null, 'x'.repeat(10), 10, 'x'.repeat(10)],
    ['a long first text, cut a budget from its start', null, 'x'.repeat(50), 10, 'x'.repeat(10)],
    ['growth within the budget, whole', 'ab', 'abcdefgh', 10, 'abcdefgh'],
    ['a burst, cut a budget after what was drawn', 'ab', 'abcdefghijklmnop', 4, 'abcdef'],
    ['a cut that would part a character, one earlier', 'ab', 'abc😀defgh', 2, 'abc'],
    ['a replaced text, whole', 'zz', 'abcdefghijklmnop', 4, 'abcdefghijklmnop'],
  ])('%s', (_name, before, text, budget, shown) => {
    expect(textForFrame(before, text, budget)).toBe(shown);
  });
});
