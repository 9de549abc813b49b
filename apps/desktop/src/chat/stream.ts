// The reply stream: the page posts the message to the daemon itself and reads the server-sent
// events as they arrive. The address is fixed here; the desktop's daemon URL setting is for the
// native commands only.

import { SseBuffer } from './sse';

export const STREAM_BASE = 'http://127.0.0.1:47821';

/**
 * The daemon ended the reply with an `error` event. Its text is meant for the user as it is, so it
 * is shown without the "Error: " prefix that failures raised in the page get.
 */
export class ReplyError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ReplyError';
  }
}

export function streamUrl(workspace: string, chatId: string): string {
  return `${STREAM_BASE}/workspaces/${encodeURIComponent(workspace)}/chats/${encodeURIComponent(chatId)}/stream`;
}

/**
 * Posts `content` to the chat's stream route and calls `onToken` with each piece of the reply in
 * the order it arrives. Resolves when the body ends; rejects on a failed status, a network failure,
 * an abort through `signal`, or an `error` event (as a ReplyError).
 */
export async function streamReply(
  workspace: string,
  chatId: string,
  content: string,
  onToken: (text: string) => void,
  signal?: AbortSignal,
): Promise<void> {
  const reply = await fetch(streamUrl(workspace, chatId), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ content }),
    signal,
  });
  if (!reply.ok || !reply.body) throw new Error(`stream failed: ${reply.status}`);

  const reader = reply.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const frames = new SseBuffer();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (const { event, data } of frames.push(decoder.decode(value, { stream: true }))) {
      if (event === 'token') onToken(data);
      else if (event === 'error') {
        await reader.cancel().catch(() => {});
        throw new ReplyError(data);
      }
    }
  }
}

/**
 * The text a failure shows in the chat: a command's error text as it is, a daemon's reply error
 * as it is, and any other failure raised in the page as its kind and message.
 */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof ReplyError) return failure.message;
  if (failure instanceof Error) return `${failure.name}: ${failure.message}`;
  return String(failure);
}

export function isAbort(failure: unknown): boolean {
  return failure instanceof DOMException ? failure.name === 'AbortError' : failure instanceof Error && failure.name === 'AbortError';
}
