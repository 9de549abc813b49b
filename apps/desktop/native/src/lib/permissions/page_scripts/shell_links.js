// Added to every page by the shell plug-in: a click on a link with the target "_blank" to a web,
// mail or phone address is handed to the system through "plugin:shell|open" instead of opening a
// window. Only the nearest link around the clicked element counts.
(() => {
  function onClick(e) {
    const link = e.target instanceof Element ? e.target.closest('a') : null;
    if (!link) return;
    const href = link.href;
    if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && link.target === '_blank') {
      e.preventDefault();
      window.__LUMOX_IPC__.invoke('plugin:shell|open', { path: href }).catch((err) => console.error(err));
    }
  }
  function attach() {
    document.body.addEventListener('click', onClick);
  }
  if (document.body) attach();
  else document.addEventListener('DOMContentLoaded', attach);
})();
