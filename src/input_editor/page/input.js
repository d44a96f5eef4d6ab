// The input editor: the pipeline's config values as a form, with a file picker on the analysis
// machine or the bucket.
import { h, byId } from '/dom.js';

const state = { source: 'ssh', fields: [], session: null, key: null };
const form = byId('fields'), save = byId('save'), message = byId('message');
const dialog = byId('dialog'), list = byId('list'), up = byId('up'), where = byId('location');

function getJson(url, options) {
  return fetch(url, { credentials: 'same-origin', ...options }).then((r) => r.json());
}

// What a number control can show without losing it: the browser's own number syntax.
const NUMBER = /^-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;
function fitsNumber(v) { return v === '' || (NUMBER.test(v) && isFinite(Number(v))); }

function control(field) {
  let c;
  if (field.read_only && field.value.includes('\n')) {
    // A list or mapping: its lines, one entry a line.
    c = h('textarea', { readonly: true, rows: Math.min(field.value.split('\n').length, 12), class: 'block' });
  } else if (field.read_only) {
    c = h('input', { type: 'text', readonly: true });
  } else if (field.type === 'bool') {
    c = h('select', {}, ['true', 'false'].map((v) => h('option', { value: v }, v)));
    c.value = field.value === 'false' ? 'false' : 'true';
  } else if ((field.type === 'int' || field.type === 'float') && fitsNumber(field.value)) {
    c = h('input', { type: 'number', step: field.type === 'float' ? 'any' : null });
  } else {
    c = h('input', { type: 'text' });
  }
  if (field.type !== 'bool' || field.read_only) c.value = field.value;
  c.dataset.key = field.key;
  c.id = `field-${form.childElementCount}`;
  return c;
}

function row(field) {
  const c = control(field);
  const browse = field.is_file && !field.read_only
    ? h('button', { type: 'button', onclick: () => openDialog(field.key) }, 'Browse…')
    : null;
  return h('div', { class: 'row' },
    h('label', { for: c.id }, field.required ? h('span', { class: 'req' }, '* ') : null, field.key),
    c,
    h('div', {}, browse),
    field.description ? h('div', { class: 'desc' }, field.description) : null,
    field.read_only ? h('div', { class: 'fixed' }, 'Not a single-line value: edit it in config.yaml itself.') : null);
}

function showMessage(text, kind) {
  message.textContent = text;
  message.className = kind ? `message ${kind}` : 'message';
}

function formatSize(n) {
  if (typeof n !== 'number') return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (n < 10 && i > 0 ? n.toFixed(1) : String(Math.round(n))) + units[i];
}

function item(kind, name, extra, onClick) {
  return h('li', { class: 'entry', onclick: onClick },
    h('span', { class: `icon ${kind}` }),
    h('span', { class: 'name' }, name),
    extra ? h('span', { class: 'size' }, extra) : null);
}

function listPath(path) {
  list.replaceChildren(h('li', {}, 'Loading…'));
  getJson(`/api/input/browse?path=${encodeURIComponent(path)}`).then((d) => {
    if (!d.ok) {
      list.replaceChildren(h('li', {}, `Error: ${d.error}`));
      return;
    }
    where.textContent = (state.source === 's3' ? 's3://' : '') + d.cwd;
    where.title = where.textContent;
    up.disabled = d.parent === null;
    up.onclick = d.parent === null ? null : () => listPath(d.parent);
    const items = [
      ...d.folders.map((f) => item('folder', f.name, '', () => listPath(f.path))),
      ...d.files.map((f) => item('file', f.name, formatSize(f.size), () => pick(f.path))),
    ];
    if (!items.length) items.push(h('li', {}, 'Empty.'));
    list.replaceChildren(...items);
  }).catch(() => {});
}

function openDialog(key) {
  state.key = key;
  where.textContent = '';
  dialog.hidden = false;
  listPath('');
}

function closeDialog() {
  dialog.hidden = true;
  state.key = null;
}

function pick(path) {
  for (const c of form.querySelectorAll('[data-key]')) {
    if (c.dataset.key === state.key) c.value = path;
  }
  closeDialog();
}

function firstField(key) {
  return state.fields.find((f) => f.key === key) ?? null;
}

function doSave() {
  save.disabled = true;
  showMessage('Preparing input…', '');
  const fields = [];
  for (const c of form.querySelectorAll('[data-key]')) {
    const f = firstField(c.dataset.key);
    if (f && f.read_only) continue;
    fields.push({ key: c.dataset.key, value: String(c.value), is_file: f ? !!f.is_file : false, type: f && f.type ? f.type : 'string' });
  }
  getJson('/api/input/save', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ fields, session: state.session }),
  }).then((d) => {
    if (d.ok) {
      showMessage('Saved. You can close this tab.', 'ok');
    } else {
      showMessage(`Error: ${d.error}`, 'error');
      save.disabled = false;
    }
  }).catch(() => {});
}

byId('close').addEventListener('click', closeDialog);
save.addEventListener('click', doSave);

getJson('/api/input/config').then((d) => {
  if (!d.ok) {
    byId('subtitle').textContent = `Error: ${d.error}`;
    return;
  }
  state.source = d.source;
  state.fields = d.fields;
  state.session = d.session;
  for (const f of d.fields) form.appendChild(row(f));
  save.disabled = false;
}).catch(() => {});
