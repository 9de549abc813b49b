// The yardsticks for a streamed reply: a bare page that reads the reply's server-sent events and
// shows them either as plain text appended to a <pre>, or through react-markdown with remark-gfm
// given the whole text so far at every token, as a chat view does that re-parses the reply. Both
// sit in the same `.msg.assistant .md` box as the window's reply, so that the window's probe reads
// them unchanged. Bundled by the screen benchmark at its start.
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

const plugins = [remarkGfm];

// Event frames end at a blank line; a frame's data lines are joined with line feeds.
function* frames(state, text) {
  state.carry += text;
  let end;
  while ((end = state.carry.indexOf('\n\n')) >= 0) {
    const frame = state.carry.slice(0, end);
    state.carry = state.carry.slice(end + 2);
    let event = 'message';
    const data = [];
    for (const line of frame.split('\n')) {
      if (line.startsWith('event: ')) event = line.slice(7);
      else if (line.startsWith('data: ')) data.push(line.slice(6));
      else if (line.startsWith('data:')) data.push(line.slice(5));
    }
    yield { event, data: data.join('\n') };
  }
}

// Resolves once the stream has ended; `mode` is "pre" or "markdown".
window.streamReply = async (url, mode) => {
  const list = document.getElementById('list');
  const row = document.createElement('div');
  row.className = 'msg assistant';
  const box = document.createElement(mode === 'pre' ? 'pre' : 'div');
  box.className = 'md';
  row.append(box);
  list.append(row);
  const root = mode === 'pre' ? null : createRoot(box);
  let text = '';
  const reply = await fetch(url, {
    method: 'POST',
    body: JSON.stringify({ content: 'write' }),
  });
  if (!reply.ok || !reply.body) throw new Error(`stream failed: ${reply.status}`);
  const reader = reply.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const state = { carry: '' };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (const { event, data } of frames(state, decoder.decode(value, { stream: true }))) {
      if (event !== 'token') continue;
      if (root) {
        text += data;
        root.render(h(Markdown, { remarkPlugins: plugins }, text));
      } else {
        box.append(data);
      }
    }
  }
  return true;
};
