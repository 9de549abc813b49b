// Typing and streaming redraw the chat area alone: the sidebar, the tab bar and the messages that
// are already there are not drawn again for each keystroke or token.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { vi } from 'vitest';
import { AuthProvider } from '../auth/AuthContext';
import { storedSession } from '../test/auth';
import { installFakeBridge } from '../test/fakeBridge';
import App from './App';

vi.mock('../settings', async (orig) => ({
  ...(await orig<typeof import('../settings')>()),
  CLIENT_ID: 'client_01TESTTESTTESTTESTTESTTEST',
}));

// Each wrapper counts how often its piece is drawn: NavItem is drawn by the sidebar alone, the
// closable rows by the sidebar's Agents list and the tab bar, Markdown by every assistant message,
// and Icon by the sidebar, the tab bar and the composer (its Attach button) but by no message.
const drawn = vi.hoisted(() => ({ nav: 0, rows: 0, icons: 0, markdown: [] as string[] }));

vi.mock('../ui/NavItem', async (orig) => {
  const real = await orig<typeof import('../ui/NavItem')>();
  return { ...real, NavItem: (p: Parameters<typeof real.NavItem>[0]) => (drawn.nav++, real.NavItem(p)) };
});
vi.mock('../ui/Icon', async (orig) => {
  const real = await orig<typeof import('../ui/Icon')>();
  return { ...real, Icon: (p: Parameters<typeof real.Icon>[0]) => (drawn.icons++, real.Icon(p)) };
});
vi.mock('./ClosableRow', async (orig) => {
  const real = await orig<typeof import('./ClosableRow')>();
  return { ...real, ClosableRow: (p: Parameters<typeof real.ClosableRow>[0]) => (drawn.rows++, real.ClosableRow(p)) };
});
vi.mock('../chat/Markdown', async (orig) => {
  const real = await orig<typeof import('../chat/Markdown')>();
  return { ...real, Markdown: (p: Parameters<typeof real.Markdown>[0]) => (drawn.markdown.push(p.text), (<real.Markdown {...p} />)) };
});

const CHAT = { id: 'c1', title: 'Hello there', created_at: 1, model: 'llama3.1:latest' };

function resetCounts() {
  drawn.nav = 0;
  drawn.rows = 0;
  drawn.icons = 0;
  drawn.markdown = [];
}

it('a keystroke in the composer and a streamed token redraw neither the sidebar nor the tabs nor the earlier messages', async () => {
  // The page's frames are run by the test, so that which tokens share a frame is known.
  const frames = new Map<number, FrameRequestCallback>();
  let lastFrame = 0;
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => (frames.set(++lastFrame, callback), lastFrame));
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void frames.delete(id));
  const runFrame = () =>
    act(() => {
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback(performance.now());
    });
  let reply!: ReadableStreamDefaultController<Uint8Array>;
  vi.stubGlobal('fetch', async () => new Response(new ReadableStream<Uint8Array>({ start: (c) => void (reply = c) }), { status: 200 }));
  const calls = installFakeBridge({
    auth_load: () => storedSession(),
    auth_store: () => null,
    daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    list_models: () => [{ name: 'llama3.1:latest', size: 1, family: 'llama', provider: 'ollama' }],
    list_chats: () => [CHAT],
    list_projects: () => [],
    get_chat: () => ({
      ...CHAT,
      messages: [
        { role: 'user', content: 'hi' },
        { role: 'assistant', content: 'an earlier reply' },
      ],
    }),
  });
  try {
    render(
      <AuthProvider>
        <App />
      </AuthProvider>,
    );
    await screen.findByText('No projects yet.');
    await waitFor(() => expect(calls.some((c) => c.cmd === 'list_projects')).toBe(true));
    await act(async () => {});
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    fireEvent.click(within(document.querySelector('.cmd-palette') as HTMLElement).getByText('Hello there'));
    expect(await screen.findByText('an earlier reply')).toBeInTheDocument();
    // The Markdown renderer is loaded with the first reply shown, which is plain text until then.
    // React may draw the renderer once ahead of showing it; the reply is shown once it is a paragraph
    // of the renderer's own, no longer the plain text standing in for it.
    await waitFor(() => expect(screen.getByText('an earlier reply').tagName).toBe('P'));
    await runFrame();
    await act(async () => {});
    expect(document.querySelectorAll('.tab-bar .tab')).toHaveLength(1);

    resetCounts();
    const field = screen.getByPlaceholderText('Send a message');
    for (const text of ['t', 'te', 'tel', 'tell', 'tell me']) fireEvent.change(field, { target: { value: text } });
    expect(field).toHaveValue('tell me');
    expect(drawn.nav).toBe(0);
    expect(drawn.rows).toBe(0);
    expect(drawn.markdown).toEqual([]);

    await act(async () => void fireEvent.keyDown(field, { key: 'Enter' }));
    expect(screen.getByText('thinking…')).toBeInTheDocument();
    await runFrame();
    resetCounts();
    const token = (text: string) => act(async () => reply.enqueue(new TextEncoder().encode(`event: token\ndata: ${text}\n\n`)));
    for (const text of ['one ', 'two ', 'three']) await token(text);
    // Tokens wait for the next frame; that frame draws the reply once with all of them.
    expect(drawn.markdown).toEqual([]);
    await runFrame();
    expect(screen.getByText('one two three')).toBeInTheDocument();
    await token(' four');
    await runFrame();
    await runFrame();
    expect(screen.getByText('one two three four')).toBeInTheDocument();
    // Only the reply that grows is drawn again, once per frame that brought tokens; the sidebar,
    // the tab bar and the composer are not drawn at all.
    expect(drawn).toEqual({ nav: 0, rows: 0, icons: 0, markdown: ['one two three', 'one two three four'] });

    // The counters do see the sidebar when something it shows changes.
    fireEvent.click(within(document.querySelector('.side') as HTMLElement).getByRole('button', { name: 'Projects' }));
    expect(drawn.nav).toBeGreaterThan(0);
    expect(drawn.rows).toBeGreaterThan(0);
  } finally {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  }
});
