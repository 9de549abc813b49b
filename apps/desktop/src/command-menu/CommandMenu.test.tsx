import { fireEvent, render, screen, within } from '@testing-library/react';
import { useRef, useState } from 'react';
import { vi } from 'vitest';
import type { ChatSummary } from '../records';
import { COMMANDS, CommandMenu } from './CommandMenu';

const chat = (id: string, title: string): ChatSummary => ({ id, title, created_at: 1, model: 'llama3.1:latest' });

const TWELVE = Array.from({ length: 12 }, (_, i) => chat(`c${i + 1}`, `Chat about topic ${i + 1}`));
const MIXED = [chat('a', 'Release notes'), chat('b', 'ChAtTy planning'), chat('c', 'Solo'), chat('d', 'zebra facts')];

/** Holds the query the way the shell does, so typing really changes what the menu shows. */
function mount(chats: ChatSummary[], initial = '') {
  const cb = { onClose: vi.fn(), onNewChat: vi.fn(), onOpenChat: vi.fn(), onNavigate: vi.fn() };
  function Host() {
    const [query, setQuery] = useState(initial);
    const inputRef = useRef<HTMLInputElement>(null);
    return <CommandMenu query={query} onQueryChange={setQuery} inputRef={inputRef} chats={chats} {...cb} />;
  }
  render(<Host />);
  const input = screen.getByPlaceholderText('Type a command or search…');
  return {
    cb,
    input,
    type: (q: string) => fireEvent.change(input, { target: { value: q } }),
    press: (key: string) => fireEvent.keyDown(input, { key }),
  };
}

function section(label: string): string[] | null {
  const head = screen.queryByText(label, { selector: '.cmd-section-label' });
  if (!head) return null;
  return Array.from(head.parentElement!.querySelectorAll('.cmd-item')).map((b) => {
    const symbol = b.querySelector('.mi')!.textContent!;
    return `${symbol}|${b.textContent!.slice(symbol.length)}`;
  });
}
const labels = (label: string) => section(label)?.map((row) => row.split('|').slice(1).join('|')) ?? null;

describe('what the menu lists', () => {
  it('lists the nine commands with their symbols and no chats when none are loaded', () => {
    const { input } = mount([]);
    expect(section('Commands')).toEqual(COMMANDS.map((c) => `${c.symbol}|${c.label}`));
    expect(section('Recent Chats')).toBeNull();
    expect(screen.queryByText('No results')).toBeNull();
    expect(input).toHaveFocus();
    expect(document.querySelector('.cmd-input-wrap')!.textContent).toBe('search');
  });

  it('shows the first five chats for an empty query, and every match for a typed one', () => {
    const { type } = mount(TWELVE);
    expect(labels('Recent Chats')).toEqual(TWELVE.slice(0, 5).map((c) => c.title));
    expect(section('Recent Chats')!.every((r) => r.startsWith('chat_bubble|'))).toBe(true);
    type('c');
    expect(labels('Recent Chats')).toEqual(TWELVE.map((c) => c.title));
  });

  it.each<[string, string[] | null, string[] | null]>([
    ['set', ['Settings', 'Workspace Settings'], null],
    ['CHAT', ['New Chat'], ['ChAtTy planning']],
    [' ', ['New Chat', 'Workspace Settings'], ['Release notes', 'ChAtTy planning', 'zebra facts']],
    ['zebra', null, ['zebra facts']],
    ['llama', null, null],
    ['c1', null, null],
    ['qqq', null, null],
  ])('query %j', (q, commands, chats) => {
    const { type } = mount(MIXED);
    type(q);
    expect(labels('Commands')).toEqual(commands);
    expect(labels('Recent Chats')).toEqual(chats);
    expect(screen.queryByText('No results') !== null).toBe(commands === null && chats === null);
  });
});

describe('choosing', () => {
  it.each<[string, string, [keyof ReturnType<typeof mount>['cb'], unknown[]] | null]>([
    ['Enter runs the first match: Settings before Workspace Settings', 'set', ['onNavigate', ['settings']]],
    ['Enter on a chat-word starts a new chat', 'CHAT', ['onNewChat', []]],
    ['Enter with only chats matching does nothing', 'zebra', null],
    ['Enter with nothing matching does nothing', 'qqq', null],
    ['Enter on an empty query starts a new chat', '', ['onNewChat', []]],
  ])('%s', (_name, q, expected) => {
    const { cb, type, press } = mount(MIXED);
    type(q);
    press('Enter');
    const called = Object.entries(cb)
      .filter(([, f]) => f.mock.calls.length > 0)
      .map(([k, f]) => [k, f.mock.calls[0]]);
    expect(called).toEqual(expected ? [expected] : []);
  });

  it('runs each command row with its own view', () => {
    const { cb } = mount([]);
    for (const c of COMMANDS) fireEvent.click(screen.getByRole('button', { name: c.label }));
    expect(cb.onNewChat).toHaveBeenCalledTimes(1);
    expect(cb.onNavigate.mock.calls.map((c) => c[0])).toEqual(COMMANDS.slice(1).map((c) => c.id));
  });

  it('opens a chat by its id when its row is clicked', () => {
    const { cb } = mount(MIXED);
    fireEvent.click(within(screen.getByText('Recent Chats').parentElement!).getByText('Solo'));
    expect(cb.onOpenChat).toHaveBeenCalledWith('c');
    expect(cb.onClose).not.toHaveBeenCalled();
  });

  it('closes on Escape and on the backdrop, not on a click inside the palette', () => {
    const { cb, press } = mount(MIXED);
    fireEvent.click(screen.getByRole('dialog'));
    fireEvent.click(screen.getByText('Commands'));
    expect(cb.onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.cmd-overlay')!);
    expect(cb.onClose).toHaveBeenCalledTimes(1);
    press('Escape');
    expect(cb.onClose).toHaveBeenCalledTimes(2);
  });

  it('leaves arrow keys alone: no row is ever highlighted', () => {
    const { press } = mount(MIXED);
    press('ArrowDown');
    expect(document.querySelector('.cmd-item.active')).toBeNull();
  });
});
