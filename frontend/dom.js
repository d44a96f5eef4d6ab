// Building elements: every text from the program goes in as a text node, never as markup.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'value' || k === 'checked' || k === 'disabled' || k === 'selected') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// A bold run inside running text.
export const b = (text) => h('strong', {}, text);

// Replaces an element's content.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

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
