// The page's client of the window's command bridge. Every command answers {ok, value} or
// {ok: false, error}; a failure rejects with the error text itself.
function handler() {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlex;
  if (!h) throw 'The desktop bridge is not available';
  return h;
}

export async function invoke(cmd, args = {}) {
  const answer = await handler().postMessage({ cmd, args });
  if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
  throw answer && typeof answer.error === 'string' ? answer.error : 'The command gave no answer';
}

// Follows one window event; returns the function that stops following it.
export async function listen(event, callback) {
  const onEvent = (e) => {
    if (e.detail && e.detail.event === event) callback(e.detail.payload);
  };
  window.addEventListener('brindlex:event', onEvent);
  try {
    await invoke('plugin:event|listen', { event });
  } catch (err) {
    window.removeEventListener('brindlex:event', onEvent);
    throw err;
  }
  return () => {
    window.removeEventListener('brindlex:event', onEvent);
    invoke('plugin:event|unlisten', { event }).catch(() => {});
  };
}

// Opens an address with the system's browser; failures are ignored by callers.
export function openUrl(url) {
  return invoke('plugin:shell|open', { path: url });
}
