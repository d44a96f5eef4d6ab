// The page's one message channel, shown in the action bar in place of the hint.
import { h, fill } from './dom.js';

const ICONS = { ok: '✓', err: '✗', info: 'i' };
const HINT = 'Keep Brindlex in the tray to let your AI app use it.';
let current = null;
let slot = null;

export function mountToast(el) {
  slot = el;
  render();
}

function render() {
  if (!slot) return;
  if (!current) {
    fill(slot, h('span', { class: 'hint' }, HINT));
    return;
  }
  fill(slot, h('span', { class: `toast toast-${current.kind}`, role: 'status' },
    h('span', { class: `toast-icon${current.kind === 'info' ? ' circ' : ''}`, 'aria-hidden': 'true' }, ICONS[current.kind] ?? ''),
    h('span', { class: 'toast-text' }, current.text)));
}

// Shows `text` at once; it goes 6 s later unless a toast with another text replaced it.
export function showToast(kind, text) {
  current = { kind, text };
  render();
  setTimeout(() => {
    if (current && current.text === text) {
      current = null;
      render();
    }
  }, 6000);
}
