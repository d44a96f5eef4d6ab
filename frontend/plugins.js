// The Plugins dialog: installed and registry plugins in one list; install, update, remove.
import { invoke } from './bridge.js';
import { h, fill } from './dom.js';
import { openDialog } from './widgets.js';
import { PLUGIN_GUIDE_URL } from './config.js';
import { mergePlugins, filterPlugins, isInstalled, offersUpdate } from './versions.js';

export async function openPlugins(dialogRoot, { showToast, onclose }) {
  const d = openDialog(dialogRoot, { label: 'Plugins', className: 'plugins' });
  let list = [];
  let loading = false;
  let search = '';
  const body = h('div', { class: 'plugin-list' });
  const refresh = h('button', { type: 'button', class: 'btn outline small', onclick: () => load() }, 'Refresh');

  const render = () => {
    refresh.disabled = loading;
    if (loading) return fill(body, h('p', { class: 'muted' }, 'Loading plugins…'));
    const shown = filterPlugins(list, search);
    if (shown.length === 0) {
      return fill(body, h('p', { class: 'muted' }, search.trim() ? 'No plugins match your search.' : 'No plugins available yet.'));
    }
    fill(body, shown.map(cardFor));
  };

  function cardFor(e) {
    const installed = isInstalled(e);
    const update = offersUpdate(e);
    const busy = e.busy !== null;
    const versions = installed
      ? [h('span', { class: 'version' }, `v${e.installed}`), update && h('span', { class: 'badge badge-update' }, `update ${e.latest}`)]
      : e.latest ? [h('span', { class: 'version dim' }, `v${e.latest}`)] : [];
    const buttons = [];
    if (!installed && e.latest) {
      buttons.push(h('button', { type: 'button', class: 'btn primary small', disabled: busy, onclick: () => act(e, 'install') },
        e.busy === 'install' ? 'Installing…' : 'Install'));
    }
    if (installed && update) {
      buttons.push(h('button', { type: 'button', class: 'btn accent-outline small', disabled: busy, onclick: () => act(e, 'update') },
        e.busy === 'update' ? 'Updating…' : 'Update'));
    }
    if (installed) {
      buttons.push(h('button', { type: 'button', class: 'btn outline small uninstall', disabled: busy, onclick: () => act(e, 'uninstall') },
        e.busy === 'uninstall' ? 'Removing…' : 'Uninstall'));
    }
    return h('div', { class: 'plugin-card' },
      h('div', { class: 'plugin-info' },
        h('div', { class: 'plugin-title' }, h('strong', {}, e.name), versions),
        e.description && h('div', { class: 'plugin-desc' }, e.description),
        e.extensions.length > 0 && h('div', { class: 'plugin-ext' }, e.extensions.map((x) => `.${x}`).join(', '))),
      h('div', { class: 'plugin-buttons' }, buttons));
  }

  async function act(e, action) {
    e.busy = action;
    render();
    try {
      if (action === 'uninstall') {
        await invoke('uninstall_plugin', { pluginName: e.name });
        e.installed = null;
        showToast('ok', `Uninstalled ${e.name}.`);
        if (!e.latest) list = list.filter((x) => x !== e);
      } else {
        const result = await invoke(action === 'install' ? 'install_plugin' : 'update_plugin', { pluginName: e.name });
        e.installed = result.version;
        showToast('ok', action === 'install' ? `Installed ${e.name} v${result.version}.` : `Updated ${e.name} to v${result.version}.`);
      }
    } catch (err) {
      const prefix = { install: 'Install failed', update: 'Update failed', uninstall: 'Uninstall failed' }[action];
      showToast('err', `${prefix}: ${err}`);
    } finally {
      e.busy = null;
      render();
    }
  }

  async function load() {
    loading = true;
    render();
    try {
      const [installed, registry] = await Promise.all([
        invoke('list_installed_plugins'),
        invoke('list_registry_plugins').catch((err) => {
          showToast('err', `Couldn't reach the plugin registry: ${err}`);
          return [];
        }),
      ]);
      list = mergePlugins(registry ?? [], installed ?? []);
    } catch { /* the installed list failed: keep the previous list */ }
    loading = false;
    render();
  }

  const searchBox = h('input', { type: 'search', class: 'search', placeholder: 'Search plugins…',
    oninput: (e) => { search = e.target.value; render(); } });
  fill(d.panel,
    h('div', { class: 'dialog-head' }, h('h2', {}, 'Plugins'),
      h('button', { type: 'button', class: 'close', 'aria-label': 'Close', onclick: () => onclose() }, '×')),
    h('div', { class: 'dialog-body' },
      h('p', { class: 'hint small' }, 'Plugins add viewer support for additional file formats in the Results Viewer. Plugins run JavaScript in the browser — only install plugins from authors you trust.'),
      searchBox, body),
    h('div', { class: 'dialog-foot' }, refresh,
      h('a', { href: PLUGIN_GUIDE_URL, target: '_blank', rel: 'noopener', class: 'link' }, 'Plugin development guide ↗')));
  await load();
  return d;
}
