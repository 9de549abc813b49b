import { afterEach, describe, expect, it, vi } from 'vitest';
import { failureText, isAbort, ReplyError, streamReply, streamUrl } from './stream';

/** A reply whose body arrives in the given chunks (text or raw bytes). */
export function sseReply(chunks: (string | Uint8Array)[], status = 200): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c);
      controller.close();
    },
  });
  return new Response(body, { status, headers: { 'content-type': 'text/event-stream' } });
}

afterEach(() => vi.unstubAllGlobals());

describe('streamReply', () => {
  it('posts the content as JSON to the fixed daemon address with encoded path segments', async () => {
    const fetch = vi.fn(async () => sseReply(['event: done\ndata: \n\n']));
    vi.stubGlobal('fetch', fetch);
    await streamReply('org/1', 'chat 2', 'hi "there"', () => {});
    expect(streamUrl('org/1', 'chat 2')).toBe('http://127.0.0.1:47821/workspaces/org%2F1/chats/chat%202/stream');
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:47821/workspaces/org%2F1/chats/chat%202/stream');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json' });
    expect(JSON.parse(String(init.body))).toEqual({ content: 'hi "there"' });
  });

  it('delivers tokens in order, decoding a character split across chunks whole', async () => {
    const euro = new TextEncoder().encode('event: token\ndata: 5 €\n\n');
    const cut = euro.length - 4; // inside the three bytes of "€"
    vi.stubGlobal('fetch', async () =>
      sseReply([
        ': keep-alive\n\n',
        'event: token\ndata: line one\ndata: line two\n\n',
        euro.slice(0, cut),
        euro.slice(cut),
        'event: done\ndata: \n\n',
        'event: token\ndata: unfinished',
      ]),
    );
    const tokens: string[] = [];
    await streamReply('w', 'c', 'x', (t) => tokens.push(t));
    expect(tokens).toEqual(['line one\nline two', '5 €']);
  });

  it('fails with the status when the daemon refuses before streaming', async () => {
    vi.stubGlobal('fetch', async () => new Response('chat not found', { status: 404 }));
    const failure = await streamReply('w', 'c', 'x', () => {}).catch((e: unknown) => e);
    expect(failureText(failure)).toBe('Error: stream failed: 404');
  });

  it("ends with the daemon's own text on an error event", async () => {
    vi.stubGlobal('fetch', async () =>
      sseReply(['event: token\ndata: par\n\n', 'event: error\ndata: No Anthropic API key. Add one in Settings.\n\n']),
    );
    const tokens: string[] = [];
    const failure = await streamReply('w', 'c', 'x', (t) => tokens.push(t)).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ReplyError);
    expect(failureText(failure)).toBe('No Anthropic API key. Add one in Settings.');
    expect(tokens).toEqual(['par']);
  });

  it('reports an abort as an abort', async () => {
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      init.signal?.throwIfAborted();
      return sseReply([]);
    });
    const controller = new AbortController();
    controller.abort();
    const failure = await streamReply('w', 'c', 'x', () => {}, controller.signal).catch((e: unknown) => e);
    expect(isAbort(failure)).toBe(true);
  });
});

describe('failureText', () => {
  it.each([
    ['a command error text', 'HTTP status server error (500)', 'HTTP status server error (500)'],
    ['a network failure', new TypeError('Failed to fetch'), 'TypeError: Failed to fetch'],
  ])('%s', (_name, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
