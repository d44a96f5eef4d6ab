// The result viewer page. Each file goes to the first installed plugin that claims its
// extension, loaded once as a classic script that sets the global BrindlexPlugin to an object
// with render(container, fileUrl, fileName); a file no plugin claims gets the page's built-in
// view of its type when there is one. Every text from the server or a plugin manifest is set as
// text, never as markup.
import { h, byId } from '/dom.js';
import { builtinKind, renderBuiltinView } from '/builtin_view.js';

// Plugins run in this page and may read its state and call its named functions, so these are
// page globals, as PLUGINS and PIPELINE_VIEWER (set by the server before this text). The code
// below uses the bare names, which reach these properties.
window.FILES = [];
window.REFERENCE = null;
window.BROWSE = null;
window.currentFile = null;
window.loadedPlugins = {};
window.pluginInstances = {};
// The index-file endings come from the server (INDEX_EXTS), the same list it uses itself.
window.indexExts = INDEX_EXTS;
Object.assign(window, {
  selectFile, findPlugin, viewerExt, formatSize, loadFiles, renderPluginViewer, renderNoPreview,
  showReferenceNeeded, renderPipelineDashboard, renderBuiltinViewer,
});
let dashboardOpened = false;

const COMPOUND_EXTS = ['vcf.gz', 'bed.gz', 'gff.gz', 'gff3.gz', 'gtf.gz', 'fasta.gz', 'fa.gz', 'fastq.gz',
  'fq.gz', 'csv.gz', 'tsv.gz', 'txt.gz', 'log.gz'];

const ICONS = [
  [['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp'], '\u{1F5BC}'],
  [['pdf'], '\u{1F4D5}'],
  [['txt', 'log', 'txt.gz', 'log.gz'], '\u{1F4C4}'],
  [['csv', 'tsv', 'csv.gz', 'tsv.gz'], '\u{1F4CA}'],
  [['json'], '\u{1F4CB}'],
  [['bam', 'cram', 'vcf', 'bcf', 'bed', 'gff', 'gtf', 'gff3', 'fasta', 'fa', 'fastq', 'fq', 'vcf.gz', 'bed.gz',
    'gff.gz', 'gff3.gz', 'gtf.gz', 'fasta.gz', 'fa.gz', 'fastq.gz', 'fq.gz'], '\u{1F9EC}'],
  [['h5ad'], '\u{1F52C}'],
];
const ICON_FILE = '\u{1F4C4}';
const ICON_FOLDER = '\u{1F4C1}';
const ICON_PARENT = '\u2191';
const ICON_BREADCRUMB = '\u{1F4C2}';
const ICON_DNA = '\u{1F9EC}';
const ICON_WARNING = '\u26A0\uFE0F';

function viewerExt(name) {
  const lower = String(name).toLowerCase();
  const compound = COMPOUND_EXTS.find((ext) => lower.endsWith(`.${ext}`));
  if (compound) return compound;
  const dot = lower.lastIndexOf('.');
  return dot < 0 ? lower : lower.slice(dot + 1);
}

// The last dot-separated part of a name, lower-cased.
function lastExt(name) {
  return String(name).split('.').pop().toLowerCase();
}

function isIndexFile(name) {
  return indexExts.includes(lastExt(name));
}

function fileIcon(name) {
  const ext = viewerExt(name);
  const icon = ICONS.find(([exts]) => exts.includes(ext));
  return icon ? icon[1] : ICON_FILE;
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function findPlugin(ext) {
  return PLUGINS.find((p) => (p.extensions || []).includes(ext)) ?? null;
}

function fileUrl(name) {
  return `/file/${encodeURIComponent(name)}`;
}

function downloadButton(name) {
  return h('a', { class: 'btn', href: fileUrl(name), download: name }, 'Download');
}

// A sidebar line: icon, name (cut with an ellipsis, whole as tooltip) and an optional size.
function listItem(icon, name, size, onClick) {
  return h('div', { class: 'file-item', onclick: onClick },
    h('span', { class: 'file-icon' }, icon),
    h('span', { class: 'file-name', title: name }, name),
    size !== null && size !== undefined ? h('span', { class: 'file-size' }, formatSize(size)) : null);
}

function markActive(name) {
  for (const item of byId('fileList').querySelectorAll('.file-item')) {
    item.classList.toggle('active', name !== null && item.dataset.file === name);
  }
}

function showToolbar(name) {
  byId('toolbar').hidden = false;
  byId('toolbarTitle').textContent = name;
  byId('toolbarActions').replaceChildren();
}

function prepareContent() {
  const content = byId('viewerContent');
  content.style.padding = '20px';
  content.style.overflow = 'auto';
  return content;
}

// A centred message: icon, title, lines of text (each a list of text and {bold} pieces,
// joined by line breaks) and optional Download button.
function messageView(icon, title, lines, downloadName, extraClass) {
  const text = lines.map((pieces, index) => [
    index > 0 ? h('br') : null,
    pieces.map((piece) => (typeof piece === 'string' ? piece : h('b', {}, piece.bold))),
  ]);
  return h('div', { class: extraClass ? `message-view ${extraClass}` : 'message-view' },
    h('div', { class: 'message-icon' }, icon),
    h('div', { class: 'message-title' }, title),
    h('div', { class: 'message-text' }, text),
    downloadName !== null ? downloadButton(downloadName) : null);
}

function renderFlatSidebar() {
  const list = byId('fileList');
  list.replaceChildren();
  byId('browsePager').hidden = true;
  for (const f of FILES) {
    const item = listItem(fileIcon(f.name), f.name, f.size, () => selectFile(f.name));
    item.dataset.file = f.name;
    list.appendChild(item);
  }
  if (currentFile !== null) markActive(currentFile);
}

function renderBrowseSidebar(listing) {
  const list = byId('fileList');
  list.replaceChildren();
  const rel = listing.cwd === listing.root ? '/' : listing.cwd.slice(listing.root.length) || '/';
  list.appendChild(h('div', { class: 'breadcrumb', title: listing.cwd }, `${ICON_BREADCRUMB} ${rel}`));
  if (listing.parent) {
    list.appendChild(listItem(ICON_PARENT, '.. (parent folder)', null, () => browseTo(listing.parent)));
  }
  const entries = Array.isArray(listing.entries) ? listing.entries.slice() : [];
  const byName = (a, b) => a.name.localeCompare(b.name);
  for (const folder of entries.filter((e) => e.is_dir).sort(byName)) {
    list.appendChild(listItem(ICON_FOLDER, folder.name, null, () => browseTo(folder.path)));
  }
  for (const file of entries.filter((e) => !e.is_dir && !isIndexFile(e.name)).sort(byName)) {
    const needsReference = lastExt(file.name) === 'cram' && REFERENCE === null;
    const item = listItem(fileIcon(file.name), file.name, file.size, () => {
      if (needsReference) showReferenceNeeded(file.name);
      else openBrowsed(file.path);
    });
    item.dataset.file = file.name;
    if (needsReference) item.classList.add('dimmed');
    list.appendChild(item);
  }
  renderBrowsePager(listing);
  if (currentFile !== null) markActive(currentFile);
}

// A folder larger than one answer comes in pages, its folders first: the footer under the list
// says how many entries this page leaves out and steps through the pages.
function renderBrowsePager(listing) {
  const pager = byId('browsePager');
  const omitted = Number.isInteger(listing.omitted) ? listing.omitted : 0;
  const page = Number.isInteger(listing.page) ? listing.page : 0;
  const pages = Number.isInteger(listing.pages) ? listing.pages : 1;
  pager.hidden = omitted === 0 && pages <= 1;
  if (pager.hidden) {
    pager.replaceChildren();
    return;
  }
  const noun = omitted === 1 ? 'entry' : 'entries';
  const more = `${omitted} ${page === 0 ? 'more' : 'other'} ${noun} not shown`;
  const step = (to, label, name, title) => h('button', {
    type: 'button', class: `pager-btn ${name}`, title, disabled: to < 0 || to >= pages, onclick: () => browseTo(listing.cwd, to),
  }, label);
  pager.replaceChildren(
    h('div', { class: 'browse-more' }, more),
    h('div', { class: 'pager-row' },
      step(page - 1, '\u2039 Prev', 'pager-prev', 'Previous page'),
      h('span', { class: 'pager-label' }, `Page ${page + 1} of ${pages}`),
      step(page + 1, 'Next \u203A', 'pager-next', 'Next page')));
}

function browseUrl(dir, page) {
  const url = `/api/browse?dir=${encodeURIComponent(dir)}`;
  return page > 0 ? `${url}&page=${page}` : url;
}

// One listing at a time: a newer one ends the older, whose request then stops its work on the
// host, and none waits longer than this.
const LISTING_TIMEOUT_MS = 120000;
let pendingListing = null;

async function getListing(url) {
  if (pendingListing) pendingListing.abort();
  const controller = new AbortController();
  pendingListing = controller;
  const timer = setTimeout(() => controller.abort(new DOMException('The folder took too long to list.', 'TimeoutError')),
    LISTING_TIMEOUT_MS);
  try {
    const answer = await fetch(url, { signal: controller.signal });
    return await answer.json();
  } finally {
    clearTimeout(timer);
    if (pendingListing === controller) pendingListing = null;
  }
}

async function getJson(url) {
  const answer = await fetch(url);
  return answer.json();
}

async function browseTo(dir, page = 0) {
  try {
    const listing = await getListing(browseUrl(dir, page));
    if (listing.error) {
      window.alert(listing.error);
      return;
    }
    BROWSE = listing;
    renderBrowseSidebar(listing);
    byId('fileList').scrollTop = 0;
  } catch (e) {
    if (e && e.name === 'TimeoutError') window.alert(e.message);
    else if (!e || e.name !== 'AbortError') console.error('browse failed', e);
  }
}

async function openBrowsed(path) {
  try {
    const opened = await getJson(`/api/browse-open?path=${encodeURIComponent(path)}`);
    if (opened.error) {
      window.alert(opened.error);
      return;
    }
    selectFile(opened.filename);
  } catch (e) {
    console.error('open failed', e);
  }
}

// After the sidebar is drawn: the dashboard, or the first file, unless something is on screen.
function autoSelect() {
  if (PIPELINE_VIEWER && currentFile === null && !dashboardOpened) {
    renderPipelineDashboard();
    return;
  }
  if (FILES.length > 0 && currentFile === null && !dashboardOpened) selectFile(FILES[0].name);
}

async function loadFiles() {
  try {
    const files = await getJson('/api/files');
    if (!Array.isArray(files)) return;
    FILES = files.filter((f) => !isIndexFile(f.name));
  } catch {
    return;
  }
  try {
    const ref = await getJson('/api/reference');
    REFERENCE = ref && typeof ref.reference === 'string' ? ref.reference : null;
  } catch {
    REFERENCE = null;
  }
  // A listing under way (the user opened a folder) is not ended for a refresh of the old one.
  if (pendingListing && BROWSE) return;
  try {
    let url = '/api/browse';
    if (BROWSE && typeof BROWSE.cwd === 'string') url = browseUrl(BROWSE.cwd, Number.isInteger(BROWSE.page) ? BROWSE.page : 0);
    const listing = await getListing(url);
    if (listing && typeof listing === 'object' && listing.enabled === true) {
      BROWSE = listing;
      renderBrowseSidebar(listing);
      autoSelect();
      return;
    }
  } catch (e) {
    if (e && e.name === 'AbortError') return;  // a newer listing took over
    // else the flat list below
  }
  renderFlatSidebar();
  autoSelect();
}

function selectFile(name) {
  currentFile = name;
  markActive(name);
  showToolbar(name);
  prepareContent();
  const ext = viewerExt(name);
  const plugin = findPlugin(ext);
  if (plugin) renderPluginViewer(plugin, name);
  else if (builtinKind(ext)) renderBuiltinViewer(name);
  else renderNoPreview(name);
}

function renderBuiltinViewer(name) {
  const ext = viewerExt(name);
  byId('toolbarActions').replaceChildren(downloadButton(name));
  const container = h('div', { id: 'builtinContainer' });
  byId('viewerContent').replaceChildren(container);
  renderBuiltinView(container, {
    name, ext, kind: builtinKind(ext), fileUrl: fileUrl(name), isCurrent: () => currentFile === name,
  });
}

// Loads a plugin's stylesheet (once) and script (until one load has ended).
function loadPlugin(plugin) {
  const base = `/plugin/${encodeURIComponent(plugin.name)}/`;
  if (plugin.style && !loadedPlugins[`${plugin.name}_css`]) {
    document.head.appendChild(h('link', { rel: 'stylesheet', href: base + plugin.style }));
    loadedPlugins[`${plugin.name}_css`] = true;
  }
  if (loadedPlugins[`${plugin.name}_js`]) return Promise.resolve();
  return new Promise((resolve, reject) => {
    window.BrindlexPlugin = null;
    const script = h('script', { src: base + plugin.entry });
    script.onload = () => {
      if (window.BrindlexPlugin) pluginInstances[plugin.name] = window.BrindlexPlugin;
      loadedPlugins[`${plugin.name}_js`] = true;
      resolve();
    };
    script.onerror = () => {
      script.remove();
      reject(new Error('Failed to load plugin JS'));
    };
    document.head.appendChild(script);
  });
}

async function renderPluginViewer(plugin, fileName) {
  byId('toolbarActions').replaceChildren(downloadButton(fileName));
  byId('viewerContent').replaceChildren(h('div', { id: 'pluginContainer' }));
  try {
    await loadPlugin(plugin);
    const target = byId('pluginContainer');
    const instance = pluginInstances[plugin.name];
    if (!target || !instance || typeof instance.render !== 'function') {
      throw new Error('Plugin does not export BrindlexPlugin.render()');
    }
    target.replaceChildren();
    instance.render(target, fileUrl(fileName), fileName);
  } catch (e) {
    const message = e && e.message ? e.message : String(e);
    byId('viewerContent').replaceChildren(
      messageView(ICON_WARNING, 'Plugin Error', [[message]], fileName, 'error'));
  }
}

function renderNoPreview(name) {
  byId('toolbarActions').replaceChildren(downloadButton(name));
  byId('viewerContent').replaceChildren(messageView(ICON_FILE, name, [
    [`No viewer plugin installed for .${viewerExt(name)} files.`],
    ['Install a plugin from the ', { bold: 'Plugins' }, ' tab in the Brindlex desktop app.'],
  ], name));
}

function showReferenceNeeded(name) {
  currentFile = name;
  markActive(name);
  showToolbar(name);
  prepareContent().replaceChildren(messageView(ICON_DNA, 'Reference genome required', [
    ['This CRAM file cannot be displayed without a reference genome (FASTA).'],
    ['Provide a reference genome, then reopen the results to view this file.'],
  ], null));
}

function renderPipelineDashboard() {
  const plugin = PLUGINS.find((p) => p.name === PIPELINE_VIEWER);
  if (!plugin) {
    if (FILES.length > 0 && currentFile === null) selectFile(FILES[0].name);
    return;
  }
  dashboardOpened = true;
  currentFile = null;
  markActive(null);
  byId('sidebar').hidden = true;
  byId('toolbar').hidden = true;
  const content = byId('viewerContent');
  content.style.padding = '0';
  content.style.overflow = 'hidden';
  renderPluginViewer(plugin, plugin.name).then(() => {
    const container = byId('pluginContainer');
    if (container) container.style.height = '100%';
  });
}

window.addEventListener('focus', () => {
  if (!PIPELINE_VIEWER) loadFiles();
});

loadFiles();
