// The setup page's dialogs and its clipboard.
import { h } from './dom.js';

// Writes to the clipboard; resolves true when it worked.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// A dialog over the whole window; returns {panel, close}. `onBackdrop` runs for clicks outside
// the panel (none: such clicks do nothing).
export function openDialog(root, { label, className = '', onBackdrop } = {}) {
  const panel = h('div', { class: `panel ${className}`, role: 'dialog', 'aria-modal': 'true', 'aria-label': label });
  const backdrop = h('div', { class: `backdrop ${className}-backdrop` }, panel);
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop && onBackdrop) onBackdrop(); });
  root.append(backdrop);
  return { panel, backdrop, close: () => backdrop.remove() };
}
