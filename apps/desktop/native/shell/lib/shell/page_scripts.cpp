#include "lib/shell/page_scripts.hpp"

namespace lumox::desktop::shell {

std::string bridge_script(std::string_view token) {
  std::string s = R"JS((() => {
  if (window.__LUMOX_IPC__) return;
  const token = "@TOKEN@";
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
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(data);
  }
  async function invoke(cmd, args = {}) {
    const text = await port.postMessage(JSON.stringify({ token, cmd, args: args === undefined ? {} : args }));
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  // The page's own record of its listeners, for stream text that its process reads from sockets
  // (deliverStream): event name -> entries of callback and listener id. Text that comes while a
  // listener's subscription is under way waits in the entry until its id is known.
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
    for (const payload of early) {
      try { runCallback(handler, { event, id, payload }); } catch (e) { console.error(e); }
    }
    return () => {
      forget();
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }
  function deliverStream(event, text) {
    const entries = streamListeners.get(event);
    if (!entries) return;
    for (const entry of [...entries]) {
      if (entry.early) { entry.early.push(text); continue; }
      try { runCallback(entry.handler, { event, id: entry.id, payload: text }); } catch (e) { console.error(e); }
    }
  }
  function deliver(items) {
    for (const [handler, event] of items) {
      try { runCallback(handler, event); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__LUMOX_IPC__', {
    value: Object.freeze({
      invoke, listen, transformCallback, unregisterCallback, deliver, deliverStream, callback: runCallback,
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  s.replace(s.find("@TOKEN@"), 7, token);
  return s;
}

}  // namespace lumox::desktop::shell
