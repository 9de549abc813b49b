// The yardstick for opening a stored chat: the same messages rendered whole, each reply through
// react-markdown with remark-gfm, in a bare page. Bundled by the screen benchmark at its start.
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

const plugins = [remarkGfm];

// Resolves with the milliseconds from the render's start to the frame after the one in which the
// last message stands at the bottom of the list, that is the frame at which it has been painted.
window.openChat = (messages, marker) =>
  new Promise((done) => {
    const list = document.getElementById('list');
    const start = performance.now();
    createRoot(list).render(
      messages.map((m, i) =>
        h(
          'div',
          { key: i, className: `msg ${m.role}` },
          m.role === 'assistant' ? h('div', { className: 'md' }, h(Markdown, { remarkPlugins: plugins }, m.content)) : m.content,
        ),
      ),
    );
    const check = () => {
      if (!list.lastElementChild?.textContent.includes(marker)) return requestAnimationFrame(check);
      list.scrollTop = list.scrollHeight;
      requestAnimationFrame(() => done({ settled: performance.now() - start, rows: list.childElementCount }));
    };
    requestAnimationFrame(check);
  });
