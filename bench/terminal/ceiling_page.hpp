// The page of the terminal widget's ceiling: the same xterm.js the desktop's front end ships (DOM
// renderer, the front end's size and colours), fed from memory in 64 KiB writes with the widget's
// write callbacks as watermarks. lumox-xterm-page shows it in a bare WebKitGTK window and the screen
// benchmark in headless Chromium, so both engines run the very same page.
#pragma once

#include <string>

namespace lumox::bench {

// The watermarks of the desktop (apps/desktop/native/src/lib/terminal/session_output.hpp), counted
// the way the widget counts them.
inline constexpr char kCeilingPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="@CSS@">
<style>html, body { margin: 0; background: #0d0d0e; } #t { padding: 8px 4px 4px 8px; }</style></head>
<body><div id="t"></div><script src="@JS@"></script><script>
const term = new Terminal({ fontFamily: 'monospace', fontSize: 13, cursorBlink: true,
  theme: { background: '#0d0d0e', foreground: '#e8e8ea', cursor: '#e8e8ea' } });
term.open(document.getElementById('t'));
const HIGH = 512 * 1024, LOW = 192 * 1024, PIECE = 65536;
function onScreen(marker, within = document) {
  for (const row of within.querySelectorAll('.xterm-rows > div'))
    if (row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, '') === marker) return true;
  return false;
}
const feedInto = (t, text, marker) => new Promise((resolve) => {
  const t0 = performance.now();
  let at = 0, pending = 0;
  const pump = () => {
    while (at < text.length && pending < HIGH) {
      const piece = text.slice(at, at + PIECE);
      at += piece.length;
      pending += piece.length;
      t.write(piece, () => { pending -= piece.length; if (pending <= LOW) pump(); });
    }
  };
  pump();
  const look = () => (onScreen(marker, t.element) ? resolve(performance.now() - t0) : requestAnimationFrame(look));
  requestAnimationFrame(look);
});
window.feed = (text, marker) => {
  term.reset();
  return feedInto(term, text, marker);
};
// Terminal tabs as a window holds them: `n` widgets of the same size, each fed the text in turn
// while it is on show, then hidden as the next one opens; the page's own widget goes first.
const tabs = [];
window.openTabs = async (n, text, marker) => {
  if (!tabs.length) term.element.parentElement.style.display = 'none';
  for (let i = 0; i < n; i++) {
    if (tabs.length) tabs[tabs.length - 1].element.parentElement.style.display = 'none';
    const area = document.createElement('div');
    area.style.padding = '8px 4px 4px 8px';
    document.body.appendChild(area);
    const t = new Terminal({ fontFamily: 'monospace', fontSize: 13, cursorBlink: true,
      theme: { background: '#0d0d0e', foreground: '#e8e8ea', cursor: '#e8e8ea' } });
    t.open(area);
    t.resize(term.cols, term.rows);
    tabs.push(t);
    await feedInto(t, text, marker);
  }
  return tabs.length;
};
</script></body></html>)HTML";

// The page with the widget's script and style sheet loaded from these files.
inline std::string ceiling_page(const std::string& xterm_js, const std::string& xterm_css) {
  std::string page = kCeilingPage;
  page.replace(page.find("@CSS@"), 5, "file://" + xterm_css);
  page.replace(page.find("@JS@"), 4, "file://" + xterm_js);
  return page;
}

}  // namespace lumox::bench
