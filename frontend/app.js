import { invoke } from './bridge.js';

async function refresh() {
  try {
    const status = await invoke('get_mcp_status');
    document.getElementById('mcp-url').textContent = status ? status.url : 'starting…';
    if (!status) setTimeout(refresh, 300);
  } catch (e) {
    document.getElementById('mcp-url').textContent = String(e);
  }
  try {
    const ssh = await invoke('get_ssh_config');
    document.getElementById('ssh-host').textContent = ssh.host || '(not set)';
  } catch (e) {
    document.getElementById('ssh-host').textContent = String(e);
  }
}

document.getElementById('to-tray').addEventListener('click', () => invoke('move_to_tray').catch(() => {}));
refresh();
