// Injected by the shell into the window's page: links with target "_blank" to web, mail or phone
// addresses open with the system's handler instead of inside the window.
(() => {
  const install = () => document.body && document.body.addEventListener('click', (ev) => {
    let el = ev.target;
    while (el && el.tagName !== 'A') el = el.parentElement;
    if (!el) return;
    const href = el.getAttribute('href') || '';
    if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && el.target === '_blank') {
      ev.preventDefault();
      window.webkit.messageHandlers.brindlex.postMessage({ cmd: 'plugin:shell|open', args: { path: href } });
    }
  });
  if (document.readyState === 'interactive' || document.readyState === 'complete') install();
  else document.addEventListener('DOMContentLoaded', install);
})();
