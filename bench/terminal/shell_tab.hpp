// The page script by which a terminal bench runs a command in a Shell tab: it waits for the tab's
// prompt, writes the command and resolves once a row of the widget reads the marker the command
// prints at its end. Run with execute_async and the arguments [session id, command, marker].
#pragma once

namespace lumox::bench {

inline constexpr const char* kRunInShellTab = R"JS(
  const [id, data, marker] = arguments;
  const rows = () => [...document.querySelectorAll('[data-shell-id="' + id + '"] .xterm-rows > div')]
    .map((row) => row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, ''));
  const until = (test) => new Promise((resolve) => {
    const look = () => (test() ? resolve() : requestAnimationFrame(look));
    look();
  });
  (async () => {
    await until(() => rows().some((r) => r.startsWith('$')));
    await window.__LUMOX_IPC__.invoke('shell_write', { id, data });
    await until(() => rows().includes(marker));
    done(true);
  })().catch((e) => done({ failed: String(e) }));
)JS";

}  // namespace lumox::bench
