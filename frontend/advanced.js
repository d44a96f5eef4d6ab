// The Advanced dialog: the local MCP endpoint (URL, port, token) and the registry address.
import { invoke } from './bridge.js';
import { h, b, fill } from './dom.js';
import { copyText, openDialog } from './widgets.js';
import { DEFAULT_REGISTRY_URL } from './config.js';

const TOKEN_MASK = '●●●●●●●●●●●●';

export async function openAdvanced(dialogRoot, { showToast, onclose }) {
  const d = openDialog(dialogRoot, { label: 'Advanced', className: 'advanced', onBackdrop: () => onclose() });
  let status = null;
  let port = '';
  let registry = '';
  const mcp = h('div', { class: 'mcp-rows' });
  const clients = h('ul', { class: 'client-list' });
  const registryInput = h('input', { type: 'text', placeholder: DEFAULT_REGISTRY_URL,
    oninput: (e) => { registry = e.target.value; } });

  const fail = (e) => showToast('err', `Error: ${e}`);
  const renderMcp = () => {
    if (!status) return fill(mcp, h('p', { class: 'muted' }, 'MCP server is starting…'));
    const portInput = h('input', { type: 'number', value: port, oninput: (e) => { port = e.target.value; } });
    fill(mcp,
      h('div', { class: 'row' }, h('span', { class: 'row-label' }, 'URL'), h('code', { class: 'scroll-box' }, status.url),
        h('button', { type: 'button', class: 'btn outline small', onclick: async () => {
          if (await copyText(status.url)) showToast('ok', 'URL copied.');
        } }, 'Copy')),
      h('div', { class: 'row' }, h('span', { class: 'row-label' }, 'Port'), portInput,
        h('button', { type: 'button', class: 'btn outline small', onclick: apply }, 'Apply')),
      h('div', { class: 'row' }, h('span', { class: 'row-label' }, 'Token'), h('code', { class: 'scroll-box' }, TOKEN_MASK),
        h('button', { type: 'button', class: 'btn outline small', onclick: async () => {
          if (await copyText(status.token)) showToast('ok', 'Token copied.');
        } }, 'Copy'),
        h('button', { type: 'button', class: 'btn outline small', onclick: rotate }, 'Rotate')));
  };
  const setStatus = (s) => {
    status = s ?? null;
    renderMcp();
  };

  async function apply() {
    const n = parseInt(port, 10);
    if (Number.isNaN(n) || n < 1024 || n > 65535) return showToast('err', 'Port must be between 1024 and 65535.');
    try {
      await invoke('set_mcp_port', { port: n });
      setStatus(await invoke('get_mcp_status'));
      showToast('ok', `MCP server now on port ${n}. Restart your AI apps.`);
    } catch (e) {
      fail(e);
    }
  }

  async function rotate() {
    if (!window.confirm('Rotate the MCP token? AI app registrations will be re-pushed.')) return;
    try {
      await invoke('rotate_mcp_token');
      setStatus(await invoke('get_mcp_status'));
      showToast('ok', 'Token rotated. Restart your AI apps.');
    } catch (e) {
      fail(e);
    }
  }

  async function save() {
    const url = registry.trim();
    if (!url) return showToast('err', 'Registry URL cannot be empty.');
    try {
      await invoke('set_registry_url', { url });
      showToast('ok', 'Registry URL saved.');
    } catch (e) {
      fail(e);
    }
  }

  const host = new URL(DEFAULT_REGISTRY_URL).host;
  fill(d.panel,
    h('div', { class: 'dialog-head' }, h('h2', {}, 'Advanced'),
      h('button', { type: 'button', class: 'close', 'aria-label': 'Close', onclick: () => onclose() }, '×')),
    h('div', { class: 'dialog-body' },
      h('h3', {}, 'MCP server'),
      h('p', { class: 'muted' }, 'Brindlex registers Claude Desktop, Claude Code, Cursor, Codex CLI, and Gemini CLI automatically when you click ',
        b('Save and Register'), '. Use the values below to connect a different MCP-compatible tool manually.'),
      clients,
      mcp,
      h('h3', {}, 'Pipeline registry'),
      h('p', { class: 'muted' }, 'Brindlex pulls pipelines from ',
        h('a', { href: DEFAULT_REGISTRY_URL, target: '_blank', rel: 'noopener', class: 'link' }, host),
        ' by default. Set another URL here if your team or institution hosts its own BrindlexHub instance.'),
      h('div', { class: 'row' }, h('span', { class: 'row-label' }, 'URL'), registryInput,
        h('button', { type: 'button', class: 'btn outline small', onclick: save }, 'Save'))));
  renderMcp();

  try {
    const s = await invoke('get_mcp_status');
    if (s) port = String(s.configured_port);
    setStatus(s);
  } catch { /* stays starting */ }
  try {
    registry = (await invoke('get_registry_url')) ?? '';
    registryInput.value = registry;
  } catch { /* stays empty */ }
  try {
    const list = (await invoke('get_mcp_clients')) ?? [];
    const state = (c) => (c.registered ? 'registered' : c.found ? 'found, not registered' : 'not found');
    fill(clients, ...list.map((c) => h('li', { class: c.registered ? 'client registered' : 'client' },
      h('span', { class: 'client-name' }, c.name), h('span', { class: 'client-state' }, state(c)),
      h('code', { class: 'client-path', title: c.config_path }, c.config_path))));
  } catch { /* no list */ }
  return d;
}
