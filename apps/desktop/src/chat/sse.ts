// Server-sent events as the daemon's reply stream uses them: line-feed framing, a blank line after
// each event, "event:" and "data:" fields. Kept free of I/O so the framing rules can be tested alone.

export interface SseEvent {
  event: string;
  data: string;
}

/** Reads one frame (the text between two blank-line separators) into its event name and data. */
export function parseFrame(frame: string): SseEvent {
  let event = 'message';
  const data: string[] = [];
  for (const line of frame.split('\n')) {
    if (line.startsWith('event:')) {
      event = line.slice('event:'.length).trim();
    } else if (line.startsWith('data:')) {
      const rest = line.slice('data:'.length);
      data.push(rest.startsWith(' ') ? rest.slice(1) : rest);
    }
    // Comments (":" lines such as the keep-alives) and unknown fields carry nothing for us.
  }
  return { event, data: data.join('\n') };
}

/**
 * Collects decoded text and hands back every complete frame. Text after the last separator waits
 * for more input; when the body ends it is dropped, because an unfinished event was never sent whole.
 */
export class SseBuffer {
  private buffer = '';

  push(text: string): SseEvent[] {
    this.buffer += text;
    const events: SseEvent[] = [];
    // Frames are read from a moving start and the rest is kept once, so that a large piece of many
    // events costs in proportion to its length rather than to its length times its events.
    let start = 0;
    let end = this.buffer.indexOf('\n\n');
    while (end !== -1) {
      events.push(parseFrame(this.buffer.slice(start, end)));
      start = end + 2;
      end = this.buffer.indexOf('\n\n', start);
    }
    if (start > 0) this.buffer = this.buffer.slice(start);
    return events;
  }
}
