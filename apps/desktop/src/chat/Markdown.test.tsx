import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { COPIED_MS } from './CopyButton';
import { Markdown } from './Markdown';

function stubClipboard(writeText: (text: string) => Promise<void>) {
  const spy = vi.fn(writeText);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: spy }, configurable: true });
  return spy;
}

afterEach(() => vi.useRealTimers());

describe('Markdown', () => {
  it('renders the GitHub extensions', () => {
    const { container } = render(
      <Markdown text={'~~old~~ www.example.com\n\n| a |\n|---|\n| 1 |\n\n- [x] done\n\nNote[^1]\n\n[^1]: foot'} />,
    );
    expect(container.querySelector('del')).toHaveTextContent('old');
    expect(container.querySelector('table td')).toHaveTextContent('1');
    expect(container.querySelector('input[type=checkbox]')).toBeChecked();
    expect(container.querySelector('section[data-footnotes]')).toBeInTheDocument();
    expect(screen.getByText('www.example.com').closest('a')).toHaveAttribute('href', 'http://www.example.com');
  });

  it('names each task-list checkbox by its item and lets the keyboard reach what scrolls sideways', () => {
    const { container } = render(
      <Markdown
        text={'- [x] ship *it*\n- [ ] write\n  - [ ] nested one\n\n1. [ ] loose\n\n2. [x] two\n\n| a |\n|---|\n| 1 |\n\n```\nwide\n```'}
      />,
    );
    const names = screen.getAllByRole('checkbox').map((box) => box.getAttribute('aria-label'));
    expect(names).toEqual(['ship it', 'write', 'nested one', 'loose', 'two']);
    expect(container.querySelector('table')).toHaveAttribute('tabindex', '0');
    expect(container.querySelector('.codeblock pre')).toHaveAttribute('tabindex', '0');
  });

  it('shows raw HTML as text', () => {
    const { container } = render(<Markdown text={'<b>bold</b> and\n\n<script>alert(1)</script>'} />);
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    expect(container).toHaveTextContent('<b>bold</b> and');
    expect(container).toHaveTextContent('<script>alert(1)</script>');
  });

  it.each([
    ['https://example.com/a', 'https://example.com/a'],
    ['MAILTO:me@example.com', 'MAILTO:me@example.com'],
    ['javascript:alert(1)', ''],
    ['file:///etc/passwd', ''],
    ['docs/page.md', 'docs/page.md'],
    ['/a:b', '/a:b'],
    ['?q=x:y', '?q=x:y'],
  ])('link address %s becomes "%s"', (address, href) => {
    render(<Markdown text={`[go](${address})`} />);
    const link = screen.getByText('go');
    expect(link.getAttribute('href') ?? '').toBe(href);
    expect(link).toHaveAttribute('target', '_blank');
    expect(link).toHaveAttribute('rel', 'noreferrer noopener');
  });

  it('offers an image from an outside host as a link and does not load it', () => {
    const { container } = render(<Markdown text={'![chart](https://tracker.example/p.png) ![x](javascript:alert(1))'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('chart').closest('a')).toHaveAttribute('href', 'https://tracker.example/p.png');
    expect(screen.getByText('x').closest('a')?.getAttribute('href')).toBe('');
  });

  it.each([
    ['JSON', '```JSON\n{"a": 1}\n```', 'json', '{"a": 1}\n'],
    ['none', '```\nplain\n```', 'code', 'plain\n'],
    ['with extra words', '```ts title\nlet x\n```', 'ts', 'let x\n'],
  ])('code block with language %s', async (_name, text, header, code) => {
    const writeText = stubClipboard(async () => {});
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector('.codeblock-lang')).toHaveTextContent(header);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
    expect(writeText).toHaveBeenCalledWith(code);
  });

  it('the copy label returns after its time, also when the clipboard refuses', async () => {
    vi.useFakeTimers();
    stubClipboard(async () => {
      throw new Error('denied');
    });
    const outer = vi.fn();
    render(
      <div onClick={outer}>
        <Markdown text={'```\nx\n```'} />
      </div>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
    expect(screen.getByRole('button', { name: 'Copied' })).toHaveClass('copied');
    expect(outer).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
  });
});
