// Added to every page by the opener plug-in. It listens on the window, so it sees a click after
// the body's listeners (and leaves alone what they already handled): a "_blank" link, or a link
// clicked with Control or Shift, to a web, mail or phone address goes to "plugin:opener|open_url".
(() => {
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((el) => el instanceof Element && el.tagName.toLowerCase() === 'a');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
      e.preventDefault();
      window.__LUMOX_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
    }
  });
})();
