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
  async function listen(event, fn) {
    const handler = transformCallback(fn);
    let id;
    try {
      id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
    } catch (e) {
      unregisterCallback(handler);
      throw e;
    }
    return () => {
      unregisterCallback(handler);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }
  function deliver(items) {
    for (const [handler, event] of items) {
      try { runCallback(handler, event); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__LUMOX_IPC__', {
    value: Object.freeze({ invoke, listen, transformCallback, unregisterCallback, deliver, callback: runCallback }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  s.replace(s.find("@TOKEN@"), 7, token);
  return s;
}

}  // namespace lumox::desktop::shell
