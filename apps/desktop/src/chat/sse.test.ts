import { describe, expect, it } from 'vitest';
import { parseFrame, SseBuffer } from './sse';

describe('parseFrame', () => {
  it.each([
    ['token with one data line', 'event: token\ndata: Hello', { event: 'token', data: 'Hello' }],
    ['line feeds as several data lines', 'event: token\ndata: a\ndata: \ndata: b', { event: 'token', data: 'a\n\nb' }],
    ['spaces around the name', 'event:   token  \ndata: x', { event: 'token', data: 'x' }],
    ['only one leading space is removed', 'event: token\ndata:   two', { event: 'token', data: '  two' }],
    ['no space after the colon', 'event:token\ndata:x', { event: 'token', data: 'x' }],
    ['a keep-alive comment', ': keep-alive', { event: 'message', data: '' }],
    ['done with empty data', 'event: done\ndata: ', { event: 'done', data: '' }],
    [
      'error text',
      'event: error\ndata: No Anthropic API key. Add one in Settings.',
      {
        event: 'error',
        data: 'No Anthropic API key. Add one in Settings.',
      },
    ],
    ['unknown fields are ignored', 'id: 7\nretry: 10\nevent: token\ndata: y', { event: 'token', data: 'y' }],
  ])('%s', (_name, frame, expected) => {
    expect(parseFrame(frame)).toEqual(expected);
  });
});

describe('SseBuffer', () => {
  it('hands back frames only once their blank line has arrived', () => {
    const buffer = new SseBuffer();
    expect(buffer.push('event: token\nda')).toEqual([]);
    expect(buffer.push('ta: Hi\n')).toEqual([]);
    expect(buffer.push('\nevent: token\ndata: !\n\n: ping\n\nevent: do')).toEqual([
      { event: 'token', data: 'Hi' },
      { event: 'token', data: '!' },
      { event: 'message', data: '' },
    ]);
    expect(buffer.push('ne\ndata: \n\n')).toEqual([{ event: 'done', data: '' }]);
  });
});
