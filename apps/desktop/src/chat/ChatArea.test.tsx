import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import type { Args } from '../bridge';
import type { Chat, ChatSummary, Message, ModelInfo } from '../records';
import { useState } from 'react';
import { createListsStore } from '../lists';
import { useStore } from '../store';
import { ChatArea } from './ChatArea';
import { chatTabLabel, createChatController, type ChatController, type ChatState } from './controller';
import { FIRST_BATCH } from './opening';

const WS = 'org_1';
const MODELS: ModelInfo[] = [
  { name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' },
  { name: 'claude-opus-4-20250514', size: 0, family: 'claude', provider: 'anthropic' },
];

/** A reply stream the test feeds frame by frame; aborting the request errors the body. */
class StreamControl {
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  readonly body = new ReadableStream<Uint8Array>({ start: (c) => void (this.controller = c) });
  constructor(signal?: AbortSignal | null) {
    signal?.addEventListener('abort', () => this.controller.error(new DOMException('aborted', 'AbortError')));
  }
  async send(text: string) {
    await act(async () => this.controller.enqueue(new TextEncoder().encode(text)));
  }
  async end() {
    await act(async () => this.controller.close());
  }
}

let streams: StreamControl[];
let fetchCalls: { url: string; body: unknown }[];
let store: Map<string, Chat>;
let calls: { cmd: string; args: Args }[];
let chat: ChatController & ChatState & { chats: ChatSummary[] };
let failCreate: string | null;
let quick: string[];

function Harness({ models }: { models: ModelInfo[] }) {
  const [controller] = useState(() =>
    createChatController({ workspace: () => WS, lists: createListsStore({ models }), goHome: () => {}, closeNewTabMenu: () => {} }),
  );
  const state = useStore(controller.store, (s) => s);
  const chats = useStore(controller.lists, (l) => l.chats);
  chat = { ...state, chats, ...controller };
  return (
    <>
      <nav>
        {state.openChats.map((t) => (
          <button key={t.chatId} title={t.title} onClick={() => chat.openChatAsTab(t.chatId, t.model, t.title)}>
            {chatTabLabel(t.model)}
          </button>
        ))}
      </nav>
      <ChatArea
        chat={controller}
        actions={{
          newProject: () => quick.push('new project'),
          openShellMenu: () => quick.push('shell menu'),
          selectView: (view) => quick.push(view),
        }}
      />
    </>
  );
}

beforeEach(() => {
  streams = [];
  fetchCalls = [];
  failCreate = null;
  quick = [];
  store = new Map([
    ['c_old', { id: 'c_old', title: 'Older', model: MODELS[0].name, created_at: 1, messages: [{ role: 'user', content: 'before' }] }],
  ]);
  let next = 1;
  calls = installFakeBridge({
    create_chat: ({ model }) => {
      if (failCreate) throw failCreate;
      const c: Chat = { id: `c_${next++}`, title: 'New Chat', model: String(model), created_at: 2, messages: [] };
      store.set(c.id, c);
      return c;
    },
    get_chat: ({ id }) => {
      const c = store.get(String(id));
      if (!c) throw 'HTTP status client error (404 Not Found) for url (http://127.0.0.1:47821/x)';
      return c;
    },
    list_chats: () => [...store.values()].map(({ messages: _m, ...s }) => s),
    update_chat: ({ id, model }) => {
      const c = store.get(String(id))!;
      c.model = String(model);
      return c;
    },
  });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    fetchCalls.push({ url, body: JSON.parse(String(init.body)) });
    const s = new StreamControl(init.signal);
    streams.push(s);
    return new Response(s.body, { status: 200 });
  });
});

afterEach(() => vi.unstubAllGlobals());

/** Lets the page draw one frame, in which the tokens that arrived before it are shown. */
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

const input = () => screen.getByPlaceholderText('Send a message');
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;

async function type(text: string) {
  fireEvent.change(input(), { target: { value: text } });
  await act(async () => void fireEvent.keyDown(input(), { key: 'Enter' }));
}

describe('sending from the welcome screen', () => {
  it("creates the chat, streams the reply into it and takes the daemon's title afterwards", async () => {
    render(<Harness models={MODELS} />);
    expect(screen.getByText('What can I help with?')).toBeInTheDocument();
    await type('  Hello\nthere  ');
    await waitFor(() => expect(streams).toHaveLength(1));

    expect(calls.find((c) => c.cmd === 'create_chat')?.args).toEqual({ workspace: WS, model: 'llama3.1:latest' });
    expect(fetchCalls[0]).toEqual({
      url: 'http://127.0.0.1:47821/workspaces/org_1/chats/c_1/stream',
      body: { content: 'Hello\nthere' },
    });
    const tab = screen.getByTitle('New Chat');
    expect(tab).toHaveTextContent('ollama:llama3.1:latest');
    expect(screen.queryByText('What can I help with?')).toBeNull();
    expect(document.querySelector('.msg.user .bubble')?.textContent).toBe('Hello\nthere');
    expect(screen.getByText('thinking…')).toBeInTheDocument();
    expect(input()).toHaveValue('');

    await streams[0].send(': keep-alive\n\nevent: token\ndata: first\ndata: second\n\n');
    await nextFrame();
    expect(document.querySelector('.msg.assistant .md')?.textContent).toContain('first\nsecond');
    expect(screen.queryByRole('button', { name: 'Copy message' })).toBeNull();

    store.get('c_1')!.title = 'Hello there';
    await streams[0].send('event: done\ndata: \n\n');
    const listsBefore = count('list_chats');
    await streams[0].end();
    await waitFor(() => expect(screen.getByTitle('Hello there')).toBeInTheDocument());
    expect(count('list_chats')).toBe(listsBefore + 1);
    expect(chat.chats.map((c) => c.id)).toContain('c_1');
    expect(screen.queryByText('thinking…')).toBeNull();
    expect(screen.getByRole('button', { name: 'Copy message' })).toBeInTheDocument();
  });

  it('gives the message back with the error when the chat cannot be created', async () => {
    failCreate = 'HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:47821/workspaces/org_1/chats)';
    render(<Harness models={MODELS} />);
    await type('keep me');
    expect(await screen.findByRole('alert')).toHaveTextContent(`\u26A0\uFE0E ${failCreate}`);
    expect(input()).toHaveValue('keep me');
    expect(chat.sending).toBe(false);
    expect(fetchCalls).toHaveLength(0);
  });
});

describe('reply failures', () => {
  it.each([
    ['a refused stream', new Response('chat not found', { status: 404 }), '\u26A0\uFE0E Error: stream failed: 404'],
    ['an unreachable daemon', new TypeError('Failed to fetch'), '\u26A0\uFE0E TypeError: Failed to fetch'],
  ])('%s adds a warning after the empty reply', async (_name, outcome, warning) => {
    vi.stubGlobal('fetch', async () => {
      if (outcome instanceof Error) throw outcome;
      return outcome;
    });
    render(<Harness models={MODELS} />);
    await type('hi');
    await waitFor(() => expect(chat.sending).toBe(false));
    const replies = [...document.querySelectorAll('.msg.assistant .md')].map((m) => m.textContent);
    expect(replies).toEqual(['', warning]);
  });

  it("shows the daemon's error event as its own text", async () => {
    render(<Harness models={MODELS} />);
    await type('hi');
    await waitFor(() => expect(streams).toHaveLength(1));
    await streams[0].send('event: error\ndata: No Anthropic API key. Add one in Settings.\n\n');
    await waitFor(() => expect(chat.sending).toBe(false));
    expect(screen.getByText('\u26A0\uFE0E No Anthropic API key. Add one in Settings.')).toBeInTheDocument();
  });

  it('stop keeps the text so far, warns of nothing and leaves the list and title alone', async () => {
    render(<Harness models={MODELS} />);
    await type('hi');
    await waitFor(() => expect(streams).toHaveLength(1));
    await streams[0].send('event: token\ndata: partial\n\n');
    const lists = count('list_chats');
    const gets = count('get_chat');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Stop' })));
    await waitFor(() => expect(chat.sending).toBe(false));
    expect(screen.getByText('partial')).toBeInTheDocument();
    expect(screen.queryByText(/\u26A0/)).toBeNull();
    expect(count('list_chats')).toBe(lists);
    expect(count('get_chat')).toBe(gets);
    expect(screen.getByTitle('New Chat')).toBeInTheDocument();
  });
});

describe('selection and tabs', () => {
  it('a reply keeps to its chat while another chat is on show', async () => {
    render(<Harness models={MODELS} />);
    await type('to the new chat');
    await waitFor(() => expect(streams).toHaveLength(1));
    await streams[0].send('event: token\ndata: one \n\n');

    act(() => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    await waitFor(() => expect(screen.getByText('before')).toBeInTheDocument());
    await streams[0].send('event: token\ndata: two\n\n');
    expect(screen.queryByText(/one/)).toBeNull();
    expect(chat.activeChat?.messages).toEqual([{ role: 'user', content: 'before' }]);

    act(() => chat.openChatAsTab('c_1', MODELS[0].name, 'New Chat'));
    await waitFor(() => expect(screen.getByText('one two')).toBeInTheDocument());
    expect(screen.getByText('to the new chat')).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: /^ollama:/ })).toHaveLength(2);
  });

  it('drops a load that finishes after the selection moved on', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    store.set('c_slow', {
      id: 'c_slow',
      title: 'Slow',
      model: MODELS[0].name,
      created_at: 3,
      messages: [{ role: 'user', content: 'slow one' }],
    });
    installFakeBridge({
      get_chat: async ({ id }) => {
        if (id === 'c_slow') await gate;
        return store.get(String(id));
      },
    });
    render(<Harness models={MODELS} />);
    act(() => chat.openChatAsTab('c_slow', MODELS[0].name, 'Slow'));
    act(() => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    await waitFor(() => expect(screen.getByText('before')).toBeInTheDocument());
    await act(async () => release());
    expect(screen.queryByText('slow one')).toBeNull();
  });

  it('a long chat shows its last messages first, then every message in order, the reply sent meanwhile at its end', async () => {
    const messages = Array.from({ length: 300 }, (_, i): Message => ({ role: i % 2 ? 'assistant' : 'user', content: `message ${i}` }));
    store.set('c_long', { id: 'c_long', title: 'Long', model: MODELS[0].name, created_at: 4, messages });
    const bubbles = () => [...document.querySelectorAll('.messages .msg .bubble')].map((b) => b.textContent);
    render(<Harness models={MODELS} />);
    await act(async () => chat.openChatAsTab('c_long', MODELS[0].name, 'Long'));
    expect(bubbles()).toEqual(messages.slice(-FIRST_BATCH).map((m) => m.content));

    await type('one more');
    await waitFor(() => expect(bubbles()).toHaveLength(303));
    expect(bubbles()).toEqual([...messages.map((m) => m.content), 'one more', '', 'thinking…']);

    // Opened again once the reply has ended, it starts over from its last messages.
    await streams[0].end();
    await act(async () => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    await act(async () => chat.openChatAsTab('c_long', MODELS[0].name, 'Long'));
    expect(bubbles()).toHaveLength(FIRST_BATCH);
    await waitFor(() => expect(bubbles()).toHaveLength(300));
  });

  it('closing the tab on show returns to the welcome screen and keeps the chat stored', async () => {
    render(<Harness models={MODELS} />);
    act(() => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    act(() => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    expect(screen.getAllByTitle('Older')).toHaveLength(1);
    await waitFor(() => expect(screen.getByText('before')).toBeInTheDocument());
    act(() => chat.closeChatTab('c_old'));
    expect(screen.getByText('What can I help with?')).toBeInTheDocument();
    expect(screen.queryByTitle('Older')).toBeNull();
    expect(store.has('c_old')).toBe(true);
  });

  it('opens a recent chat in its tab, adding none when it has one, and an unlisted one without a tab', async () => {
    render(<Harness models={MODELS} />);
    await act(async () => chat.refreshChats());
    act(() => chat.openFromRecents('c_old'));
    act(() => chat.openFromRecents('c_old'));
    expect(screen.getAllByTitle('Older')).toHaveLength(1);
    expect(chat.activeChatId).toBe('c_old');
    act(() => chat.openFromRecents('c_elsewhere'));
    expect(chat.activeChatId).toBe('c_elsewhere');
    expect(chat.openChats.map((t) => t.chatId)).toEqual(['c_old']);
    // The unknown chat fails to load: the list stays empty and the welcome screen does not return.
    await waitFor(() => expect(chat.activeChat).toBeNull());
    expect(screen.queryByText('What can I help with?')).toBeNull();
  });

  it('the quick cards of the welcome screen lead to their places', () => {
    render(<Harness models={MODELS} />);
    for (const title of ['New project', 'Open a shell', 'Install a skill', 'Connect a tool']) {
      fireEvent.click(screen.getByText(title));
    }
    expect(quick).toEqual(['new project', 'shell menu', 'marketplace', 'connectors']);
  });

  it("labels every provider's tab with the ollama prefix", () => {
    expect(chatTabLabel('claude-opus-4-20250514')).toBe('ollama:claude-opus-4-20250514');
  });
});

describe('composer', () => {
  it('with no models the select says so and nothing can be sent', () => {
    render(<Harness models={[]} />);
    const select = screen.getByRole('combobox', { name: 'Model' });
    expect(select).toBeDisabled();
    expect(select).toHaveTextContent('no models');
    fireEvent.change(input(), { target: { value: 'hi' } });
    expect(screen.getByRole('button', { name: 'Send' })).toBeDisabled();
  });

  it('Shift with Enter does not send; the send button waits for text', async () => {
    render(<Harness models={MODELS} />);
    expect(screen.getByRole('button', { name: 'Send' })).toBeDisabled();
    fireEvent.change(input(), { target: { value: 'line one' } });
    fireEvent.keyDown(input(), { key: 'Enter', shiftKey: true });
    expect(count('create_chat')).toBe(0);
    fireEvent.change(input(), { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: 'Send' })).toBeDisabled();
  });

  it('changing the model of a selected chat updates its tab at once, then the daemon and the list', async () => {
    render(<Harness models={MODELS} />);
    act(() => chat.openChatAsTab('c_old', MODELS[0].name, 'Older'));
    await waitFor(() => expect(screen.getByText('before')).toBeInTheDocument());
    const lists = count('list_chats');
    await act(async () => fireEvent.change(screen.getByRole('combobox', { name: 'Model' }), { target: { value: MODELS[1].name } }));
    expect(screen.getByTitle('Older')).toHaveTextContent('ollama:claude-opus-4-20250514');
    expect(calls.find((c) => c.cmd === 'update_chat')?.args).toEqual({ workspace: WS, id: 'c_old', model: MODELS[1].name, title: null });
    await waitFor(() => expect(count('list_chats')).toBe(lists + 1));
    expect(screen.getByRole('combobox', { name: 'Model' })).toHaveValue(MODELS[1].name);
  });
});
