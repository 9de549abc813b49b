// The command bridge the window adds to every page before the page's own scripts run: it puts
// window.__LUMOX_IPC__ in place with invoke(cmd, args), listen(event, fn), transformCallback(fn,
// once) and unregisterCallback(id), and the two ways the window hands events to the page, deliver
// and deliverStream. The window runs this function with its secret `token`, which every message to
// it carries, and the terminal output's pacing (`flowControl`, from the window's flow-control
// header), which the page's scripts find on the bridge; test builds also ask for `exposeState`.
// The file is one function expression, which the window wraps in a call.
// eslint-disable-next-line @typescript-eslint/no-unused-expressions
((token, flowControl, exposeState) => {
  if (window.__LUMOX_IPC__) return;
  const port = window.webkit.messageHandlers.lumox;
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const c = callbacks.get(id);
    if (!c) return undefined;
    if (c.once) callbacks.delete(id);
    return c.fn(data);
  }
  async function invoke(cmd, args = {}) {
    const text = await port.postMessage(JSON.stringify({ token, cmd, args: args === undefined ? {} : args }));
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  // How much of each stream's text the page has taken in, told to the window, which stops reading
  // a stream's source while too much of it is not taken in yet. A listener that returns a promise
  // (a terminal widget that has still to parse the text) takes the text in when the promise
  // settles; any other listener takes it in at once, and so does a page without listeners. The
  // counts go in batches: at once past flowControl.ackBatch characters, otherwise when the stream's
  // text is all taken in, after the current task.
  const ACK_BATCH = flowControl.ackBatch;
  const acks = new Map();
  function sendAck(event, a) {
    const count = a.taken;
    a.taken = 0;
    port.postMessage(JSON.stringify({ token, ack: { event, count } })).catch(() => {});
  }
  // A stream's count goes once all of its text is taken in and told, so that the streams of closed
  // terminals leave nothing here.
  function tookIn(event, a, count) {
    a.taken += count;
    if (a.taken >= ACK_BATCH) {
      sendAck(event, a);
      if (a.busy === 0 && !a.timer) acks.delete(event);
    } else if (a.busy === 0 && !a.timer) {
      a.timer = setTimeout(() => {
        a.timer = 0;
        if (a.taken > 0) sendAck(event, a);
        if (a.busy === 0 && a.taken === 0) acks.delete(event);
      }, 0);
    }
  }
  // Runs a listener; a promise it returns holds the text until it settles.
  function runHolding(handler, data, hold) {
    let result;
    try { result = runCallback(handler, data); } catch (e) { console.error(e); }
    if (result && typeof result.then === 'function') hold(result);
  }
  // The page's own record of its listeners, for stream text (deliverStream): event name -> entries
  // of callback and listener id. Text that comes while a listener's subscription is under way waits
  // in the entry until its id is known.
  const streamListeners = new Map();
  async function listen(event, fn) {
    const handler = transformCallback(fn);
    const entry = { handler, id: undefined, early: [] };
    let entries = streamListeners.get(event);
    if (!entries) streamListeners.set(event, (entries = new Set()));
    entries.add(entry);
    const forget = () => {
      entries.delete(entry);
      if (entries.size === 0 && streamListeners.get(event) === entries) streamListeners.delete(event);
      unregisterCallback(handler);
      // Text that waited for this listener is taken in: it never will be otherwise.
      if (entry.early) for (const [, release] of entry.early.splice(0)) release();
    };
    let id;
    try {
      id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
    } catch (e) {
      forget();
      throw e;
    }
    entry.id = id;
    const early = entry.early;
    entry.early = null;
    for (const [payload, release] of early) {
      let held = false;
      runHolding(handler, { event, id, payload }, (p) => { held = true; p.then(release, release); });
      if (!held) release();
    }
    return () => {
      forget();
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }
  function deliverStream(event, text) {
    let a = acks.get(event);
    if (!a) acks.set(event, (a = { taken: 0, busy: 0, timer: 0 }));
    a.busy += 1;
    let holds = 1;
    const release = () => {
      if (--holds > 0) return;
      a.busy -= 1;
      tookIn(event, a, text.length);
    };
    const hold = (p) => { holds += 1; p.then(release, release); };
    const entries = streamListeners.get(event);
    if (entries) {
      for (const entry of [...entries]) {
        if (entry.early) { holds += 1; entry.early.push([text, release]); continue; }
        runHolding(entry.handler, { event, id: entry.id, payload: text }, hold);
      }
    }
    release();
  }
  function deliver(items) {
    for (const [handler, event] of items) {
      try { runCallback(handler, event); } catch (e) { console.error(e); }
    }
  }
  const ipc = {
    invoke, listen, transformCallback, unregisterCallback, deliver, deliverStream, callback: runCallback,
    flowControl: Object.freeze({ ...flowControl }),
  };
  // Test builds let the window's tests see what the bridge holds, to show that closed streams and
  // removed listeners leave nothing behind.
  if (exposeState) {
    ipc.state = () => ({ callbacks: callbacks.size, streamListeners: streamListeners.size, acks: acks.size });
  }
  Object.defineProperty(window, '__LUMOX_IPC__', {
    value: Object.freeze(ipc),
    writable: false, configurable: false, enumerable: false,
  });
})
