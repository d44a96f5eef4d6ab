// The views the page draws itself for a file no installed plugin claims: genomics tables (VCF,
// BED, GFF), delimited tables and text paged through "/data/{name}", images and PDF in the
// browser's own viewer. BUILTIN_VIEWS (set by the server) maps a viewer extension to its kind.
// Every text from the file or the server is set as text, never as markup.
import { h } from '/dom.js';

export const PAGE_SIZE = 100;

export function builtinKind(ext) {
  const table = window.BUILTIN_VIEWS || {};
  return Object.prototype.hasOwnProperty.call(table, ext) ? table[ext] : null;
}

const number = (n) => Number(n).toLocaleString('en-US');

// One CSV line into fields: commas split, double quotes group, a doubled quote inside is one.
export function splitCsv(line) {
  const fields = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"' && field === '') {
      quoted = true;
    } else if (c === ',') {
      fields.push(field);
      field = '';
    } else {
      field += c;
    }
  }
  fields.push(field);
  return fields;
}

// The rows of an answer as the view shows them: text lines whole (the server split them at
// tabs), CSV lines at their commas, every other format as the server split it.
function shownRows(kind, ext, rows) {
  if (kind === 'text') return rows.map((r) => [r.join('\t')]);
  if (ext === 'csv') return rows.map((r) => splitCsv(r.join('\t')));
  return rows;
}

// Draws `name` of kind `kind` into `container`; `isCurrent()` tells whether the user still looks
// at it, so a late answer never draws over the next file.
export function renderBuiltinView(container, { name, ext, kind, fileUrl, isCurrent }) {
  if (kind === 'image') {
    container.replaceChildren(h('div', { class: 'bv-image' }, h('img', { src: fileUrl, alt: name })));
    return;
  }
  if (kind === 'pdf') {
    container.replaceChildren(h('div', { class: 'bv-pdf' },
      h('div', { class: 'bv-bar' },
        h('span', { class: 'bv-count' }, 'PDF document'),
        h('a', { class: 'btn bv-open', href: fileUrl, target: '_blank', rel: 'noopener' }, 'Open in the browser')),
      h('iframe', { class: 'bv-frame', src: fileUrl, title: name })));
    return;
  }
  // A delimited table's first line names its columns.
  const headerLine = kind === 'delimited';
  const state = { page: 0, headers: null, meta: null, total: 0 };
  const info = h('span', { class: 'bv-count' }, 'Loading\u2026');
  const label = h('span', { class: 'pager-label bv-page' }, '');
  const prev = h('button', { type: 'button', class: 'pager-btn bv-prev', title: 'Previous page', disabled: true,
    onclick: () => show(state.page - 1) }, '\u2039 Prev');
  const next = h('button', { type: 'button', class: 'pager-btn bv-next', title: 'Next page', disabled: true,
    onclick: () => show(state.page + 1) }, 'Next \u203A');
  const body = h('div', { class: 'bv-body' });
  const metaBox = h('div', { class: 'bv-meta-box' });
  container.replaceChildren(h('div', { class: `bv-view bv-${kind}` },
    h('div', { class: 'bv-bar' }, info, h('span', { class: 'bv-pager' }, prev, label, next)),
    metaBox, body));

  async function show(page) {
    prev.disabled = true;
    next.disabled = true;
    let answer;
    try {
      const r = await fetch(`/data/${encodeURIComponent(name)}?page=${page}&page_size=${PAGE_SIZE}`);
      answer = await r.json();
    } catch (e) {
      answer = { error: e && e.message ? e.message : String(e) };
    }
    if (!isCurrent() || !container.isConnected) return;
    if (!answer || typeof answer !== 'object' || typeof answer.error === 'string' || !Array.isArray(answer.rows)) {
      const message = answer && typeof answer.error === 'string' ? answer.error : 'The file could not be read.';
      info.textContent = 'Cannot show this file';
      body.replaceChildren(h('div', { class: 'bv-error' }, message));
      label.textContent = '';
      return;
    }
    state.page = page;
    state.total = Number.isInteger(answer.total) ? answer.total : 0;
    if (page === 0) {
      state.headers = Array.isArray(answer.col_headers) && answer.col_headers.length ? answer.col_headers : null;
      state.meta = typeof answer.meta === 'string' && answer.meta ? answer.meta : null;
      drawMeta();
    }
    let rows = shownRows(kind, ext, answer.rows);
    if (headerLine && page === 0 && rows.length) {
      state.headers = rows[0];
      rows = rows.slice(1);
    }
    const pages = Math.max(1, Math.ceil(state.total / PAGE_SIZE));
    // Rows are numbered from 1; a header line is not one of them.
    const skip = headerLine ? 1 : 0;
    const first = page * PAGE_SIZE + 1 - (page === 0 ? 0 : skip);
    const count = Math.max(0, state.total - skip);
    const noun = kind === 'text' ? 'line' : 'row';
    info.textContent = `${number(count)} ${noun}${count === 1 ? '' : 's'}` +
      (rows.length ? ` \u00b7 ${noun}s ${number(first)}\u2013${number(first + rows.length - 1)}` : '');
    label.textContent = `Page ${number(page + 1)} of ${number(Math.max(pages, page + 1))}`;
    prev.disabled = page === 0;
    // A text whose last line has no line feed holds one line more than it counts: a full last page
    // may have a next one.
    next.disabled = !(page + 1 < pages || (answer.rows.length === PAGE_SIZE && (page + 1) * PAGE_SIZE >= state.total));
    body.replaceChildren(kind === 'text' ? textBlock(rows, first) : table(rows, first));
    body.scrollTop = 0;
  }

  function drawMeta() {
    if (!state.meta) {
      metaBox.replaceChildren();
      return;
    }
    const lines = state.meta.split('\n').length;
    metaBox.replaceChildren(h('details', { class: 'bv-meta' },
      h('summary', {}, `Header (${number(lines)} line${lines === 1 ? '' : 's'})`),
      h('pre', {}, state.meta)));
  }

  function table(rows, first) {
    const width = Math.max(state.headers ? state.headers.length : 0, ...rows.map((r) => r.length));
    const headers = [];
    for (let i = 0; i < width; i += 1) headers.push(state.headers && i < state.headers.length ? state.headers[i] : `${i + 1}`);
    return h('table', { class: 'bv-table' },
      h('thead', {}, h('tr', {}, h('th', { class: 'bv-num' }, '#'), headers.map((t) => h('th', {}, t)))),
      h('tbody', {}, rows.map((r, i) => h('tr', {},
        h('td', { class: 'bv-num' }, number(first + i)), r.map((cell) => h('td', { title: cell }, cell))))));
  }

  function textBlock(rows, first) {
    return h('table', { class: 'bv-text' }, h('tbody', {}, rows.map((r, i) => h('tr', {},
      h('td', { class: 'bv-num' }, number(first + i)), h('td', { class: 'bv-line' }, r[0])))));
  }

  show(0);
}
